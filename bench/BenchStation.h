#pragma once

// The main window's surroundings for a benchmark that drives it through a pseudo-terminal.

#include "bench/BenchSupport.h"
#include "catalogue/CatalogueSchema.h"
#include "catalogue/CatalogueStore.h"
#include "forms/PictureWindow.h"
#include "forms/MainWindow.h"
#include "station/Station.h"
#include "tests/support/WindowSupport.h"
#include "serial/ComPort.h"
#include "tests/support/PtyPair.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTimer>
#include <QString>

#include <cstdio>
#include <optional>

namespace BenchSupport {

// The catalogue beside `folder` as the program's folder, settings of its own there naming `port`
// at 115200 baud followed by `more` (further groups), errors and notices on standard error; nothing
// when the settings cannot be written.
inline std::optional<TestSupport::StationSetup> stationEnvironment(const QString &folder, const QString &port,
                                                               const QByteArray &more = {})
{
    const QString conf = folder + QStringLiteral("/Kestrova.conf");
    QFile file(conf);
    if (!file.open(QIODevice::WriteOnly)
        || file.write("[ComPort1]\nPort=" + port.toUtf8() + "\nBaudRate=115200\n" + more) < 0)
        return std::nullopt;
    file.close();
    TestSupport::StationSetup environment;
    environment.executableDir = folder;
    environment.settingsLocation = {conf, QString()};
    environment.reportError = [](QWidget *, const QString &message) {
        std::fprintf(stderr, "error: %s\n", qPrintable(message));
    };
    environment.showMessage = [](QWidget *, const QString &message) {
        std::fprintf(stderr, "notice: %s\n", qPrintable(message));
    };
    return environment;
}

// A new catalogue `name` holding action L<i> with picture i of `pictures` (see makePictures), for i
// below `count`, added in one transaction. Throws KestrovaError.
inline void fillCatalogue(const QString &name, const QString &user, const QString &password, const QString &pictures,
                          int count)
{
    CatalogueSchema::create(name, user, password);
    CatalogueStore store;
    store.setDatabaseName(name);
    store.setCredentials(user, password);
    store.connect();
    store.insertAll(count, [&](qsizetype i) {
        ActionRecord record;
        record.id = qint32(i + 1);
        record.name = QStringLiteral("Picture %1").arg(i);
        record.code = QStringLiteral("L%1").arg(i);
        record.idx = qint32(i + 1);
        QFile file(picturePath(pictures, int(i)));
        if (file.open(QIODevice::ReadOnly))
            record.body = file.readAll();
        return record;
    });
    store.disconnect();
}

// Sends `<L…>` commands, one at a time, and times each from the last byte written on the device end to
// the picture of action L…+1 painted in `window`.
class CommandClock
{
public:
    CommandClock(PictureWindow *window, PtyPair &line, int timeoutMs) : m_line(line), m_timeoutMs(timeoutMs)
    {
        QObject::connect(window->session(), &ShowSession::pictureShown, &m_wait, [this](qint32 id) {
            if (id == m_expected) {
                m_painted = true;
                m_wait.quit();
            }
        });
        m_guard.setSingleShot(true);
        QObject::connect(&m_guard, &QTimer::timeout, &m_wait, &QEventLoop::quit);
    }

    // The milliseconds until picture `picture` (action picture + 1) was painted; -1 when it was not.
    double command(int picture)
    {
        m_expected = picture + 1;
        m_painted = false;
        if (!m_line.send("<L" + QByteArray::number(picture) + ">"))
            return -1;
        m_clock.start(); // from the last byte written
        m_guard.start(m_timeoutMs);
        m_wait.exec();
        m_guard.stop();
        return m_painted ? double(m_clock.nsecsElapsed()) / 1e6 : -1;
    }

private:
    PtyPair &m_line;
    const int m_timeoutMs;
    QEventLoop m_wait;
    QTimer m_guard;
    QElapsedTimer m_clock;
    qint32 m_expected = 0;
    bool m_painted = false;
};

// Presses Start: the picture window it brought up with the port open, and in `startMs` how long Start
// took; null, said on standard error, when it brought up none.
inline PictureWindow *startShow(MainWindow &main, double *startMs = nullptr)
{
    QElapsedTimer clock;
    clock.start();
    main.onStartClicked();
    if (startMs)
        *startMs = double(clock.nsecsElapsed()) / 1e6;
    PictureWindow *window = main.FIMG();
    if (!window || !main.station().port().isOpen()) {
        std::fprintf(stderr, "Start did not bring the picture window up with the port open\n");
        return nullptr;
    }
    return window;
}

// Runs the event loop until every picture of `window` is prepared, looking every `msecs`.
inline void waitForPreparedPictures(PictureWindow &window, int msecs = 50)
{
    while (window.session()->pictureCache().warmingProgress().done < window.session()->pictureCache().warmingProgress().total)
        runEventLoopFor(msecs);
}

} // namespace BenchSupport
