#include "forms/ErrorReporter.h"

#include "serial/Logging.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMessageBox>

namespace {

// Keeps the repeats of a key held down away from a box: the key that started a failing command
// (Enter on the main window) is often still down when its error box comes up, and its repeats
// would press the box's OK before the operator has seen it.
class HeldKeyGuard final : public QObject
{
public:
    explicit HeldKeyGuard(QWidget *box) : m_box(box) { qApp->installEventFilter(this); }
    ~HeldKeyGuard() override { qApp->removeEventFilter(this); }
    Q_DISABLE_COPY_MOVE(HeldKeyGuard)

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        const QEvent::Type type = event->type();
        if (type != QEvent::KeyPress && type != QEvent::KeyRelease && type != QEvent::ShortcutOverride)
            return false;
        if (!static_cast<QKeyEvent *>(event)->isAutoRepeat())
            return false;
        auto *widget = qobject_cast<QWidget *>(watched);
        return widget && (widget == m_box || m_box->isAncestorOf(widget));
    }

private:
    QWidget *m_box;
};

} // namespace

ErrorReporter errorBoxReporter()
{
    return [](QWidget *parent, const QString &message) {
        QMessageBox box(QMessageBox::Critical, QStringLiteral("Kestrova"), message, QMessageBox::Ok, parent);
        box.setObjectName(QStringLiteral("ErrorBox"));
        const HeldKeyGuard guard(&box);
        box.exec();
    };
}
