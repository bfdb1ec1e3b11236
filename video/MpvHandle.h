#pragma once

#include <QByteArray>
#include <QString>

#include <initializer_list>

#include <memory>

struct mpv_handle;

// An mpv instance made for this program: no configuration files, scripts, terminal or key bindings of
// the user's, video drawn only through the render API. Numbers are read as mpv needs them (LC_NUMERIC
// "C"), whatever locale the application took.
namespace MpvHandle {

struct Destroy
{
    void operator()(mpv_handle *handle) const;
};
using Pointer = std::unique_ptr<mpv_handle, Destroy>;

struct Options
{
    bool audio = true;
    // As mpv names audio devices ("alsa/default", "pulse/..."); empty: mpv's own choice.
    QString audioDevice;
    // "auto-safe": the hardware's decoder where the machine offers one that is known to work.
    QString hwdec = QStringLiteral("auto-safe");
};

// A handle, initialized; null with `error` set when mpv refused.
Pointer make(const Options &options, QString &error);
// Sets an option or property by its text form; false when mpv refused it. Waits for mpv's core, which
// may be busy for a while: only while a player is being made.
bool set(mpv_handle *handle, const char *name, const QString &value);
// The same without waiting: mpv takes it in the order it was sent, after what was sent before.
void setLater(mpv_handle *handle, const char *name, const QString &value);
// A command without waiting for it ("loadfile", ...).
void commandLater(mpv_handle *handle, std::initializer_list<QByteArray> arguments);
QString text(mpv_handle *handle, const char *name);
double number(mpv_handle *handle, const char *name, double fallback = 0.0);
qint64 integer(mpv_handle *handle, const char *name, qint64 fallback = 0);
bool flag(mpv_handle *handle, const char *name);

} // namespace MpvHandle
