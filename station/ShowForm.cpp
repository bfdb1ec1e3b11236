/*
 * Converts between the show settings and the show dialog's plain field values, and checks what the
 * operator typed before it becomes settings. form() copies settings into a Form, turning the
 * background into a colour name and the duration into whole milliseconds. check() tests the fields
 * in a fixed order: background, duration, rotation, then idle picture. It returns a Problem for
 * the first field that fails, and otherwise returns the settings with every field written in.
 * label() supplies the field names that each message starts with.
 */
#include "station/ShowForm.h"

#include <QFileInfo>

ShowForm::Form ShowForm::form(const ShowSettings &settings)
{
    return {settings.framing.scale,
            ShowSettings::colourName(settings.background),
            settings.framing.rotation,
            settings.transition.kind,
            int(settings.transition.duration.count()),
            settings.screen,
            settings.test,
            settings.idlePicture};
}

QString ShowForm::label(Field field)
{
    switch (field) {
    case Field::Scale:
        return QStringLiteral("Масштаб");
    case Field::Background:
        return QStringLiteral("Фон");
    case Field::Rotation:
        return QStringLiteral("Поворот");
    case Field::Transition:
        return QStringLiteral("Переход");
    case Field::TransitionMs:
        return QStringLiteral("Длительность, мс");
    case Field::Screen:
        return QStringLiteral("Экран");
    case Field::Test:
        return QStringLiteral("Журнал команд (TEST)");
    case Field::IdlePicture:
        return QStringLiteral("До первой команды");
    }
    // Reached only when `field` holds a value outside the listed enumerators; the caller then gets
    // an empty label.
    return {};
}

std::variant<ShowSettings, ShowForm::Problem> ShowForm::check(const Form &form, const ShowSettings &current)
{
    // Starting from a copy of `current` keeps every setting the form does not carry, such as
    // autoStart or videoEnd.
    ShowSettings settings = current;
    const std::optional<quint32> background = ShowSettings::parseColour(form.background);
    if (!background) {
        return Problem{Field::Background, QStringLiteral("%1: «%2» — не цвет. Пишите #RRGGBB, например #000000 "
                                                         "(чёрный).")
                                              .arg(label(Field::Background), form.background.trimmed())};
    }
    // Both bounds are allowed: 0 and kLongest itself pass, while -1 fails.
    if (form.transitionMs < 0 || form.transitionMs > Transition::kLongest.count()) {
        return Problem{Field::TransitionMs, QStringLiteral("%1: %2 — не от 0 до %3.")
                                                .arg(label(Field::TransitionMs))
                                                .arg(form.transitionMs)
                                                .arg(Transition::kLongest.count())};
    }
    if (!Framing::isRotation(form.rotation)) {
        return Problem{Field::Rotation,
                       QStringLiteral("%1: %2 — не 0, 90, 180 или 270.").arg(label(Field::Rotation)).arg(form.rotation)};
    }
    // A code is looked for in the catalogue at the show's start; a path must lead to a picture file now.
    const QString idle = form.idlePicture.trimmed();
    // Only text containing a slash is treated as a path. For example, "intro" goes through
    // unchecked as an action code, while "/pics/a.png" must be a readable regular file.
    if (const QFileInfo file(idle); idle.contains(u'/') && !(file.isFile() && file.isReadable())) {
        return Problem{Field::IdlePicture, QStringLiteral("%1: файла картинки %2 нет или его не прочитать. Укажите "
                                                          "файл картинки или команду действия.")
                                               .arg(label(Field::IdlePicture), idle)};
    }
    // The fields are written only after every check has passed.
    settings.framing = {form.scale, form.rotation};
    settings.background = *background;
    settings.transition = {form.transition, std::chrono::milliseconds(form.transitionMs)};
    // The screen and idle picture are stored trimmed; the idle picture is stored exactly as it was
    // checked above.
    settings.screen = form.screen.trimmed();
    settings.test = form.test;
    settings.idlePicture = idle;
    return settings;
}
