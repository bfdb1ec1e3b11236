#pragma once

#include "catalogue/CatalogueModel.h"
#include "catalogue/CatalogueStore.h"
#include "forms/ErrorReporter.h"
#include "serial/PortSettings.h"
#include "serial/SettingsFile.h"

#include <QMainWindow>
#include <QSortFilterProxyModel>

class QAction;
class QCheckBox;
class QLineEdit;
class QPushButton;
class QTableView;
class QToolBar;

// What the main window needs from outside: where it runs and how it reports errors.
struct TFMainEnvironment
{
    QString executableDir;
    SettingsFile::Location settingsLocation = SettingsFile::defaultLocation();
    ErrorReporter reportError = errorBoxReporter();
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
    SettingsFile &settingsFile() { return m_settingsFile; }
    const TFMainEnvironment &environment() const { return m_environment; }

    // IDs of the selected rows, read from the ID column whatever the on-screen order, in view order.
    QList<qint32> selectedIds() const;

public Q_SLOTS:
    void ARefreshExecute();
    void AStartExecute();
    void BStartClick();

private:
    void buildUi();
    void FormCreate();
    void openTable();
    void reportError(const QString &message);

    TFMainEnvironment m_environment;
    SettingsFile m_settingsFile;
    PortSettings m_portSettings;
    CatalogueStore m_store;
    CatalogueModel m_model;
    QSortFilterProxyModel m_proxy;

    QToolBar *m_toolbar = nullptr;
    QTableView *m_grid = nullptr;
    QLineEdit *m_filter = nullptr;
    QPushButton *m_startButton = nullptr;
    QCheckBox *m_testBox = nullptr;
    QAction *m_add = nullptr;
    QAction *m_edit = nullptr;
    QAction *m_delete = nullptr;
    QAction *m_refresh = nullptr;
    QAction *m_start = nullptr;
    QAction *m_settings = nullptr;
};
