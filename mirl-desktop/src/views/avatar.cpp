/*
 * Makes the account's title-bar mark: a palette colour from an id, and the first letter or digit
 * of a text.
 */
#include "views/avatar.hpp"

#include "util/text.hpp"
#include "views/board_tile/tile.hpp"

namespace mirl_desktop::views::avatar {

QColor palette_color(std::string_view id) {
    return QColor::fromRgb(board_tile::palette_color_utf8(id));
}

QString initial(const QString& text) {
    for (char32_t c : text.toUcs4()) {
        if (mirl_core::text::is_white_space(c)) {
            continue;
        }
        // Anything else before it, white space or punctuation, is passed over, so "(anna)" gives
        // "A".
        if (QChar::isLetterOrNumber(c)) {
            return QString::fromUcs4(&c, 1).toUpper();
        }
    }
    return QStringLiteral("?");
}

}  // namespace mirl_desktop::views::avatar
