#pragma once

#include "core/ActionRecord.h"
#include "forms/EditedPicture.h"
#include "forms/ErrorReporter.h"

#include <QByteArray>
#include <QDialog>
#include <QImage>
#include <QTimer>

#include <functional>

class PictureBox;
class PictureMenu;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;

// The editor of one action ("Действия"): name, code, order, timer, picture. It never touches the
// database itself; the command that opens it hands in what OK has to do (setCommit).
class ActionDialog final : public QDialog
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ActionDialog)

public:
    explicit ActionDialog(ErrorReporter reporter = errorBoxReporter(), QWidget *parent = nullptr);
    ~ActionDialog() override;

    // Fills every field from a row; ISTIMER 1 ticks "По таймеру", any other value does not. The field
    // "Переход" is there only for a row of a catalogue that keeps transitions (its transition is set),
    // "В конце ролика" only for one that keeps what follows a clip (its videoEnd is set); a stored text
    // that is none of the choices is shown as it is, to be replaced before OK.
    void fill(const ActionRecord &record);
    void setIdText(const QString &text);
    // The values as they will be stored: texts as typed, both timer fields whether shown or not; the
    // transition trimmed, the clip's end as chosen, each empty for the show's default and unset where
    // the catalogue keeps none.
    ActionRecord record(qint32 id) const;

    // Run by OK once the values pass the checks; a KestrovaError it throws is reported and the
    // dialog stays open with every value, so nothing typed is lost.
    void setCommit(std::function<void()> commit) { m_commit = std::move(commit); }

    // The picture's own encoded bytes, exactly as stored; empty without a picture.
    const QByteArray &pictureBytes() const { return m_picture.bytes(); }
    // The Qt image format of the picture ("jpeg", "png", ...); empty when not recognised.
    const QByteArray &pictureFormat() const { return m_picture.format(); }
    bool hasPicture() const { return !m_picture.isEmpty(); }
    // The preview as decoded for the picture box (at most the box's size); null without one.
    const QImage &preview() const { return m_preview; }

    // Takes encoded picture bytes; an empty format is recognised from the content. Bytes that
    // cannot be decoded are kept as they are (and written back), only the preview stays empty.
    void setPicture(QByteArray bytes, QByteArray format = {});
    void clearPicture();
    // Loads a picture file: the type comes from the extension alone and the content must be of
    // that type. Throws KestrovaError; the current picture stays as it was on failure.
    void loadPictureFile(const QString &path);
    // Writes the picture to a file: its own bytes when the extension names its own format,
    // otherwise converted to the extension's format. Throws KestrovaError.
    void savePictureFile(const QString &path) const;

public Q_SLOTS:
    void accept() override;
    void onLoadPictureClicked();
    void cbTimerPropertiesEditValueChanged();

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void buildUi();
    void buildPictureMenu();
    // The picture box, its button and OK/Cancel follow the window's edges; the rest stays put.
    void placeAnchoredControls(QSize delta);
    void decodePreview();
    // Checks the values; reports the first refusal, focuses its field and returns false.
    bool validate();
    // Asks whether to keep a code the serial line can never deliver.
    bool confirmCode();
    void report(const QString &message);
    void runReported(const std::function<void()> &handler);

    void copyPicture() const;
    void pastePicture();
    void savePictureAs();

    ErrorReporter m_reporter;
    std::function<void()> m_commit;
    EditedPicture m_picture;
    QImage m_preview;
    QTimer m_previewTimer;

    QLabel *Label1 = nullptr;
    QLineEdit *DBEditID = nullptr;
    QLabel *Label2 = nullptr;
    QLineEdit *DBEditNAME = nullptr;
    QLabel *Label4 = nullptr;
    QLineEdit *DBEditCODE = nullptr;
    QLabel *Label3 = nullptr;
    QSpinBox *SEIDX = nullptr;
    QCheckBox *cbTimer = nullptr;
    QLabel *Label7 = nullptr;
    QSpinBox *SETimerTime = nullptr;
    QLabel *Label6 = nullptr;
    QSpinBox *SESubIDX = nullptr;
    QLabel *Label5 = nullptr;
    QLabel *Label8 = nullptr;
    QLineEdit *DBEditTRANSITION = nullptr;
    QLabel *Label9 = nullptr;
    QComboBox *DBComboVIDEOEND = nullptr;
    PictureBox *Image1 = nullptr;
    QPushButton *Button1 = nullptr;
    QPushButton *BitBtn1 = nullptr;
    QPushButton *BitBtn2 = nullptr;

    PictureMenu *m_menu = nullptr;
};
