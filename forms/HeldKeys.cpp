/*
 * Installs itself as an application-wide event filter for its lifetime and records each key's last
 * release timestamp. It judges every press and shortcut check against that timestamp with isHeld,
 * keeping the verdict per key for lastPressHeld. Only held presses aimed at the guarded widget or
 * its descendants are swallowed.
 */
#include "forms/HeldKeys.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QWidget>

HeldKeys::HeldKeys(QWidget *guarded, QObject *parent) : QObject(parent), m_guarded(guarded)
{
    if (QCoreApplication *application = QCoreApplication::instance())
        application->installEventFilter(this);
}

HeldKeys::~HeldKeys()
{
    if (QCoreApplication *application = QCoreApplication::instance())
        application->removeEventFilter(this);
}

bool HeldKeys::isHeld(const QKeyEvent &press, quint64 lastRelease)
{
    if (press.isAutoRepeat())
        return true;
    // Events made up without a time (timestamp 0) can only be judged by their flag.
    const quint64 time = press.timestamp();
    // A press counts as held when it comes 0 to 2 after the release: release at 5000 and press at
    // 5002 is held, while 5003 is not. A press stamped before the release is not held, which also
    // keeps the subtraction from wrapping.
    return time != 0 && lastRelease != 0 && time >= lastRelease && time - lastRelease <= 2;
}

bool HeldKeys::eventFilter(QObject *watched, QEvent *event)
{
    const QEvent::Type type = event->type();
    if (type != QEvent::KeyPress && type != QEvent::KeyRelease && type != QEvent::ShortcutOverride)
        return false;
    const auto *key = static_cast<const QKeyEvent *>(event);
    if (type == QEvent::KeyRelease) {
        m_released.insert(key->key(), key->timestamp());
        return false;
    }
    const bool held = isHeld(*key, m_released.value(key->key(), 0));
    m_lastPressHeld.insert(key->key(), held);
    if (!held || !m_guarded)
        return false;
    auto *widget = qobject_cast<QWidget *>(watched);
    return widget && (widget == m_guarded || m_guarded->isAncestorOf(widget));
}
