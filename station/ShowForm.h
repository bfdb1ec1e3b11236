#pragma once

#include "core/ShowSettings.h"

#include <QString>

#include <variant>

// What the show dialog's fields hold and the check of what the operator typed, before the dialog
// closes: a background that is no #RRGGBB colour, a duration beyond what a transition takes, an idle
// picture named by a path that leads to no picture file.
class ShowForm final
{
public:
    struct Form
    {
        Framing::Scale scale = Framing::Scale::Stretch;
        QString background; // #RRGGBB
        int rotation = 0;
        Transition::Kind transition = Transition::Kind::Cut;
        int transitionMs = 0;
        QString screen;
        bool test = false;
        QString idlePicture; // an action's code, or a picture file
    };

    enum class Field { Scale, Background, Rotation, Transition, TransitionMs, Screen, Test, IdlePicture };

    // What is wrong with one field; the message names the field as the dialog labels it.
    struct Problem
    {
        Field field = Field::Background;
        QString message;
    };

    static Form form(const ShowSettings &settings);
    // `current` with the form's values, or what is wrong with the first wrong field.
    static std::variant<ShowSettings, Problem> check(const Form &form, const ShowSettings &current);
    // The field's label in the dialog.
    static QString label(Field field);
};
