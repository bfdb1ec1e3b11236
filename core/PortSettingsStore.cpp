#include "core/PortSettingsStore.h"

#include "core/KestrovaError.h"
#include "core/Logging.h"
#include "core/SettingsFile.h"

namespace {

// Throws "Failed to load settings" followed by what is wrong and, for a damaged file, what
// became of it: the operator sees the box, not the log.
[[noreturn]] void failLoading(const QString &problem, const QString &damage)
{
    QStringList parts;
    for (const QString &part : {problem, damage}) {
        if (!part.isEmpty())
            parts << part;
    }
    throw KestrovaError(QStringLiteral("Failed to load settings: ") + parts.join(QStringLiteral("; ")));
}

QString where(const SettingsFile &file, const QString &key)
{
    return QStringLiteral("%1/%2 in %3")
        .arg(SettingsFile::kPortGroup, key, file.fileHolding(SettingsFile::kPortGroup, key));
}

// A stored text, or an empty string when absent; throws when the value is not a single text.
QString readText(const SettingsFile &file, const QString &key, const QString &damage)
{
    const QVariant value = file.value(SettingsFile::kPortGroup, key);
    if (!value.isValid())
        return {};
    if (value.typeId() != QMetaType::QString) {
        // An INI value with an unquoted comma reads as a list.
        failLoading(QStringLiteral("%1 is not a single text: \"%2\" (a text holding a comma needs double quotes)")
                        .arg(where(file, key), value.toStringList().join(QStringLiteral(", "))),
                    damage);
    }
    return value.toString();
}

// How loading talks about values it cannot use: a load at start-up says so, a comparison with
// what the file holds says nothing.
enum class Reporting { Warn, Quiet };

QString readName(const SettingsFile &file, const QString &key, const QStringList &names, const QString &fallback,
                 const QString &damage, Reporting reporting)
{
    const QString text = readText(file, key, damage);
    const QString name = PortSettings::matchName(names, text);
    if (name.isEmpty()) {
        if (!text.isEmpty() && reporting == Reporting::Warn) {
            qCWarning(lcSettings).noquote()
                << QStringLiteral("the settings file %1: %2=%3 in [%4] is not one of %5; %6 is used")
                       .arg(SettingsFile::printable(file.placeOf(SettingsFile::kPortGroup, key)), key,
                            SettingsFile::printable(text), SettingsFile::kPortGroup, names.join(QStringLiteral(", ")),
                            fallback);
        }
        return fallback;
    }
    return name;
}

void loadFrom(PortSettings &settings, const SettingsFile &file, Reporting reporting)
{
    // Said in the box once the values are read: a damaged file is no reason to stop loading.
    const QString damage = file.damageReport();

    settings.port = readText(file, SettingsFile::kPort, damage);
    settings.baudRate = readName(file, SettingsFile::kBaudRate, PortSettings::baudRateNames(), QStringLiteral("9600"),
                                 damage, reporting);
    if (settings.baudRate == QLatin1String("Custom")) {
        const QVariant value = file.value(SettingsFile::kPortGroup, SettingsFile::kCustomBaudRate);
        bool ok = false;
        const qint32 rate = value.isValid() && (value.typeId() == QMetaType::QString || value.canConvert<int>())
                                ? value.toString().trimmed().toInt(&ok)
                                : 0;
        if (!value.isValid()) {
            failLoading(
                QStringLiteral("%1 is Custom, and %2/%3, the rate in bits per second, is missing")
                    .arg(where(file, SettingsFile::kBaudRate), SettingsFile::kPortGroup, SettingsFile::kCustomBaudRate),
                damage);
        }
        if (!ok) {
            failLoading(
                QStringLiteral("%1 is \"%2\", not an integer rate in bits per second")
                    .arg(where(file, SettingsFile::kCustomBaudRate), value.toStringList().join(QStringLiteral(", "))),
                damage);
        }
        settings.customBaudRate = rate;
    }
    settings.stopBits =
        readName(file, SettingsFile::kStopBits, PortSettings::stopBitsNames(), QStringLiteral("1"), damage, reporting);
    settings.dataBits =
        readName(file, SettingsFile::kDataBits, PortSettings::dataBitsNames(), QStringLiteral("8"), damage, reporting);
    settings.parity =
        readName(file, SettingsFile::kParity, PortSettings::parityNames(), QStringLiteral("None"), damage, reporting);
    settings.setFlowControl(readName(file, SettingsFile::kFlowControl, PortSettings::flowControlNames(),
                                     QStringLiteral("Custom"), damage, reporting));
    if (reporting == Reporting::Warn) {
        qCInfo(lcSettings).noquote()
            << "port settings loaded: port" << SettingsFile::printable(settings.port) << "rate"
            << settings.effectiveBaudRate() << settings.dataBits + settings.parity.left(1) + settings.stopBits << "flow"
            << settings.flowControl();
    }
    if (!damage.isEmpty())
        failLoading(QString(), damage);
}

// The texts store() writes for `settings`, key by key.
QList<std::pair<QString, QString>> storedTexts(const PortSettings &settings)
{
    QList<std::pair<QString, QString>> texts = {{SettingsFile::kPort, settings.port},
                                                {SettingsFile::kBaudRate, settings.baudRate}};
    if (settings.baudRate == QLatin1String("Custom"))
        texts.append({SettingsFile::kCustomBaudRate, QString::number(settings.customBaudRate)});
    texts.append({{SettingsFile::kStopBits, settings.stopBits},
                  {SettingsFile::kDataBits, settings.dataBits},
                  {SettingsFile::kParity, settings.parity},
                  {SettingsFile::kFlowControl, settings.flowControl()}});
    return texts;
}

} // namespace

void PortSettingsStore::load(PortSettings &settings, const SettingsFile &file)
{
    try {
        loadFrom(settings, file, Reporting::Warn);
    } catch (const KestrovaError &error) {
        qCWarning(lcSettings).noquote() << error.message();
        throw;
    }
}

bool PortSettingsStore::isStored(const PortSettings &settings, const SettingsFile &file)
{
    // A damaged file is to be written anew, whatever could be read from it.
    if (file.isDamaged())
        return false;
    // What a start-up would load: from the settings a new program starts with.
    PortSettings stored;
    try {
        loadFrom(stored, file, Reporting::Quiet);
    } catch (const KestrovaError &) {
        return false;
    }
    return storedTexts(stored) == storedTexts(settings);
}

void PortSettingsStore::store(const PortSettings &settings, SettingsFile &file)
{
    const QString &group = SettingsFile::kPortGroup;
    file.setValue(group, SettingsFile::kPort, settings.port);
    file.setValue(group, SettingsFile::kBaudRate, settings.baudRate);
    if (settings.baudRate == QLatin1String("Custom"))
        file.setValue(group, SettingsFile::kCustomBaudRate, settings.customBaudRate);
    file.setValue(group, SettingsFile::kStopBits, settings.stopBits);
    file.setValue(group, SettingsFile::kDataBits, settings.dataBits);
    file.setValue(group, SettingsFile::kParity, settings.parity);
    file.setValue(group, SettingsFile::kFlowControl, settings.flowControl());
    if (!file.commit())
        throw KestrovaError(QStringLiteral("Failed to store settings"));
    qCInfo(lcSettings) << "port settings stored in" << file.location().userFile;
}
