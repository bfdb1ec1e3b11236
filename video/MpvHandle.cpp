#include "video/MpvHandle.h"

#include <mpv/client.h>

#include <clocale>
#include <cstring>
#include <vector>

namespace MpvHandle {

void Destroy::operator()(mpv_handle *handle) const
{
    mpv_terminate_destroy(handle);
}

bool set(mpv_handle *handle, const char *name, const QString &value)
{
    return mpv_set_option_string(handle, name, value.toUtf8().constData()) >= 0;
}

Pointer make(const Options &options, QString &error)
{
    // mpv refuses to start under a locale whose numbers are not written as in C.
    // Asked first: setting the locale while other threads read it is a race, and it is "C" after the first.
    if (const char *numeric = std::setlocale(LC_NUMERIC, nullptr); !numeric || std::strcmp(numeric, "C") != 0)
        std::setlocale(LC_NUMERIC, "C");
    Pointer handle(mpv_create());
    if (!handle) {
        error = QStringLiteral("the video player cannot be made (mpv_create failed)");
        return {};
    }
    mpv_handle *h = handle.get();
    const struct
    {
        const char *name;
        QString value;
    } settings[] = {
        {"config", QStringLiteral("no")},
        {"terminal", QStringLiteral("no")},
        {"input-default-bindings", QStringLiteral("no")},
        {"input-vo-keyboard", QStringLiteral("no")},
        {"load-scripts", QStringLiteral("no")},
        {"osc", QStringLiteral("no")},
        // The scripts mpv carries along: each file's start waits for them.
        {"load-stats-overlay", QStringLiteral("no")},
        {"load-osd-console", QStringLiteral("no")},
        {"load-auto-profiles", QStringLiteral("no")},
        // Frames are drawn when they are due, not ahead of it.
        {"video-timing-offset", QStringLiteral("0")},
        {"ytdl", QStringLiteral("no")},
        {"resume-playback", QStringLiteral("no")},
        {"save-position-on-quit", QStringLiteral("no")},
        {"sub-auto", QStringLiteral("no")},
        {"audio-file-auto", QStringLiteral("no")},
        {"cover-art-auto", QStringLiteral("no")},
        {"osd-level", QStringLiteral("0")},
        {"idle", QStringLiteral("yes")},
        {"keep-open", QStringLiteral("yes")},
        {"vo", QStringLiteral("libmpv")},
        {"hwdec", options.hwdec},
        {"audio-client-name", QStringLiteral("kestrova")},
        // Nothing of the clip's own is looked for beside it, and no network stream is opened.
        {"load-unsafe-playlists", QStringLiteral("no")},
    };
    for (const auto &setting : settings) {
        if (!set(h, setting.name, setting.value)) {
            error = QStringLiteral("the video player refuses its option %1=%2")
                        .arg(QLatin1String(setting.name), setting.value);
            return {};
        }
    }
    // The sound servers and ALSA; not SDL's output, which mpv tries last and which crashes when several
    // players open it at once, nor JACK's, which complains at every clip where no JACK server runs
    // (AudioDevice=jack/... still picks it).
    set(h, "ao", QStringLiteral("pipewire,pulse,alsa"));
    if (!options.audio) {
        set(h, "mute", QStringLiteral("yes"));
        set(h, "ao", QStringLiteral("null"));
    } else if (!options.audioDevice.isEmpty()) {
        set(h, "audio-device", options.audioDevice);
    }
    const int initialized = mpv_initialize(h);
    if (initialized < 0) {
        error = QStringLiteral("the video player cannot start: %1").arg(QString::fromUtf8(mpv_error_string(initialized)));
        return {};
    }
    return handle;
}

void setLater(mpv_handle *handle, const char *name, const QString &value)
{
    const QByteArray utf8 = value.toUtf8();
    const char *data = utf8.constData();
    mpv_set_property_async(handle, 0, name, MPV_FORMAT_STRING, &data); // copied before it returns
}

void commandLater(mpv_handle *handle, std::initializer_list<QByteArray> arguments)
{
    std::vector<const char *> command;
    for (const QByteArray &argument : arguments)
        command.push_back(argument.constData());
    command.push_back(nullptr);
    mpv_command_async(handle, 0, command.data());
}

QString text(mpv_handle *handle, const char *name)
{
    char *value = mpv_get_property_string(handle, name);
    if (!value)
        return {};
    QString result = QString::fromUtf8(value);
    mpv_free(value);
    return result;
}

double number(mpv_handle *handle, const char *name, double fallback)
{
    double value = 0.0;
    return mpv_get_property(handle, name, MPV_FORMAT_DOUBLE, &value) >= 0 ? value : fallback;
}

qint64 integer(mpv_handle *handle, const char *name, qint64 fallback)
{
    int64_t value = 0;
    return mpv_get_property(handle, name, MPV_FORMAT_INT64, &value) >= 0 ? qint64(value) : fallback;
}

bool flag(mpv_handle *handle, const char *name)
{
    int value = 0;
    return mpv_get_property(handle, name, MPV_FORMAT_FLAG, &value) >= 0 && value != 0;
}

} // namespace MpvHandle
