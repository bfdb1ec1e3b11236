#pragma once

#include <QIcon>

// The toolbar's 32 x 32 icons, drawn in code so that no icon theme is needed.
namespace Icons {
enum class Kind { Add, Edit, Delete, Refresh, Start, Settings };
QIcon make(Kind kind);
} // namespace Icons
