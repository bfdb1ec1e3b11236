/*
 * Moves the catalogue's actions between the database and a folder: export writes each row's
 * picture as a file of its own and then one CSV table of all rows; import either reads such a
 * table or makes a new action of every picture or clip file directly in the folder. An import is
 * planned before anything is sent: every picture named is read and decoded on all cores at once
 * (PictureChecks), then the rows are checked in order into Planned entries that keep only each
 * picture's fingerprint. A problem either refuses the whole import (ImportRefused) or, with
 * skipBad, is listed as skipped. The insert reads each picture again as its row is sent, inside
 * one CatalogueStore::insertAll, and takes it only when its bytes still match; decoders' warnings
 * reach the check through a process-wide Qt message handler and a thread-local list.
 */
#include "catalogue/CatalogueTransfer.h"

#include "catalogue/CatalogueStore.h"
#include "core/Transition.h"
#include "core/VideoEnd.h"
#include "core/CsvTable.h"
#include "core/Logging.h"
#include "core/MediaKind.h"
#include "core/PictureDecoder.h"
#include "core/SafeFile.h"
#include "catalogue/RowCheck.h"
#include "protocol/CommandCode.h"
#include "video/MediaPreview.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QImageReader>
#include <QMutex>
#include <QSet>
#include <QThread>
#include <QThreadPool>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

namespace CatalogueTransfer {

namespace {

// Small enough that a JPEG decodes at an eighth of its size: the whole file is read and decoded,
// at a fraction of the cost of the full picture.
const QSize kCheckSize(240, 240);
// A table of actions is text: 64 MiB are hundreds of thousands of lines.
constexpr qint64 kTableLimit = qint64(64) << 20;

// The extensions a plain-folder import takes for pictures, besides those this build decodes: a
// file named so is meant as a picture, and one this build cannot read is named, not passed over.
const QStringList kPictureExtensions = {
    QStringLiteral("jpg"),  QStringLiteral("jpeg"), QStringLiteral("jpe"),  QStringLiteral("jfif"),
    QStringLiteral("png"),  QStringLiteral("bmp"),  QStringLiteral("dib"),  QStringLiteral("gif"),
    QStringLiteral("webp"), QStringLiteral("tif"),  QStringLiteral("tiff"), QStringLiteral("heic"),
    QStringLiteral("heif"), QStringLiteral("avif"), QStringLiteral("jxl"),  QStringLiteral("jp2"),
    QStringLiteral("tga"),  QStringLiteral("ico"),  QStringLiteral("icns"), QStringLiteral("svg"),
    QStringLiteral("pbm"),  QStringLiteral("pgm"),  QStringLiteral("ppm"),  QStringLiteral("xpm"),
};

// Stages report pairs of (done, total), done counting up from 0 to total; nothing is called when
// no progress callback was given.
void report(const Progress &progress, const QString &stage, qsizetype done, qsizetype total)
{
    if (progress)
        progress(stage, done, total);
}

// A value the row lacks becomes an empty cell, not 0, so that a later import reads it back through
// number()'s default for a blank cell.
QString optionalNumber(const std::optional<qint32> &value)
{
    return value ? QString::number(*value) : QString();
}

// The characters a code made from a file name is built of: printable, one byte on the line (so
// nothing above U+00FF), neither packet marker, and stored by the catalogue.
bool canArrive(QChar c)
{
    // Code points up to U+0020 are controls and the space, U+007F to U+00A0 are DEL, the C1
    // controls and the no-break space, and anything above U+00FF does not fit the one byte a
    // character the line carries.
    const char16_t u = c.unicode();
    if (u <= 0x20 || u > 0xFF || (u >= 0x7F && u <= 0xA0))
        return false;
    if (c == CommandCode::kPacketStart || c == CommandCode::kPacketEnd)
        return false;
    // Last, the catalogue must be able to store it, so that a code made here passes rowProblems as
    // well.
    return StoredValues::isWin1251(c);
}

// BLAKE2b: a file crafted to share the fingerprint of the one checked cannot be made, and it is
// several times faster than SHA-256 here, which an import of a folder of photographs feels.
QByteArray fingerprint(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Blake2b_256);
}

// A decoder's warnings (a JPEG cut off: "Premature end of JPEG file") come through Qt's logging
// without a word of the file; while a check decodes on a thread, they are collected there, to be
// named with the file.
thread_local QStringList *t_decoderWarnings = nullptr;
// The handler that was in place before the first capture, restored when the last capture ends; it
// and g_captures change only under g_captureMutex.
QtMessageHandler g_forward = nullptr;
QMutex g_captureMutex;
int g_captures = 0;

// Installed for the whole process, so every thread's messages pass through here; only a thread
// whose t_decoderWarnings is set keeps any.
void collectDecoderWarning(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    // The prefix comparison of 14 characters also takes any subcategory of the image-IO category,
    // such as one per format.
    if (t_decoderWarnings && context.category && std::strncmp(context.category, "qt.gui.imageio", 14) == 0) {
        t_decoderWarnings->append(message);
        return;
    }
    // Everything not collected goes on to the handler found at installation; when none was
    // returned, the message is printed to stderr.
    if (g_forward)
        g_forward(type, context, message);
    else
        std::fprintf(stderr, "%s\n", qPrintable(message));
}

// Collects decoders' warnings for as long as one lives.
class DecoderWarnings final
{
public:
    // Captures nest: PictureChecks holds one while each pictureProblem on its workers holds
    // another, and only the first of all live ones installs the handler.
    DecoderWarnings()
    {
        const QMutexLocker lock(&g_captureMutex);
        if (g_captures++ == 0)
            g_forward = qInstallMessageHandler(collectDecoderWarning);
    }
    ~DecoderWarnings()
    {
        const QMutexLocker lock(&g_captureMutex);
        // The last capture to end puts the earlier handler back.
        if (--g_captures == 0)
            qInstallMessageHandler(g_forward);
    }
    Q_DISABLE_COPY_MOVE(DecoderWarnings)
};

// What to do about picture bytes no decoder of this build reads, told by their first bytes.
QString formatHint(const QByteArray &bytes)
{
    // Asked on each call, so a format plugin that this build lacks is what decides which hint is
    // given.
    const auto reads = [](const char *format) { return QImageReader::supportedImageFormats().contains(format); };
    const auto plugins = QStringLiteral(" (this build reads no %1 pictures: install qt6-image-formats-plugins)");
    // A WebP file is a RIFF container with "WEBP" at byte 8; each hint starts with a space because
    // it is appended straight to the decoder's error.
    if (bytes.startsWith("RIFF") && bytes.mid(8, 4) == "WEBP" && !reads("webp"))
        return plugins.arg(QStringLiteral("WebP"));
    // The two TIFF signatures, little-endian and big-endian byte order.
    if ((bytes.startsWith(QByteArrayView("II*\0", 4)) || bytes.startsWith(QByteArrayView("MM\0*", 4)))
        && !reads("tiff"))
        return plugins.arg(QStringLiteral("TIFF"));
    // Bytes 4 to 11 of an ISO media file hold "ftyp" and its brand, which tell HEIC and AVIF
    // apart; these get a different hint, with no plugin to install.
    const QByteArray brand = bytes.mid(4, 8);
    if (brand == "ftypheic" || brand == "ftypheix" || brand == "ftypmif1")
        return QStringLiteral(" (this build reads no HEIC pictures; save it as JPEG or PNG)");
    if (brand == "ftypavif")
        return QStringLiteral(" (this build reads no AVIF pictures; save it as JPEG or PNG)");
    // No hint when the format is not recognised here or this build reads it.
    return {};
}

// Declared ahead because problemText uses it before its definition.
QString rangeProblem(const QString &column, qint64 value, qint64 low, qint64 high);

// A fault of a row's values in import's and the catalogue tool's words; empty for one told already
// (a text too long is not told again for a character it cannot keep).
QString problemText(const StoredValues::Fault &fault, const QString &code, bool toldTooLong)
{
    using Kind = StoredValues::Fault::Kind;
    // Faults of the row's own values are answered at once; only CannotArrive goes on to the code's
    // own fault below.
    switch (fault.kind) {
    case Kind::Empty:
        return QStringLiteral("%1 is empty").arg(fault.column);
    case Kind::TooLong:
        return QStringLiteral("%1 has %2 characters; at most %3 fit")
            .arg(fault.column)
            .arg(fault.value)
            .arg(StoredValues::kTextLimit);
    case Kind::Unstorable:
        // rowProblems passes true when the same column was just told too long, so one column is
        // not refused twice.
        if (toldTooLong)
            return {};
        // A null QChar is U+0000, which gets its own wording since it cannot be quoted.
        if (fault.character.isNull())
            return QStringLiteral("%1 holds a NUL character (U+0000), which the catalogue does not keep")
                .arg(fault.column);
        return QStringLiteral("%1 holds \"%2\" (%3), which the catalogue cannot store (its text is WIN1251: Latin "
                              "and Cyrillic letters, digits, common signs)")
            .arg(fault.column, fault.character, StoredValues::codePoint(fault.character));
    case Kind::OutOfRange:
        return rangeProblem(fault.column, fault.value, StoredValues::kSmallIntMin, StoredValues::kSmallIntMax);
    case Kind::CannotArrive:
        break;
    }
    // A CannotArrive fault carries the code's own fault and the character at fault; None gives no
    // text.
    QString why;
    switch (fault.code.fault) {
    case CommandCode::Fault::None:
        return {};
    case CommandCode::Fault::BlankAtAnEnd:
        why = QStringLiteral("it begins or ends with a blank or a control character (%1), which is trimmed from "
                             "every command received")
                  .arg(StoredValues::codePoint(fault.code.character));
        break;
    case CommandCode::Fault::BeyondOneByte:
        why = QStringLiteral("\"%1\" (%2) is above U+00FF, and the line brings one byte a character")
                  .arg(fault.code.character)
                  .arg(StoredValues::codePoint(fault.code.character));
        break;
    case CommandCode::Fault::PacketEnd:
        why = QStringLiteral("\"%1\" ends a command's packet").arg(CommandCode::kPacketEnd);
        // When the whole code is wrapped in both packet markers, the message names what lies
        // between them: mid(1, size - 2) drops one character at each end.
        if (code.startsWith(CommandCode::kPacketStart) && code.endsWith(CommandCode::kPacketEnd))
            why += QStringLiteral(" (the code is what comes between the two: %1)").arg(code.mid(1, code.size() - 2));
        break;
    }
    return QStringLiteral("CODE \"%1\" can never arrive: %2").arg(code, why);
}

QString rangeProblem(const QString &column, qint64 value, qint64 low, qint64 high)
{
    // The bounds are the column's own, so the message for an INTEGER column and for a SMALLINT one
    // differ only in them.
    return QStringLiteral("%1 %2 is outside the column's range, %3 to %4").arg(column).arg(value).arg(low).arg(high);
}

// A whole number for an INTEGER column (`small`: a SMALLINT one); `empty` is what a blank cell means,
// or nullopt when the cell must be filled.
std::optional<qint32> number(const QString &column, const QString &cell, bool small, std::optional<qint32> empty,
                             QStringList &problems)
{
    // Trimmed, so " 12 " reads as 12; the messages quote the cell as written.
    const QString text = cell.trimmed();
    // A blank cell is the default without a problem when one is given, and a problem plus nullopt
    // when the cell must be filled.
    if (text.isEmpty()) {
        if (!empty)
            problems << QStringLiteral("%1 is empty; it must be a whole number").arg(column);
        return empty;
    }
    bool ok = false;
    // Parsed as 64 bits, so that "3000000000" is told out of the INTEGER range instead of not
    // being a whole number.
    const qint64 value = text.toLongLong(&ok);
    const qint64 low = small ? StoredValues::kSmallIntMin : std::numeric_limits<qint32>::min();
    const qint64 high = small ? StoredValues::kSmallIntMax : std::numeric_limits<qint32>::max();
    if (!ok) {
        problems << QStringLiteral("%1 \"%2\" is not a whole number").arg(column, cell);
        return std::nullopt;
    }
    // Every path that returns nullopt for a filled cell has added a problem, which planTable
    // relies on when it dereferences the results.
    if (value < low || value > high) {
        problems << rangeProblem(column, value, low, high);
        return std::nullopt;
    }
    // Fits, since it lies within the checked bounds.
    return qint32(value);
}

// A picture file as its check found it: the bytes themselves are not kept (a folder of photographs
// does not fit in memory), their fingerprint is, and the insert takes only the same bytes.
struct Checked
{
    // Empty when the file was read and decodes (or plays).
    QString problem; // "is a FIFO, not a regular file", "is not a picture ...": the file is the subject
    QString note;    // a decoder's warning about a picture taken all the same
    // Taken from the bytes as read, even when the problem is set; then it is not used.
    QByteArray fingerprint;
    // Lets planTable tell a missing file from one that could not be read for another reason.
    SafeFile::Failure failure = SafeFile::Failure::None;
};

Checked checkFile(const SafeFile::Folder &folder, const QString &name)
{
    Checked checked;
    // At most kPictureFileLimit bytes are read; a failure leaves the fingerprint empty and puts
    // the read's error in the problem.
    const SafeFile::Read read = folder.read(name, StoredValues::kPictureFileLimit);
    checked.failure = read.failure;
    if (!read.ok()) {
        checked.problem = read.error;
        return checked;
    }
    // The note is filled only for a picture that decodes with a warning.
    checked.problem = pictureProblem(read.bytes, &checked.note);
    checked.fingerprint = fingerprint(read.bytes);
    return checked;
}

// Decoding is the slowest step of checking an import: every picture is read and decoded first, on
// every core, and the rows are then checked in order against the results.
class PictureChecks
{
public:
    PictureChecks(const SafeFile::Folder &folder, const QStringList &names, const Progress &progress) : m_folder(folder)
    {
        const DecoderWarnings warnings;
        // One slot per name, allocated before any thread starts, so each check writes only its own
        // slot and needs no lock.
        std::vector<Checked> results(size_t(names.size()));
        // Each next++ hands out one index atomically, so no name is checked twice and none is
        // passed over.
        std::atomic<qsizetype> next{0};
        const auto check = [&](qsizetype i) { results[size_t(i)] = checkFile(folder, names.at(i)); };
        QThreadPool pool;
        // One helper fewer than the ideal thread count, since this thread checks too; on a single
        // core no helper starts.
        for (int helper = 1; helper < QThread::idealThreadCount(); ++helper) {
            pool.start([&] {
                // A thread stops at the first index it claims past the end.
                for (qsizetype i = next++; i < names.size(); i = next++)
                    check(i);
            });
        }
        // This thread checks too, and tells how far the checking is.
        for (qsizetype i = next++; i < names.size(); i = next++) {
            check(i);
            // next overshoots the size by one for each thread that has stopped, hence the cap; the
            // count is of checks claimed, not finished.
            report(progress, QStringLiteral("decoding"), std::min(next.load(), names.size()), names.size());
        }
        // Every slot is written before the results are moved into the hash.
        pool.waitForDone();
        // Keyed by name; callers pass each name once (planTable removes duplicates, planPictures
        // lists each directory entry once).
        for (qsizetype i = 0; i < names.size(); ++i)
            m_results.insert(names.at(i), std::move(results[size_t(i)]));
    }

    // How the file was found; one not checked yet is checked now.
    Checked result(const QString &name) const
    {
        // A name the constructor was not given is read and decoded here, on the calling thread;
        // the result is copied out.
        const auto found = m_results.constFind(name);
        return found != m_results.cend() ? *found : checkFile(m_folder, name);
    }

private:
    // Held by reference: the checks must not outlive the folder they read.
    const SafeFile::Folder &m_folder;
    QHash<QString, Checked> m_results;
};

// A row ready to add: its picture is read again when the row is sent, and taken only when its
// bytes are those checked.
struct Planned
{
    // The numbers, name, code and own columns as checked; the picture is added only when the row
    // is sent.
    ActionRecord record; // without its picture
    QString picture;     // the file in the folder; empty: no picture
    QByteArray fingerprint;
    // Where the row came from, "path:line" for a table row or the file's path, named in the result
    // and in problems.
    QString source;
};

// Called by insertAll for each row just before it is sent, so only one picture is held at a time.
ActionRecord withPicture(const SafeFile::Folder &folder, const Planned &planned)
{
    ActionRecord record = planned.record;
    if (planned.picture.isEmpty())
        return record;
    const QString path = folder.path() + QLatin1Char('/') + planned.picture;
    // Read again with the same limit as the check, since the file may have changed after it was
    // checked.
    const SafeFile::Read read = folder.read(planned.picture, StoredValues::kPictureFileLimit);
    if (!read.ok())
        throw KestrovaError(QStringLiteral("%1 %2 now, after it was checked; nothing was added").arg(path, read.error));
    // A mismatch throws from within insertAll's recordAt, whose rows are added all or none.
    if (fingerprint(read.bytes) != planned.fingerprint) {
        throw KestrovaError(
            QStringLiteral("%1 changed after it was checked; nothing was added (import again once the folder is no "
                           "longer being changed)")
                .arg(path));
    }
    record.body = read.bytes;
    return record;
}

// Where a bad line or file goes: into the refusal, or, when told to skip it, into the skipped.
void keepProblems(QList<Problem> &problems, QList<Problem> &skipped, const QList<Problem> &found, bool skipBad)
{
    (skipBad ? skipped : problems).append(found);
}

// Refuses an absolute path, a name starting with "~" and any name with a ".." component:
// "a/../b.jpg" is refused, "a..b.jpg" is not, and "sub/b.jpg" passes this check.
bool namesOutside(const QString &name)
{
    return QDir::isAbsolutePath(name) || name.startsWith(QLatin1Char('~'))
           || name.split(QLatin1Char('/')).contains(QStringLiteral(".."));
}

QList<Planned> planTable(CatalogueStore &store, const SafeFile::Folder &folder, const ImportOptions &options,
                         const Progress &progress, ImportResult &result)
{
    const QString tablePath = folder.path() + QLatin1Char('/') + kTableFile;
    // The table is read with its own limit, kTableLimit, not the picture limit.
    const SafeFile::Read read = folder.read(kTableFile, kTableLimit);
    if (!read.ok())
        throw KestrovaError(QStringLiteral("%1 %2").arg(tablePath, read.error));
    const CsvTable::Table table = CsvTable::parse(read.bytes);
    // A table that does not parse is refused at the line the parser names.
    if (!table.isValid())
        throw ImportRefused({{tablePath, table.errorLine, table.error}});
    if (table.records.isEmpty())
        throw ImportRefused({{tablePath, 1,
                              QStringLiteral("the table is empty; its first line names the columns: %1")
                                  .arg(kColumns.join(QLatin1Char(',')))}});

    // Header cells are trimmed and upper-cased, so " id " names ID; a column named twice keeps its
    // last position, since insert replaces.
    const CsvTable::Record &header = table.records.constFirst();
    QHash<QString, qsizetype> columnAt;
    for (qsizetype i = 0; i < header.fields.size(); ++i)
        columnAt.insert(header.fields.at(i).trimmed().toUpper(), i);
    QList<Problem> problems;
    // Every missing column is listed before the refusal, not only the first.
    for (const QString &column : kColumns) {
        if (!columnAt.contains(column))
            problems.append({tablePath, header.line, QStringLiteral("the column %1 is missing").arg(column)});
    }
    if (!problems.isEmpty())
        throw ImportRefused(problems);

    // Transitions and clips' ends go into a catalogue that keeps them; one that cannot refuses a table
    // that gives any (they would be lost), and takes an empty column as if it were not there.
    const auto takes = [&](const QString &column, bool kept, const QString &gives) {
        if (!columnAt.contains(column))
            return false;
        if (kept)
            return true;
        const qsizetype at = columnAt.value(column);
        // The catalogue lacks the column: the first data line with a non-blank cell in it refuses
        // the import; an all-blank column is ignored.
        for (qsizetype r = 1; r < table.records.size(); ++r) {
            const CsvTable::Record &line = table.records.at(r);
            if (at < line.fields.size() && !line.fields.at(at).trimmed().isEmpty())
                throw ImportRefused({{tablePath, line.line,
                                      QStringLiteral("%1 gives %2, and the catalogue %3 cannot keep it yet: "
                                                     "run \"kestrova-catalogue upgrade %3\" first, or empty the "
                                                     "column")
                                          .arg(column, gives, store.databaseName())}});
        }
        return false;
    };
    // Both questions go to the store, which checks its table to answer them.
    const bool transitions = takes(kTransitionColumn, store.hasTransitionColumn(), QStringLiteral("a transition"));
    const bool videoEnds = takes(kVideoEndColumn, store.hasVideoEndColumn(), QStringLiteral("what follows a clip"));

    QSet<qint32> taken;
    // With keepIds the catalogue's IDs are collected, so that a collision is told per line here
    // instead of failing the insert; without keepIds importFolder renumbers the rows anyway.
    if (options.keepIds) {
        for (const CatalogueRow &row : store.readCatalogue())
            taken.insert(row.id);
    }
    // Text cells as they were before export guarded them against spreadsheet formulas.
    const auto text = [&](const CsvTable::Record &line, const QString &column) {
        // A line shorter than the header reads empty here; this matters because the picture names
        // below are gathered before lines are checked for their field count.
        const qsizetype at = columnAt.value(column);
        return at < line.fields.size() ? CsvTable::unguardedText(line.fields.at(at)) : QString();
    };
    QStringList pictures;
    // Pictures of every data line are gathered first, even of lines refused later, so that all
    // decoding happens in one parallel pass.
    for (qsizetype r = 1; r < table.records.size(); ++r) {
        // Names that cannot pass are refused below without being read.
        if (const QString name = text(table.records.at(r), QStringLiteral("PICTURE"));
            !name.isEmpty() && !namesOutside(name))
            pictures << name;
    }
    // A file named on several lines is decoded once.
    pictures.removeDuplicates();
    const PictureChecks checks(folder, pictures, progress);
    // The first line of each ID, for the message on a later line that repeats it.
    QHash<qint32, qsizetype> lineOfId;
    QList<Planned> plan;
    // The header line is not counted.
    const qsizetype total = table.records.size() - 1;
    for (qsizetype r = 1; r < table.records.size(); ++r) {
        const CsvTable::Record &line = table.records.at(r);
        report(progress, QStringLiteral("checking"), r - 1, total);
        // A line of the wrong width gets one problem and no further checks, since its cells cannot
        // be matched to columns.
        if (line.fields.size() != header.fields.size()) {
            keepProblems(problems, result.skipped,
                         {{tablePath, line.line,
                           QStringLiteral("%1 fields where the header has %2")
                               .arg(line.fields.size())
                               .arg(header.fields.size())}},
                         options.skipBad);
            continue;
        }
        // The index is always in range here: the line has as many fields as the header.
        const auto cell = [&](const QString &column) { return line.fields.at(columnAt.value(column)); };
        QStringList bad;
        Planned planned;
        planned.source = QStringLiteral("%1:%2").arg(tablePath).arg(line.line);
        ActionRecord &record = planned.record;
        // ID and IDX must be filled and fit INTEGER; a blank ISTIMER, TIMERTIME or SUBIDX means 0,
        // and each must fit SMALLINT.
        const auto id = number(QStringLiteral("ID"), cell(QStringLiteral("ID")), false, std::nullopt, bad);
        const auto idx = number(QStringLiteral("IDX"), cell(QStringLiteral("IDX")), false, std::nullopt, bad);
        const auto isTimer = number(QStringLiteral("ISTIMER"), cell(QStringLiteral("ISTIMER")), true, 0, bad);
        const auto timerTime = number(QStringLiteral("TIMERTIME"), cell(QStringLiteral("TIMERTIME")), true, 0, bad);
        const auto subIdx = number(QStringLiteral("SUBIDX"), cell(QStringLiteral("SUBIDX")), true, 0, bad);
        record.name = text(line, QStringLiteral("NAME"));
        record.code = text(line, QStringLiteral("CODE"));
        // Runs before the numbers are copied into the record, so it judges the texts; number() has
        // judged the ranges already.
        bad << rowProblems(record);
        if (transitions) {
            // Stored trimmed; an empty transition is kept as given, and any other must parse.
            record.transition = text(line, kTransitionColumn).trimmed();
            QString why;
            if (!record.transition->isEmpty() && !Transition::parse(*record.transition, &why))
                bad << QStringLiteral("TRANSITION \"%1\": %2").arg(*record.transition, why);
        }
        if (videoEnds) {
            const QString written = text(line, kVideoEndColumn).trimmed();
            const std::optional<VideoEnd> end = VideoEnds::parse(written);
            // A clip end that parses is stored as VideoEnds names it; one that does not is kept as
            // written but refuses the line.
            record.videoEnd = end ? VideoEnds::name(*end) : written;
            if (!written.isEmpty() && !end)
                bad << QStringLiteral("VIDEOEND \"%1\": a clip ends with Hold, Loop or Back (empty: the show's "
                                      "[Show] VideoEnd=)")
                           .arg(written);
        }
        // Only an ID that parsed is checked for repeats and for being taken.
        if (id) {
            if (const auto seen = lineOfId.constFind(*id); seen != lineOfId.cend())
                bad << QStringLiteral("ID %1 is on line %2 too").arg(*id).arg(*seen);
            else
                lineOfId.insert(*id, line.line);
            if (options.keepIds && taken.contains(*id))
                bad << QStringLiteral("ID %1 is in the catalogue already").arg(*id);
        }
        if (const QString name = text(line, QStringLiteral("PICTURE")); !name.isEmpty()) {
            if (namesOutside(name)) {
                bad << QStringLiteral("PICTURE \"%1\" is not a file name in the folder (no absolute path, no \"..\")")
                           .arg(name);
            } else if (const Checked checked = checks.result(name); checked.failure == SafeFile::Failure::Missing) {
                bad << QStringLiteral("PICTURE \"%1\": no such file in the folder").arg(name);
            } else if (!checked.problem.isEmpty()) {
                bad << QStringLiteral("PICTURE \"%1\" %2").arg(name, checked.problem);
            } else {
                // A warning does not refuse the picture; it is reported with the line in
                // result.notTaken.
                if (!checked.note.isEmpty())
                    result.notTaken.append(
                        {tablePath, line.line, QStringLiteral("PICTURE \"%1\" %2").arg(name, checked.note)});
                planned.picture = name;
                planned.fingerprint = checked.fingerprint;
            }
        }
        // Every problem of a line is reported together, each with the line's number.
        if (!bad.isEmpty()) {
            QList<Problem> found;
            for (const QString &message : std::as_const(bad))
                found.append({tablePath, line.line, message});
            keepProblems(problems, result.skipped, found, options.skipBad);
            continue;
        }
        // Each dereference holds: any number that came back empty added a message to bad, and the
        // line was left above.
        record.id = *id;
        record.idx = *idx;
        record.isTimer = *isTimer;
        record.timerTime = *timerTime;
        record.subIdx = *subIdx;
        plan.append(std::move(planned));
    }
    report(progress, QStringLiteral("checking"), total, total);
    // With skipBad every line's problems went to skipped, so only a refusing import throws here,
    // carrying the notes gathered so far.
    if (!problems.isEmpty())
        throw ImportRefused(problems, result.notTaken);
    return plan;
}

QList<Planned> planPictures(CatalogueStore &store, const SafeFile::Folder &folder, const NextNumbers &next,
                            const ImportOptions &options, const Progress &progress, ImportResult &result)
{
    // A file is taken when its extension is in the fixed list, is a clip's or names a format this
    // build decodes, compared in lower case.
    QSet<QString> pictureExtensions(kPictureExtensions.cbegin(), kPictureExtensions.cend());
    // Clips too, told from pictures by their content once read.
    for (const QString &clip : MediaKind::clipExtensions())
        pictureExtensions.insert(clip);
    for (const QByteArray &format : QImageReader::supportedImageFormats())
        pictureExtensions.insert(QString::fromLatin1(format).toLower());
    QString listError;
    QList<SafeFile::Folder::Entry> entries = folder.entries(&listError);
    if (!listError.isEmpty())
        throw KestrovaError(listError);
    // In byte order of the names, capitals before small letters: the same order on every machine.
    std::sort(entries.begin(), entries.end(),
              [](const auto &a, const auto &b) { return QFile::encodeName(a.name) < QFile::encodeName(b.name); });
    const auto pathOf = [&](const QString &name) -> QString { return folder.path() + QLatin1Char('/') + name; };
    QList<Problem> problems;
    QStringList candidates;
    for (const SafeFile::Folder::Entry &entry : std::as_const(entries)) {
        // dot > 0, so a name beginning with a dot has no extension here, and a name without a dot
        // has an empty one, which no set holds.
        const qsizetype dot = entry.name.lastIndexOf(QLatin1Char('.'));
        const QString extension = dot > 0 ? entry.name.mid(dot + 1).toLower() : QString();
        const bool hidden = entry.name.startsWith(QLatin1Char('.'));
        if (hidden || !pictureExtensions.contains(extension)) {
            const QString what =
                hidden ? QStringLiteral("a hidden file")
                : entry.kind == SafeFile::Folder::Kind::Folder
                    ? QStringLiteral("a folder (only the files directly in %1 are imported)").arg(folder.path())
                    : QStringLiteral("not named as a picture or a clip (.jpg, .png, .mp4, ...)");
            result.notTaken.append({pathOf(entry.name), 0, QStringLiteral("not taken: %1").arg(what)});
        } else if (entry.kind == SafeFile::Folder::Kind::File) {
            candidates << entry.name;
        } else {
            const QString why = entry.kind == SafeFile::Folder::Kind::Link
                                    ? QStringLiteral("is a link; links are not followed (copy the picture itself "
                                                     "into the folder)")
                                    : QStringLiteral("is %1, not a regular file").arg(entry.kindText);
            keepProblems(problems, result.skipped, {{pathOf(entry.name), 0, why}}, options.skipBad);
        }
    }
    // Nothing in the folder was usable or even refused: the folder holds neither form an import
    // takes.
    if (candidates.isEmpty() && problems.isEmpty() && result.skipped.isEmpty()) {
        throw KestrovaError(QStringLiteral("%1 holds neither %2 nor a picture file (.jpg, .png, .bmp, .gif, ...)")
                                .arg(folder.path(), kTableFile));
    }

    // A code that another action has already makes the two a sequence of no delay: refused.
    QHash<QString, QString> codeOwner; // match key -> what has it
    // Keyed by commandKey, so two codes that match alike collide even when written differently;
    // the catalogue's codes are registered first.
    for (const CatalogueRow &row : store.readCatalogue())
        codeOwner.insert(StoredValues::commandKey(row.code),
                         QStringLiteral("the code of action %1 in the catalogue").arg(row.id));
    const PictureChecks checks(folder, candidates, progress);
    QList<Planned> plan;
    for (qsizetype i = 0; i < candidates.size(); ++i) {
        report(progress, QStringLiteral("checking"), i, candidates.size());
        const QString &name = candidates.at(i);
        // The name without its last extension: "a.b.jpg" gives "a.b".
        const QString base = name.left(name.lastIndexOf(QLatin1Char('.')));
        Planned planned;
        planned.source = pathOf(name);
        ActionRecord &record = planned.record;
        // Only characters that can arrive are kept, up to kTextLimit of them: "Scene 1" gives
        // "Scene1", since the space cannot arrive.
        record.code = codeFromFileName(base);
        // The name keeps the first kTextLimit characters, each one the catalogue cannot store or
        // that is not printable replaced by "_".
        for (const QChar c : base.left(StoredValues::kTextLimit))
            record.name.append(StoredValues::isWin1251(c) && c.isPrint() ? c : QLatin1Char('_'));
        QStringList bad;
        // Without a code the other row checks are passed over, but the picture is still checked
        // below.
        if (record.code.isEmpty()) {
            bad << QStringLiteral("no command code can be made from the name \"%1\": none of its characters can arrive "
                                  "on the serial line (use Latin letters or digits)")
                       .arg(base);
        } else {
            bad << rowProblems(record);
            if (const auto owner = codeOwner.constFind(StoredValues::commandKey(record.code));
                owner != codeOwner.cend()) {
                bad << QStringLiteral("its code %1 is %2 too: one command would show both, one after the other at "
                                      "once; rename one of them")
                           .arg(record.code, *owner);
            }
        }
        const Checked checked = checks.result(name);
        if (!checked.problem.isEmpty())
            bad << checked.problem;
        if (!bad.isEmpty()) {
            QList<Problem> found;
            for (const QString &message : std::as_const(bad))
                found.append({planned.source, 0, message});
            keepProblems(problems, result.skipped, found, options.skipBad);
            continue;
        }
        if (!checked.note.isEmpty())
            result.notTaken.append({planned.source, 0, checked.note});
        // Registered only once accepted, so a later file with the same code collides with this
        // one, while a refused file claims nothing.
        codeOwner.insert(StoredValues::commandKey(record.code), QStringLiteral("the code of %1").arg(name));
        // Counts accepted rows only, so IDs and IDX stay consecutive past skipped files: with
        // next.id 100 the third accepted file gets ID 102; every row shares next.subIdx.
        const qint32 position = qint32(plan.size());
        record.id = next.id + position;
        record.idx = next.idx + position;
        record.subIdx = next.subIdx;
        planned.picture = name;
        planned.fingerprint = checked.fingerprint;
        plan.append(std::move(planned));
    }
    report(progress, QStringLiteral("checking"), candidates.size(), candidates.size());
    if (!problems.isEmpty())
        throw ImportRefused(problems, result.notTaken);
    return plan;
}

} // namespace

QString Problem::text() const
{
    if (line > 0)
        return QStringLiteral("%1:%2: %3").arg(file).arg(line).arg(message);
    return QStringLiteral("%1: %2").arg(file, message);
}

// The message gives only the count; the problems themselves are kept for the caller to list.
ImportRefused::ImportRefused(QList<Problem> problems, QList<Problem> notTaken)
    : KestrovaError(QStringLiteral("%1 problem(s) found; nothing was imported").arg(problems.size())),
      m_problems(std::move(problems)),
      m_notTaken(std::move(notTaken))
{
}

QStringList rowProblems(const ActionRecord &record)
{
    QStringList problems;
    // The last column told too long; a later Unstorable fault of the same column is passed to
    // problemText as told.
    QString tooLong; // the column told too long
    for (const StoredValues::Fault &fault : StoredValues::check(record)) {
        if (QString problem = problemText(fault, record.code, fault.column == tooLong); !problem.isEmpty())
            problems << problem;
        if (fault.kind == StoredValues::Fault::Kind::TooLong)
            tooLong = fault.column;
    }
    return problems;
}

QString pictureProblem(const QByteArray &bytes, QString *note)
{
    // Held for the call, so the handler is in place even when pictureProblem is called outside
    // PictureChecks.
    const DecoderWarnings capture;
    QStringList warnings;
    // Set on this thread only; the handler keeps image-IO messages of this thread in the local
    // list.
    t_decoderWarnings = &warnings;
    // A clip is told by its content and probed instead of decoded, with collection off, since no
    // image decoder reads it.
    if (const std::optional<MediaKind::VideoContainer> clip = MediaKind::videoContainer(bytes)) {
        t_decoderWarnings = nullptr;
        const VideoFacts facts = MediaPreview::probeBytes(bytes, QSize(64, 64));
        if (!facts.isValid())
            return QStringLiteral("is a clip that cannot be played (%1: %2)").arg(clip->name, facts.error);
        return {};
    }
    // Decoded to fit kCheckSize, which is enough to find a broken file at a fraction of a full
    // decode.
    const PictureDecoder::Result decoded = PictureDecoder::decode(bytes, kCheckSize, PictureDecoder::Scale::Fit);
    // Cleared before anything returns, so later messages of this thread pass through again and the
    // pointer to the local list does not outlive it.
    t_decoderWarnings = nullptr;
    if (!decoded.isValid())
        return QStringLiteral("is not a picture this program can show: %1%2").arg(decoded.error, formatHint(bytes));
    for (const QString &warning : std::as_const(warnings)) {
        // A cut-off file is refused, not noted: it would show only in part.
        if (warning.contains(QLatin1String("premature end"), Qt::CaseInsensitive)) {
            return QStringLiteral("is damaged: the decoder says \"%1\" (it is cut off, and would show only in part)")
                .arg(warning.trimmed());
        }
    }
    // Any other warning becomes the note, when the caller asked for one.
    if (!warnings.isEmpty() && note)
        *note = QStringLiteral("decodes with a warning: %1").arg(warnings.join(QStringLiteral("; ")).trimmed());
    return {};
}

// Optional columns follow the fixed ones, TRANSITION before VIDEOEND, the order tableRecord
// appends their values in.
QStringList tableHeader(CatalogueStore &store)
{
    QStringList header = kColumns;
    if (store.hasTransitionColumn())
        header << kTransitionColumn;
    if (store.hasVideoEndColumn())
        header << kVideoEndColumn;
    return header;
}

QStringList tableRecord(const CatalogueRow &row, const QString &pictureName)
{
    // Text cells are guarded against spreadsheet formulas; numbers are written plain and a missing
    // one as an empty cell.
    QStringList record{QString::number(row.id),    CsvTable::guardedText(row.name),   CsvTable::guardedText(row.code),
                       QString::number(row.idx),   optionalNumber(row.isTimer),       optionalNumber(row.timerTime),
                       optionalNumber(row.subIdx), CsvTable::guardedText(pictureName)};
    if (row.transition)
        record << CsvTable::guardedText(*row.transition);
    if (row.videoEnd)
        record << CsvTable::guardedText(*row.videoEnd);
    return record;
}

QString pictureExtension(const QByteArray &bytes)
{
    // A clip takes its container's extension.
    if (const std::optional<MediaKind::VideoContainer> clip = MediaKind::videoContainer(bytes))
        return clip->extension;
    QBuffer buffer;
    // Only the first kPictureHeadBytes bytes are given to the reader, which tells the format from
    // them.
    buffer.setData(bytes.left(kPictureHeadBytes));
    buffer.open(QIODevice::ReadOnly);
    const QByteArray format = QImageReader::imageFormat(&buffer).toLower();
    if (format.isEmpty())
        return QStringLiteral("bin");
    if (format == "jpeg")
        return QStringLiteral("jpg");
    QString extension;
    // Only lower-case letters and digits of the format's name are kept for the extension; nothing
    // left, or no format found, gives "bin".
    for (const char c : format) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
            extension.append(QLatin1Char(c));
    }
    return extension.isEmpty() ? QStringLiteral("bin") : extension;
}

QString pictureFileName(qint32 id, const QString &code, const QByteArray &bytes)
{
    // The ID zero-padded to four digits, a negative one after "m": ID 7 gives "0007", ID -12 gives
    // "m0012".
    QString name = id < 0 ? QStringLiteral("m%1").arg(-qint64(id), 4, 10, QLatin1Char('0'))
                          : QStringLiteral("%1").arg(id, 4, 10, QLatin1Char('0'));
    QString safe;
    for (const QChar c : code.left(StoredValues::kTextLimit)) {
        // Any letter or digit is kept, not only Latin ones; every other character becomes "_", so
        // code "A B" on ID 7 gives "0007-A_B" and then the extension.
        const bool keep = c.isLetterOrNumber() || c == u'-' || c == u'_';
        safe.append(keep ? c : QLatin1Char('_'));
    }
    // A row without a code gets no dash.
    if (!safe.isEmpty())
        name += QLatin1Char('-') + safe;
    return name + QLatin1Char('.') + pictureExtension(bytes);
}

QString codeFromFileName(const QString &baseName)
{
    QString code;
    for (const QChar c : baseName) {
        // Stops once kTextLimit characters are kept, however many were dropped before.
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
    // An existing path that is not a folder is refused before mkpath, which also makes missing
    // parents.
    if (folderInfo.exists() && !folderInfo.isDir())
        throw KestrovaError(QStringLiteral("%1 is not a folder").arg(folder));
    if (!QDir().mkpath(folder))
        throw KestrovaError(QStringLiteral("cannot make the folder %1").arg(folder));
    const SafeFile::Folder dir(folder);
    if (!dir.isOpen())
        throw KestrovaError(dir.error());
    // Refused before anything is written, naming who else can write there.
    if (const QString others = dir.writableByOthers(); !others.isEmpty()) {
        throw KestrovaError(QStringLiteral("the folder %1 %2: a file planted there could have the export write "
                                           "elsewhere; nothing was written (export into a folder only you can "
                                           "write, e.g. mkdir -m 700 FOLDER)")
                                .arg(folder, others));
    }
    // An earlier export's table is kept unless overwrite is set; its pictures are replaced either
    // way.
    if (dir.contains(kTableFile) && !overwrite) {
        throw KestrovaError(QStringLiteral("%1/%2 exists already, from an earlier export; nothing was written "
                                           "(--force replaces it)")
                                .arg(folder, kTableFile));
    }
    if (!QFileInfo(folder).isWritable())
        throw KestrovaError(QStringLiteral("cannot write into the folder %1: permission denied").arg(folder));

    QList<CatalogueRow> rows = store.readCatalogue();
    // Sorted by ID, so the table's order does not depend on the database's read order.
    std::sort(rows.begin(), rows.end(), [](const CatalogueRow &a, const CatalogueRow &b) { return a.id < b.id; });
    ExportResult result;
    QList<QStringList> lines{tableHeader(store)};
    for (qsizetype i = 0; i < rows.size(); ++i) {
        report(progress, QStringLiteral("writing"), i, rows.size());
        const CatalogueRow &row = rows.at(i);
        QString pictureName;
        // Only a row with picture bytes gets a file; the others get an empty PICTURE cell.
        if (row.bodySize > 0) {
            // Read one row at a time, so the export never holds more than one picture.
            const QByteArray bytes = store.body(row.id);
            pictureName = pictureFileName(row.id, row.code, bytes);
            const QString error =
                dir.write(pictureName, bytes, SafeFile::Folder::Replace::Yes, SafeFile::Folder::Durable::No);
            if (!error.isEmpty()) {
                throw KestrovaError(QStringLiteral("cannot write %1/%2: %3; the export is incomplete and no %4 was "
                                                   "written")
                                        .arg(folder, pictureName, error, kTableFile));
            }
            ++result.pictures;
        }
        lines.append(tableRecord(row, pictureName));
    }
    // The table replaces an existing one only with overwrite; a failure leaves the pictures
    // written.
    const QString error = dir.write(kTableFile, CsvTable::format(lines),
                                    overwrite ? SafeFile::Folder::Replace::Yes : SafeFile::Folder::Replace::No,
                                    SafeFile::Folder::Durable::Yes);
    if (!error.isEmpty()) {
        throw KestrovaError(QStringLiteral("cannot write %1/%2: %3; the pictures are written, the table is not")
                                .arg(folder, kTableFile, error));
    }
    report(progress, QStringLiteral("writing"), rows.size(), rows.size());
    result.actions = rows.size();
    qCInfo(lcCatalogue).noquote() << "exported" << result.actions << "actions to" << folder;
    return result;
}

ImportResult importFolder(CatalogueStore &store, const QString &folder, const ImportOptions &options,
                          const Progress &progress)
{
    const SafeFile::Folder dir(folder);
    if (!dir.isOpen())
        throw KestrovaError(dir.error());
    // The table is checked once, before the first attempt plans anything.
    store.checkTable();

    // An ID another station takes between reading the next numbers and adding the rows refuses
    // the whole transaction; the next attempt starts after it.
    for (int attempt = 1;; ++attempt) {
        ImportResult result;
        // A link or anything else named actions.csv is a table that is refused, never a plain folder.
        result.fromTable = dir.contains(kTableFile);
        const NextNumbers next = store.nextNumbers();
        QList<Planned> plan = result.fromTable ? planTable(store, dir, options, progress, result)
                                               : planPictures(store, dir, next, options, progress, result);
        // Without keepIds a table's rows are numbered anew from next.id, in table order; with it
        // they keep theirs.
        if (result.fromTable && !options.keepIds) {
            for (qsizetype i = 0; i < plan.size(); ++i)
                plan[i].record.id = next.id + qint32(i);
        }
        for (const Planned &planned : std::as_const(plan))
            result.actions.append({planned.record, planned.source});
        result.added = plan.size();
        if (!plan.isEmpty()) {
            result.firstId = plan.constFirst().record.id;
            result.lastId = plan.constLast().record.id;
        }
        // A dry run returns the full plan and its ID range without sending anything.
        if (options.dryRun)
            return result;
        try {
            // Each picture is read and compared with its fingerprint as its row is made, just
            // before it is sent.
            store.insertAll(plan.size(), [&](qsizetype i) {
                report(progress, QStringLiteral("adding"), i, plan.size());
                return withPicture(dir, plan.at(i));
            });
        } catch (const DuplicateKeyError &) {
            // A taken ID is retried only when the IDs come from next numbers: with keepIds another
            // attempt would send the same IDs; the third failure is thrown too.
            if (options.keepIds || attempt == 3)
                throw;
            continue;
        }
        report(progress, QStringLiteral("adding"), plan.size(), plan.size());
        qCInfo(lcCatalogue).noquote()
            << "imported" << result.added << "actions from" << folder << "-" << result.skipped.size() << "skipped";
        return result;
    }
}

} // namespace CatalogueTransfer
