#pragma once

#include <QString>

#include "core/KestrovaError.h"

#include <functional>

class QWidget;

// Shows an error to the operator. The program shows a modal error box captioned "Kestrova";
// tests collect the texts instead.
using ErrorReporter = std::function<void(QWidget *parent, const QString &message)>;

ErrorReporter errorBoxReporter();

// Tells what is wrong with a dialog's field and gives the field the focus, its text selected: the
// operator goes on typing where the problem is, and nothing typed is lost.
void reportAtField(const ErrorReporter &reporter, QWidget *dialog, const QString &message, QWidget *field);

// Runs a window handler: a KestrovaError it throws goes to the reporter, and the window goes on.
// Returns false when the handler failed.
template<typename Handler>
bool reportErrors(const ErrorReporter &reporter, QWidget *parent, Handler &&handler)
{
    return runReportingErrors(std::forward<Handler>(handler), [&](const QString &message) {
        if (reporter)
            reporter(parent, message);
    });
}
