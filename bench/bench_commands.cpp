// bench_commands: how long the catalogue commands take, end to end through their dialogs.
//   - Edit of a row with a 20 MB picture: from the command to the editor on screen (budget 300 ms);
//   - Add, Edit and Delete, each with its Refresh, on a catalogue of 1,000 rows (budget 200 ms each).
// Dialogs are answered from the event loop as soon as they are up. Prints the median and the
// slowest of several runs; exits with 1 when a median is over its budget.
#include "catalogue/CatalogueStore.h"
#include "forms/ActionDialog.h"
#include "forms/MainWindow.h"
#include "tests/support/TestSupport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QLineEdit>
#include <QMessageBox>
#include <QRandomGenerator>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTableView>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <functional>

namespace {

// With 7 runs the median is the fourth fastest.
constexpr int kRuns = 7;

// Runs `answer` on the modal dialog as soon as one is up.
void whenModal(const std::function<void(QWidget *)> &answer)
{
    // The check is queued before the command that opens the dialog, so it fires from the event
    // loop that runs while the dialog is up; until a visible modal widget exists it queues itself
    // again on each pass.
    QTimer::singleShot(0, qApp, [answer] {
        if (QWidget *modal = QApplication::activeModalWidget(); modal && modal->isVisible())
            answer(modal);
        else
            whenModal(answer);
    });
}

// With `noise`, each pixel comes from a generator seeded with 7, which gives the same picture
// every run and one that JPEG compresses poorly, so the file is large; without it, a smooth
// gradient gives a small file.
QByteArray jpeg(QSize size, int quality, bool noise)
{
    QImage image(size, QImage::Format_RGB32);
    QRandomGenerator random(7);
    for (int y = 0; y < size.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < size.width(); ++x)
            line[x] = noise ? random.generate() : qRgb(x & 0xff, y & 0xff, (x + y) & 0xff);
    }
    return TestSupport::encodePicture(image, "JPEG", quality);
}

// Both fields are in milliseconds.
struct Figure
{
    qint64 median = 0;
    qint64 slowest = 0;
};

Figure measure(const std::function<qint64()> &run)
{
    QList<qint64> times;
    for (int i = 0; i < kRuns; ++i)
        times << run();
    std::sort(times.begin(), times.end());
    // After sorting, index size/2 is the median and the last element is the slowest; a run that
    // returns -1 sorts to the front.
    return {times.at(times.size() / 2), times.constLast()};
}

bool report(const char *what, const Figure &figure, qint64 budget)
{
    // Only the median is held against the budget, and it has to be strictly below it; the slowest
    // run is printed but never fails the benchmark.
    const bool within = figure.median < budget;
    std::printf("%-52s median %4lld ms, slowest %4lld ms (budget %lld ms) %s\n", what,
                static_cast<long long>(figure.median), static_cast<long long>(figure.slowest),
                static_cast<long long>(budget), within ? "ok" : "OVER BUDGET");
    std::fflush(stdout);
    return within;
}

// Fills the catalogue in one transaction: 1,000 separate commits would only time the disk.
void fill(CatalogueStore &store, int rows, const QByteArray &picture)
{
    QSqlDatabase db = store.database();
    db.transaction();
    QSqlQuery query(db);
    // The rows go in through the store's own insert statement on one prepared query, and a failed
    // row stops the program instead of leaving a short catalogue.
    query.prepare(CatalogueStore::kInsert);
    for (int id = 1; id <= rows; ++id) {
        const ActionRecord record =
            TestSupport::action(id, QStringLiteral("C%1").arg(id), id % 3 == 0 ? 1 : 0, 2, picture);
        query.bindValue(QStringLiteral(":ID"), record.id);
        query.bindValue(QStringLiteral(":BODY"), *record.body);
        query.bindValue(QStringLiteral(":CODE"), record.code);
        query.bindValue(QStringLiteral(":IDX"), record.idx);
        query.bindValue(QStringLiteral(":NAME"), record.name);
        query.bindValue(QStringLiteral(":isTimer"), record.isTimer);
        query.bindValue(QStringLiteral(":TimerTime"), record.timerTime);
        query.bindValue(QStringLiteral(":SubIDX"), record.subIdx % 30000);
        if (!query.exec())
            qFatal("cannot fill the catalogue");
    }
    db.commit();
}

std::unique_ptr<MainWindow> makeWindow(const TestSupport::TempCatalogue &catalogue, const QTemporaryDir &dir)
{
    // Any error the window reports stops the benchmark, so a command that failed is not timed as a
    // fast one.
    auto window = TestSupport::mainWindow(TestSupport::windowEnvironment(
        catalogue.folder(), dir.filePath(QStringLiteral("Kestrova.conf")),
        [](QWidget *, const QString &message) { qFatal("unexpected error: %s", qPrintable(message)); }));
    window->show();
    return window;
}

void press(QWidget *dialog, const char *button)
{
    // The button is looked up by its object name inside the dialog.
    dialog->findChild<QAbstractButton *>(QString::fromLatin1(button))->click();
}

} // namespace

int main(int argc, char *argv[])
{
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (!qEnvironmentVariableIsSet("QT_LOGGING_RULES"))
        qputenv("QT_LOGGING_RULES", "kestrova.*.info=false");
    QApplication app(argc, argv);
    TestSupport::isolateEnvironment();
    bool within = true;

    {
        TestSupport::TempCatalogue catalogue;
        QTemporaryDir dir;
        QByteArray large = jpeg({4000, 2600}, 100, true);
        std::printf("20 MB picture: %lld bytes of JPEG, 4000 x 2600\n", static_cast<long long>(large.size()));
        auto fmain = makeWindow(catalogue, dir);
        fmain->station().store().insert(TestSupport::action(1, QStringLiteral("BIG"), 0, 0, large));
        fmain->onRefreshTriggered();
        // The time is read when the editor is first seen visible, and the dialog is then rejected;
        // the figure returned is that moment, not the time the command took to return.
        const Figure open = measure([&] {
            TestSupport::focusRowOf(*fmain, 1);
            QElapsedTimer clock;
            qint64 elapsed = 0;
            whenModal([&](QWidget *dialog) {
                elapsed = clock.elapsed();
                static_cast<ActionDialog *>(dialog)->reject();
            });
            clock.start();
            fmain->onEditTriggered();
            return elapsed;
        });
        // Only this first figure counts toward the exit code; the two parts after it are printed
        // for reference.
        within &= report("Edit, 20 MB picture: command to editor shown", open, 300);
        const Figure read = measure([&] {
            QElapsedTimer clock;
            clock.start();
            const QByteArray body = fmain->station().store().body(1);
            // A picture read back at the wrong size gives -1, which shows up as a negative median
            // or slowest time.
            return body.size() == large.size() ? clock.elapsed() : -1;
        });
        report("  of which reading the picture from the catalogue", read, 300);
        const Figure preview = measure([&] {
            // A new dialog each run, so no earlier preview is reused.
            ActionDialog dialog;
            QElapsedTimer clock;
            clock.start();
            dialog.setPicture(large);
            return clock.elapsed();
        });
        report("  of which decoding the preview at the box's size", preview, 300);
    }

    {
        TestSupport::TempCatalogue catalogue;
        QTemporaryDir dir;
        const QByteArray small = jpeg({160, 90}, 85, false);
        auto fmain = makeWindow(catalogue, dir);
        fill(fmain->station().store(), 1000, small);
        fmain->onRefreshTriggered();
        std::printf("catalogue: %d rows with %lld-byte pictures\n", int(fmain->model().rowCount()),
                    static_cast<long long>(small.size()));

        // The counter makes each added row's name and code distinct, N1 to N7 over the seven runs.
        int added = 0;
        const Figure add = measure([&] {
            QElapsedTimer clock;
            whenModal([&](QWidget *dialog) {
                dialog->findChild<QLineEdit *>(QStringLiteral("DBEditNAME"))
                    ->setText(QStringLiteral("Новое %1").arg(++added));
                dialog->findChild<QLineEdit *>(QStringLiteral("DBEditCODE"))->setText(QStringLiteral("N%1").arg(added));
                static_cast<ActionDialog *>(dialog)->setPicture(small);
                // The dialog is filled in and then accepted through the button named BitBtn1.
                press(dialog, "BitBtn1");
            });
            clock.start();
            fmain->onAddTriggered();
            return clock.elapsed();
        });
        within &= report("Add with Refresh, 1,000 rows", add, 200);

        // Each run edits the next id, 11 to 17, and the deletes below take 101 to 107, so no row
        // is deleted twice and the edits and deletes never touch the same row.
        qint32 edited = 10;
        const Figure edit = measure([&] {
            TestSupport::focusRowOf(*fmain, ++edited);
            QElapsedTimer clock;
            whenModal([&](QWidget *dialog) {
                dialog->findChild<QLineEdit *>(QStringLiteral("DBEditNAME"))->setText(QStringLiteral("Изменено"));
                press(dialog, "BitBtn1");
            });
            clock.start();
            fmain->onEditTriggered();
            return clock.elapsed();
        });
        within &= report("Edit with Refresh, 1,000 rows", edit, 200);

        qint32 deleted = 100;
        const Figure remove = measure([&] {
            TestSupport::focusRowOf(*fmain, ++deleted);
            QElapsedTimer clock;
            whenModal([&](QWidget *box) { static_cast<QMessageBox *>(box)->button(QMessageBox::Ok)->click(); });
            clock.start();
            fmain->onDeleteTriggered();
            return clock.elapsed();
        });
        within &= report("Delete with Refresh, 1,000 rows", remove, 200);
        // After seven adds and seven deletes that all succeeded, this prints 1000.
        std::printf("catalogue afterwards: %d rows\n", int(fmain->model().rowCount()));
    }
    // Exits with 1 when any of the four budgeted medians reached its budget.
    return within ? 0 : 1;
}
