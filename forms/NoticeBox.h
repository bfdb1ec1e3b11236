#pragma once

#include "forms/ErrorReporter.h"

#include <QPointer>
#include <QString>

class QMessageBox;
class QWidget;

// The program's plain notices ("Ошибка COM порта") over a window: a box that does not hold up the
// program, one at a time; while pictures are up a notice is held instead and shown once they go.
class NoticeBox final
{
public:
    // `show` replaces the box (tests); empty: the box.
    NoticeBox(QWidget &window, ErrorReporter show);

    void show(const QString &message);
    // Keeps `message` for later, in place of one kept before.
    void hold(const QString &message) { m_held = message; }
    // A box up now closes; its notice is held.
    void holdOpenBox();
    bool hasHeld() const { return !m_held.isEmpty(); }
    // The notice held, shown now.
    void showHeld();

private:
    QWidget &m_window;
    ErrorReporter m_show;
    QPointer<QMessageBox> m_box;
    QString m_held;
};
