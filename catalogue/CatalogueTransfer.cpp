#include "catalogue/CatalogueTransfer.h"

#include "catalogue/CatalogueStore.h"
#include "core/CsvTable.h"
#include "core/Logging.h"
#include "core/PictureDecoder.h"
#include "core/StoredValues.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QImageReader>
#include <QSaveFile>
#include <QSet>
#include <QThread>
#include <QThreadPool>

#include <algorithm>
#include <atomic>
#include <vector>
#include <optional>

namespace CatalogueTransfer {

namespace {

// Small enough that a JPEG decodes at an eighth of its size: the whole file is read and decoded,
// at a fraction of the cost of the full picture.
const QSize kCheckSize(240, 240);

void report(const Progress &progress, const QString &stage, qsizetype done, qsizetype total)
{
    if (progress)
        progress(stage, done, total);
}

QString optionalNumber(const std::optional<qint32> &value)
{
    return value ? QString::number(*value) : QString();
}

// Whether a command with this character can arrive on the line and be stored: one byte on the
// line (nothing above U+00FF), no blank or control character (blanks are trimmed from a received
// command), neither packet marker, and a character WIN1251 has.
bool canArrive(QChar c)
{
    const char16_t u = c.unicode();
    if (u <= 0x20 || u > 0xFF || (u >= 0x7F && u <= 0xA0))
        return false;
    if (c == u'<' || c == u'>')
        return false;
    return StoredValues::isWin1251(c);
}

QByteArray readWhole(const QString &path, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = file.errorString();
        return {};
    }
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        *error = file.errorString();
    return bytes;
}

// The problems of a picture file the import would store, or an empty text.
QString pictureProblem(const QString &path)
{
    QString error;
    const QByteArray bytes = readWhole(path, &error);
    if (!error.isEmpty())
        return QStringLiteral("cannot read it: %1").arg(error);
    const PictureDecoder::Result decoded = PictureDecoder::decode(bytes, kCheckSize, PictureDecoder::Scale::Fit);
    if (!decoded.isValid())
        return QStringLiteral("not a picture this program can show: %1").arg(decoded.error);
    return {};
}

// Decoding is the slowest step of checking an import: every picture is decoded first, on every
// core, and the rows are then checked in order against the results.
class PictureChecks
{
public:
    PictureChecks(const QStringList &paths, const Progress &progress)
    {
        std::vector<QString> problems(size_t(paths.size()));
        std::atomic<qsizetype> next{0};
        const auto check = [&](qsizetype i) { problems[size_t(i)] = pictureProblem(paths.at(i)); };
        QThreadPool pool;
        for (int helper = 1; helper < QThread::idealThreadCount(); ++helper) {
            pool.start([&] {
                for (qsizetype i = next++; i < paths.size(); i = next++)
                    check(i);
            });
        }
        // This thread checks too, and tells how far the checking is.
        for (qsizetype i = next++; i < paths.size(); i = next++) {
            check(i);
            report(progress, QStringLiteral("decoding"), std::min(next.load(), paths.size()), paths.size());
        }
        pool.waitForDone();
        for (qsizetype i = 0; i < paths.size(); ++i)
            m_problems.insert(paths.at(i), problems[size_t(i)]);
    }

    // The problem of a picture file, or an empty text; a file not checked yet is checked now.
    QString problem(const QString &path) const
    {
        const auto found = m_problems.constFind(path);
        return found != m_problems.cend() ? *found : pictureProblem(path);
    }

private:
    QHash<QString, QString> m_problems;
};

QString textProblem(const QString &column, const QString &text)
{
    if (text.size() > StoredValues::kTextLimit) {
        return QStringLiteral("%1 has %2 characters; at most %3 fit")
            .arg(column)
            .arg(text.size())
            .arg(StoredValues::kTextLimit);
    }
    if (const qsizetype at = StoredValues::firstUnstorable(text); at >= 0) {
        return QStringLiteral("%1 holds \"%2\" (%3), which the catalogue cannot store (its text is WIN1251: Latin "
                              "and Cyrillic letters, digits, common signs)")
            .arg(column, text.at(at), StoredValues::codePoint(text.at(at)));
    }
    return {};
}

// A whole number for an INTEGER column (`small`: a SMALLINT one); `empty` is what a blank cell means,
// or nullopt when the cell must be filled.
std::optional<qint32> number(const QString &column, const QString &cell, bool small, std::optional<qint32> empty,
                             QStringList &problems)
{
    const QString text = cell.trimmed();
    if (text.isEmpty()) {
        if (!empty)
            problems << QStringLiteral("%1 is empty; it must be a whole number").arg(column);
        return empty;
    }
    bool ok = false;
    const qint64 value = text.toLongLong(&ok);
    const qint64 low = small ? StoredValues::kSmallIntMin : std::numeric_limits<qint32>::min();
    const qint64 high = small ? StoredValues::kSmallIntMax : std::numeric_limits<qint32>::max();
    if (!ok) {
        problems << QStringLiteral("%1 \"%2\" is not a whole number").arg(column, cell);
        return std::nullopt;
    }
    if (value < low || value > high) {
        problems << QStringLiteral("%1 %2 is outside the column's range, %3 to %4")
                        .arg(column)
                        .arg(value)
                        .arg(low)
                        .arg(high);
        return std::nullopt;
    }
    return qint32(value);
}

// The picture file a table names, inside `folder`; an empty text and `problem` set when it names
// a place outside the folder, or nothing there.
QString picturePath(const QDir &folder, const QString &canonicalFolder, const QString &name,
                    const PictureChecks &checks, QString &problem)
{
    const QString outside = QStringLiteral("PICTURE \"%1\" is not a file name in the folder (no absolute path, no "
                                           "\"..\")")
                                .arg(name);
    if (QDir::isAbsolutePath(name) || name.startsWith(QLatin1Char('~'))
        || name.split(QLatin1Char('/')).contains(QStringLiteral(".."))) {
        problem = outside;
        return {};
    }
    const QString path = folder.filePath(name);
    const QFileInfo info(path);
    if (!info.exists()) {
        problem = QStringLiteral("PICTURE \"%1\": no such file in the folder").arg(name);
        return {};
    }
    // A link may lead out of the folder just as ".." would.
    if (!info.canonicalFilePath().startsWith(canonicalFolder + QLatin1Char('/'))) {
        problem = outside;
        return {};
    }
    if (!info.isFile()) {
        problem = QStringLiteral("PICTURE \"%1\" is not a file").arg(name);
        return {};
    }
    if (const QString bad = checks.problem(path); !bad.isEmpty()) {
        problem = QStringLiteral("PICTURE \"%1\" is %2").arg(name, bad);
        return {};
    }
    return path;
}

// A row ready to add: its picture is read again when the row is sent.
struct Planned
{
    ActionRecord record; // without its picture
    QString picture;     // empty: no picture
};

ActionRecord withPicture(const Planned &planned)
{
    ActionRecord record = planned.record;
    if (!planned.picture.isEmpty()) {
        QString error;
        record.body = readWhole(planned.picture, &error);
        if (!error.isEmpty()) // changed since it was checked
            throw KestrovaError(QStringLiteral("cannot read %1: %2; nothing was added").arg(planned.picture, error));
    }
    return record;
}

QList<Planned> planTable(CatalogueStore &store, const QDir &folder, bool keepIds, const Progress &progress)
{
    const QString tablePath = folder.filePath(kTableFile);
    QString error;
    const QByteArray bytes = readWhole(tablePath, &error);
    if (!error.isEmpty())
        throw KestrovaError(QStringLiteral("cannot read %1: %2").arg(tablePath, error));
    const CsvTable::Table table = CsvTable::parse(bytes);
    if (!table.isValid())
        throw ImportRefused({{tablePath, table.errorLine, table.error}});
    if (table.records.isEmpty())
        throw ImportRefused({{tablePath, 1,
                              QStringLiteral("the table is empty; its first line names the columns: %1")
                                  .arg(kColumns.join(QLatin1Char(',')))}});

    const CsvTable::Record &header = table.records.constFirst();
    QHash<QString, qsizetype> columnAt;
    for (qsizetype i = 0; i < header.fields.size(); ++i)
        columnAt.insert(header.fields.at(i).trimmed().toUpper(), i);
    QList<Problem> problems;
    for (const QString &column : kColumns) {
        if (!columnAt.contains(column))
            problems.append({tablePath, header.line, QStringLiteral("the column %1 is missing").arg(column)});
    }
    if (!problems.isEmpty())
        throw ImportRefused(problems);

    QSet<qint32> taken;
    if (keepIds) {
        for (const CatalogueRow &row : store.readCatalogue())
            taken.insert(row.id);
    }
    const QString canonicalFolder = QFileInfo(folder.path()).canonicalFilePath();
    QStringList pictures;
    for (qsizetype r = 1; r < table.records.size(); ++r) {
        const CsvTable::Record &line = table.records.at(r);
        const qsizetype column = columnAt.value(QStringLiteral("PICTURE"));
        const QString name = column < line.fields.size() ? line.fields.at(column) : QString();
        // Names that cannot pass are refused below without being read.
        if (!name.isEmpty() && !QDir::isAbsolutePath(name) && !name.startsWith(QLatin1Char('~'))
            && !name.split(QLatin1Char('/')).contains(QStringLiteral("..")))
            pictures << folder.filePath(name);
    }
    pictures.removeDuplicates();
    const PictureChecks checks(pictures, progress);
    QHash<qint32, qsizetype> lineOfId;
    QList<Planned> plan;
    const qsizetype total = table.records.size() - 1;
    for (qsizetype r = 1; r < table.records.size(); ++r) {
        const CsvTable::Record &line = table.records.at(r);
        report(progress, QStringLiteral("checking"), r - 1, total);
        if (line.fields.size() != header.fields.size()) {
            problems.append({tablePath, line.line,
                             QStringLiteral("%1 fields where the header has %2")
                                 .arg(line.fields.size())
                                 .arg(header.fields.size())});
            continue;
        }
        const auto cell = [&](const QString &column) { return line.fields.at(columnAt.value(column)); };
        QStringList bad;
        Planned planned;
        ActionRecord &record = planned.record;
        const auto id = number(QStringLiteral("ID"), cell(QStringLiteral("ID")), false, std::nullopt, bad);
        const auto idx = number(QStringLiteral("IDX"), cell(QStringLiteral("IDX")), false, std::nullopt, bad);
        const auto isTimer = number(QStringLiteral("ISTIMER"), cell(QStringLiteral("ISTIMER")), true, 0, bad);
        const auto timerTime = number(QStringLiteral("TIMERTIME"), cell(QStringLiteral("TIMERTIME")), true, 0, bad);
        const auto subIdx = number(QStringLiteral("SUBIDX"), cell(QStringLiteral("SUBIDX")), true, 0, bad);
        record.name = cell(QStringLiteral("NAME"));
        record.code = cell(QStringLiteral("CODE"));
        for (const QString &column : {QStringLiteral("NAME"), QStringLiteral("CODE")}) {
            if (const QString problem = textProblem(column, cell(column)); !problem.isEmpty())
                bad << problem;
        }
        if (id) {
            if (const auto seen = lineOfId.constFind(*id); seen != lineOfId.cend())
                bad << QStringLiteral("ID %1 is on line %2 too").arg(*id).arg(*seen);
            else
                lineOfId.insert(*id, line.line);
            if (keepIds && taken.contains(*id))
                bad << QStringLiteral("ID %1 is in the catalogue already").arg(*id);
        }
        if (const QString name = cell(QStringLiteral("PICTURE")); !name.isEmpty()) {
            QString problem;
            planned.picture = picturePath(folder, canonicalFolder, name, checks, problem);
            if (!problem.isEmpty())
                bad << problem;
        }
        for (const QString &message : std::as_const(bad))
            problems.append({tablePath, line.line, message});
        if (!bad.isEmpty())
            continue;
        record.id = *id;
        record.idx = *idx;
        record.isTimer = *isTimer;
        record.timerTime = *timerTime;
        record.subIdx = *subIdx;
        plan.append(std::move(planned));
    }
    report(progress, QStringLiteral("checking"), total, total);
    if (!problems.isEmpty())
        throw ImportRefused(problems);
    return plan;
}

QList<Planned> planPictures(const QDir &folder, const NextNumbers &next, const Progress &progress)
{
    QSet<QString> known;
    for (const QByteArray &format : QImageReader::supportedImageFormats())
        known.insert(QString::fromLatin1(format).toLower());
    QList<QFileInfo> files;
    for (const QFileInfo &info : folder.entryInfoList(QDir::Files, QDir::NoSort)) {
        if (known.contains(info.suffix().toLower()))
            files.append(info);
    }
    // In byte order of the names, capitals before small letters: the same order on every machine.
    std::sort(files.begin(), files.end(), [](const QFileInfo &a, const QFileInfo &b) {
        return QFile::encodeName(a.fileName()) < QFile::encodeName(b.fileName());
    });
    if (files.isEmpty()) {
        throw KestrovaError(QStringLiteral("%1 holds neither %2 nor a picture file (.jpg, .png, .bmp, .gif, ...)")
                                .arg(folder.path(), kTableFile));
    }

    QStringList paths;
    for (const QFileInfo &info : std::as_const(files))
        paths << info.filePath();
    const PictureChecks checks(paths, progress);
    QList<Problem> problems;
    QList<Planned> plan;
    for (qsizetype i = 0; i < files.size(); ++i) {
        report(progress, QStringLiteral("checking"), i, files.size());
        const QFileInfo &info = files.at(i);
        const QString base = info.completeBaseName();
        Planned planned;
        ActionRecord &record = planned.record;
        record.code = codeFromFileName(base);
        if (record.code.isEmpty()) {
            problems.append({info.filePath(), 0,
                             QStringLiteral("no command code can be made from the name \"%1\": none of its characters "
                                            "can arrive on the serial line (use Latin letters or digits)")
                                 .arg(base)});
        }
        for (const QChar c : base.left(StoredValues::kTextLimit))
            record.name.append(StoredValues::isWin1251(c) && c.isPrint() ? c : QLatin1Char('_'));
        if (const QString bad = checks.problem(info.filePath()); !bad.isEmpty())
            problems.append({info.filePath(), 0, QStringLiteral("is ") + bad});
        record.id = next.id + qint32(i);
        record.idx = next.idx + qint32(i);
        record.subIdx = next.subIdx;
        planned.picture = info.filePath();
        plan.append(std::move(planned));
    }
    report(progress, QStringLiteral("checking"), files.size(), files.size());
    if (!problems.isEmpty())
        throw ImportRefused(problems);
    return plan;
}

} // namespace

QString Problem::text() const
{
    if (line > 0)
        return QStringLiteral("%1:%2: %3").arg(file).arg(line).arg(message);
    return QStringLiteral("%1: %2").arg(file, message);
}

ImportRefused::ImportRefused(QList<Problem> problems)
    : KestrovaError(QStringLiteral("%1 problem(s) found; nothing was imported").arg(problems.size())),
      m_problems(std::move(problems))
{
}

QString pictureExtension(const QByteArray &bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    const QByteArray format = QImageReader::imageFormat(&buffer).toLower();
    if (format.isEmpty())
        return QStringLiteral("bin");
    if (format == "jpeg")
        return QStringLiteral("jpg");
    QString extension;
    for (const char c : format) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
            extension.append(QLatin1Char(c));
    }
    return extension.isEmpty() ? QStringLiteral("bin") : extension;
}

QString pictureFileName(qint32 id, const QString &code, const QByteArray &bytes)
{
    QString name = id < 0 ? QStringLiteral("m%1").arg(-qint64(id), 4, 10, QLatin1Char('0'))
                          : QStringLiteral("%1").arg(id, 4, 10, QLatin1Char('0'));
    QString safe;
    for (const QChar c : code.left(StoredValues::kTextLimit)) {
        const bool keep = c.isLetterOrNumber() || c == u'-' || c == u'_';
        safe.append(keep ? c : QLatin1Char('_'));
    }
    if (!safe.isEmpty())
        name += QLatin1Char('-') + safe;
    return name + QLatin1Char('.') + pictureExtension(bytes);
}

QString codeFromFileName(const QString &baseName)
{
    QString code;
    for (const QChar c : baseName) {
        if (code.size() == StoredValues::kTextLimit)
            break;
        if (canArrive(c))
            code.append(c);
    }
    return code;
}

ExportResult exportCatalogue(CatalogueStore &store, const QString &folder, bool overwrite, const Progress &progress)
{
    const QFileInfo folderInfo(folder);
    if (folderInfo.exists() && !folderInfo.isDir())
        throw KestrovaError(QStringLiteral("%1 is not a folder").arg(folder));
    if (!QDir().mkpath(folder))
        throw KestrovaError(QStringLiteral("cannot make the folder %1").arg(folder));
    const QDir dir(folder);
    const QString tablePath = dir.filePath(kTableFile);
    if (QFileInfo::exists(tablePath) && !overwrite) {
        throw KestrovaError(QStringLiteral("%1 exists already, from an earlier export; nothing was written (--force "
                                           "replaces it)")
                                .arg(tablePath));
    }
    if (!QFileInfo(dir.path()).isWritable())
        throw KestrovaError(QStringLiteral("cannot write into the folder %1: permission denied").arg(folder));

    QList<CatalogueRow> rows = store.readCatalogue();
    std::sort(rows.begin(), rows.end(), [](const CatalogueRow &a, const CatalogueRow &b) { return a.id < b.id; });
    ExportResult result;
    QList<QStringList> lines{kColumns};
    for (qsizetype i = 0; i < rows.size(); ++i) {
        report(progress, QStringLiteral("writing"), i, rows.size());
        const CatalogueRow &row = rows.at(i);
        QString pictureName;
        if (row.bodySize > 0) {
            const QByteArray bytes = store.body(row.id);
            pictureName = pictureFileName(row.id, row.code, bytes);
            QFile file(dir.filePath(pictureName));
            const bool written = file.open(QIODevice::WriteOnly | QIODevice::Truncate)
                                 && file.write(bytes) == bytes.size() && file.flush();
            if (!written) {
                throw KestrovaError(QStringLiteral("cannot write %1: %2; the export is incomplete and no %3 was "
                                                   "written")
                                        .arg(file.fileName(), file.errorString(), kTableFile));
            }
            ++result.pictures;
        }
        lines.append({QString::number(row.id), row.name, row.code, QString::number(row.idx),
                      optionalNumber(row.isTimer), optionalNumber(row.timerTime), optionalNumber(row.subIdx),
                      pictureName});
    }
    QSaveFile table(tablePath);
    if (!table.open(QIODevice::WriteOnly) || table.write(CsvTable::format(lines)) < 0 || !table.commit()) {
        throw KestrovaError(QStringLiteral("cannot write %1: %2; the pictures are written, the table is not")
                                .arg(tablePath, table.errorString()));
    }
    report(progress, QStringLiteral("writing"), rows.size(), rows.size());
    result.actions = rows.size();
    qCInfo(lcCatalogue).noquote() << "exported" << result.actions << "actions to" << folder;
    return result;
}

ImportResult importFolder(CatalogueStore &store, const QString &folder, bool keepIds, const Progress &progress)
{
    const QFileInfo folderInfo(folder);
    if (!folderInfo.isDir())
        throw KestrovaError(QStringLiteral("%1 is not a folder").arg(folder));
    const QDir dir(folder);
    store.checkTable();

    ImportResult result;
    result.fromTable = QFileInfo::exists(dir.filePath(kTableFile));
    // An ID another station takes between reading the next numbers and adding the rows refuses
    // the whole transaction; the next attempt starts after it.
    for (int attempt = 1;; ++attempt) {
        const NextNumbers next = store.nextNumbers();
        QList<Planned> plan =
            result.fromTable ? planTable(store, dir, keepIds, progress) : planPictures(dir, next, progress);
        if (result.fromTable && !keepIds) {
            for (qsizetype i = 0; i < plan.size(); ++i)
                plan[i].record.id = next.id + qint32(i);
        }
        try {
            store.insertAll(plan.size(), [&](qsizetype i) {
                report(progress, QStringLiteral("adding"), i, plan.size());
                return withPicture(plan.at(i));
            });
        } catch (const DuplicateKeyError &) {
            if (keepIds || attempt == 3)
                throw;
            continue;
        }
        report(progress, QStringLiteral("adding"), plan.size(), plan.size());
        result.added = plan.size();
        if (!plan.isEmpty()) {
            result.firstId = plan.constFirst().record.id;
            result.lastId = plan.constLast().record.id;
        }
        qCInfo(lcCatalogue).noquote() << "imported" << result.added << "actions from" << folder;
        return result;
    }
}

} // namespace CatalogueTransfer
