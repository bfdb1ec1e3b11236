/*
 * Builds the web console's settings from the [Web] group. allow starts from the default entries
 * and is replaced wholly when Allow is present; the token is read trimmed; Listen is read last and
 * kept only when it parses and is either loopback or backed by a long enough token. Each refusal
 * returns with allow and token filled but listen unset, and adds its words to the caller's list
 * when one is given.
 */
#include "web/WebConfig.h"

#include "core/SettingsFile.h"

namespace {

const QString kGroup = QStringLiteral("Web");
const QString kListen = QStringLiteral("Listen");
const QString kAllow = QStringLiteral("Allow");
const QString kToken = QStringLiteral("Token");

bool isLoopback(const QHostAddress &address)
{
    return NetworkAddress::plain(address).isLoopback();
}

} // namespace

WebConfig WebConfig::load(const SettingsFile &file, QStringList *problems)
{
    WebConfig config;
    // With no list given, problems are dropped and only the returned config shows what was
    // refused.
    const auto problem = [&](const QString &text) {
        if (problems)
            *problems << text;
    };
    // Default entries that do not parse are skipped without a word.
    for (const QString &entry : NetworkSettings::defaultAllow()) {
        if (const auto network = NetworkAddress::parseAllowEntry(entry))
            config.allow << *network;
    }
    const QVariant allow = file.value(kGroup, kAllow);
    // A present Allow replaces the defaults entirely, so one whose entries are all bad leaves
    // allow empty.
    if (allow.isValid()) {
        config.allow.clear();
        for (const QString &entry : NetworkSettings::splitAllow(SettingsFile::text(allow))) {
            if (const auto network = NetworkAddress::parseAllowEntry(entry))
                config.allow << *network;
            else
                problem(QStringLiteral("Allow entry %1 in [Web] of %2 is neither an address nor a network "
                                       "(192.168.1.0/24, 10.0.0.7, ::1, fe80::/10); it is left out.")
                            .arg(SettingsFile::printable(entry), file.fileHolding(kGroup, kAllow)));
        }
    }
    // QByteArray::size() counts UTF-8 bytes, so kShortestToken is compared against bytes, not
    // characters.
    config.token = SettingsFile::text(file.value(kGroup, kToken)).trimmed().toUtf8();

    const QString listenText = SettingsFile::text(file.value(kGroup, kListen)).trimmed();
    // An empty Listen leaves the console off without any problem reported.
    if (listenText.isEmpty())
        return config;
    QString why;
    const std::optional<NetworkAddress::Listen> listen = NetworkAddress::parseListen(listenText, &why);
    if (!listen) {
        problem(QStringLiteral("Listen=%1 in [Web] of %2 cannot be used (%3); the web console stays off.")
                    .arg(SettingsFile::printable(listenText), file.fileHolding(kGroup, kListen), why));
        return config;
    }
    // A loopback Listen needs no token; a LAN address with a 20-byte token is refused, and listen
    // stays unset.
    if (!isLoopback(listen->address) && config.token.size() < kShortestToken) {
        // Whoever reaches the address could drive the station.
        problem(QStringLiteral("Listen=%1 in [Web] of %2 reaches beyond this machine, and %3; the web console "
                               "stays off. Set Token= in [Web] to a secret of at least %4 characters (for "
                               "example the output of: openssl rand -base64 32), or listen on 127.0.0.1.")
                    .arg(SettingsFile::printable(listenText), file.fileHolding(kGroup, kListen),
                         config.token.isEmpty() ? QStringLiteral("no Token= is set")
                                                : QStringLiteral("its Token= is shorter than %1 characters")
                                                      .arg(kShortestToken))
                    .arg(kShortestToken));
        return config;
    }
    config.listen = listen;
    return config;
}
