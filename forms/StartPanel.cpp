/*
 * Builds the fixed-height strip with the TEST box on the left and the default start button on the
 * right. A stretch between them keeps both controls on the bottom edge. The caller supplies the
 * button's caption, and the accessors hand both controls to the owner to connect.
 */
#include "forms/StartPanel.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QPushButton>

StartPanel::StartPanel(const QString &startCaption, QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("Panel1"));
    setFixedHeight(59);
    setAutoFillBackground(true);
    QPalette colours = palette();
    colours.setColor(QPalette::Window, QColor(0xd7, 0xe4, 0xf2));
    setPalette(colours);
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(16, 6, 12, 8);
    m_testBox = new QCheckBox(QStringLiteral("TEST"), this);
    m_testBox->setObjectName(QStringLiteral("CheckBox1"));
    m_testBox->setFixedWidth(97);
    layout->addWidget(m_testBox, 0, Qt::AlignLeft | Qt::AlignBottom);
    layout->addStretch(1);
    m_startButton = new QPushButton(startCaption, this);
    m_startButton->setObjectName(QStringLiteral("BStart"));
    m_startButton->setFixedSize(117, 45);
    m_startButton->setDefault(true);
    layout->addWidget(m_startButton, 0, Qt::AlignRight | Qt::AlignBottom);
}
