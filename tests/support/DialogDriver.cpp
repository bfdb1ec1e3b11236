/*
 * Runs a queue of scripted steps against modal widgets. start() queues a first poll, and each poll
 * queues the next one 10 ms later. A step runs once the active modal widget matches its type, and
 * it is then removed. The timeout counts from start() over the whole script; when it passes,
 * closeEverything() dismisses the open modals.
 */
#include "tests/support/DialogDriver.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QTimer>

DialogDriver::DialogDriver(int timeoutMs) : m_timeoutMs(timeoutMs)
{
}

DialogDriver::~DialogDriver() = default;

void DialogDriver::start()
{
    m_clock.start();
    m_running = true;
    // A zero delay fires only once an event loop runs, so the first poll comes from the loop that
    // the command or its dialog enters.
    QTimer::singleShot(0, this, &DialogDriver::poll);
}

QStringList DialogDriver::pending() const
{
    QStringList types;
    for (const Step &step : m_steps)
        types << step.type;
    return types;
}

void DialogDriver::press(QAbstractButton *button)
{
    Q_ASSERT(button);
    QTimer::singleShot(0, button, &QAbstractButton::click);
}

void DialogDriver::press(QWidget *dialog, const QString &buttonName)
{
    auto *button = dialog->findChild<QAbstractButton *>(buttonName);
    if (!button)
        qFatal("%s has no button %s", qPrintable(dialog->objectName()), qPrintable(buttonName));
    press(button);
}

void DialogDriver::poll()
{
    if (!m_running || m_steps.isEmpty())
        return;
    if (m_clock.elapsed() > m_timeoutMs) {
        m_timedOut = true;
        qWarning("dialog driver: timed out waiting for %s", qPrintable(m_steps.constFirst().type));
        closeEverything();
        return;
    }
    // Armed before the step runs: a step may open a nested dialog whose own loop must keep polling.
    QTimer::singleShot(10, this, &DialogDriver::poll);
    QWidget *modal = QApplication::activeModalWidget();
    if (!modal || !modal->isVisible() || !m_steps.constFirst().matches(modal))
        return;
    // The step is removed before it runs, so a poll from a nested dialog's loop looks at the
    // following step instead of this one again.
    const Step step = m_steps.takeFirst();
    step.run(modal);
}

void DialogDriver::closeEverything()
{
    // A command left waiting for a dialog nobody answers would hang the test run.
    for (int guard = 0; guard < 10; ++guard) {
        QWidget *modal = QApplication::activeModalWidget();
        if (!modal)
            break;
        if (auto *dialog = qobject_cast<QDialog *>(modal))
            dialog->reject();
        else
            modal->close();
    }
    m_running = false;
}
