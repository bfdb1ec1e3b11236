/*
 * Keeps the settings in effect and whether the file lacks them. load() takes the file's values and
 * clears m_unstored; change() sets it and restarts the input; store() writes only while it is set,
 * until the caller reports committed().
 */
#include "network/NetworkSetup.h"

#include "core/Logging.h"
#include "core/SettingsFile.h"
#include "network/NetworkAddress.h"
#include "network/NetworkInput.h"

NetworkSetup::NetworkSetup(NetworkInput &input) : m_input(input)
{
}

QStringList NetworkSetup::load(const SettingsFile &file)
{
    QStringList problems;
    m_settings = NetworkAddress::load(file, &problems);
    // Values just read from the file need no store.
    m_unstored = false;
    problems << m_input.start(m_settings);
    return problems;
}

QStringList NetworkSetup::change(const NetworkSettings &settings)
{
    m_settings = settings;
    m_unstored = true;
    const auto shown = [](const QString &address) { return address.isEmpty() ? QStringLiteral("off") : address; };
    qCInfo(lcSettings).noquote()
        << "network settings chosen: UDP" << shown(settings.udp) << "TCP" << shown(settings.tcp) << "OSC"
        << shown(settings.osc) << "allow" << settings.allow.join(QStringLiteral(", ")) << "max per second"
        << settings.maxPerSecond;
    return m_input.start(m_settings);
}

void NetworkSetup::store(SettingsFile &file) const
{
    if (m_unstored)
        m_settings.store(file);
}
