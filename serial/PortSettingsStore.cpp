/*
 * Moves the port settings between the settings file's port group and PortSettings. load() reads
 * each value as text and matches it against the names PortSettings allows; an absent or unknown
 * name falls back to a default, while a value of the wrong type, or a Custom rate without a usable
 * number, throws KestrovaError. store() writes every field back, writing the custom rate only when
 * the rate is Custom, and throws when the file cannot be committed.
 */
#include "serial/PortSettingsStore.h"

#include "serial/KestrovaError.h"
#include "serial/Logging.h"
#include "serial/SettingsFile.h"

namespace {

// The one message both load failures throw; the details go to the log first.
const QString kLoadFailed = QStringLiteral("Failed to load settings");

// A stored text, or an empty string when absent; throws when the value is not a single text.
QString readText(const SettingsFile &file, const QString &key)
{
    const QVariant value = file.value(SettingsFile::kPortGroup, key);
    if (!value.isValid())
        return {};
    if (value.typeId() != QMetaType::QString) {
        qCWarning(lcSettings) << "stored value" << key << "is not a text";
        throw KestrovaError(kLoadFailed);
    }
    return value.toString();
}

QString readName(const SettingsFile &file, const QString &key, const QStringList &names, const QString &fallback)
{
    const QString text = readText(file, key);
    // An empty match, from an absent key or an unknown name, yields the fallback; only the unknown
    // name is logged.
    const QString name = PortSettings::matchName(names, text);
    if (name.isEmpty()) {
        if (!text.isEmpty())
            qCWarning(lcSettings) << "stored value" << key << "=" << text << "is unknown; using" << fallback;
        return fallback;
    }
    return name;
}

} // namespace

void PortSettingsStore::load(PortSettings &settings, const SettingsFile &file)
{
    // Only a warning: loading goes on, and absent values give an empty port and the defaults
    // below.
    if (file.isDamaged())
        qCWarning(lcSettings) << "the settings file" << file.location().userFile
                              << "cannot be parsed; its port values read as absent";

    settings.port = readText(file, SettingsFile::kPort);
    settings.baudRate = readName(file, SettingsFile::kBaudRate, PortSettings::baudRateNames(), QStringLiteral("9600"));
    if (settings.baudRate == QLatin1String("Custom")) {
        const QVariant value = file.value(SettingsFile::kPortGroup, SettingsFile::kCustomBaudRate);
        bool ok = false;
        // Text, and anything convertible to int, is read through its trimmed text, so " 115200 "
        // and 115200 both give the number; any other type, or text that is not an integer, leaves
        // ok false.
        const qint32 rate = value.isValid() && (value.typeId() == QMetaType::QString || value.canConvert<int>())
            ? value.toString().trimmed().toInt(&ok)
            : 0;
        if (!ok) {
            qCWarning(lcSettings) << "BaudRate is Custom but CustomBaudRate is absent or not an integer";
            throw KestrovaError(kLoadFailed);
        }
        settings.customBaudRate = rate;
    }
    settings.stopBits = readName(file, SettingsFile::kStopBits, PortSettings::stopBitsNames(), QStringLiteral("1"));
    settings.dataBits = readName(file, SettingsFile::kDataBits, PortSettings::dataBitsNames(), QStringLiteral("8"));
    settings.parity = readName(file, SettingsFile::kParity, PortSettings::parityNames(), QStringLiteral("None"));
    settings.setFlowControl(
        readName(file, SettingsFile::kFlowControl, PortSettings::flowControlNames(), QStringLiteral("Custom")));
    qCInfo(lcSettings).noquote() << "port settings loaded: port" << settings.port << "rate"
                                 << settings.effectiveBaudRate() << settings.dataBits + settings.parity.left(1)
                                        + settings.stopBits
                                 << "flow" << settings.flowControl();
}

void PortSettingsStore::store(const PortSettings &settings, SettingsFile &file)
{
    const QString &group = SettingsFile::kPortGroup;
    file.setValue(group, SettingsFile::kPort, settings.port);
    file.setValue(group, SettingsFile::kBaudRate, settings.baudRate);
    // With any other rate this key is not written here.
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
