/*
 * Builds an ffmpeg command line from a Recipe and runs it to make a test clip. make gives each
 * colour its own lavfi colour input and joins them with the concat filter, optionally drawing
 * frame numbers and adding a sine input for audio, then sets codec options. bytes runs make into a
 * temporary folder and reads the file back. canMakeClips only looks for ffmpeg on the PATH.
 */
#include "tests/support/VideoSupport.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtDebug>

namespace VideoSupport {

bool canMakeClips()
{
    return !QStandardPaths::findExecutable(QStringLiteral("ffmpeg")).isEmpty();
}

QString make(const QString &path, const Recipe &recipe)
{
    // With "-v error" ffmpeg prints only failures, so the standard error returned below holds just
    // the complaint. "-y" overwrites a file already at path.
    QStringList arguments{QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y")};
    const QString size = QStringLiteral("%1x%2").arg(recipe.size.width()).arg(recipe.size.height());
    QString filter;
    for (qsizetype i = 0; i < recipe.colours.size(); ++i) {
        // Input i is the i-th colour, referred to as [i:v] in the filter graph. QColor's "#ff0000"
        // form is passed as 0xff0000.
        arguments << QStringLiteral("-f") << QStringLiteral("lavfi") << QStringLiteral("-i")
                  << QStringLiteral("color=c=%1:s=%2:r=%3:d=%4")
                         .arg(recipe.colours.at(i).name(QColor::HexRgb).replace(QLatin1Char('#'), QStringLiteral("0x")), size)
                         .arg(recipe.fps)
                         .arg(recipe.secondsEach);
        filter += QStringLiteral("[%1:v]").arg(i);
    }
    // The tone lasts as long as all colours together: three colours at 1.5 s each give a 4.5 s
    // sine.
    const double seconds = recipe.secondsEach * double(recipe.colours.size());
    filter += QStringLiteral("concat=n=%1:v=1").arg(recipe.colours.size());
    if (recipe.frameCounter)
        filter += QStringLiteral(",drawtext=text='%{frame_num}':x=8:y=8:fontsize=24:fontcolor=white");
    filter += QStringLiteral(",format=yuv420p[v]");
    if (recipe.audio)
        arguments << QStringLiteral("-f") << QStringLiteral("lavfi") << QStringLiteral("-i")
                  << QStringLiteral("sine=f=440:d=%1").arg(seconds);
    arguments << QStringLiteral("-filter_complex") << filter << QStringLiteral("-map") << QStringLiteral("[v]");
    if (recipe.audio) {
        // The sine input comes after every colour input, so its index equals the number of
        // colours; with three colours it is input 3.
        arguments << QStringLiteral("-map") << QStringLiteral("%1:a").arg(recipe.colours.size());
        arguments << QStringLiteral("-c:a")
                  << (recipe.container == QLatin1String("webm") || recipe.container == QLatin1String("ogv")
                          ? QStringLiteral("libvorbis")
                          : QStringLiteral("aac"));
    }
    arguments << QStringLiteral("-c:v") << recipe.codec;
    // "-g" set to fps puts a key frame every second of video.
    if (recipe.codec == QLatin1String("libx264"))
        arguments << QStringLiteral("-preset") << QStringLiteral("ultrafast") << QStringLiteral("-g")
                  << QString::number(recipe.fps);
    else if (recipe.codec == QLatin1String("libvpx-vp9"))
        arguments << QStringLiteral("-deadline") << QStringLiteral("realtime") << QStringLiteral("-cpu-used")
                  << QStringLiteral("8");
    arguments << path;
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("ffmpeg"), arguments);
    // At most ten minutes. A timeout, a crash or a non-zero exit all return the full command and
    // ffmpeg's standard error.
    if (!ffmpeg.waitForFinished(600000) || ffmpeg.exitStatus() != QProcess::NormalExit || ffmpeg.exitCode() != 0)
        return QStringLiteral("ffmpeg %1: %2")
            .arg(arguments.join(QLatin1Char(' ')), QString::fromLocal8Bit(ffmpeg.readAllStandardError()));
    return {};
}

QByteArray bytes(const Recipe &recipe)
{
    // The folder and the clip in it are removed when dir goes out of scope, after the bytes have
    // been read.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("clip.") + recipe.container);
    if (const QString problem = make(path, recipe); !problem.isEmpty()) {
        qWarning().noquote() << problem;
        return {};
    }
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace VideoSupport
