/*
 * Holds the passing status message and a permanent label for lasting problems. setLastingProblems
 * replaces the label's text and hides the label when nothing is left, and text() reads both parts
 * back.
 */
#include "forms/StatusLine.h"

#include <QLabel>

StatusLine::StatusLine(QWidget *parent) : QStatusBar(parent)
{
    setObjectName(QStringLiteral("StatusBar"));
    setSizeGripEnabled(false);
    m_lastingProblems = new QLabel(this);
    m_lastingProblems->setObjectName(QStringLiteral("LastingProblems"));
    m_lastingProblems->setMinimumWidth(120); // a long one is cut, not the window widened
    m_lastingProblems->hide();
    addPermanentWidget(m_lastingProblems);
}

void StatusLine::setLastingProblems(const QStringList &problems)
{
    const QString text = problems.join(QStringLiteral(" · "));
    m_lastingProblems->setText(text);
    m_lastingProblems->setToolTip(text);
    m_lastingProblems->setVisible(!text.isEmpty());
}

QString StatusLine::text() const
{
    QStringList shown{currentMessage(), m_lastingProblems->text()};
    // Empty parts are dropped so a missing one leaves no separator: {"", "x"} gives "x".
    shown.removeAll(QString());
    return shown.join(QStringLiteral("  "));
}
