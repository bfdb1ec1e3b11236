#pragma once

#include <QStatusBar>
#include <QStringList>

class QLabel;

// The main window's foot: a passing line (the last step's result, the pictures' preparation) and,
// beside it in a label no passing line covers, what stands in the way until it is solved.
class StatusLine final : public QStatusBar
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(StatusLine)

public:
    explicit StatusLine(QWidget *parent = nullptr);

    // What stands in the way, each owner's problem once, joined; none hides the label.
    void setLastingProblems(const QStringList &problems);
    // The passing line, then the lasting problems.
    QString text() const;

private:
    QLabel *m_lastingProblems = nullptr;
};
