/*
 * Converts between the stored network settings and the text the dialog's fields hold, and checks
 * typed text back into settings. form() joins the allow list for display; check() looks at the
 * three addresses, then the allow list, then the rate, and returns a Problem for the first wrong
 * field it meets, so the dialog can point at that field and show a message named with label().
 * Settings come back only when every check passes.
 */
#include "station/NetworkForm.h"

#include "network/NetworkAddress.h"
#include "network/NetworkListeners.h"

NetworkForm::Form NetworkForm::form(const NetworkSettings &settings)
{
    // The allow entries are joined with ", " so that check(), through NetworkSettings::splitAllow,
    // reads the same list back.
    return {settings.udp, settings.tcp, settings.osc, settings.allow.join(QStringLiteral(", ")), settings.maxPerSecond};
}

QString NetworkForm::label(Field field)
{
    switch (field) {
    case Field::Udp:
        return NetworkListeners::label(NetworkListeners::Transport::Udp);
    case Field::Tcp:
        return NetworkListeners::label(NetworkListeners::Transport::Tcp);
    case Field::Osc:
        return NetworkListeners::label(NetworkListeners::Transport::Osc);
    case Field::Allow:
        return QStringLiteral("Allow");
    case Field::MaxPerSecond:
        return QStringLiteral("Max per second");
    }
    // Reached only for a Field value outside the enumerators; the label is then empty.
    return {};
}

std::variant<NetworkSettings, NetworkForm::Problem> NetworkForm::check(const Form &form)
{
    NetworkSettings settings;
    const std::pair<Field, QString> addresses[] = {
        {Field::Udp, form.udp}, {Field::Tcp, form.tcp}, {Field::Osc, form.osc}};
    QStringList listened;
    for (const auto &[field, typed] : addresses) {
        // Trimmed first, so a field of blanks counts as empty and leaves its transport off.
        const QString text = typed.trimmed();
        QString why;
        if (!text.isEmpty() && !NetworkAddress::parseListen(text, &why)) {
            return Problem{field, QStringLiteral("%1: \"%2\" cannot be listened on: %3. Leave it empty to turn %1 off.")
                                      .arg(label(field), text, why)};
        }
        (field == Field::Udp ? settings.udp : field == Field::Tcp ? settings.tcp : settings.osc) = text;
        // Only the addresses that are on are collected; they name the transports in the
        // empty-allow message, e.g. a UDP and an OSC address are joined with ", ".
        if (!text.isEmpty())
            listened << text;
    }

    settings.allow = NetworkSettings::splitAllow(form.allow);
    for (const QString &entry : std::as_const(settings.allow)) {
        if (!NetworkAddress::parseAllowEntry(entry)) {
            return Problem{Field::Allow, QStringLiteral("Allow: \"%1\" is neither an address nor a network "
                                                        "(192.168.1.0/24, 10.0.0.7, ::1, fe80::/10).")
                                             .arg(entry)};
        }
    }
    // An empty allow list is refused only while at least one transport listens; with all three off
    // it passes.
    if (settings.allow.isEmpty() && !listened.isEmpty()) {
        return Problem{Field::Allow, QStringLiteral("Allow is empty: every command sent to %1 would be refused. Name "
                                                    "the senders (127.0.0.1 for this computer only).")
                                         .arg(listened.join(QStringLiteral(", ")))};
    }

    // Zero and negative rates are refused; nothing is clamped.
    if (form.maxPerSecond < 1) {
        return Problem{Field::MaxPerSecond,
                       QStringLiteral("Max per second must be at least 1, not %1.").arg(form.maxPerSecond)};
    }
    settings.maxPerSecond = form.maxPerSecond;
    return settings;
}

