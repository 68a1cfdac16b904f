// The account's mark in the title bar: a colour picked from an id and the
// first letter of a text.
#pragma once

#include <QColor>
#include <QString>
#include <string_view>

namespace mirl_desktop::views::avatar {

// The colour of the board tiles' palette for this id (as a board without a
// colour of its own gets).
QColor palette_color(std::string_view id);
// The first letter or digit of `text`, upper-cased (which may give more than
// one character: "ß" gives "SS"); "?" when there is none. Counted in code
// points, so a letter outside the Basic Multilingual Plane stays whole.
QString initial(const QString& text);

}  // namespace mirl_desktop::views::avatar
