#pragma once

#include <QToolBar>

class QAction;

// The main window's toolbar: Добавить, Изменить, Удалить, Обновить and Настройки as large buttons with
// their captions under the icons and no hints, and the Старт action the Start panel's button carries.
class MainToolbar final : public QToolBar
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(MainToolbar)

public:
    explicit MainToolbar(QWidget *parent = nullptr);

    QAction *add() const { return m_add; }
    QAction *edit() const { return m_edit; }
    QAction *remove() const { return m_delete; }
    QAction *refresh() const { return m_refresh; }
    QAction *start() const { return m_start; }
    QAction *settings() const { return m_settings; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QAction *m_add = nullptr;
    QAction *m_edit = nullptr;
    QAction *m_delete = nullptr;
    QAction *m_refresh = nullptr;
    QAction *m_start = nullptr;
    QAction *m_settings = nullptr;
};
