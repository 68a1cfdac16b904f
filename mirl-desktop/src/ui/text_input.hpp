// A one-line text input that reports Enter, Escape and focus changes, and
// holds any text it is given whole (no length limit).
#pragma once

#include <QLineEdit>

namespace mirl_desktop::ui {

class TextInput : public QLineEdit {
    Q_OBJECT
  public:
    explicit TextInput(QWidget* parent = nullptr);

  Q_SIGNALS:
    void submitted(const QString& text);
    void escaped();
    void focused();
    void blurred();

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
};

}  // namespace mirl_desktop::ui
