#pragma once

#include <QString>

#include "core/KestrovaError.h"
#include "core/Logging.h"

#include <functional>

class QWidget;

// Shows an error to the operator. The program shows a modal error box captioned "Kestrova";
// tests collect the texts instead.
using ErrorReporter = std::function<void(QWidget *parent, const QString &message)>;

ErrorReporter errorBoxReporter();

// Runs a window handler: a KestrovaError it throws goes to the reporter, and the window goes on.
// Returns false when the handler failed.
template<typename Handler>
bool reportErrors(const ErrorReporter &reporter, QWidget *parent, Handler &&handler)
{
    try {
        handler();
        return true;
    } catch (const KestrovaError &error) {
        qCWarning(lcApp).noquote() << "error:" << error.message();
        if (reporter)
            reporter(parent, error.message());
        return false;
    }
}
