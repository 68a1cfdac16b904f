// Buttons in the kit's styles and sizes; the style sheet (theme.cpp) reads the
// "variant" and "scale" properties.
#pragma once

#include <QPushButton>
#include <QString>

namespace mirl_desktop::ui {

enum class ButtonStyle { Primary, Secondary, Ghost, Danger };
enum class ButtonSize { Small, Medium, Large };

// `text` is shown as it is ("&" is not a mnemonic).
QPushButton* make_button(const QString& text, ButtonStyle style,
                         ButtonSize size = ButtonSize::Medium, QWidget* parent = nullptr);
void set_button_text(QPushButton* button, const QString& text);

}  // namespace mirl_desktop::ui
