#pragma once

#include "catalogue/CatalogueModel.h"
#include "catalogue/CatalogueSortProxy.h"
#include "catalogue/CatalogueStore.h"
#include "forms/ErrorReporter.h"
#include "serial/PortSettings.h"
#include "serial/SettingsFile.h"

#include <QList>
#include <QMainWindow>
#include <QPointer>
#include <QSortFilterProxyModel>

#include <chrono>

class QAction;
class QCheckBox;
class QLineEdit;
class QPushButton;
class QTableView;
class QMessageBox;
class QToolBar;
class ComPort;
class TFIMG;

// What the main window needs from outside: where it runs and how it reports errors.
struct TFMainEnvironment
{
    QString executableDir;
    SettingsFile::Location settingsLocation = SettingsFile::defaultLocation();
    ErrorReporter reportError = errorBoxReporter();
    // Shows one of the program's plain notices ("Ошибка COM порта"); the default is a box that
    // does not stop the program, one at a time.
    ErrorReporter showMessage;
    // How long one second of a sequence step lasts; tests shorten it.
    std::chrono::milliseconds second{1000};
};

// The main window: the catalogue grid, the toolbar commands and the Start panel.
// It owns the catalogue connection and the port settings that the other windows use.
class TFMain final : public QMainWindow
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TFMain)

public:
    explicit TFMain(TFMainEnvironment environment, QWidget *parent = nullptr);
    ~TFMain() override;

    CatalogueStore &store() { return m_store; }
    CatalogueModel &model() { return m_model; }
    QSortFilterProxyModel &proxy() { return m_proxy; }
    QTableView *grid() const { return m_grid; }
    PortSettings &portSettings() { return m_portSettings; }
    ComPort &ComPort1() { return *m_ComPort1; }
    SettingsFile &settingsFile() { return m_settingsFile; }
    const TFMainEnvironment &environment() const { return m_environment; }

    // The current picture window, made by the last Start; null before the first.
    TFIMG *FIMG() const;
    QCheckBox *CheckBox1() const { return m_testBox; }

    // A received command, markers removed: trimmed and handed to the current picture window.
    void ComDataPacket1Packet(const QString &packet);

    // Reads the catalogue into the grid, the first row current; throws when it cannot.
    void openTable();

    // IDs of the selected rows, read from the ID column whatever the on-screen order, in view order.
    QList<qint32> selectedIds() const;

public Q_SLOTS:
    void ARefreshExecute();
    void AStartExecute();
    void ASettingsExecute();
    void BStartClick();

private:
    void buildUi();
    void FormCreate();
    void reportError(const QString &message);
    // Bytes of pictures the picture window keeps prepared: Show/PictureBudgetMiB, 512 MiB by default.
    qint64 pictureBudget() const;
    void ComPort1Error(const QString &errors);
    void showNotice(const QString &message);
    // Deletes the picture windows that earlier Starts retired, unless a command is being handled.
    void reapRetiredWindows();

    TFMainEnvironment m_environment;
    SettingsFile m_settingsFile;
    PortSettings m_portSettings;
    CatalogueStore m_store;
    ComPort *m_ComPort1 = nullptr;
    QPointer<QMessageBox> m_notice;
    CatalogueModel m_model;
    CatalogueSortProxy m_proxy;

    QToolBar *m_toolbar = nullptr;
    QTableView *m_grid = nullptr;
    QLineEdit *m_filter = nullptr;
    QPushButton *m_startButton = nullptr;
    QCheckBox *m_testBox = nullptr;
    QPointer<TFIMG> m_FIMG;
    QList<QPointer<TFIMG>> m_retired;
    int m_deliveries = 0;
    QAction *m_add = nullptr;
    QAction *m_edit = nullptr;
    QAction *m_delete = nullptr;
    QAction *m_refresh = nullptr;
    QAction *m_start = nullptr;
    QAction *m_settings = nullptr;
};
