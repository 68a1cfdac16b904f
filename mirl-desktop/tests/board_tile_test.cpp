// Board tiles: colours, glyphs and sizes from board rows, and the painted tile.
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <boost/json/parse.hpp>

#include "platform/theme.hpp"
#include "support.hpp"
#include "ui/icons.hpp"
#include "views/board_tile/tile.hpp"
#include "views/board_tile/tile_widget.hpp"

namespace mirl_desktop::views::board_tile {
namespace {

namespace json = boost::json;

// Parses a board row from JSON text. boost::json::parse throws on malformed input, so every row in
// these tables must be valid JSON, including the non-object rows such as a bare string or an
// array.
json::value row(const char* text) {
    return json::parse(text);
}

// Each text is checked through both the std::u16string and the QString overloads, so the two must
// agree. The hash is h*31 plus each UTF-16 unit: "" gives 0, "a" gives 97 and "abc" gives 96354,
// whose low three bits are 0, 1 and 2. The emoji is hashed as its two surrogate units, not as one
// code point: 55357*31+56832 = 1772899, and its low bits give 3.
TEST(BoardTile, PaletteHashOnUtf16UnitsWithWrappingAbs) {
    struct Case {
        std::u16string text;
        std::uint32_t color;
    } cases[] = {
        {u"", 0x7D1C41},
        {u"a", 0x2B6CB0},
        {u"abc", 0x2F855A},
        {u"\U0001F600", 0xB7791F},  // two units, D83D DE00
    };
    for (const Case& c : cases) {
        EXPECT_EQ(palette_color(c.text), c.color);
        EXPECT_EQ(palette_color(QString::fromStdU16String(c.text)), c.color);
    }
    // Long ids overflow many times; the unsigned form must match the signed
    // two's-complement hash computed the slow way.
    for (const char16_t* text :
         {u"8f14e45f-ceea-467f-a0e2-8d3d8b8b0c11", u"zzzzzzzzzzzzzzzzzzzzzzzz",
          u"\uFFFF\uFFFF\uFFFF\uFFFF\uFFFF\uFFFF\uFFFF"}) {
        // The reference hash is kept in 64 bits so that h*31 plus a unit cannot overflow. Casting
        // through uint32 to int32 then wraps it the way a signed 32-bit hash does.
        std::int64_t h = 0;
        for (const char16_t* p = text; *p; ++p) {
            h = static_cast<std::int32_t>(static_cast<std::uint32_t>(h * 31 + *p));
        }
        // The absolute value is taken in 64 bits. Only -2^31 has no positive int32 counterpart, so
        // that one value keeps h, and the cast yields 0x80000000.
        const std::int64_t abs = h < 0 ? -h : h;
        const std::uint32_t abs32 = static_cast<std::uint32_t>(abs == 2147483648LL ? h : abs);
        EXPECT_EQ(palette_index(text), abs32 & 7u);
    }
    // These units hash to exactly -2^31, whose wrapping absolute value is itself.
    const char16_t min_hash[] = {2325, 9, 30, 12, 2};
    // The units sum to 2325*31^4 + 9*31^3 + 30*31^2 + 12*31 + 2 = 2147483648, which wraps to
    // -2^31. Its absolute value stays 0x80000000, and the low three bits are 0.
    EXPECT_EQ(palette_index(std::u16string_view(min_hash, 5)), 0u);
    // The four UTF-8 bytes are the same emoji as in the table above. The UTF-8 entry point must
    // therefore hash its UTF-16 form and land on the same colour.
    EXPECT_EQ(palette_color_utf8("\xF0\x9F\x98\x80"), 0xB7791Fu);
}

// Only "#" followed by exactly six hex digits, in either case, is taken from the row. Shorthand, a
// missing "#", surrounding spaces, eight digits, non-hex digits or a numeric value all fall back
// to the palette colour of the id. A missing or non-string id, or a row that is not an object,
// hashes like the empty text.
TEST(BoardTile, ColourFromRowOrPalette) {
    struct Case {
        const char* row;
        std::uint32_t color;
    } cases[] = {
        {R"({"id":"a","color":"#00ff00"})", 0x00FF00},
        {R"({"id":"a","color":"#00FF00"})", 0x00FF00},
        {R"({"id":"a","color":"#abc"})", 0x2B6CB0},
        {R"({"id":"a","color":"7D1C41"})", 0x2B6CB0},
        {R"({"id":"a","color":" #00ff00"})", 0x2B6CB0},
        {R"({"id":"a","color":"#00ff0000"})", 0x2B6CB0},
        {R"({"id":"a","color":"#00fg00"})", 0x2B6CB0},
        {R"({"id":"a","color":65280})", 0x2B6CB0},
        {R"({"color":"red"})", 0x7D1C41},
        {R"({"id":7})", 0x7D1C41},
        {R"("not an object")", 0x7D1C41},
        {R"({"id":"abc"})", 0x2F855A},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(board_color(row(c.row)), c.color) << c.row;
    }
}

// Adjacent literals join into a seven-byte string that holds a two-byte non-ASCII character. A
// length check alone would pass it, so each byte must be a hex digit. "#+12345" likewise rules out
// number parsers that accept a sign.
TEST(BoardTile, ParseHex) {
    EXPECT_EQ(parse_hex("#7d1c41"), 0x7D1C41u);
    EXPECT_EQ(parse_hex("#7D1C41"), 0x7D1C41u);
    EXPECT_EQ(parse_hex("#000000"), 0u);
    for (std::string_view bad : {"", "#", "#abc", "7D1C41", "#7D1C4", "#7D1C411", "#7D1C4G",
                                 " #7D1C41", "#7D1C41 ", "#+12345",
                                 "#\xC3\xA9"
                                 "1C41"}) {
        EXPECT_FALSE(parse_hex(bad).has_value()) << bad;
    }
}

// The icon is trimmed and matched case-sensitively against the built-in names. An unknown ASCII
// name or a blank or non-string icon falls back to the title's letter, while a non-ASCII icon
// becomes an emoji glyph. The letter is the first letter or digit of the title, skipping spaces
// and punctuation, upper-cased as text, so "ß" becomes "SS". A title with no such character, or no
// title at all, gives an empty letter.
TEST(BoardTile, GlyphChoice) {
    struct Case {
        const char* row;
        Glyph glyph;
    } cases[] = {
        {R"({"icon":"  rocket ","title":"x"})", IconGlyph{Icon::Rocket}},
        {R"({"icon":"home"})", IconGlyph{Icon::Home}},
        {R"({"icon":"list-todo"})", IconGlyph{Icon::ListTodo}},
        {R"({"icon":"Rocket","title":"board"})", LetterGlyph{QStringLiteral("B")}},
        {R"({"icon":"rocket2","title":"board"})", LetterGlyph{QStringLiteral("B")}},
        {R"({"icon":" \ud83d\ude80 ","title":"board"})",
         EmojiGlyph{QString::fromUtf8("\xF0\x9F\x9A\x80")}},
        {R"({"icon":"\u00e9","title":"board"})", EmojiGlyph{QString::fromUtf8("\xC3\xA9")}},
        {R"({"icon":"   ","title":"board"})", LetterGlyph{QStringLiteral("B")}},
        {R"({"icon":5,"title":"board"})", LetterGlyph{QStringLiteral("B")}},
        {R"({"title":"  \u00fcber"})", LetterGlyph{QString::fromUtf8("\xC3\x9C")}},
        {R"({"title":"42 things"})", LetterGlyph{QStringLiteral("4")}},
        {R"({"title":"\u00dfe"})", LetterGlyph{QStringLiteral("SS")}},
        {R"({"title":"--"})", LetterGlyph{}},
        {R"({"title":"-- \u65e5\u672c"})", LetterGlyph{QString::fromUtf8("\xE6\x97\xA5")}},
        {R"({})", LetterGlyph{}},
        {R"([1,2])", LetterGlyph{}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(glyph(row(c.row)), c.glyph) << c.row;
    }
}

// Every icon must round-trip through its name, and its embedded SVG must render at 16 pixels.
TEST(BoardTile, BuiltinIconsAndAssets) {
    int found = 0;
    for (int i = 0; i < icon_count; ++i) {
        const Icon icon = static_cast<Icon>(i);
        ASSERT_EQ(builtin_icon(icon_name(icon)), icon);
        ++found;
        // Every asset is embedded and draws.
        EXPECT_FALSE(ui::icon_pixmap(icon_asset(icon), Qt::white, 16).isNull())
            << icon_name(icon).data();
    }
    // found counts the loop's passes, so this pins icon_count at 30. Adding an icon means changing
    // this number.
    EXPECT_EQ(found, 30);
    // Asset file names can differ from icon names. builtin_icon accepts only the icon name,
    // exactly as written, with no trimming, so "house" and " rocket" are rejected.
    EXPECT_EQ(icon_asset(Icon::Home), QStringLiteral("icons/house.svg"));
    EXPECT_EQ(icon_asset(Icon::FileText), QStringLiteral("icons/file-text.svg"));
    EXPECT_FALSE(builtin_icon(" rocket").has_value());
    EXPECT_FALSE(builtin_icon("house").has_value());
}

// Every palette colour is dark enough to take white ink. Light fills such as yellow or white
// switch to the dark ink 0x111827.
TEST(BoardTile, GlyphColourByLuminance) {
    for (std::uint32_t c : tile_palette) {
        EXPECT_EQ(glyph_color(c), 0xFFFFFFu) << std::hex << c;
    }
    EXPECT_EQ(glyph_color(0xFACC15), 0x111827u);
    EXPECT_EQ(glyph_color(0xFFFFFF), 0x111827u);
    EXPECT_EQ(glyph_color(0x000000), 0xFFFFFFu);
}

// The tile's id comes from the first argument, not from the row. The colour still hashes the row
// id, and "abc" gives 0x2F855A. A string logo address is kept verbatim, even a single space. An
// empty string or a non-string value leaves no logo.
TEST(BoardTile, MakeTileAndLogoAddress) {
    BoardTile t = make_tile(
        QStringLiteral("board-b1-tile"),
        row(R"({"id":"abc","icon":"star","icon_image_url":"https://x.test/l.png?v=2"})"), 22);
    EXPECT_EQ(t.id, QStringLiteral("board-b1-tile"));
    EXPECT_EQ(t.color, 0x2F855Au);
    EXPECT_EQ(t.glyph, Glyph(IconGlyph{Icon::Star}));
    EXPECT_EQ(t.logo_url, QStringLiteral("https://x.test/l.png?v=2"));
    EXPECT_EQ(t.size, 22.0f);
    EXPECT_FALSE(make_tile({}, row(R"({"icon_image_url":""})"), 22).logo_url.has_value());
    EXPECT_EQ(make_tile({}, row(R"({"icon_image_url":" "})"), 22).logo_url, QStringLiteral(" "));
    EXPECT_FALSE(make_tile({}, row(R"({"icon_image_url":3})"), 22).logo_url.has_value());
}

// The metrics are fixed per size rather than proportional: the emoji is 17 at size 24 but 16 at
// 32. Each size in use is therefore pinned separately.
TEST(BoardTile, MetricsAtTheSizesInUse) {
    struct Case {
        float size;
        Metrics m;
    } cases[] = {
        {18, {5, 10, 13, 12, 15}},
        {22, {6, 12, 15, 14, 18}},
        {24, {6, 13, 17, 16, 20}},
        {32, {8, 18, 16, 16, 26}},
    };
    for (const Case& c : cases) {
        const Metrics m = metrics(c.size);
        EXPECT_EQ(m.radius, c.m.radius) << c.size;
        EXPECT_EQ(m.letter, c.m.letter) << c.size;
        EXPECT_EQ(m.emoji, c.m.emoji) << c.size;
        EXPECT_EQ(m.icon, c.m.icon) << c.size;
        EXPECT_EQ(m.logo, c.m.logo) << c.size;
    }
}

// The edge is ceil(size) times scale, so a fractional size still gets whole pixels. The
// transparent fill leaves areas outside the rounded rectangle at alpha 0. The painter is ended
// before the image is returned, so all drawing is finished.
QImage render(const BoardTile& tile, const QImage* logo, int scale = 1) {
    const int edge = static_cast<int>(std::ceil(tile.size)) * scale;
    QImage image(edge, edge, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.scale(scale, scale);
    paint_tile(p, {0, 0}, tile, logo);
    p.end();
    return image;
}

// Id "a" gives 0x2B6CB0. Point (12,2) sits in the top band away from the corners, and (0,0) lies
// outside the rounded corner. The letter is looked for along the middle row, because its exact
// pixels depend on the font; at least one pixel there must be pure white.
TEST(BoardTile, PaintsGlyphOnColourOrLogoOnWhite) {
    BoardTile t = make_tile(QStringLiteral("t"), row(R"({"id":"a","title":"Mirl"})"), 24);
    QImage glyph_image = render(t, nullptr);
    EXPECT_EQ(glyph_image.pixelColor(12, 2).rgb(), QColor(0x2B6CB0).rgb());  // the tile colour
    EXPECT_EQ(glyph_image.pixelColor(0, 0).alpha(), 0);                      // rounded corner
    bool has_ink = false;
    for (int x = 6; x < 18; ++x) {
        has_ink = has_ink || glyph_image.pixelColor(x, 12).rgb() == QColor(Qt::white).rgb();
    }
    EXPECT_TRUE(has_ink) << "the letter is drawn in white";

    // A red logo covers the centre of the tile, while a point one pixel below the top edge still
    // shows the white frame around it.
    QImage logo(10, 10, QImage::Format_RGB32);
    logo.fill(QColor(0xFF0000));
    QImage with_logo = render(t, &logo);
    EXPECT_EQ(with_logo.pixelColor(12, 12).rgb(), QColor(0xFF0000).rgb());
    EXPECT_EQ(with_logo.pixelColor(12, 1).rgb(), QColor(Qt::white).rgb());
    // A default-constructed image is passed by a non-null pointer. The temporary lives until the
    // end of the full expression, so the pointer is valid during render. The tile then shows plain
    // white, with neither logo nor glyph.
    QImage empty_frame = render(t, &*std::make_unique<QImage>());
    EXPECT_EQ(empty_frame.pixelColor(12, 12).rgb(), QColor(Qt::white).rgb());
}

// Every kind of tile at every size in use, light and dark, for people to look at.
TEST(BoardTile, Screenshot) {
    const char* rows[] = {
        R"({"id":"a","title":"Mirl roadmap"})",
        R"({"id":"abc","icon":"rocket","title":"Launch"})",
        R"({"id":"x1","icon":"home","title":"Home"})",
        R"({"id":"x2","icon":"\ud83d\ude80","title":"Emoji"})",
        R"({"id":"x3","color":"#FACC15","title":"yellow"})",
        R"({"id":"x4","color":"#FACC15","icon":"zap"})",
        R"({"id":"x5","title":"\u00fcber"})",
        R"({"id":"x6","title":"--"})",
        R"({"id":"x7","icon":"shopping-cart"})",
        R"({"id":"x8","title":"42"})",
    };
    // Size 48 appears only here, for people to look at; the metrics test does not check it.
    const float sizes[] = {18, 22, 24, 48};
    QImage logo(40, 20, QImage::Format_RGB32);
    logo.fill(QColor(0x2F855A));
    for (bool dark : {false, true}) {
        // The brand is applied before the widgets are built, so the panel and its tiles are drawn
        // in that theme.
        platform::theme::apply_brand(dark);
        QWidget panel;
        panel.setAutoFillBackground(true);
        const int cell = 56;
        // The extra column holds the logo tiles painted onto the grab below.
        panel.resize(cell * (std::size(rows) + 1), cell * std::size(sizes));
        // The vector is declared after the panel, so it is destroyed first. Each widget is deleted
        // while its parent still exists, and Qt takes it off the panel's children, so nothing is
        // deleted twice.
        std::vector<std::unique_ptr<TileWidget>> tiles;
        for (std::size_t r = 0; r < std::size(sizes); ++r) {
            for (std::size_t c = 0; c < std::size(rows); ++c) {
                auto w = std::make_unique<TileWidget>(nullptr, &panel);
                w->set_tile(make_tile(QStringLiteral("t"), row(rows[c]), sizes[r]));
                w->move(static_cast<int>(c) * cell + 8, static_cast<int>(r) * cell + 8);
                tiles.push_back(std::move(w));
            }
        }
        panel.show();
        // Pending events are run so the panel is laid out and painted before it is grabbed.
        testing::pump();
        QImage shot = panel.grab().toImage();
        {
            // The painter lives in its own scope, so it has finished before the grab is checked
            // and saved.
            QPainter p(&shot);
            for (std::size_t r = 0; r < std::size(sizes); ++r) {
                BoardTile t = make_tile(QStringLiteral("logo"), row(R"({"id":"abc"})"), sizes[r]);
                paint_tile(p, QPointF(std::size(rows) * cell + 8, r * cell + 8), t, &logo);
            }
        }
        // The first cell is the size-18 tile for id "a", placed at (8,8). The offset (12,2) falls
        // inside its top band, so the colour must be 0x2B6CB0.
        EXPECT_EQ(shot.pixelColor(8 + 12, 8 + 2).rgb(), QColor(0x2B6CB0).rgb());
        const QString dir = testing::screenshot_dir();
        // Images are written only when a screenshot directory is configured; otherwise the test
        // only checks pixels.
        if (!dir.isEmpty()) {
            const QString file =
                QStringLiteral("%1/board-tiles-%2.png")
                    .arg(dir, dark ? QStringLiteral("dark") : QStringLiteral("light"));
            EXPECT_TRUE(shot.save(file)) << file.toStdString();
        }
    }
    // The light brand is restored so that later tests do not inherit the dark theme.
    platform::theme::apply_brand(false);
}

}  // namespace
}  // namespace mirl_desktop::views::board_tile
