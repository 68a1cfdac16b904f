/*
 * Builds the app's colours and applies them to Qt. Two fixed palettes of RGB slots are turned into
 * HSLA and mapped onto roles by apply_palette(); from a Theme come a QPalette and a style sheet,
 * and apply_brand() replaces the process-wide current theme and pushes font, palette and sheet to
 * the application. Appearance follows the desktop portal's color-scheme over D-Bus: it reads it
 * asynchronously, retrying with a doubling timeout, listens for SettingChanged, and calls
 * apply_brand() on each answer. Extra token sets, priority colours and a once-rendered logo come
 * from the same palettes.
 */
#include "platform/theme.hpp"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QFont>
#include <QFontDatabase>
#include <QPainter>
#include <QPalette>
#include <QSvgRenderer>
#include <algorithm>
#include <cstdio>
#include <mutex>

#include "platform/assets.hpp"

namespace mirl_desktop::platform::theme {

namespace {

// Each palette gives twenty values, and their meaning is fixed only by position: apply_palette()
// and tokens_for() read them as slot(n), so moving a value means changing both palettes and every
// index that uses it.
constexpr Palette light{{0xF7F4F5, 0xFFFFFF, 0xF1ECEE, 0xE7E0E3, 0xC9BEC3, 0x1C1417, 0x675C61,
                         0x8A7E83, 0x7D1C41, 0x661533, 0x7D1C41, 0x661533, 0xF6E7ED, 0xFFFFFF,
                         0xB42318, 0xFDECEA, 0x1E7A43, 0xE6F4EC, 0x9A5B00, 0xFDF1DC}};
constexpr Palette dark{{0x111013, 0x1B191D, 0x252228, 0x2E2A31, 0x4A444D, 0xF4F1F2, 0xABA2A7,
                        0x80767C, 0xE2588C, 0xC94676, 0xB3305E, 0x982650, 0x3A1D2A, 0xFFFFFF,
                        0xF07068, 0x3A1E1C, 0x5CC489, 0x17301F, 0xE8A94A, 0x33270F}};

// Clamped to [0, 1]: e.g. a lightness of 0.98 raised by 0.04 becomes 1.0, not 1.02.
Hsla with_lightness(Hsla c, float delta) {
    c.l = std::clamp(c.l + delta, 0.0f, 1.0f);
    return c;
}

// Starts as the light theme on first use; apply_brand() assigns over it in place, so references
// returned by current() see each new theme.
Theme& current_theme() {
    static Theme t = make_theme(false);
    return t;
}

// Opaque colours print as #rrggbb; translucent ones print as rgba() with alpha to three decimals,
// e.g. an alpha of 0.35 prints as 0.350.
QString css(const QColor& c) {
    if (c.alpha() == 255) {
        return c.name(QColor::HexRgb);
    }
    return QStringLiteral("rgba(%1, %2, %3, %4)")
        .arg(c.red())
        .arg(c.green())
        .arg(c.blue())
        .arg(c.alphaF(), 0, 'f', 3);
}

}  // namespace

const Palette& light_palette() {
    return light;
}
const Palette& dark_palette() {
    return dark;
}

// Converts 0xRRGGBB to hue, saturation and lightness, each in [0, 1], with alpha left at the Hsla
// default. E.g. 0xFF0000 gives r=1, g=b=0, so l=0.5 and d=1; since l is not below 0.5, s =
// 1/(2-1-0) = 1, and max==r gives h = 0.
Hsla hsla(std::uint32_t rgb) {
    const float r = static_cast<float>((rgb >> 16) & 0xFF) / 255.0f;
    const float g = static_cast<float>((rgb >> 8) & 0xFF) / 255.0f;
    const float b = static_cast<float>(rgb & 0xFF) / 255.0f;
    const float max = std::max({r, g, b});
    const float min = std::min({r, g, b});
    Hsla out;
    out.l = (max + min) / 2.0f;
    const float d = max - min;
    // Greys, black and white get no hue or saturation; for l of 0 or 1 the saturation formulas
    // would divide by zero (max+min or 2-max-min is 0).
    if (d == 0.0f || out.l == 0.0f || out.l == 1.0f) {
        out.s = 0;
        out.h = 0;
        return out;
    }
    out.s = out.l < 0.5f ? d / (max + min) : d / (2.0f - max - min);
    float h;
    if (max == r) {
        h = (g - b) / d;
    } else if (max == g) {
        h = (b - r) / d + 2.0f;
    } else {
        h = (r - g) / d + 4.0f;
    }
    // Hue comes out in sixths of a turn. E.g. 0xFF00FF: max==r, so h = (0-1)/1 = -1, /6 = -0.1667,
    // and the wrap below makes it 0.833.
    h /= 6.0f;
    if (h < 0) {
        h += 1.0f;
    }
    // Keeps h inside [0, 1) when rounding lands it on 1.
    if (h >= 1.0f) {
        h -= 1.0f;
    }
    out.h = h;
    return out;
}

QColor to_qcolor(const Hsla& c) {
    // toRgb() makes the result an RGB colour, so the channel reads in css() work on RGB values.
    return QColor::fromHslF(c.h, c.s, c.l, c.a).toRgb();
}

// Hover moves lightness by 0.04 toward more contrast (lighter on dark, darker on light); pressed
// moves twice as far.
Hsla hover_shade(Hsla c, bool dark) {
    return with_lightness(c, dark ? 0.04f : -0.04f);
}
Hsla pressed_shade(Hsla c, bool dark) {
    return with_lightness(c, dark ? 0.08f : -0.08f);
}

// Writes every role from the palette's slots. Hover shades are derived from a slot, while the
// Active roles use their own slots (11, 3, 4, 9) rather than pressed_shade(). t.dark is set here
// too, so the Theme records which palette filled it.
void apply_palette(Theme& t, const Palette& p, bool dark_mode) {
    auto slot = [&](int n) { return hsla(p.slots[static_cast<std::size_t>(n)]); };
    auto hover = [&](int n) { return hover_shade(slot(n), dark_mode); };
    auto pressed = [&](int n) { return pressed_shade(slot(n), dark_mode); };
    t.dark = dark_mode;
    t[Role::Background] = slot(0);
    t[Role::Foreground] = slot(5);
    t[Role::Border] = slot(3);
    t[Role::InputBorder] = slot(4);
    t[Role::WindowBorder] = slot(3);
    t[Role::Muted] = slot(2);
    t[Role::MutedForeground] = slot(6);
    t[Role::Popover] = slot(1);
    t[Role::PopoverForeground] = slot(5);
    t[Role::TitleBar] = slot(1);
    t[Role::TitleBarBorder] = slot(3);
    t[Role::Skeleton] = slot(2);
    t[Role::Primary] = slot(10);
    t[Role::PrimaryHover] = hover(10);
    t[Role::PrimaryActive] = slot(11);
    t[Role::PrimaryForeground] = slot(13);
    t[Role::PrimaryButton] = slot(10);
    t[Role::PrimaryButtonHover] = hover(10);
    t[Role::PrimaryButtonActive] = slot(11);
    t[Role::PrimaryButtonForeground] = slot(13);
    t[Role::Progress] = slot(10);
    t[Role::Secondary] = slot(2);
    t[Role::SecondaryHover] = slot(3);
    t[Role::SecondaryActive] = slot(4);
    t[Role::SecondaryForeground] = slot(5);
    t[Role::Accent] = slot(12);
    t[Role::AccentForeground] = slot(5);
    t[Role::Selection] = slot(8);
    // The only translucent role; css() therefore writes it as rgba().
    t[Role::Selection].a = 0.35f;
    t[Role::Ring] = slot(8);
    t[Role::Caret] = slot(8);
    t[Role::Link] = slot(8);
    t[Role::LinkHover] = slot(9);
    t[Role::LinkActive] = slot(9);
    t[Role::Sidebar] = slot(1);
    t[Role::SidebarForeground] = slot(5);
    t[Role::SidebarBorder] = slot(3);
    t[Role::SidebarAccent] = slot(12);
    t[Role::SidebarAccentForeground] = slot(5);
    t[Role::SidebarPrimary] = slot(10);
    t[Role::SidebarPrimaryForeground] = slot(13);
    t[Role::List] = slot(0);
    t[Role::ListHover] = slot(2);
    t[Role::ListActive] = slot(12);
    t[Role::ListActiveBorder] = slot(8);
    // Each status colour fills eight roles from one slot, in the enum's order.
    const int on_status = dark_mode ? 0 : 13;
    const std::pair<Role, int> statuses[] = {
        {Role::Danger, 14}, {Role::Success, 16}, {Role::Warning, 18}};
    for (auto [first, n] : statuses) {
        // base + 7 must stay inside t.roles and belong to the same status. DangerButton and its
        // siblings, which style_sheet() uses, are filled only through these offsets.
        const auto base = static_cast<std::size_t>(first);
        t.roles[base + 0] = slot(n);
        t.roles[base + 1] = hover(n);
        t.roles[base + 2] = pressed(n);
        t.roles[base + 3] = slot(on_status);
        t.roles[base + 4] = slot(n);
        t.roles[base + 5] = hover(n);
        t.roles[base + 6] = pressed(n);
        t.roles[base + 7] = slot(on_status);
    }
}

Theme make_theme(bool dark_mode) {
    Theme t;
    apply_palette(t, dark_mode ? dark : light, dark_mode);
    return t;
}

// Every colour group is set first and the Disabled text roles are overridden afterwards; in the
// other order the All-group calls would overwrite the disabled greys.
QPalette qt_palette(const Theme& t) {
    QPalette p;
    auto set = [&](QPalette::ColorRole role, Role r) {
        p.setColor(QPalette::All, role, t.color(r));
    };
    set(QPalette::Window, Role::Background);
    set(QPalette::WindowText, Role::Foreground);
    set(QPalette::Base, Role::Popover);
    set(QPalette::AlternateBase, Role::Muted);
    set(QPalette::Text, Role::Foreground);
    set(QPalette::PlaceholderText, Role::MutedForeground);
    set(QPalette::Button, Role::Secondary);
    set(QPalette::ButtonText, Role::SecondaryForeground);
    set(QPalette::BrightText, Role::PrimaryForeground);
    set(QPalette::Highlight, Role::Selection);
    set(QPalette::HighlightedText, Role::Foreground);
    set(QPalette::ToolTipBase, Role::Popover);
    set(QPalette::ToolTipText, Role::PopoverForeground);
    set(QPalette::Link, Role::Link);
    set(QPalette::LinkVisited, Role::Link);
    set(QPalette::Light, Role::Popover);
    set(QPalette::Midlight, Role::Border);
    set(QPalette::Mid, Role::InputBorder);
    set(QPalette::Dark, Role::InputBorder);
    set(QPalette::Shadow, Role::InputBorder);
    p.setColor(QPalette::Disabled, QPalette::WindowText, t.color(Role::MutedForeground));
    p.setColor(QPalette::Disabled, QPalette::Text, t.color(Role::MutedForeground));
    p.setColor(QPalette::Disabled, QPalette::ButtonText, t.color(Role::MutedForeground));
    return p;
}

// Built in chunks, each filling its own %n placeholders. A placeholder used twice, like %6 below,
// takes the same value both times. Widgets pick rules by the object names and dynamic properties
// used here (variant, scale, filled, focus-visible, muted, kind, align), so renaming one means
// changing the widget code too.
QString style_sheet(const Theme& t) {
    auto c = [&](Role r) { return css(t.color(r)); };
    QString s;
    s += QStringLiteral(
             "QWidget { color: %1; font-family: \"%2\"; }\n"
             "#window-root, #starting, #sign-in-root, #shell-root { background: %3; }\n"
             "QToolTip { background: %4; color: %5; border: 1px solid %6; border-radius: 6px; "
             "padding: 4px 6px; }\n")
             .arg(c(Role::Foreground), t.font_family, c(Role::Background), c(Role::Popover),
                  c(Role::PopoverForeground), c(Role::Border));
    s += QStringLiteral(
             "#title-bar { background: %1; border-bottom: 1px solid %2; }\n"
             "#sidebar { background: %3; color: %4; border-right: 1px solid %5; }\n"
             "[muted=\"true\"] { color: %6; }\n"
             "#key-hint { color: %6; border: 1px solid %7; border-radius: 5px; padding: 1px 5px; "
             "font-size: 11px; }\n")
             .arg(c(Role::TitleBar), c(Role::TitleBarBorder), c(Role::Sidebar),
                  c(Role::SidebarForeground), c(Role::SidebarBorder), c(Role::MutedForeground),
                  c(Role::Border));
    s += QStringLiteral(
             "QLineEdit { background: %1; border: 1px solid %2; border-radius: 8px; "
             "padding: 6px 10px; selection-background-color: %3; }\n"
             "QLineEdit:focus { border-color: %4; }\n")
             .arg(c(Role::Popover), c(Role::InputBorder), c(Role::Selection), c(Role::Ring));
    s += QStringLiteral(
             "QMenu { background: %1; color: %2; border: 1px solid %3; border-radius: 8px; "
             "padding: 4px; }\n"
             "QMenu::item { padding: 6px 12px; border-radius: 6px; }\n"
             "QMenu::item:selected { background: %4; color: %5; }\n")
             .arg(c(Role::Popover), c(Role::PopoverForeground), c(Role::Border), c(Role::Accent),
                  c(Role::AccentForeground));
    // Thin scroll bars without arrow buttons, over whatever they scroll.
    s += QStringLiteral(
             "QScrollBar:vertical { background: transparent; width: 10px; margin: 0; }\n"
             "QScrollBar:horizontal { background: transparent; height: 10px; margin: 0; }\n"
             "QScrollBar::handle:vertical { background: %1; border-radius: 3px; "
             "min-height: 28px; margin: 2px; }\n"
             "QScrollBar::handle:horizontal { background: %1; border-radius: 3px; "
             "min-width: 28px; margin: 2px; }\n"
             "QScrollBar::handle:hover { background: %2; }\n"
             "QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; border: none; }\n"
             "QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }\n")
             .arg(c(Role::InputBorder), c(Role::MutedForeground));
    s += QStringLiteral(
             "QPushButton { border-radius: 8px; padding: 6px 14px; border: 1px solid transparent; "
             "font-weight: 600; outline: none; }\n"
             "QPushButton[scale=\"small\"] { padding: 3px 10px; font-size: 12px; }\n"
             "QPushButton[scale=\"large\"] { padding: 9px 18px; font-size: 15px; }\n"
             "QPushButton[focus-visible=\"true\"]:focus { border-color: %1; }\n"
             "QPushButton:disabled { color: %2; }\n")
             .arg(c(Role::Ring), c(Role::MutedForeground));
    // A filled button's ring (ui::Button) needs a gap between it and the
    // fill: the fill steps in by 4 px (a 2 px ring, a 2 px gap) and the
    // padding gives back what the wider border takes, so nothing moves.
    s += QStringLiteral(
        "QPushButton[filled=\"true\"][focus-visible=\"true\"]:focus { border: 4px solid "
        "transparent; background-clip: padding; padding: 3px 11px; }\n"
        "QPushButton[filled=\"true\"][scale=\"small\"][focus-visible=\"true\"]:focus { "
        "padding: 0px 7px; }\n"
        "QPushButton[filled=\"true\"][scale=\"large\"][focus-visible=\"true\"]:focus { "
        "padding: 6px 15px; }\n");
    // Placeholders %2 to %4 take the three backgrounds and %5 the text colour, though %5 is
    // written first in the template.
    auto variant = [&](const char* name, Role bg, Role hover, Role pressed, Role fg) {
        return QStringLiteral(
                   "QPushButton[variant=\"%1\"] { background: %2; color: %5; }\n"
                   "QPushButton[variant=\"%1\"]:hover { background: %3; }\n"
                   "QPushButton[variant=\"%1\"]:pressed { background: %4; }\n")
            .arg(QLatin1String(name), c(bg), c(hover), c(pressed), c(fg));
    };
    s += variant("primary", Role::PrimaryButton, Role::PrimaryButtonHover,
                 Role::PrimaryButtonActive, Role::PrimaryButtonForeground);
    s += variant("secondary", Role::Secondary, Role::SecondaryHover, Role::SecondaryActive,
                 Role::SecondaryForeground);
    // The DangerButton roles exist only because apply_palette()'s status loop fills them.
    s += variant("danger", Role::DangerButton, Role::DangerButtonHover, Role::DangerButtonActive,
                 Role::DangerButtonForeground);
    s += QStringLiteral(
             "QPushButton[variant=\"ghost\"] { background: transparent; color: %1; }\n"
             "QPushButton[variant=\"ghost\"]:hover { background: %2; }\n"
             "QPushButton[variant=\"ghost\"]:pressed { background: %3; }\n"
             "QPushButton[variant=\"ghost\"][muted=\"true\"] { color: %4; }\n"
             "QPushButton[align=\"start\"] { text-align: left; }\n")
             .arg(c(Role::Foreground), c(Role::SecondaryHover), c(Role::SecondaryActive),
                  c(Role::MutedForeground));
    // Chained arg() fills the lowest remaining placeholders: the first call fills %1 and %2,
    // .arg(t.radius) fills %3, and the last call fills %4 through %9.
    s += QStringLiteral(
             "QDialog { background: %1; }\n"
             "QDialog#alert { background: transparent; }\n"
             "#alert-card { background: %1; border: 1px solid %2; border-radius: %3px; }\n"
             "#alert-title { font-size: 18px; font-weight: 700; }\n"
             "#alert-message { color: %8; font-size: 14px; }\n"
             "#notification { background: %1; border: 1px solid %2; border-radius: %3px; }\n"
             "#notification[kind=\"warning\"] { border-color: %4; }\n"
             "#notification[kind=\"error\"] { border-color: %5; }\n"
             "#notification[kind=\"success\"] { border-color: %6; }\n"
             "#notification[kind=\"info\"] { border-color: %7; }\n"
             "#notifications-more { color: %8; }\n"
             "QToolButton { border: none; border-radius: 6px; padding: 2px; }\n"
             "QToolButton:hover { background: %9; }\n")
             .arg(c(Role::Popover), c(Role::Border))
             .arg(t.radius)
             .arg(c(Role::Warning), c(Role::Danger), c(Role::Success), c(Role::Border),
                  c(Role::MutedForeground), c(Role::SecondaryHover));
    return s;
}

// A reference to the shared theme; apply_brand() changes what it shows.
const Theme& current() {
    return current_theme();
}
bool is_dark() {
    return current_theme().dark;
}

// The theme is replaced even without a QApplication, so current() and is_dark() are right before
// one exists; only pushing font, palette and sheet needs qApp.
void apply_brand(bool dark_mode) {
    Theme& t = current_theme();
    t = make_theme(dark_mode);
    if (!qApp) {
        return;
    }
    QFont font(t.font_family);
    // Every widget's base text is 14 pixels unless the style sheet sets another size.
    font.setPixelSize(14);
    QApplication::setFont(font);
    QApplication::setPalette(qt_palette(t));
    qApp->setStyleSheet(style_sheet(t));
}

// Stops at the first font that fails and returns false; fonts added before it stay registered.
bool register_fonts() {
    static constexpr const char* files[] = {
        "fonts/PlusJakartaSans-Regular.ttf", "fonts/PlusJakartaSans-Medium.ttf",
        "fonts/PlusJakartaSans-SemiBold.ttf", "fonts/PlusJakartaSans-Bold.ttf"};
    for (const char* f : files) {
        const auto bytes = assets::embedded(f);
        const char* why = nullptr;
        if (!bytes) {
            why = "the font file is not built into the program";
        } else if (QFontDatabase::addApplicationFontFromData(*bytes) < 0) {
            why = "the font file could not be added";
        }
        if (why) {
            std::fprintf(stderr, "mirl: could not load Plus Jakarta Sans: %s (%s)\n", why, f);
            return false;
        }
    }
    return true;
}

// Unwraps up to four nested QDBusVariant layers, a cap that ends the loop however deep the
// nesting. Only the number 1 (prefer dark) gives true; 0, 2, a non-number or an empty value all
// mean light.
bool dark_from_portal_value(const QVariant& value) {
    QVariant v = value;
    // Settings.Read wraps the value twice; ReadOne and the change signal once.
    for (int i = 0; i < 4 && v.canConvert<QDBusVariant>() &&
                    v.metaType() == QMetaType::fromType<QDBusVariant>();
         ++i) {
        v = v.value<QDBusVariant>().variant();
    }
    bool ok = false;
    const uint scheme = v.toUInt(&ok);
    return ok && scheme == 1;
}

namespace {
constexpr auto portal_service = "org.freedesktop.portal.Desktop";
constexpr auto portal_path = "/org/freedesktop/portal/desktop";
constexpr auto settings_interface = "org.freedesktop.portal.Settings";
}  // namespace

// The light theme is applied first, so a theme is in place before any answer. Without a session
// bus the object counts as settled at once, and became_settled is not emitted because no one could
// be connected yet.
Appearance::Appearance(QObject* parent, std::chrono::milliseconds first_wait) : QObject(parent) {
    apply_brand(false);
    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        settled_ = true;
        return;
    }
    const bool listening =
        bus.connect(QLatin1String(portal_service), QLatin1String(portal_path),
                    QLatin1String(settings_interface), QStringLiteral("SettingChanged"), this,
                    SLOT(on_setting_changed(QDBusMessage)));
    if (!listening) {
        std::fputs("mirl: could not follow the system's light or dark appearance\n", stderr);
    }
    // At least 1 ms: read() doubles the wait on each retry, and a zero wait would double to zero
    // forever.
    read(std::max(first_wait, std::chrono::milliseconds(1)));
}

void Appearance::read(std::chrono::milliseconds wait) {
    auto call =
        QDBusMessage::createMethodCall(QLatin1String(portal_service), QLatin1String(portal_path),
                                       QLatin1String(settings_interface), QStringLiteral("Read"));
    call << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme");
    // Counts every read, including each retry.
    ++reads_;
    // Asked without waiting: the program goes on starting meanwhile, and its
    // window waits for settled() (for a while) before it first shows.
    auto* watcher = new QDBusPendingCallWatcher(
        QDBusConnection::sessionBus().asyncCall(call, static_cast<int>(wait.count())), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, wait](QDBusPendingCallWatcher* w) {
                QDBusPendingReply<QVariant> reply = *w;
                // Deleted later, not at once, because the watcher is still delivering this
                // finished signal.
                w->deleteLater();
                if (!reply.isError()) {
                    apply_portal_value(reply.value());
                    return;
                }
                // Any error settles, so the first window stops waiting; a later retry that
                // succeeds still applies its value.
                settle();
                // Silence is not an answer: a portal that is still starting
                // answers a later read. Any other error is one (no portal,
                // no such setting): light, and its changes are followed.
                const auto type = reply.error().type();
                constexpr std::chrono::milliseconds longest_wait{std::chrono::seconds(64)};
                // E.g. a first wait of 500 ms retries at 1, 2, 4, 8, 16 and 32 seconds and then
                // 64; a failure at 64 seconds ends the retries after eight reads.
                if ((type == QDBusError::NoReply || type == QDBusError::Timeout) &&
                    wait < longest_wait) {
                    read(std::min(wait * 2, longest_wait));
                }
            });
}

// Used for both read replies and change signals; settle() does nothing after its first call.
void Appearance::apply_portal_value(const QVariant& value) {
    set_dark(dark_from_portal_value(value));
    settle();
}

// became_settled fires at most once, whichever comes first: a value, an error, or the
// constructor's no-bus case, which sets settled_ without emitting.
void Appearance::settle() {
    if (!settled_) {
        settled_ = true;
        Q_EMIT became_settled();
    }
}

// SettingChanged carries namespace, key and value; other settings and other argument counts are
// ignored.
void Appearance::on_setting_changed(const QDBusMessage& message) {
    const QList<QVariant> args = message.arguments();
    if (args.size() == 3 && args[0].toString() == QLatin1String("org.freedesktop.appearance") &&
        args[1].toString() == QLatin1String("color-scheme")) {
        apply_portal_value(args[2]);
    }
}

// Applies and emits even when the value is unchanged, since nothing compares it with dark_.
void Appearance::set_dark(bool d) {
    dark_ = d;
    apply_brand(d);
    Q_EMIT changed(d);
}

Tokens tokens_for(bool d) {
    const Palette& p = d ? dark : light;
    auto slot = [&](int n) { return hsla(p.slots[static_cast<std::size_t>(n)]); };
    Tokens t;
    // Literal colours rather than slots: each of these literals also appears in the matching
    // palette (dark slots 1 and 2, light slots 2 and 1).
    t.column_bg = hsla(d ? 0x1B191D : 0xF1ECEE);
    t.card_bg = hsla(d ? 0x252228 : 0xFFFFFF);
    // The card hover lightens by 0.03 on dark and darkens by 0.02 on light.
    t.card_hover_bg = with_lightness(t.card_bg, d ? 0.03f : -0.02f);
    t.card_border = slot(3);
    t.card_hover_border = slot(4);
    t.accent_bg = slot(12);
    t.on_fill = slot(13);
    return t;
}

Hsla priority_color(std::uint8_t level, bool d) {
    // Levels 4, 3 and 2 have their own colours; every other level, 0, 1 or above 4, gets the
    // default's.
    switch (level) {
        case 4:
            return hsla(d ? 0xF87171 : 0xDC2626);
        case 3:
            return hsla(d ? 0xFB923C : 0xEA580C);
        case 2:
            return hsla(d ? 0xFACC15 : 0xCA8A04);
        default:
            return hsla(d ? 0x60A5FA : 0x2563EB);
    }
}

// Rendered into a 512×512 transparent image on the first call only, and later calls share that
// same image. Without the embedded SVG the image stays fully transparent rather than missing.
std::shared_ptr<const QImage> logo() {
    static std::once_flag once;
    static std::shared_ptr<const QImage> image;
    std::call_once(once, [] {
        QImage out(512, 512, QImage::Format_ARGB32_Premultiplied);
        out.fill(Qt::transparent);
        if (auto svg = assets::embedded("brand/logo.svg")) {
            QSvgRenderer renderer(*svg);
            QPainter p(&out);
            renderer.render(&p);
        }
        image = std::make_shared<const QImage>(std::move(out));
    });
    return image;
}

}  // namespace mirl_desktop::platform::theme
