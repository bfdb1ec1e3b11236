#include "forms/NoticeBox.h"

#include <QMessageBox>

#include <utility>

NoticeBox::NoticeBox(QWidget &window, ErrorReporter show) : m_window(window), m_show(std::move(show)) {}

void NoticeBox::show(const QString &message)
{
    m_held.clear();
    if (m_show) {
        m_show(&m_window, message);
        return;
    }
    // One box at a time, and it does not hold up reception: a line that keeps failing must not pile
    // up boxes over the pictures. A box closed a moment ago may still wait for its deletion; it
    // counts as gone.
    if (m_box && m_box->isVisible())
        return;
    m_box = new QMessageBox(QMessageBox::NoIcon, QStringLiteral("Kestrova"), message, QMessageBox::Ok, &m_window);
    m_box->setAttribute(Qt::WA_DeleteOnClose);
    m_box->setWindowModality(Qt::NonModal);
    m_box->show();
}

void NoticeBox::holdOpenBox()
{
    if (!m_box)
        return;
    m_held = m_box->text();
    m_box->close();
}

void NoticeBox::showHeld()
{
    if (hasHeld())
        show(std::exchange(m_held, QString()));
}
