#pragma once

#include "core/Logging.h"

#include <QString>

#include <exception>

// The one error type of the program's own code: a message meant for the operator.
// Library code throws it; every window handler catches it and shows it in the error box.
class KestrovaError : public std::exception
{
public:
    explicit KestrovaError(QString message) : m_message(std::move(message)), m_utf8(m_message.toUtf8()) {}
    const QString &message() const noexcept { return m_message; }
    const char *what() const noexcept override { return m_utf8.constData(); }

private:
    QString m_message;
    QByteArray m_utf8;
};

// Runs one step of a command: a KestrovaError it throws is logged and its message handed to
// `report` (an error box, a test's list), and the command goes on. False when the step failed.
template<typename Work, typename Report>
bool runReportingErrors(Work &&work, Report &&report)
{
    try {
        work();
        return true;
    } catch (const KestrovaError &error) {
        qCWarning(lcApp).noquote() << "error:" << error.message();
        report(error.message());
        return false;
    }
}
