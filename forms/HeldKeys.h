#pragma once

#include <QHash>
#include <QObject>

class QKeyEvent;
class QWidget;

// Tells the presses of a key held down from presses the operator made. X11 repeats a held key as
// release-press pairs, and Qt flags them as auto-repeat only when it finds both already queued:
// a busy program sees some pairs as a real release and a fresh press. The press of a pair
// carries the very timestamp of its release, which no hand can match.
class HeldKeys final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(HeldKeys)

public:
    // Watches every key event of the application. With `guarded` set, the presses of held keys
    // meant for that widget or its children are dropped.
    explicit HeldKeys(QWidget *guarded = nullptr, QObject *parent = nullptr);
    ~HeldKeys() override;

    // Whether the latest press of this key (or its shortcut check) came from the key held down.
    bool lastPressHeld(int key) const { return m_lastPressHeld.value(key, false); }

    // Whether this press repeats a key held down, given the timestamp of the key's last release.
    static bool isHeld(const QKeyEvent &press, quint64 lastRelease);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QWidget *m_guarded;
    QHash<int, quint64> m_released;
    QHash<int, bool> m_lastPressHeld;
};
