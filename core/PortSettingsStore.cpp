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
    const QString message = QStringLiteral("Failed to load settings: ") + parts.join(QStringLiteral("; "));
    qCWarning(lcSettings).noquote() << message;
    throw KestrovaError(message);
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

QString readName(const SettingsFile &file, const QString &key, const QStringList &names, const QString &fallback,
                 const QString &damage)
{
    const QString text = readText(file, key, damage);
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
    // Said in the box once the values are read: a damaged file is no reason to stop loading.
    const QString damage = file.damageReport();

    settings.port = readText(file, SettingsFile::kPort, damage);
    settings.baudRate =
        readName(file, SettingsFile::kBaudRate, PortSettings::baudRateNames(), QStringLiteral("9600"), damage);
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
        readName(file, SettingsFile::kStopBits, PortSettings::stopBitsNames(), QStringLiteral("1"), damage);
    settings.dataBits =
        readName(file, SettingsFile::kDataBits, PortSettings::dataBitsNames(), QStringLiteral("8"), damage);
    settings.parity =
        readName(file, SettingsFile::kParity, PortSettings::parityNames(), QStringLiteral("None"), damage);
    settings.setFlowControl(
        readName(file, SettingsFile::kFlowControl, PortSettings::flowControlNames(), QStringLiteral("Custom"), damage));
    qCInfo(lcSettings).noquote()
        << "port settings loaded: port" << settings.port << "rate" << settings.effectiveBaudRate()
        << settings.dataBits + settings.parity.left(1) + settings.stopBits << "flow" << settings.flowControl();
    if (!damage.isEmpty())
        failLoading(QString(), damage);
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
