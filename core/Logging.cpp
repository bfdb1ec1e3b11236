#include "core/Logging.h"

#include <QByteArray>
#include <QList>

#include <cstdio>

#include <sys/stat.h>
#include <unistd.h>

// Info and above by default: a station runs for weeks, and a debug line per read would fill its log.
// QT_LOGGING_RULES (e.g. "kestrova.serial.debug=true") still turns debug lines on.
Q_LOGGING_CATEGORY(lcApp, "kestrova.app", QtInfoMsg)
Q_LOGGING_CATEGORY(lcCatalogue, "kestrova.catalogue", QtInfoMsg)
Q_LOGGING_CATEGORY(lcSerial, "kestrova.serial", QtInfoMsg)
Q_LOGGING_CATEGORY(lcNetwork, "kestrova.network", QtInfoMsg)
Q_LOGGING_CATEGORY(lcWeb, "kestrova.web", QtInfoMsg)
Q_LOGGING_CATEGORY(lcShow, "kestrova.show", QtInfoMsg)
Q_LOGGING_CATEGORY(lcVideo, "kestrova.video", QtInfoMsg)
Q_LOGGING_CATEGORY(lcSettings, "kestrova.settings", QtInfoMsg)

namespace {

// The syslog priorities that journald reads from a line's "<N>" prefix.
const char *journalPriority(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return "<7>";
    case QtInfoMsg:
        return "<6>";
    case QtWarningMsg:
        return "<4>";
    case QtCriticalMsg:
        return "<3>";
    case QtFatalMsg:
        return "<2>";
    }
    return "<6>";
}

void toJournal(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    // Every line of the message carries the priority: a line break inside a message never yields a
    // line at the journal's default priority, nor one whose priority the message's text chose.
    const QByteArray priority = journalPriority(type);
    QByteArray out;
    for (const QByteArray &line : qFormatLogMessage(type, context, message).toUtf8().split('\n'))
        out += priority + line + '\n';
    // One write per message, so lines of messages from several threads never interleave.
    std::fwrite(out.constData(), 1, size_t(out.size()), stderr);
    std::fflush(stderr);
}

// Whether stderr is the stream that JOURNAL_STREAM names. A child that inherited the variable but
// writes elsewhere (a file, a pipe, a terminal) is not.
bool stderrIsTheJournal()
{
    // "DEV:INODE" of the stream the service manager connected, in decimal.
    const QList<QByteArray> parts = qgetenv("JOURNAL_STREAM").split(':');
    if (parts.size() != 2)
        return false;
    bool deviceOk = false;
    bool inodeOk = false;
    const qulonglong device = parts.at(0).toULongLong(&deviceOk);
    const qulonglong inode = parts.at(1).toULongLong(&inodeOk);
    struct stat status = {};
    if (!deviceOk || !inodeOk || ::fstat(STDERR_FILENO, &status) != 0)
        return false;
    return qulonglong(status.st_dev) == device && qulonglong(status.st_ino) == inode;
}

} // namespace

void Logging::install()
{
    if (stderrIsTheJournal()) {
        qSetMessagePattern(QStringLiteral("%{category} %{type}: %{message}"));
        qInstallMessageHandler(toJournal);
    } else {
        qSetMessagePattern(QStringLiteral("%{time yyyy-MM-ddTHH:mm:ss.zzz} %{category} %{type}: %{message}"));
    }
}
