#pragma once

#include <QString>

#include <QObject>

#include <functional>

class PictureBox;
class QAction;

// What the picture menu's entries do; each one that may fail reports on its own.
struct PictureMenuHandlers
{
    std::function<bool()> hasPicture;
    std::function<void()> cut;
    std::function<void()> copy;
    std::function<void()> paste;
    std::function<void()> remove;
    std::function<void()> load;
    std::function<void()> saveAs;
};

// The context menu of a picture box, with its shortcuts while the box has the focus: Cut, Copy, Paste,
// Delete, Load..., Save As.... Entries that have nothing to work on are greyed out: paste while the
// clipboard holds no image, the others without a picture.
class PictureMenu final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(PictureMenu)

public:
    PictureMenu(PictureBox *box, PictureMenuHandlers handlers);

    // Greys out what has nothing to work on now; call it when the picture changes.
    void update();
    // The one local file the clipboard holds (copied in a file manager); empty otherwise.
    static QString pastedFile();

private:
    PictureBox *m_box;
    PictureMenuHandlers m_handlers;
    QAction *m_cut = nullptr;
    QAction *m_copy = nullptr;
    QAction *m_paste = nullptr;
    QAction *m_delete = nullptr;
    QAction *m_saveAs = nullptr;
};
