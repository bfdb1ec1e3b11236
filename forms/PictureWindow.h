#pragma once

#include "core/ActionRecord.h"
#include "show/ImageSnapshot.h"
#include "show/PictureCache.h"
#include "show/RestPicture.h"
#include "show/PictureExport.h"
#include "show/ShowAction.h"
#include "show/ScreenChoice.h"
#include "show/SequencePlayer.h"

#include <QElapsedTimer>
#include <QList>
#include <QPointer>
#include <QWidget>

#include <chrono>
#include <memory>
#include <optional>

class FrameStore;
class PictureView;
class QAction;
class QPlainTextEdit;
class QScreen;
class QTimer;

// What the main window hands to the picture window that a Start makes.
struct PictureWindowOptions
{
    // The main window's "TEST" box at the moment of Start: the log Memo1 is visible only then.
    bool showLog = false;
    // Bytes of pictures kept decoded and scaled to the screen.
    qint64 pictureBudget = PictureCache::kDefaultBudget;
    // How long one second of a step's delay lasts; tests shorten it.
    std::chrono::milliseconds second{1000};
    // Where the picture on screen is written for others to read; empty writes nothing.
    QString exportPath = PictureExport::defaultPath();
    // Behind transparent pictures and where there is none yet: a covered screen that lights up grey
    // before the first command looks broken to visitors. Invalid: the window's own colour.
    QColor background = QColor(Qt::black);
    // Where prepared pictures are kept across restarts; none: in memory only.
    std::shared_ptr<FrameStore> frames;
};

// The catalogue as a Start read it: the rows, and where their pictures are read when needed.
struct ShowCatalogueRows
{
    QList<ShowRow> rows;
    std::shared_ptr<PictureSource> source;
};

// The picture window of show mode: covers the screen with the picture that the last command chose,
// plays timed sequences, and logs every command in Memo1.
class PictureWindow final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(PictureWindow)

public:
    static constexpr int kLogLines = 1000;
    // Characters of a command the log shows; the rest is cut (a packet may hold a thousand, and
    // laying out a long line costs more the longer it is).
    static constexpr qsizetype kLogCommandCharacters = 128;

    // Empties the catalogue snapshot (clearSnapshot()); `rows`, in the order the store read them,
    // fill it when the window is first shown (onFirstShown).
    explicit PictureWindow(QList<ActionRecord> rows, PictureWindowOptions options = {}, QWidget *parent = nullptr);
    // The same with pictures read from the catalogue when they are needed.
    explicit PictureWindow(ShowCatalogueRows rows, PictureWindowOptions options = {}, QWidget *parent = nullptr);
    ~PictureWindow() override;

    // Covers the screen (the primary one unless told), also without a window manager, and comes to the front.
    void present(QScreen *screen = nullptr);
    // Covers the screen `choice` names and moves with it: to a stand-in while it is absent, back when it
    // returns, to its new size when its resolution changes. The pictures are prepared again for the new size.
    void followScreen(ScreenChoice *choice);

    // Handles one received command, already trimmed: shows its picture at once, or starts its
    // sequence and returns; sequenceFinished() tells when the sequence is over. Returns the actions it
    // matched, none when it took no action.
    ArrImage handleCommand(const QString &command);
    ArrImage FindImage(const QString &code) const;

    // Ends a running sequence at once; its remaining steps are not shown.
    void abort();
    // Makes way for the window of a new Start: ends a running sequence, stops the timer, hides the
    // window and lets go of its prepared pictures. The window itself stays until it is deleted.
    void retire();
    bool isPlaying() const { return m_player->isPlaying(); }
    // Shows the picture a window shows before any command; false (and logged) when it cannot be
    // shown, and the window stays as it is.
    bool showAtRest(const RestPicture &rest);
    // A line for the command log Memo1, when the log is visible (TEST was ticked at Start).
    void log(const QString &line);
    // Takes `rows` as the show's catalogue in place of the one it has, once their pictures are prepared
    // and between commands, never while a sequence plays; the catalogue it had is then let go. Until
    // then the show goes on as it was. A later call replaces rows still waiting.
    void followCatalogue(ShowCatalogueRows rows);
    bool isFollowingCatalogue() const { return m_next.has_value(); }
    // Shows a catalogue whose pictures are read when needed (not a waiting window's nothing).
    bool hasCatalogue() const { return m_source != nullptr; }

    PictureCache &pictureCache() { return m_cache; }
    PictureExport &pictureExport() { return m_export; }

public Q_SLOTS:
    // A step of the sequence whose delay has run out on Timer1: its picture is shown.
    void showStep(const ShowAction &step);
    void onHideTriggered();

Q_SIGNALS:
    // The picture of this action has become the window's picture; when visible, it is painted already.
    void pictureShown(qint32 actionId);
    // The same, with the action's code: what a restarted station shows again.
    void actionShown(qint32 actionId, const QString &code);
    // The sequence that handleCommand started is over (played out or aborted).
    void sequenceFinished();
    // How far the pictures are prepared for the screen, while it takes time: `done` of `total` so far.
    void preparing(qsizetype done, qsizetype total);
    // The show has taken the catalogue again (followCatalogue): commands now match these actions.
    void catalogueFollowed(qsizetype actions);

protected:
    void showEvent(QShowEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void clearSnapshot();
    void onFirstShown();
    bool showPicture(const ShowAction &item);
    void paint(const QImage &image);
    void prepareStep(const ShowAction &step, const ShowAction &next);
    void retarget();
    void reportPreparing();
    // Takes the waiting catalogue when its pictures are prepared and no sequence plays.
    void takeNextCatalogue();

    QList<ActionRecord> m_rows;
    ShowCatalogueRows m_showRows;
    // Where the pictures of the show's catalogue are read, and a newer catalogue waiting to be taken.
    std::shared_ptr<PictureSource> m_source;
    struct NextCatalogue
    {
        ImageSnapshot snapshot;
        std::shared_ptr<PictureSource> source;
    };
    std::optional<NextCatalogue> m_next;
    QTimer *m_nextTimer = nullptr;
    QElapsedTimer m_nextClock;
    const PictureWindowOptions m_options;
    PictureCache m_cache;
    PictureExport m_export;

    PictureView *cxImage1 = nullptr;
    QPlainTextEdit *Memo1 = nullptr;
    SequencePlayer *m_player = nullptr;
    QTimer *Timer1 = nullptr; // the player's
    QTimer *m_preparingTimer = nullptr;
    QElapsedTimer m_preparingClock;
    qint64 m_preparingLogged = 0;
    QAction *AExit = nullptr;

    QPointer<QScreen> m_screen;
    QPointer<ScreenChoice> m_choice;
    bool m_shown = false;
    bool m_retired = false;
};
