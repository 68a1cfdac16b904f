// Buttons in the kit's styles and sizes; the style sheet (theme.cpp) reads the
// "variant" and "scale" properties.
#pragma once

#include <QPushButton>
#include <QString>

namespace mirl_desktop::ui {

enum class ButtonStyle { Primary, Secondary, Ghost, Danger };
enum class ButtonSize { Small, Medium, Large };

// A push button that can show the ring of a filled button. A ring on the
// fill's edge is lost on a fill of a colour near the ring's own (the primary
// fill is the ring's very colour), so a button whose "filled" property is
// true pulls its fill in from its edges while the ring shows (the style
// sheet's rule) and draws the ring in the gap, against what is behind it.
class Button : public QPushButton {
    Q_OBJECT
  public:
    using QPushButton::QPushButton;

  protected:
    void paintEvent(QPaintEvent* event) override;
};

// `text` is shown as it is ("&" is not a mnemonic).
QPushButton* make_button(const QString& text, ButtonStyle style,
                         ButtonSize size = ButtonSize::Medium, QWidget* parent = nullptr);
void set_button_text(QPushButton* button, const QString& text);

}  // namespace mirl_desktop::ui
