#pragma once

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QString>
#include <QWidget>

#include <functional>

class QAbstractButton;

// Plays a script against the modal dialogs that a command opens. Each step waits until a modal
// widget of its type is the active one, then acts on it: reads it, fills it, presses a button.
// Steps run from the event loop of the dialog they act on, so the command under test runs
// exactly as it does for the operator.
class DialogDriver final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(DialogDriver)

public:
    explicit DialogDriver(int timeoutMs = 30000);
    ~DialogDriver() override;

    template<typename Dialog>
    DialogDriver &then(std::function<void(Dialog &)> step)
    {
        m_steps.append({[](QWidget *modal) { return qobject_cast<Dialog *>(modal) != nullptr; },
                        [step = std::move(step)](QWidget *modal) { step(*qobject_cast<Dialog *>(modal)); },
                        QString::fromLatin1(Dialog::staticMetaObject.className())});
        return *this;
    }

    // Starts watching for the dialogs; call it just before the command.
    void start();
    // Steps that have not run: a dialog that never came, or came with the wrong type.
    QStringList pending() const;
    bool timedOut() const { return m_timedOut; }

    // Presses a button once the current step has returned, as a click of the operator would.
    static void press(QAbstractButton *button);
    // Presses a dialog's named button.
    static void press(QWidget *dialog, const QString &buttonName);

private:
    struct Step
    {
        std::function<bool(QWidget *)> matches;
        std::function<void(QWidget *)> run;
        QString type;
    };

    void poll();
    void closeEverything();

    QList<Step> m_steps;
    QElapsedTimer m_clock;
    int m_timeoutMs;
    bool m_timedOut = false;
    bool m_running = false;
};
