#include "ui/button.hpp"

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

QPushButton* make_button(const QString& text, ButtonStyle style, ButtonSize size, QWidget* parent) {
    auto* b = new QPushButton(parent);
    set_button_text(b, text);
    b->setProperty("variant", QString::fromLatin1(style_name(style)));
    b->setProperty("scale", QString::fromLatin1(size_name(size)));
    b->setCursor(Qt::PointingHandCursor);
    return b;
}

void set_button_text(QPushButton* button, const QString& text) {
    button->setText(escape_mnemonic(text));
    button->setAccessibleName(text);
}

}  // namespace mirl_desktop::ui
