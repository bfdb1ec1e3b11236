/*
 * Turns play records into JSON lines and CSV rows and back, and keeps them in a bounded set of
 * files through raw POSIX calls. append() opens plays.jsonl lazily, rotates when the next line
 * would take it past m_fileBytes, and writes each line with one write(); m_size and m_torn follow
 * the current file's length and whether it ends inside a line. records() reads the files back from
 * the newest line of plays.jsonl towards older files, and csv() renders what it returns.
 */
#include "station/PlayLog.h"

#include "core/CsvTable.h"
#include "core/LastShownFile.h"
#include "core/Logging.h"
#include "core/PrivateFolder.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Keys shared by the JSON lines and the CSV header, so both name the same fields.
const QString kTime = QStringLiteral("time");
const QString kSource = QStringLiteral("source");
const QString kPeer = QStringLiteral("peer");
const QString kCode = QStringLiteral("code");
const QString kMatched = QStringLiteral("matched");
const QString kShown = QStringLiteral("shown");
const QString kMedia = QStringLiteral("media");
const QString kReason = QStringLiteral("reason");

QString systemText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

QString timeText(const QDateTime &time)
{
    // UTC with milliseconds in ISO form; fromJson() parses the same form.
    return time.toUTC().toString(Qt::ISODateWithMs);
}

// A file of the log, whole; bounded, since only this program writes there.
QByteArray readLogFile(const QString &path, qint64 bound)
{
    // A missing, unreadable or non-regular file gives no bytes, which records() treats as a file
    // without lines.
    const PosixFile::Descriptor fd(PosixFile::openForReading(QFile::encodeName(path)));
    struct stat status = {};
    if (!fd.valid() || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode))
        return {};
    // At most `bound` bytes from the start are read; a longer file is cut there, and the cut last
    // line fails to parse and is skipped.
    QByteArray bytes(qsizetype(std::min<qint64>(status.st_size, bound)), '\0');
    if (!PosixFile::readFully(fd.get(), bytes.data(), size_t(bytes.size())))
        return {};
    return bytes;
}

} // namespace

void PlayRecord::setOrigin(const QString &origin)
{
    const qsizetype space = origin.indexOf(u' ');
    source = space < 0 ? origin : origin.left(space);
    peer = space < 0 ? QString() : origin.mid(space + 1);
}

QString PlayRecord::mediaName(Media media)
{
    switch (media) {
    case Media::Picture:
        return QStringLiteral("picture");
    case Media::Clip:
        return QStringLiteral("clip");
    case Media::None:
        break;
    }
    // None gives an empty name, which fromJson() maps back to None.
    return {};
}

QByteArray PlayRecord::toJsonLine() const
{
    QJsonArray ids;
    for (const qint32 id : matched)
        ids.append(id);
    QJsonObject object{{kTime, timeText(time)}, {kSource, source}, {kPeer, peer}, {kCode, code}, {kMatched, ids}};
    // A play carries "shown" and "media"; anything else carries its reason instead, cut to
    // kMaxReasonCharacters.
    if (media != Media::None) {
        object.insert(kShown, shown);
        object.insert(kMedia, mediaName(media));
    } else {
        object.insert(kReason, reason.left(PlayLog::kMaxReasonCharacters));
    }
    // Compact JSON escapes every control character: a record is one line whatever a code holds.
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

std::optional<PlayRecord> PlayRecord::fromJson(QByteArrayView line)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(line.toByteArray(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    PlayRecord record;
    // A line without a parsable time is rejected, as is any line that is not a JSON object, such
    // as one torn mid-write.
    record.time = QDateTime::fromString(object.value(kTime).toString(), Qt::ISODateWithMs);
    if (!record.time.isValid())
        return std::nullopt;
    record.time = record.time.toUTC();
    record.source = object.value(kSource).toString();
    record.peer = object.value(kPeer).toString();
    record.code = object.value(kCode).toString();
    for (const QJsonValue id : object.value(kMatched).toArray())
        record.matched << qint32(id.toInteger());
    const QString media = object.value(kMedia).toString();
    // A missing or unknown media name gives None, and then shown stays 0 whatever the line holds.
    record.media = media == mediaName(Media::Picture) ? Media::Picture
                   : media == mediaName(Media::Clip)  ? Media::Clip
                                                      : Media::None;
    if (record.media != Media::None)
        record.shown = qint32(object.value(kShown).toInteger());
    record.reason = object.value(kReason).toString();
    return record;
}

QStringList PlayRecord::csvHeader()
{
    return {kTime, kSource, kPeer, kCode, kMatched, kShown, kReason};
}

QStringList PlayRecord::csvFields() const
{
    QStringList ids;
    for (const qint32 id : matched)
        ids << QString::number(id);
    // E.g. a clip of action 12 gives "clip 12"; the cell is empty when nothing was shown.
    const QString shownText = media == Media::None ? QString() : mediaName(media) + u' ' + QString::number(shown);
    return {timeText(time),
            CsvTable::guardedText(source),
            CsvTable::guardedText(peer),
            CsvTable::guardedText(code),
            ids.join(u' '),
            shownText,
            CsvTable::guardedText(reason)};
}

QString PlayLog::defaultFolder()
{
    return QFileInfo(LastShownFile::defaultPath()).path() + QStringLiteral("/plays");
}

// At least one file, so rotation and filePath(0) always have a current file.
PlayLog::PlayLog(QString folder, qint64 fileBytes, int files)
    : m_folder(std::move(folder)), m_fileBytes(fileBytes), m_files(std::max(files, 1))
{
}

PlayLog::~PlayLog() = default;

QString PlayLog::filePath(int index) const
{
    // E.g. index 2 gives <folder>/plays.2.jsonl.
    return index == 0 ? m_folder + QStringLiteral("/plays.jsonl")
                      : m_folder + QStringLiteral("/plays.%1.jsonl").arg(index);
}

QString PlayLog::open()
{
    if (const QString problem = PrivateFolder::make(m_folder); !problem.isEmpty())
        return problem;
    const QByteArray path = QFile::encodeName(filePath(0));
    int fd;
    do {
        // O_APPEND puts every write at the file's end; O_NOFOLLOW refuses a symbolic link as the
        // file itself; an interrupted open is retried.
        fd = ::open(path.constData(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK,
                    0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return QStringLiteral("%1 cannot be opened: %2").arg(filePath(0), systemText(errno));
    PosixFile::Descriptor file(fd);
    struct stat status = {};
    // On these early returns the descriptor is closed by `file`, and m_file stays invalid.
    if (::fstat(fd, &status) != 0 || !PrivateFolder::isOwnFile(status))
        return QStringLiteral("%1 is not a file of this user's alone").arg(filePath(0));
    if ((status.st_mode & 0777) != 0600)
        ::fchmod(fd, 0600);
    m_size = status.st_size;
    char last = '\n';
    // A non-empty file whose last byte is not a line feed, or cannot be read, is torn; an empty
    // file never is.
    m_torn = m_size > 0 && (::pread(fd, &last, 1, m_size - 1) != 1 || last != '\n');
    m_file = std::move(file);
    return {};
}

QString PlayLog::rotate()
{
    // Closed before the renames so that the next append opens a fresh plays.jsonl.
    m_file.reset();
    // From the oldest place down: with 4 files, plays.2 replaces plays.3 (the oldest is lost),
    // then 1 goes to 2, then 0 to 1. A file that is not there yet (ENOENT) is passed over.
    for (int index = m_files - 1; index >= 1; --index) {
        const QByteArray from = QFile::encodeName(filePath(index - 1));
        if (::rename(from.constData(), QFile::encodeName(filePath(index)).constData()) != 0 && errno != ENOENT)
            return QStringLiteral("%1 cannot be moved aside: %2").arg(filePath(index - 1), systemText(errno));
    }
    // With a single file there is nowhere to move it, so it is removed instead.
    if (m_files == 1 && ::unlink(QFile::encodeName(filePath(0)).constData()) != 0 && errno != ENOENT)
        return QStringLiteral("%1 cannot be removed: %2").arg(filePath(0), systemText(errno));
    return {};
}

bool PlayLog::append(const PlayRecord &record)
{
    if (m_folder.isEmpty())
        return false;
    QByteArray line = record.toJsonLine();
    // The extra byte allows for a leading line feed; a line that could not fit even an empty file
    // is refused, since rotating would not make room.
    if (line.size() + 1 > m_fileBytes) {
        failed(QStringLiteral("a record of %1 bytes does not fit in a file of %2").arg(line.size()).arg(m_fileBytes));
        return false;
    }
    // Only a non-empty file is rotated: an empty one takes any line that passed the check above.
    // E.g. 4,194,200 bytes plus a 200-byte line exceeds 4,194,304, so the file rotates first.
    if (m_file.valid() && m_size > 0 && m_size + line.size() + (m_torn ? 1 : 0) > m_fileBytes) {
        if (const QString problem = rotate(); !problem.isEmpty()) {
            failed(problem);
            return false;
        }
    }
    // Reached after a rotation, after a failed write, or on the first record.
    if (!m_file.valid()) {
        if (const QString problem = open(); !problem.isEmpty()) {
            failed(problem);
            return false;
        }
        // The file just opened may already be nearly full from an earlier run, so the size is
        // checked again; after rotating, open() makes a fresh, empty plays.jsonl.
        if (m_size > 0 && m_size + line.size() + (m_torn ? 1 : 0) > m_fileBytes) {
            if (const QString problem = rotate(); !problem.isEmpty()) {
                failed(problem);
                return false;
            }
            if (const QString problem = open(); !problem.isEmpty()) {
                failed(problem);
                return false;
            }
        }
    }
    // The line feed closes the torn line, so this record stands on a line of its own and only the
    // torn one is skipped when read.
    if (m_torn)
        line.prepend('\n');
    ssize_t written;
    do {
        written = ::write(m_file.get(), line.constData(), size_t(line.size()));
    } while (written < 0 && errno == EINTR);
    if (written != line.size()) {
        // A short write sets no errno, so it is reported as a full disk.
        const int error = written < 0 ? errno : ENOSPC;
        // Bytes that did reach the file leave it ending inside a line.
        if (written > 0) {
            m_size += written;
            m_torn = true;
        }
        // Opened afresh at the next record: the folder may have been put right, or replaced.
        m_file.reset();
        failed(QStringLiteral("%1 cannot be written: %2").arg(filePath(0), systemText(error)));
        return false;
    }
    m_size += written;
    m_torn = false;
    // The first successful write after failures ends the run and says so once.
    if (m_failure.end())
        qCInfo(lcShow).noquote() << "plays are recorded again in" << m_folder;
    return true;
}

void PlayLog::failed(const QString &problem)
{
    if (m_failure.note(problem)) {
        qCWarning(lcShow).noquote() << "plays cannot be recorded:" << problem
                                    << "- the show goes on without its record; make room on the disk or make the "
                                       "folder writable for this user";
    }
}

QList<PlayRecord> PlayLog::records(const QDateTime &since, qsizetype limit) const
{
    QList<PlayRecord> newestFirst;
    // A limit of 0 asks for nothing, so no file is read.
    if (m_folder.isEmpty() || limit == 0)
        return newestFirst;
    // From the newest line back, so that the last few records cost the last few lines.
    for (int index = 0; index < m_files; ++index) {
        // At most twice m_fileBytes is read from each file.
        const QByteArray bytes = readLogFile(filePath(index), m_fileBytes * 2);
        qsizetype end = bytes.size();
        while (end > 0) {
            // lastIndexOf gives -1 when no earlier line feed exists, so start becomes 0. E.g.
            // "a\nb\n": first an empty line at 4, then "b" (2..3), then "a" (0..1), and end
            // reaches -1.
            const qsizetype start = bytes.lastIndexOf('\n', end - 1) + 1;
            const QByteArrayView line = QByteArrayView(bytes).sliced(start, end - start);
            end = start - 1;
            if (line.trimmed().isEmpty())
                continue;
            const std::optional<PlayRecord> record = PlayRecord::fromJson(line);
            // `since` is exclusive: a record at exactly that time is left out. Unparsable lines
            // are skipped and not counted towards the limit.
            if (!record || (since.isValid() && record->time <= since))
                continue;
            newestFirst << *record;
            if (limit > 0 && newestFirst.size() >= limit)
                break;
        }
        // Once the limit is met, older files are not read.
        if (limit > 0 && newestFirst.size() >= limit)
            break;
    }
    // Collected newest first, returned oldest first.
    std::reverse(newestFirst.begin(), newestFirst.end());
    return newestFirst;
}

QByteArray PlayLog::csv(const QList<PlayRecord> &records)
{
    // The header row is there even when there are no records.
    QByteArray table = CsvTable::formatRecord(PlayRecord::csvHeader());
    for (const PlayRecord &record : records)
        table += CsvTable::formatRecord(record.csvFields());
    return table;
}
