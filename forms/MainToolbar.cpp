/*
 * Builds six actions with drawn icons and object names, then puts five of them on a fixed,
 * non-floating toolbar. Start is made here but not added, and is reached through start(). Each
 * added button gets this toolbar as its event filter.
 */
#include "forms/MainToolbar.h"

#include "forms/Icons.h"

#include <QAction>
#include <QEvent>

MainToolbar::MainToolbar(QWidget *parent) : QToolBar(QStringLiteral("Main"), parent)
{
    // The actions belong to the window, where the Start panel and the shortcuts find them too.
    QObject *owner = parent ? static_cast<QObject *>(parent) : this;
    // Each action is parented to owner, so it goes with the window, or with the toolbar itself
    // when no parent is given.
    const auto makeAction = [owner](const char *name, const QString &caption, Icons::Kind icon) {
        auto *action = new QAction(Icons::make(icon), caption, owner);
        action->setObjectName(QString::fromLatin1(name));
        return action;
    };
    m_add = makeAction("AAdd", QStringLiteral("Добавить"), Icons::Kind::Add);
    m_edit = makeAction("AEdit", QStringLiteral("Изменить"), Icons::Kind::Edit);
    m_delete = makeAction("ADel", QStringLiteral("Удалить"), Icons::Kind::Delete);
    m_refresh = makeAction("ARefresh", QStringLiteral("Обновить"), Icons::Kind::Refresh);
    m_start = makeAction("AStart", QStringLiteral("Старт"), Icons::Kind::Start);
    m_settings = makeAction("ASettings", QStringLiteral("Настройки"), Icons::Kind::Settings);

    setObjectName(QStringLiteral("dxBarManager1Bar1"));
    setMovable(false);
    setFloatable(false);
    setIconSize(QSize(32, 32));
    setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    setContextMenuPolicy(Qt::PreventContextMenu);
    for (QAction *action : {m_add, m_edit, m_delete, m_refresh, m_settings}) {
        addAction(action);
        // The buttons carry their captions under the icons and show no hints.
        if (QWidget *button = widgetForAction(action))
            button->installEventFilter(this);
    }
}

bool MainToolbar::eventFilter(QObject *watched, QEvent *event)
{
    // Only tooltip events of widgets whose parent is this toolbar are eaten; everything else goes
    // to QToolBar.
    if (event->type() == QEvent::ToolTip && watched->parent() == this)
        return true;
    return QToolBar::eventFilter(watched, event);
}
