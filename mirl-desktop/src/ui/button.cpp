/*
 * Turns ButtonStyle and ButtonSize into the "variant" and "scale" property strings the style sheet
 * matches. Primary and Danger buttons are marked "filled", and Button paints the focus ring over
 * those itself, once the focus is visible.
 */
#include "ui/button.hpp"

#include <QPainter>
#include <QPen>

#include "platform/theme.hpp"
#include "ui/focus_ring.hpp"
#include "ui/text.hpp"

namespace mirl_desktop::ui {

namespace {

const char* style_name(ButtonStyle s) {
    switch (s) {
        case ButtonStyle::Primary:
            return "primary";
        case ButtonStyle::Secondary:
            return "secondary";
        case ButtonStyle::Ghost:
            return "ghost";
        case ButtonStyle::Danger:
            return "danger";
    }
    // For a value outside the enumerators; it gives the same result as Secondary.
    return "secondary";
}

const char* size_name(ButtonSize s) {
    switch (s) {
        case ButtonSize::Small:
            return "small";
        case ButtonSize::Medium:
            return "medium";
        case ButtonSize::Large:
            return "large";
    }
    return "medium";
}

}  // namespace

void Button::paintEvent(QPaintEvent* event) {
    QPushButton::paintEvent(event);
    // Other buttons get only what the base class painted.
    if (!property("filled").toBool() || !focus_visible(*this)) {
        return;
    }
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    constexpr qreal width = 2;
    p.setPen(QPen(platform::theme::current().color(platform::theme::Role::Ring), width));
    p.setBrush(Qt::NoBrush);
    // The style sheet's corner radius, along the middle of the pen.
    constexpr qreal radius = 8 - width / 2;
    p.drawRoundedRect(QRectF(rect()).adjusted(width / 2, width / 2, -width / 2, -width / 2), radius,
                      radius);
}

QPushButton* make_button(const QString& text, ButtonStyle style, ButtonSize size, QWidget* parent) {
    auto* b = new Button(parent);
    set_button_text(b, text);
    b->setProperty("variant", QString::fromLatin1(style_name(style)));
    b->setProperty("filled", style == ButtonStyle::Primary || style == ButtonStyle::Danger);
    b->setProperty("scale", QString::fromLatin1(size_name(size)));
    b->setCursor(Qt::PointingHandCursor);
    return b;
}

void set_button_text(QPushButton* button, const QString& text) {
    // The text is escaped so that "&" shows as itself, while the accessible name keeps the plain
    // text.
    button->setText(escape_mnemonic(text));
    button->setAccessibleName(text);
}

}  // namespace mirl_desktop::ui
