// Board tiles: the small square that stands for a board (sidebar, title bar,
// board header). A logo image when the cache holds one, else a coloured square
// with a built-in icon, an emoji or the title's first letter.
#pragma once

#include <QColor>
#include <QString>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

namespace mirl_desktop::views::board_tile {

inline constexpr std::uint32_t tile_palette[8] = {0x7D1C41, 0x2B6CB0, 0x2F855A, 0xB7791F,
                                                  0x6B46C1, 0xC05621, 0x0E7C86, 0x9B2C2C};

// The thirty built-in icons, in the order of their names.
enum class Icon : std::uint8_t {
    Bookmark,
    Box,
    Briefcase,
    Calendar,
    Camera,
    Clock,
    Code,
    Coffee,
    Compass,
    Cpu,
    Crown,
    Database,
    FileText,
    Flag,
    Folder,
    Globe,
    Heart,
    Home,
    Layers,
    ListTodo,
    Music,
    Package,
    Rocket,
    Settings,
    ShoppingCart,
    Star,
    Target,
    Terminal,
    Users,
    Zap,
};
inline constexpr int icon_count = 30;

struct IconGlyph {
    Icon icon;
    friend bool operator==(const IconGlyph&, const IconGlyph&) = default;
};
struct EmojiGlyph {
    QString text;
    friend bool operator==(const EmojiGlyph&, const EmojiGlyph&) = default;
};
struct LetterGlyph {
    QString text;  // may be empty, or several characters ("SS")
    friend bool operator==(const LetterGlyph&, const LetterGlyph&) = default;
};
using Glyph = std::variant<IconGlyph, EmojiGlyph, LetterGlyph>;

struct BoardTile {
    QString id;
    std::uint32_t color = 0;  // 0xRRGGBB
    Glyph glyph;
    std::optional<QString> logo_url;
    float size = 0;
};

// `row` is the service's board row; anything but an object reads as empty.
BoardTile make_tile(QString id, const boost::json::value& row, float size);
std::uint32_t board_color(const boost::json::value& row);
// "#" and exactly six hex digits, nothing trimmed.
std::optional<std::uint32_t> parse_hex(std::string_view text);
// Hashes UTF-16 units as the service's other clients do, so every client
// gives a board or person the same colour.
std::uint32_t palette_index(std::u16string_view text);
// An 0xRRGGBB colour (a tile colour, a palette colour) as Qt's.
inline QColor to_qcolor(std::uint32_t rgb) {
    return QColor::fromRgb(rgb >> 16 & 0xFF, rgb >> 8 & 0xFF, rgb & 0xFF);
}

std::uint32_t palette_color(std::u16string_view text);
std::uint32_t palette_color(const QString& text);
std::uint32_t palette_color_utf8(std::string_view text);
Glyph glyph(const boost::json::value& row);
std::optional<Icon> builtin_icon(std::string_view name);
std::string_view icon_name(Icon icon);
// The embedded asset ("icons/house.svg" for home).
QString icon_asset(Icon icon);
std::uint32_t glyph_color(std::uint32_t tile_color);

// Lengths derived from the tile edge, rounded half away from zero.
struct Metrics {
    int radius = 0;
    int letter = 0;  // font pixel size
    int emoji = 0;
    int icon = 0;
    int logo = 0;  // the logo image's square
};
Metrics metrics(float size);

}  // namespace mirl_desktop::views::board_tile
