// The brand look: two palettes, the colour roles the kit's widgets read, the
// style sheet made from them, the fonts, and the light/dark mode that follows
// the system. Also the board colour tokens and the logo.
#pragma once

#include <QColor>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QFont>
#include <QImage>
#include <QObject>
#include <QString>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>

class QPalette;
class QVariant;

namespace mirl_desktop::platform::theme {

// Twenty 0xRRGGBB colours; other code addresses them by slot number.
struct Palette {
    std::array<std::uint32_t, 20> slots;
};
const Palette& light_palette();
const Palette& dark_palette();

// Hue, saturation, lightness and alpha, each in 0..1.
struct Hsla {
    float h = 0, s = 0, l = 0, a = 1;
    friend bool operator==(const Hsla&, const Hsla&) = default;
};
Hsla hsla(std::uint32_t rgb);
QColor to_qcolor(const Hsla& c);
// Lightness moved by 0.04 (hover) or 0.08 (pressed): darker in light mode,
// lighter in dark mode, clamped to 0..1.
Hsla hover_shade(Hsla c, bool dark);
Hsla pressed_shade(Hsla c, bool dark);

enum class Role : std::uint8_t {
    Background,
    Foreground,
    Border,
    InputBorder,
    WindowBorder,
    Muted,
    MutedForeground,
    Popover,
    PopoverForeground,
    TitleBar,
    TitleBarBorder,
    Skeleton,
    Primary,
    PrimaryHover,
    PrimaryActive,
    PrimaryForeground,
    PrimaryButton,
    PrimaryButtonHover,
    PrimaryButtonActive,
    PrimaryButtonForeground,
    Progress,
    Secondary,
    SecondaryHover,
    SecondaryActive,
    SecondaryForeground,
    Accent,
    AccentForeground,
    Selection,
    Ring,
    Caret,
    Link,
    LinkHover,
    LinkActive,
    Sidebar,
    SidebarForeground,
    SidebarBorder,
    SidebarAccent,
    SidebarAccentForeground,
    SidebarPrimary,
    SidebarPrimaryForeground,
    List,
    ListHover,
    ListActive,
    ListActiveBorder,
    Danger,
    DangerHover,
    DangerActive,
    DangerForeground,
    DangerButton,
    DangerButtonHover,
    DangerButtonActive,
    DangerButtonForeground,
    Success,
    SuccessHover,
    SuccessActive,
    SuccessForeground,
    SuccessButton,
    SuccessButtonHover,
    SuccessButtonActive,
    SuccessButtonForeground,
    Warning,
    WarningHover,
    WarningActive,
    WarningForeground,
    WarningButton,
    WarningButtonHover,
    WarningButtonActive,
    WarningButtonForeground,
    Count
};
inline constexpr std::size_t role_count = static_cast<std::size_t>(Role::Count);

struct Theme {
    bool dark = false;
    std::array<Hsla, role_count> roles{};
    QString font_family = QStringLiteral("Plus Jakarta Sans");
    int radius = 12;
    int radius_large = 16;

    const Hsla& operator[](Role r) const { return roles[static_cast<std::size_t>(r)]; }
    Hsla& operator[](Role r) { return roles[static_cast<std::size_t>(r)]; }
    QColor color(Role r) const { return to_qcolor((*this)[r]); }
};

// Writes every role from `palette`; `dark` picks the direction of the shades
// and the text on the status colours.
void apply_palette(Theme& theme, const Palette& palette, bool dark);
Theme make_theme(bool dark);

QPalette qt_palette(const Theme& theme);
QString style_sheet(const Theme& theme);

// `font` at a pixel size and weight, for a widget's own font.
inline QFont sized_font(QFont font, int px, QFont::Weight weight) {
    font.setPixelSize(px);
    font.setWeight(weight);
    return font;
}

// The theme in force; views read it when they paint.
const Theme& current();
bool is_dark();

// Puts the theme of the mode into the application: palette, style sheet,
// font family. Every window repaints.
void apply_brand(bool dark);

// Adds the four embedded "Plus Jakarta Sans" files. On failure writes one line
// to standard error and returns false; start-up goes on either way.
bool register_fonts();

// The portal's "color-scheme" answer: 1 is dark; 0 (no preference), 2 (light)
// and anything unreadable are light. Unwraps the variants the portal nests.
bool dark_from_portal_value(const QVariant& value);

// Follows the system's light/dark appearance through the desktop portal
// (org.freedesktop.appearance color-scheme over D-Bus) and re-applies the
// brand on every change; light when no portal answers.
//
// A portal still starting at login may answer late: its answer is taken
// whenever it comes, and the window, which waits for it only briefly (see
// shell::FirstShow), turns then. A read that gets no answer in `first_wait`
// is asked again, each time waiting twice as long; after about two minutes
// without one only the change signal is followed.
class Appearance : public QObject {
    Q_OBJECT
  public:
    explicit Appearance(QObject* parent = nullptr,
                        std::chrono::milliseconds first_wait = std::chrono::seconds(25));
    bool dark() const { return dark_; }
    // The mode is known: the portal answered, failed to or kept silent past
    // the first wait, or there is no session bus to ask it on. Until then a
    // window would show light on what may be a dark desktop.
    bool settled() const { return settled_; }
    // Reads sent to the portal so far.
    int reads() const { return reads_; }
    // What the portal's answer (or change signal) does.
    void apply_portal_value(const QVariant& value);

  Q_SIGNALS:
    void changed(bool dark);
    void became_settled();

  private Q_SLOTS:
    // The portal's SettingChanged(namespace, key, value).
    void on_setting_changed(const QDBusMessage& message);

  private:
    void read(std::chrono::milliseconds wait);
    void set_dark(bool dark);
    void settle();
    bool dark_ = false;
    bool settled_ = false;
    int reads_ = 0;
};

// The board screen's colours for a mode.
struct Tokens {
    Hsla column_bg, card_bg, card_hover_bg, card_border, card_hover_border, accent_bg, on_fill;
};
Tokens tokens_for(bool dark);
Hsla priority_color(std::uint8_t level, bool dark);

// The application logo, made once and shared.
std::shared_ptr<const QImage> logo();

}  // namespace mirl_desktop::platform::theme
