#include "app/QuitOnSignal.h"
#include "forms/TFMain.h"
#include "core/Logging.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QuitOnSignal::blockTerminationSignals(); // before any thread starts, so every thread inherits it
    Logging::install();
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Kestrova"));
    QApplication::setApplicationName(QStringLiteral("Kestrova"));
    qCInfo(lcApp) << "Kestrova starting";

    TFMainEnvironment environment;
    environment.executableDir = QApplication::applicationDirPath();
    QuitOnSignal quitOnSignal;
    TFMain FMain(std::move(environment));
    FMain.show();
    const int code = QApplication::exec();
    qCInfo(lcApp) << "Kestrova ending";
    return code;
}
