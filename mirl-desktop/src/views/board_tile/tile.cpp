/*
 * Turns a service board row into a BoardTile: its colour from a valid "color" field or else a hash
 * of its id into the eight-colour palette, its glyph from the "icon" field or the title, and its
 * optional logo address. glyph_color then picks white or dark ink for that colour by contrast, and
 * metrics derives the drawing lengths from the tile edge. The palette hash works on UTF-16 units,
 * so the UTF-8 and QString entry points both convert before hashing.
 */
#include "views/board_tile/tile.hpp"

#include <QChar>
#include <array>
#include <boost/json/object.hpp>
#include <cmath>

#include "platform/utf8.hpp"
#include "util/text.hpp"
#include "views/json_fields.hpp"

namespace mirl_desktop::views::board_tile {

namespace json = boost::json;

namespace {

// Indexed by Icon's value: builtin_icon and icon_name rely on this order matching the enum's.
constexpr std::array<std::string_view, icon_count> icon_names{
    "bookmark",      "box",  "briefcase", "calendar",  "camera",    "clock",   "code",   "coffee",
    "compass",       "cpu",  "crown",     "database",  "file-text", "flag",    "folder", "globe",
    "heart",         "home", "layers",    "list-todo", "music",     "package", "rocket", "settings",
    "shopping-cart", "star", "target",    "terminal",  "users",     "zap"};

// Rounded as the layout rounds: halves away from zero, in 32-bit floats.
int px(float v) {
    // For example 5.5 gives 6 and 12.1 gives 12.
    return static_cast<int>(std::lround(v));
}

// An sRGB channel byte (0 to 255) converted to linear light, the input of the luminance sum in
// glyph_color.
double linear(std::uint32_t byte) {
    const double c = byte / 255.0;
    return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

}  // namespace

std::optional<std::uint32_t> parse_hex(std::string_view text) {
    // Anything but exactly seven bytes starting with '#' is refused, so "#fff" or " #0000ff" gives
    // nothing.
    if (text.size() != 7 || text[0] != '#') {
        return std::nullopt;
    }
    std::uint32_t v = 0;
    for (char c : text.substr(1)) {
        const int d = mirl_core::text::hex_value(c);
        if (d < 0) {
            return std::nullopt;
        }
        // Each digit shifts in four bits: "#0000FF" ends at 0xFF.
        v = v << 4 | static_cast<std::uint32_t>(d);
    }
    return v;
}

std::uint32_t palette_index(std::u16string_view text) {
    // Unsigned arithmetic wraps as the signed hash of the other clients does,
    // without the undefined behaviour of signed overflow.
    std::uint32_t h = 0;
    for (char16_t u : text) {
        h = h * 31u + u;
    }
    // The wrapping absolute value: negate when the sign bit is set; -2^31 stays.
    const std::uint32_t abs = (h & 0x80000000u) ? 0u - h : h;
    // For "a": h is 97, its sign bit is clear, and 97 & 7 gives index 1.
    return abs & 7u;
}

std::uint32_t palette_color(std::u16string_view text) {
    return tile_palette[palette_index(text)];
}

std::uint32_t palette_color(const QString& text) {
    return palette_color(std::u16string_view(reinterpret_cast<const char16_t*>(text.utf16()),
                                             static_cast<std::size_t>(text.size())));
}

std::uint32_t palette_color_utf8(std::string_view text) {
    return palette_color(platform::qstr(text));
}

std::uint32_t board_color(const json::value& row) {
    // A colour that is absent, not a string or not valid hex falls through to the palette, hashed
    // from the id; a row with no id hashes the empty text, whose hash 0 gives index 0.
    if (auto c = json_fields::text(row, "color")) {
        if (auto v = parse_hex(*c)) {
            return *v;
        }
    }
    return palette_color_utf8(json_fields::text(row, "id").value_or(std::string_view{}));
}

std::optional<Icon> builtin_icon(std::string_view name) {
    // A linear search over thirty names; the index found is the Icon value because the array
    // follows the enum's order.
    for (std::size_t i = 0; i < icon_names.size(); ++i) {
        if (icon_names[i] == name) {
            return static_cast<Icon>(i);
        }
    }
    return std::nullopt;
}

std::string_view icon_name(Icon icon) {
    return icon_names[static_cast<std::size_t>(icon)];
}

QString icon_asset(Icon icon) {
    // Home is the one icon whose asset name differs from its icon name.
    if (icon == Icon::Home) {
        return QStringLiteral("icons/house.svg");
    }
    return QStringLiteral("icons/%1.svg").arg(platform::qstr(icon_name(icon)));
}

Glyph glyph(const json::value& row) {
    if (auto icon = json_fields::text(row, "icon")) {
        // Whitespace is trimmed before matching, so " star " still finds the star icon.
        const std::string_view t = mirl_core::text::trim_white_space(*icon);
        if (!t.empty()) {
            if (auto found = builtin_icon(t)) {
                return IconGlyph{*found};
            }
            // Text that is not a built-in name becomes an emoji only when it has a byte of 0x80 or
            // above; an unknown ASCII name such as "dog" falls through to the title's letter.
            for (char c : t) {
                if (static_cast<unsigned char>(c) >= 0x80) {
                    return EmojiGlyph{platform::qstr(t)};
                }
            }
        }
    }
    const QString title =
        platform::qstr(json_fields::text(row, "title").value_or(std::string_view{}));
    // Walking code points rather than UTF-16 units keeps a letter outside the basic plane whole.
    const QList<uint> points = title.toUcs4();
    for (uint c : points) {
        if (QChar::isLetterOrNumber(static_cast<char32_t>(c))) {
            const char32_t cp = c;
            // The first letter or digit is taken, skipping any punctuation or spaces before it,
            // and uppercasing may lengthen it.
            return LetterGlyph{QString::fromUcs4(&cp, 1).toUpper()};
        }
    }
    // A missing title, or one with no letter or digit, leaves the text empty; paint_tile then
    // draws only the colour.
    return LetterGlyph{};
}

std::uint32_t glyph_color(std::uint32_t tile_color) {
    // Relative luminance from the linearised channels; 1.05 / (l + 0.05) is the contrast of white
    // against the tile, and white ink is chosen from a ratio of 3 up. Black gives ratio 21 and
    // white ink; white gives ratio 1 and the dark 0x111827.
    const double l = 0.2126 * linear(tile_color >> 16 & 0xFF) +
                     0.7152 * linear(tile_color >> 8 & 0xFF) + 0.0722 * linear(tile_color & 0xFF);
    return 1.05 / (l + 0.05) >= 3.0 ? 0xFFFFFFu : 0x111827u;
}

BoardTile make_tile(QString id, const json::value& row, float size) {
    BoardTile tile;
    tile.id = std::move(id);
    tile.color = board_color(row);
    tile.glyph = glyph(row);
    // An empty icon_image_url counts as no logo, so the tile keeps its glyph.
    if (auto url = json_fields::text(row, "icon_image_url"); url && !url->empty()) {
        tile.logo_url = platform::qstr(*url);
    }
    tile.size = size;
    return tile;
}

Metrics metrics(float s) {
    // Below 32 px the emoji and icon take a larger share of the edge. At 22: radius 6, letter 12,
    // emoji 15, icon 14, logo 18; at 48: 12, 26, 24, 24, 39.
    const bool small = s < 32.0f;
    return Metrics{px(s * 0.25f), px(s * 0.55f), px(s * (small ? 0.7f : 0.5f)),
                   px(s * (small ? 0.65f : 0.5f)), px(s * 0.82f)};
}

}  // namespace mirl_desktop::views::board_tile
