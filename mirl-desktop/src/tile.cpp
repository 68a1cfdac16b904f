/*
 * Turns a board's id into its palette colour, and its title into the first letter or digit,
 * upper-cased.
 */
#include "tile.hpp"

#include "board/tile.hpp"
#include "util/text.hpp"

namespace mirl_desktop::tile {

QColor palette_color(std::string_view id) {
    return QColor::fromRgb(board_tile::palette_color_utf8(id));
}

QString initial(const QString& text) {
    for (char32_t c : text.toUcs4()) {
        // White space and any other character that is neither a letter nor a digit is passed over.
        if (mirl_core::text::is_white_space(c)) {
            continue;
        }
        if (QChar::isLetterOrNumber(c)) {
            return QString::fromUcs4(&c, 1).toUpper();
        }
    }
    return QStringLiteral("?");
}

}  // namespace mirl_desktop::tile
