// A focus ring only for focus that came from the keyboard, never for focus a
// click gave; focus the program moves (a dialog that opens) shows it when the
// user's last input was a key. A widget in focus carries the property
// "focus-visible", which the style sheet and painted widgets read.
#pragma once

class QApplication;
class QWidget;

namespace mirl_desktop::ui {

// Watches every focus change of the application from now on.
void track_focus_visible(QApplication& app);

// True when `w` has focus and should show it.
bool focus_visible(const QWidget& w);

}  // namespace mirl_desktop::ui
