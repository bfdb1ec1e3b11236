/*
 * Builds a picture box's context menu and its shortcuts as QActions owned by the box. Each action
 * calls one handler. update() enables or greys out entries from hasPicture() and from what the
 * clipboard holds. It runs when the menu is built, before each menu opens and whenever the
 * clipboard changes.
 */
#include "forms/PictureMenu.h"

#include "forms/PictureBox.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QMenu>
#include <QMimeData>

PictureMenu::PictureMenu(PictureBox *box, PictureMenuHandlers handlers)
    : QObject(box),
      m_box(box),
      m_handlers(std::move(handlers))
{
    // With WidgetShortcut the shortcuts fire only while the box has focus. The handler is copied
    // into the lambda.
    const auto add = [this](const QString &text, QKeySequence shortcut, const std::function<void()> &handler) {
        auto *action = new QAction(text, m_box);
        action->setShortcut(shortcut);
        action->setShortcutContext(Qt::WidgetShortcut);
        connect(action, &QAction::triggered, this, [handler] { handler(); });
        m_box->addAction(action);
        return action;
    };
    m_cut = add(QStringLiteral("Cu&t"), QKeySequence::Cut, m_handlers.cut);
    m_copy = add(QStringLiteral("&Copy"), QKeySequence::Copy, m_handlers.copy);
    m_paste = add(QStringLiteral("&Paste"), QKeySequence::Paste, m_handlers.paste);
    m_delete = add(QStringLiteral("&Delete"), QKeySequence::Delete, m_handlers.remove);
    // The separator sits between the editing entries and the file entries. Load keeps no pointer
    // because update() never changes it.
    auto *separator = new QAction(m_box);
    separator->setSeparator(true);
    m_box->addAction(separator);
    add(QStringLiteral("&Load..."), QKeySequence(), m_handlers.load);
    m_saveAs = add(QStringLiteral("Save &As..."), QKeySequence(), m_handlers.saveAs);

    m_box->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(m_box, &QWidget::customContextMenuRequested, this, [this](const QPoint &position) {
        // The entries are refreshed right before the menu opens, so they match the picture and
        // clipboard at that moment.
        update();
        QMenu::exec(m_box->actions(), m_box->mapToGlobal(position), nullptr, m_box);
    });
    connect(QApplication::clipboard(), &QClipboard::dataChanged, this, &PictureMenu::update);
    update();
}

void PictureMenu::update()
{
    const bool picture = m_handlers.hasPicture();
    for (QAction *action : {m_cut, m_copy, m_delete, m_saveAs})
        action->setEnabled(picture);
    const QMimeData *clipboard = QApplication::clipboard()->mimeData();
    // Paste is enabled when the clipboard holds an image or exactly one local file.
    m_paste->setEnabled(clipboard && (clipboard->hasImage() || !pastedFile().isEmpty()));
}

QString PictureMenu::pastedFile()
{
    return PictureBox::droppedFile(QApplication::clipboard()->mimeData());
}
