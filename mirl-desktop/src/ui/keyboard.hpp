// What the keyboard does everywhere in the program, beyond Qt's own: Enter
// presses the focused button as Space does, and a widget that focus reaches by
// Tab, Backtab or a move of the program's own shows whole in the scroll areas
// around it. Focus a click gave never scrolls: what was clicked is under the
// pointer and must stay there.
#pragma once

class QApplication;
class QWidget;

namespace mirl_desktop::ui {

// Watches every key press and focus change of the application from now on.
void track_keyboard(QApplication& app);

// Scrolls each scroll area around `w`, innermost first, as little as needed
// for `w` to show whole together with its item in that area (the column of
// the board, the row of a list it is in) where the item fits, else on its
// own; one wider than the view shows its start. Nothing moves when it
// already shows whole.
void reveal(QWidget& w);

}  // namespace mirl_desktop::ui
