/*
 * Keeps prepared frames, video clips and content records as files in a private folder: FrameFile
 * names, formats and checks them, and FrameIndex decides room and eviction. A save asks
 * roomForWrites(), then writes through writeFile(), reserving room from inside the write body once
 * the temporary file is open, and calls finish() afterwards. Space failures pause all writes.
 * Loads open and check a file, discard a damaged one under the index lock, and touch the index.
 * Clip lookups remember the device, inode, size and times of a file they hashed, so later lookups
 * within the hour skip the hash. Public calls run inside guarded(), which turns a std::exception
 * into a fallback value and a warning logged once.
 */
#include "show/FrameStore.h"

#include "core/KestrovaError.h"
#include "core/Logging.h"
#include "core/PrivateFolder.h"

#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <algorithm>
#include <cerrno>
#include <exception>

// What runs `work` returns, or `fallback` when it throws (memory running out): nothing escapes to the
// caller, whose picture is then prepared as if the store were not there.
template<typename Result, typename Work>
Result FrameStore::guarded(Result fallback, Work &&work)
{
    // Only std::exception and types derived from it are caught; anything else propagates.
    try {
        return work();
    } catch (const std::exception &error) {
        m_log.warnOnce(QStringLiteral("exception"),
                       QStringLiteral("prepared frames in %1: %2").arg(m_folder, QString::fromLocal8Bit(error.what())));
        return fallback;
    }
}

// The folder is cleaned and made absolute, so pathOf() always builds an absolute native path. The
// limit is clamped at zero.
FrameStore::FrameStore(QString folder, qint64 limitBytes)
    : m_folder(folder.isEmpty() ? QString() : QDir::cleanPath(QDir(folder).absolutePath())),
      m_nativeFolder(QFile::encodeName(m_folder)),
      m_limit(std::max<qint64>(0, limitBytes)),
      m_index(m_nativeFolder, m_limit),
      m_log(m_folder)
{
    // An empty folder means no folder: nothing is created or scanned.
    if (m_folder.isEmpty())
        return;
    m_usable = ensureFolder();
    // The folder is scanned only once it has passed PrivateFolder's checks. A non-zero errno from
    // scan() is logged once.
    if (const int error = m_usable ? guarded(0, [this] { return m_index.scan(); }) : 0)
        m_log.warnOnce(
            QStringLiteral("scan"),
            QStringLiteral("cannot list the prepared frames in %1 - %2").arg(m_folder, qt_error_string(error)));
}

QString FrameStore::defaultFolder()
{
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    // An empty cache location gives an empty folder, which the constructor treats as no store.
    return cache.isEmpty() ? QString() : cache + QStringLiteral("/kestrova/frames");
}

QByteArray FrameStore::contentHash(const QByteArray &bytes)
{
    return FrameFile::contentHash(bytes);
}

qint64 FrameStore::fileSize(QSize size)
{
    return FrameFile::fileSize(size);
}

QByteArray FrameStore::pathOf(const QByteArray &name) const
{
    return m_nativeFolder + '/' + name;
}

bool FrameStore::ensureFolder()
{
    // A frame is shown as it is read: whoever may put files in the folder chooses what a command shows.
    const QString problem = PrivateFolder::make(m_folder);
    if (problem.isEmpty())
        return true;
    m_log.warnOnce(QStringLiteral("folder"),
                   QStringLiteral("prepared frames are not kept on disk, and pictures are prepared in memory only: %1")
                       .arg(problem));
    return false;
}

// Turns the three results of FrameFile::open into one answer. A miss removes the frame from the
// index, a damaged file is discarded, and only a whole file returns true.
bool FrameStore::openWhole(const Key &key, const QByteArray &name, FrameFile::Opened &opened)
{
    const char *why = "";
    switch (FrameFile::open(pathOf(name), key, opened, why)) {
    case FrameFile::Check::Miss:
        m_index.forget(name);
        return false;
    case FrameFile::Check::Damaged:
        discard(name, why, opened);
        return false;
    case FrameFile::Check::Whole:
        return true;
    }
    return false;
}

std::optional<QImage> FrameStore::load(const Key &key, QImage recycled)
{
    return guarded<std::optional<QImage>>(std::nullopt, [&]() -> std::optional<QImage> {
        if (!m_usable || !FrameFile::validKey(key))
            return std::nullopt;
        const QByteArray name = FrameFile::frameName(key);
        FrameFile::Opened opened;
        if (!openWhole(key, name, opened))
            return std::nullopt;
        // The recycled image may supply the pixel buffer; a null result means no memory could be
        // had.
        QImage image = FrameFile::imageFor(opened, key.size, std::move(recycled));
        if (image.isNull()) {
            m_log.warnOnce(
                QStringLiteral("memory"),
                QStringLiteral("no memory for a prepared frame of %1x%2").arg(key.size.width()).arg(key.size.height()));
            return std::nullopt;
        }
        // readPixels returns a reason on failure and null on success.
        if (const char *why = FrameFile::readPixels(opened, image)) {
            discard(name, why, opened);
            return std::nullopt;
        }
        // The frame becomes the most recently used, and its modification time is set for the order
        // after a restart.
        m_index.touch(name, opened.fd.get(), opened.bytes);
        return image;
    });
}

bool FrameStore::contains(const Key &key)
{
    return guarded(false, [&] {
        FrameFile::Opened opened;
        // The file is checked in full but not touched, so its place in the order of use stays the
        // same. A miss or damage has the same effect as in load().
        return m_usable && FrameFile::validKey(key) && openWhole(key, FrameFile::frameName(key), opened);
    });
}

// Whether `frame` is one the folder takes: of its key's size and format, and within the limit.
bool FrameStore::takes(const Key &key, const QImage &frame)
{
    if (!FrameFile::validKey(key)) {
        m_log.warnOnce(QStringLiteral("key"), QStringLiteral("a prepared frame is not kept: its key is not valid"));
        return false;
    }
    // Only RGB32 frames exactly of the key's size are stored, and nothing is logged for others.
    if (frame.size() != key.size || frame.format() != QImage::Format_RGB32)
        return false;
    // A limit smaller than one file means frames of that size are never kept; the warning is
    // logged once.
    if (fileSize(key.size) <= m_limit)
        return true;
    m_log.warnOnce(QStringLiteral("limit"), QStringLiteral("prepared frames of %1x%2 are not kept: one takes more "
                                                           "than the %3 bytes allowed to %4")
                                                .arg(key.size.width())
                                                .arg(key.size.height())
                                                .arg(m_limit)
                                                .arg(m_folder));
    return false;
}

bool FrameStore::save(const Key &key, const QImage &frame, const std::function<void()> &pause)
{
    return guarded(false, [&] {
        if (!m_usable || !takes(key, frame))
            return false;
        // During the pause after a space failure, saves fail quietly.
        const std::optional<qint64> room = m_index.roomForWrites();
        if (!room)
            return false;
        const QByteArray name = FrameFile::frameName(key);
        const qint64 bytes = fileSize(key.size);
        // A frame larger than the room is reported as an ENOSPC failure through noteWrite(), as a
        // failed write would be.
        if (bytes > *room) {
            noteWrite(name, ENOSPC);
            return false;
        }
        const FrameFile::Writer writer(key, frame, pause);
        FrameIndex::Reservation reservation;
        // Room is made once the temporary file is open (a read-only folder fails before anything is
        // evicted) and before the pixels are written (they may need the room on a full disk).
        const int error = writeFile(name, [&](int fd) {
            // EBUSY marks a reservation the index refused, so the caller can tell it apart.
            if (!m_index.reserve(name, bytes, *room, reservation)) {
                errno = EBUSY;
                return false;
            }
            return writer.write(fd);
        });
        // A refused reservation reserved nothing, so there is nothing to finish. writeFile() did
        // not log it either.
        if (error == EBUSY && !reservation.reserved)
            return false;
        // finish() marks a written frame as used or puts back what the failed write displaced.
        m_index.finish(name, reservation, error == 0);
        return error == 0;
    });
}

QString FrameStore::saveVideo(const QByteArray &content, const QByteArray &bytes)
{
    return guarded(QString(), [&] {
        // A clip is named by its 16-byte content hash; empty clips are never stored.
        if (!m_usable || content.size() != 16 || bytes.isEmpty())
            return QString();
        const QByteArray name = FrameFile::videoName(content);
        // A clip already present that passes videoFile()'s checks is reused without writing.
        if (const QString found = videoFile(content); !found.isEmpty())
            return found;
        const std::optional<qint64> room = m_index.roomForWrites();
        if (!room)
            return QString();
        if (bytes.size() > *room) {
            noteWrite(name, ENOSPC);
            return QString();
        }
        FrameIndex::Reservation reservation;
        const int error = writeFile(name, [&](int fd) {
            if (!m_index.reserve(name, bytes.size(), *room, reservation)) {
                errno = EBUSY;
                return false;
            }
            return PosixFile::writeFully(fd, bytes.constData(), size_t(bytes.size()));
        });
        if (error == EBUSY && !reservation.reserved)
            return videoFile(content); // another thread writes it: it is there once that one is done
        m_index.finish(name, reservation, error == 0);
        return error == 0 ? QFile::decodeName(pathOf(name)) : QString();
    });
}

QString FrameStore::saveVideoInPieces(qint64 size, qint64 piece, const PieceReader &read, QByteArray &content,
                                      const std::function<void()> &pause)
{
    // content is cleared at the start and again on failure, so a hash is only left for a clip that
    // was saved.
    content.clear();
    std::exception_ptr thrown;
    QString saved = guarded(QString(), [&] {
        if (!m_usable || size <= 0 || piece <= 0)
            return QString();
        // The name is known once the last byte is read: the room is held under the temporary file's own
        // name until then.
        const QByteArray temporary = FrameFile::temporaryFor(pathOf(FrameFile::kVideoSuffix + 1));
        // The temporary file's name relative to the folder: the folder and its slash are cut off.
        const QByteArray writing = temporary.mid(m_nativeFolder.size() + 1);
        const std::optional<qint64> room = m_index.roomForWrites();
        if (!room)
            return QString();
        if (size > *room) {
            noteWrite(writing, ENOSPC);
            return QString();
        }
        FrameIndex::Reservation held;
        // The full size is held under the temporary's name while the pieces are written.
        if (!m_index.reserve(writing, size, *room, held))
            return QString();
        int error = writePieces(temporary, size, piece, read, pause, content, thrown);
        // Finishing as not written releases the held room before it is reserved again under the
        // clip's own name.
        m_index.finish(writing, held, false);
        if (error != 0) {
            ::unlink(temporary.constData());
            if (!thrown)
                noteWrite(writing, error);
            return QString();
        }
        // The final name comes from the hash of the bytes actually written.
        const QByteArray name = FrameFile::videoName(content);
        // A verified copy of the same clip already exists, so the new bytes are dropped.
        if (QString found = videoFile(content); !found.isEmpty()) {
            ::unlink(temporary.constData());
            return found;
        }
        FrameIndex::Reservation reservation;
        if (!m_index.reserve(name, size, *room, reservation)) {
            // Another thread writes the same clip, or writes fill the room meanwhile.
            ::unlink(temporary.constData());
            return videoFile(content);
        }
        // rename's errno becomes the result; on failure the temporary is removed.
        if (::rename(temporary.constData(), pathOf(name).constData()) != 0) {
            error = errno;
            ::unlink(temporary.constData());
        }
        // Successes are logged as well as failures.
        noteWrite(name, error);
        m_index.finish(name, reservation, error == 0);
        return error == 0 ? QFile::decodeName(pathOf(name)) : QString();
    });
    // An exception from the reader, or the mismatch error, reaches the caller only after the
    // temporary file and the reservation have been cleaned up.
    if (thrown)
        std::rethrow_exception(thrown);
    if (saved.isEmpty())
        content.clear();
    return saved;
}

int FrameStore::writePieces(const QByteArray &temporary, qint64 size, qint64 piece, const PieceReader &read,
                            const std::function<void()> &pause, QByteArray &content, std::exception_ptr &thrown)
{
    // Created exclusively, so an existing temporary of the same name is never written into.
    PosixFile::Descriptor fd(PosixFile::createExclusive(temporary));
    // The folder may have been removed while the program ran.
    if (!fd.valid() && errno == ENOENT && ensureFolder())
        fd.reset(PosixFile::createExclusive(temporary));
    if (!fd.valid())
        return errno;
    FrameFile::ContentHasher hasher;
    qint64 done = 0;
    while (done < size) {
        if (pause)
            pause();
        // The last piece asks for a byte more: a clip longer than its row said is caught there.
        const qint64 left = size - done;
        // Example: size 100 and piece 40 ask for 40, 40 and then 21. A reply of 21 in the last
        // round is more than the 20 left and fails.
        const qint64 asked = left <= piece ? left + 1 : piece;
        QByteArray bytes;
        try {
            bytes = read(done, asked);
        } catch (...) {
            thrown = std::current_exception();
            return EIO;
        }
        // Fails on an empty reply, a reply longer than what is left, or a short reply that does
        // not finish the clip.
        if (bytes.isEmpty() || bytes.size() > left || (bytes.size() < asked && bytes.size() < left)) {
            const QString found = bytes.size() > left ? QStringLiteral("more than the %1 bytes").arg(size)
                                                      : QStringLiteral("%1 of the %2 bytes").arg(done + bytes.size()).arg(size);
            thrown = std::make_exception_ptr(KestrovaError(
                QStringLiteral("the catalogue gave %1 its row said when the show started; the next Start reads it "
                               "again")
                    .arg(found)));
            return EBADMSG;
        }
        if (!PosixFile::writeFully(fd.get(), bytes.constData(), size_t(bytes.size())))
            return errno ? errno : EIO;
        hasher.add(bytes);
        done += bytes.size();
    }
    content = hasher.result();
    // The result of closing the file, read by the caller as an errno.
    return fd.close();
}

QString FrameStore::videoFile(const QByteArray &content)
{
    return guarded(QString(), [&] {
        if (!m_usable || content.size() != 16)
            return QString();
        const QByteArray name = FrameFile::videoName(content);
        const QByteArray path = pathOf(name);
        FrameFile::Opened opened;
        opened.fd.reset(PosixFile::openForReading(path));
        if (!opened.fd.valid()) {
            // A failed open drops what was remembered of the file, so the next lookup hashes it
            // again.
            forgetChecked(name);
            // Nothing at the path is a miss; any other failure to open is treated as damage and
            // discarded.
            if (errno == ENOENT || errno == ENOTDIR) {
                m_index.forget(name);
                return QString();
            }
            discard(name, errno == ELOOP ? "a link, not a file" : "it cannot be opened", opened);
            return QString();
        }
        struct stat status;
        const char *why = nullptr;
        bool known = false;
        if (::fstat(opened.fd.get(), &status) != 0)
            why = "it cannot be read";
        else if (!S_ISREG(status.st_mode))
            why = "not a regular file";
        else if (!PrivateFolder::isOwnFile(status))
            why = "another user's file, or one others may write";
        else if (!(known = checkedStill(name, status) && !dueForUse(status))
                 && FrameFile::contentHashOf(opened.fd.get()) != content)
            why = "its bytes are not the clip it is named for";
        if (why) {
            forgetChecked(name);
            discard(name, why, opened);
            return QString();
        }
        // Setting the file's times would change what was remembered of it: a file found as it was is
        // marked used here only, and on disk when it is checked in full again.
        m_index.touch(name, opened.fd.get(), qint64(status.st_size), !known);
        // Remembered after touch(), which changed the file's times.
        if (!known)
            rememberChecked(name, opened.fd.get());
        return QFile::decodeName(path);
    });
}

bool FrameStore::dueForUse(const struct stat &status)
{
    // The modification time orders clips for eviction after a restart: a clip in use for weeks is
    // hashed again, and marked used on disk, once an hour.
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // Example: a clip modified 59 minutes ago is not due, and one modified 61 minutes ago is.
    return now.tv_sec - status.st_mtim.tv_sec >= 3600;
}

FrameStore::CheckedFile FrameStore::checkedFile(const struct stat &status)
{
    const auto ns = [](const timespec &at) { return qint64(at.tv_sec) * 1000000000 + at.tv_nsec; };
    // A rewrite changes size or times, and another file renamed onto the name has a different
    // inode or ctime, so either fails the comparison.
    return {quint64(status.st_dev), quint64(status.st_ino), qint64(status.st_size), ns(status.st_mtim),
            ns(status.st_ctim)};
}

// True only when the name was remembered and every field still matches.
bool FrameStore::checkedStill(const QByteArray &name, const struct stat &status) const
{
    const QMutexLocker lock(&m_checkedMutex);
    const auto it = m_checked.constFind(name);
    return it != m_checked.cend() && *it == checkedFile(status);
}

void FrameStore::rememberChecked(const QByteArray &name, int fd)
{
    // Taken after the file was marked used, which changed its times.
    struct stat status;
    // Without a fresh stat nothing is remembered, and any older record is dropped.
    if (::fstat(fd, &status) != 0) {
        forgetChecked(name);
        return;
    }
    const QMutexLocker lock(&m_checkedMutex);
    m_checked.insert(name, checkedFile(status));
}

void FrameStore::forgetChecked(const QByteArray &name)
{
    const QMutexLocker lock(&m_checkedMutex);
    m_checked.remove(name);
}

int FrameStore::openVideo(const QString &path)
{
    PosixFile::Descriptor fd(PosixFile::openForReading(QFile::encodeName(path)));
    struct stat status;
    // -1 unless the path opens as a regular file owned by this user.
    if (!fd.valid() || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) || !PrivateFolder::isOwnFile(status))
        return -1;
    // The descriptor is handed to the caller, who must close it.
    return fd.release();
}

int FrameStore::writeFile(const QByteArray &name, const std::function<bool(int)> &body)
{
    const QByteArray path = pathOf(name);
    // The folder may have been removed while the program ran.
    const int error =
        PosixFile::writeThroughTemporary(path, FrameFile::temporaryFor(path), body, [this] { return ensureFolder(); });
    // EBUSY is left to the caller, which uses it for a refused reservation.
    if (error != EBUSY)
        noteWrite(name, error);
    return error;
}

void FrameStore::noteWrite(const QByteArray &name, int error)
{
    // A write that failed for want of space pauses all writes, then the outcome is logged.
    if (PosixFile::isSpaceFailure(error))
        m_index.pauseWrites();
    m_log.wrote(name, error);
}

void FrameStore::discard(const QByteArray &name, const char *why, const FrameFile::Opened &opened)
{
    const QByteArray path = pathOf(name);
    // outcome starts as Replaced and keeps that value only if the remove callback does not change
    // it. Replaced means the file now at the name is not the damaged one, so nothing is logged.
    auto outcome = FrameFile::Removal::Replaced;
    m_index.drop(name, [&] {
        outcome = FrameFile::removeDamaged(path, opened);
        return outcome == FrameFile::Removal::Removed;
    });
    if (outcome != FrameFile::Removal::Replaced)
        m_log.damaged(name, path, why, outcome == FrameFile::Removal::Removed);
}

std::optional<QByteArray> FrameStore::contentOf(const QByteArray &version)
{
    return guarded<std::optional<QByteArray>>(std::nullopt, [&]() -> std::optional<QByteArray> {
        if (!m_usable || !FrameFile::validVersion(version))
            return std::nullopt;
        const QByteArray name = FrameFile::contentName(version);
        bool damaged = false;
        // readContent sets damaged when the record exists but cannot be used.
        auto content = FrameFile::readContent(pathOf(name), version, damaged);
        if (damaged) // made again by the caller
            m_log.warnOnce(QString::fromLatin1(name),
                           QStringLiteral("the remembered content %1 is not used: it is damaged - "
                                          "removed")
                               .arg(QFile::decodeName(pathOf(name))));
        return content;
    });
}

void FrameStore::rememberContent(const QByteArray &version, const QByteArray &content)
{
    guarded(false, [&] {
        if (!m_usable || !FrameFile::validVersion(version) || content.size() != FrameFile::kHashSize) {
            if (m_usable)
                m_log.warnOnce(
                    QStringLiteral("version"),
                    QStringLiteral("a picture's content is not remembered: its version or hash is not valid"));
            return false;
        }
        // An identical record already on disk is not written again.
        if (contentOf(version) == content)
            return true;
        const QByteArray bytes = FrameFile::contentRecord(version, content);
        return writeFile(FrameFile::contentName(version),
                         [&](int fd) { return PosixFile::writeFully(fd, bytes.constData(), size_t(bytes.size())); })
               == 0;
    });
}

qint64 FrameStore::usedBytes() const
{
    return m_index.usedBytes();
}

int FrameStore::frameCount() const
{
    return m_index.frameCount();
}
