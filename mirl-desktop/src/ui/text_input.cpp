#include "ui/text_input.hpp"

#include <QKeyEvent>
#include <limits>

namespace mirl_desktop::ui {

TextInput::TextInput(QWidget* parent) : QLineEdit(parent) {
    // QLineEdit cuts at 32,767 characters by default; a title from the
    // service must come back whole when the user leaves it as it was.
    setMaxLength(std::numeric_limits<int>::max());
}

void TextInput::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            event->accept();
            Q_EMIT submitted(text());
            return;
        case Qt::Key_Escape:
            event->accept();
            Q_EMIT escaped();
            return;
        default:
            QLineEdit::keyPressEvent(event);
    }
}

void TextInput::focusInEvent(QFocusEvent* event) {
    QLineEdit::focusInEvent(event);
    Q_EMIT focused();
}

void TextInput::focusOutEvent(QFocusEvent* event) {
    QLineEdit::focusOutEvent(event);
    Q_EMIT blurred();
}

}  // namespace mirl_desktop::ui
