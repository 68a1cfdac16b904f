/*
 * Tests the theme module for both light and dark modes: conversion between RGB and the HSLA colour
 * type, hover and pressed shades, the role table built from a palette, the board tokens, priority
 * colours, the shared logo, and how the colour-scheme value from the desktop portal is read. Most
 * tests call pure functions; the last one drives an Appearance object that changes the
 * application-wide palette, stylesheet and font.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusVariant>
#include <QImage>
#include <QPalette>
#include <QSignalSpy>
#include <cmath>

#include "platform/theme.hpp"

namespace mirl_desktop::platform::theme {
namespace {

// Gives uppercase #RRGGBB and drops alpha, so it compares only the colour.
QString hex(const Hsla& c) {
    return to_qcolor(c).name(QColor::HexRgb).toUpper();
}

// Hue, saturation and lightness are each in 0..1, so green's 120 degrees is 1/3. For 0xFF0000, max
// 1 and min 0 give l = 0.5 and s = 1 / (1 - |2*0.5 - 1|) = 1.
TEST(ThemeColours, RgbToHslFollowsTheStandardConversion) {
    struct Case {
        std::uint32_t rgb;
        float h, s, l;
    };
    const Case cases[] = {
        {0x000000, 0, 0, 0},
        {0xFFFFFF, 0, 0, 1},
        {0xFF0000, 0, 1, 0.5f},
        {0x00FF00, 1.0f / 3, 1, 0.5f},
        {0x0000FF, 2.0f / 3, 1, 0.5f},
        {0xFF00FF, 5.0f / 6, 1, 0.5f},
        {0x7D1C41, 0.936426f, 0.633987f, 0.3f},
    };
    for (const auto& c : cases) {
        const Hsla got = hsla(c.rgb);
        EXPECT_NEAR(got.h, c.h, 1e-4) << std::hex << c.rgb;
        EXPECT_NEAR(got.s, c.s, 1e-4) << std::hex << c.rgb;
        EXPECT_NEAR(got.l, c.l, 1e-4) << std::hex << c.rgb;
        EXPECT_EQ(got.a, 1.0f);
        // Back to RGB without loss.
        EXPECT_EQ(to_qcolor(got).rgb() & 0xFFFFFF, c.rgb) << std::hex << c.rgb;
    }
}

TEST(ThemeColours, ShadesOfThePrimaryInBothModes) {
    const Theme light = make_theme(false);
    EXPECT_EQ(hex(light[Role::Primary]), QStringLiteral("#7D1C41"));
    // The light primary has lightness 0.3 and hover 0.26, so light hover darkens by 0.04.
    EXPECT_NEAR(light[Role::PrimaryHover].l, 0.26, 0.002);
    EXPECT_EQ(hex(light[Role::PrimaryHover]), QStringLiteral("#6C1838"));
    // Pressed is a palette slot of its own, not a computed shade.
    EXPECT_EQ(hex(light[Role::PrimaryActive]), QStringLiteral("#661533"));

    const Theme dark = make_theme(true);
    EXPECT_EQ(hex(dark[Role::Primary]), QStringLiteral("#B3305E"));
    EXPECT_NEAR(dark[Role::Primary].l, 0.445, 0.002);
    // The dark primary goes from 0.445 to 0.485, so dark hover lightens by the same 0.04.
    EXPECT_NEAR(dark[Role::PrimaryHover].l, 0.485, 0.002);
    EXPECT_EQ(hex(dark[Role::PrimaryHover]), QStringLiteral("#C33466"));
    // Danger gets lighter on hover and lighter still when pressed.
    EXPECT_GT(dark[Role::DangerHover].l, dark[Role::Danger].l);
    EXPECT_GT(dark[Role::DangerActive].l, dark[Role::DangerHover].l);
}

// White with the flag set and black with it cleared are the ends a shade would overrun; lightness
// must stay at 1 and 0.
TEST(ThemeColours, ShadesClampAtTheEnds) {
    EXPECT_EQ(hover_shade(hsla(0xFFFFFF), true).l, 1.0f);
    EXPECT_EQ(pressed_shade(hsla(0xFFFFFF), true).l, 1.0f);
    EXPECT_EQ(hover_shade(hsla(0x000000), false).l, 0.0f);
    EXPECT_EQ(pressed_shade(hsla(0x000000), false).l, 0.0f);
}

TEST(ThemeRoles, StatusTextAndSelection) {
    for (bool dark : {false, true}) {
        const Theme t = make_theme(dark);
        // In each mode, every status foreground shares one colour: white on light, a dark colour
        // on dark.
        const QString on_status = dark ? QStringLiteral("#111013") : QStringLiteral("#FFFFFF");
        for (Role r : {Role::DangerForeground, Role::DangerButtonForeground,
                       Role::SuccessForeground, Role::SuccessButtonForeground,
                       Role::WarningForeground, Role::WarningButtonForeground}) {
            EXPECT_EQ(hex(t[r]), on_status) << dark << " role " << static_cast<int>(r);
        }
        // Only the selection is see-through: the accent at 0.35.
        for (std::size_t i = 0; i < role_count; ++i) {
            if (static_cast<Role>(i) == Role::Selection) {
                EXPECT_FLOAT_EQ(t.roles[i].a, 0.35f);
                EXPECT_EQ(hex(t.roles[i]),
                          hex(hsla((dark ? dark_palette() : light_palette()).slots[8])));
            } else {
                EXPECT_EQ(t.roles[i].a, 1.0f) << "role " << i;
            }
        }
        EXPECT_EQ(t.font_family, QStringLiteral("Plus Jakarta Sans"));
        EXPECT_EQ(t.radius, 12);
        EXPECT_EQ(t.radius_large, 16);
    }
    // The count of roles is fixed at compile time; adding or removing a role breaks the build
    // here.
    static_assert(role_count == 68);
}

TEST(ThemeRoles, UnusedSlotsChangeNothing) {
    // Slots 7, 15, 17 and 19 feed no role.
    for (bool dark : {false, true}) {
        // A copy of the palette, so overwriting slots leaves the palette function's result
        // unchanged.
        Palette p = dark ? dark_palette() : light_palette();
        Theme before;
        apply_palette(before, p, dark);
        for (int n : {7, 15, 17, 19}) {
            // Writes a marker colour into the slots that feed no role; the whole role array must
            // come out equal.
            p.slots[static_cast<std::size_t>(n)] = 0x123456;
        }
        Theme after;
        apply_palette(after, p, dark);
        EXPECT_EQ(before.roles, after.roles);
    }
}

TEST(BoardTokens, BothModes) {
    const Tokens light = tokens_for(false);
    EXPECT_EQ(hex(light.column_bg), QStringLiteral("#F1ECEE"));
    EXPECT_EQ(hex(light.card_bg), QStringLiteral("#FFFFFF"));
    // Light card hover is lightness 0.98, just below the white card.
    EXPECT_NEAR(light.card_hover_bg.l, 0.98, 1e-5);
    EXPECT_EQ(hex(light.card_hover_bg), QStringLiteral("#FAFAFA"));
    EXPECT_EQ(hex(light.card_border), QStringLiteral("#E7E0E3"));
    EXPECT_EQ(hex(light.card_hover_border), QStringLiteral("#C9BEC3"));
    EXPECT_EQ(hex(light.accent_bg), QStringLiteral("#F6E7ED"));
    EXPECT_EQ(hex(light.on_fill), QStringLiteral("#FFFFFF"));

    const Tokens dark = tokens_for(true);
    EXPECT_EQ(hex(dark.column_bg), QStringLiteral("#1B191D"));
    EXPECT_EQ(hex(dark.card_bg), QStringLiteral("#252228"));
    EXPECT_NEAR(dark.card_bg.l, 0.145, 0.001);
    // Dark card hover is 0.03 lighter than the card, going from 0.145 to 0.175.
    EXPECT_NEAR(dark.card_hover_bg.l, 0.175, 0.001);
    EXPECT_EQ(hex(dark.card_border), QStringLiteral("#2E2A31"));
    EXPECT_EQ(hex(dark.card_hover_border), QStringLiteral("#4A444D"));
    EXPECT_EQ(hex(dark.accent_bg), QStringLiteral("#3A1D2A"));
}

TEST(BoardTokens, PriorityColours) {
    struct Case {
        std::uint8_t level;
        std::uint32_t light, dark;
    };
    // Levels 4, 3 and 2 have their own colours; 1, 0 and anything above 4, up to 255, share the
    // same fallback pair.
    const Case cases[] = {{4, 0xDC2626, 0xF87171},  {3, 0xEA580C, 0xFB923C},
                          {2, 0xCA8A04, 0xFACC15},  {1, 0x2563EB, 0x60A5FA},
                          {0, 0x2563EB, 0x60A5FA},  {5, 0x2563EB, 0x60A5FA},
                          {255, 0x2563EB, 0x60A5FA}};
    for (const auto& c : cases) {
        EXPECT_EQ(priority_color(c.level, false), hsla(c.light)) << int(c.level);
        EXPECT_EQ(priority_color(c.level, true), hsla(c.dark)) << int(c.level);
    }
}

TEST(Logo, MadeOnceAndShared) {
    const auto a = logo();
    const auto b = logo();
    ASSERT_TRUE(a);
    // Both calls return the same object, so the logo is built once.
    EXPECT_EQ(a.get(), b.get());
    EXPECT_EQ(a->size(), QSize(512, 512));
    // Our drawing, not an empty image: the centre is covered.
    EXPECT_GT(qAlpha(a->pixel(256, 256)), 0);
}

TEST(PortalAnswer, ColourSchemeValues) {
    // Only the unsigned value 1 means dark; 0, 2, an empty variant and a string all give light.
    EXPECT_TRUE(dark_from_portal_value(QVariant::fromValue(1u)));
    EXPECT_FALSE(dark_from_portal_value(QVariant::fromValue(2u)));
    EXPECT_FALSE(dark_from_portal_value(QVariant::fromValue(0u)));
    EXPECT_FALSE(dark_from_portal_value(QVariant()));
    EXPECT_FALSE(dark_from_portal_value(QVariant(QStringLiteral("dark"))));
    // Read() nests the value in two variants.
    const QVariant once = QVariant::fromValue(QDBusVariant(QVariant::fromValue(1u)));
    const QVariant twice = QVariant::fromValue(QDBusVariant(once));
    // Values wrapped in one or two QDBusVariant layers are unwrapped before reading.
    EXPECT_TRUE(dark_from_portal_value(once));
    EXPECT_TRUE(dark_from_portal_value(twice));
}

}  // namespace
}  // namespace mirl_desktop::platform::theme

namespace mirl_desktop::platform::theme {
namespace {

TEST(FollowSystem, LiveChangesReapplyTheBrand) {
    Appearance appearance;
    // No portal answered: light.
    EXPECT_FALSE(is_dark());
    // QColor::name gives lowercase hex, unlike the uppercase hex helper above.
    EXPECT_EQ(QApplication::palette().color(QPalette::Window).name(), QStringLiteral("#f7f4f5"));
    QSignalSpy changed(&appearance, &Appearance::changed);
    // Applying dark updates the application palette, the stylesheet and the font, not just
    // is_dark.
    appearance.apply_portal_value(QVariant::fromValue(QDBusVariant(QVariant::fromValue(1u))));
    EXPECT_TRUE(is_dark());
    EXPECT_EQ(QApplication::palette().color(QPalette::Window).name(), QStringLiteral("#111013"));
    EXPECT_TRUE(qApp->styleSheet().contains(QStringLiteral("#111013")));
    EXPECT_EQ(QApplication::font().family(), QStringLiteral("Plus Jakarta Sans"));
    appearance.apply_portal_value(QVariant::fromValue(QDBusVariant(QVariant::fromValue(0u))));
    EXPECT_FALSE(is_dark());
    EXPECT_EQ(QApplication::palette().color(QPalette::Window).name(), QStringLiteral("#f7f4f5"));
    // One changed signal per switch: two switches, two signals. Going back to light also leaves
    // later tests in light mode.
    EXPECT_EQ(changed.count(), 2);
}

}  // namespace
}  // namespace mirl_desktop::platform::theme
