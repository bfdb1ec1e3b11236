/*
 * A framed strip holding a greyed hint and a hidden tool button; showGroupedBy shows one or the
 * other by whether a caption is given. The button's click is passed on as ungroupRequested, and
 * isDropAt and setDropHighlighted serve whoever tracks a header being dragged.
 */
#include "forms/GroupByBox.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QStyle>
#include <QToolButton>

GroupByBox::GroupByBox(QWidget *parent) : QFrame(parent)
{
    setObjectName(QStringLiteral("GroupByBox"));
    setFrameShape(QFrame::StyledPanel);
    // Without the fill, the background role changed by setDropHighlighted would not be painted.
    setAutoFillBackground(true);
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(6, 3, 6, 3);
    m_hint = new QLabel(QStringLiteral("Перетащите сюда заголовок столбца, чтобы сгруппировать по нему"), this);
    m_hint->setObjectName(QStringLiteral("GroupByHint"));
    m_hint->setEnabled(false); // a hint, greyed
    m_column = new QToolButton(this);
    m_column->setObjectName(QStringLiteral("GroupByColumn"));
    m_column->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_column->setIcon(style()->standardIcon(QStyle::SP_TitleBarCloseButton));
    m_column->setToolTip(QStringLiteral("Убрать группировку"));
    m_column->setAutoRaise(false);
    m_column->hide();
    connect(m_column, &QToolButton::clicked, this, &GroupByBox::ungroupRequested);
    layout->addWidget(m_hint);
    layout->addWidget(m_column);
    // The stretch keeps the hint and the button at the left edge.
    layout->addStretch(1);
}

void GroupByBox::showGroupedBy(const QString &caption)
{
    m_column->setText(caption);
    m_column->setVisible(!caption.isEmpty());
    m_hint->setVisible(caption.isEmpty());
}

bool GroupByBox::isDropAt(QPoint global) const
{
    // A hidden box never takes a drop.
    return isVisible() && rect().contains(mapFromGlobal(global));
}

void GroupByBox::setDropHighlighted(bool highlighted)
{
    setBackgroundRole(highlighted ? QPalette::Highlight : QPalette::Window);
    m_hint->setForegroundRole(highlighted ? QPalette::HighlightedText : QPalette::WindowText);
}
