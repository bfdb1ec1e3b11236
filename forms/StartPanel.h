#pragma once

#include <QWidget>

class QCheckBox;
class QPushButton;

// The strip under the grid: the TEST box (CheckBox1: the picture window logs the commands) and the
// Старт button (BStart).
class StartPanel final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(StartPanel)

public:
    StartPanel(const QString &startCaption, QWidget *parent = nullptr);

    QCheckBox *testBox() const { return m_testBox; }
    QPushButton *startButton() const { return m_startButton; }

private:
    QCheckBox *m_testBox = nullptr;
    QPushButton *m_startButton = nullptr;
};
