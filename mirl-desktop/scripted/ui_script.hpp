// MIRL_UI_SCRIPT=FILE: mirl-scripted drives its own window from a script, one
// step a line, finding widgets by their object names, so that an end-to-end
// test can use the real program the way a user would. Each step prints
// "mirl-script: ok LINE" or "mirl-script: FAILED LINE: WHY" on standard
// output; after the last step (or the first failure) the window closes.
//
//   type ID TEXT        set a text input's text
//   click ID            click a button
//   enter ID            press Enter in a widget
//   wait ID             until the widget shows (20 s at most)
//   text ID TEXT        until a label (or a button's accessible name) reads TEXT
//   menu ID ENTRY       open the button's menu and choose the entry named ENTRY
//   confirm             press the confirm button of the open dialog
//   mutate BOARD JSON   record a change on a board through the core
//   shot NAME           save the window to MIRL_SCREENSHOT_DIR/NAME.png
//   focus ID            until the window's focus is on the widget
//   key ID KEY          press KEY (Tab, Backtab, Return, Enter, Escape) in the
//                       widget, which Tab brings the focus to first; "-" is
//                       the widget that has the focus
//   popup ENTRY         choose the entry named ENTRY of the open menu
//
// Cards are painted, so they are found by their column's list id and title:
//   card LIST TITLE             until the column shows a card so titled
//   nocard LIST TITLE           until it shows none
//   card-focus LIST TITLE       until it is selected and the board around it
//                               has the focus: the card the keyboard is on
//   card-click LIST TITLE       click it; card-dblclick double-clicks it
//   card-menu LIST TITLE | ENTRY   open its menu and choose ENTRY
//   card-drop LIST TITLE | TO   drop it at the end of the list TO
#pragma once

#include <QString>
#include <functional>
#include <string>

class QWidget;

namespace mirl_desktop::scripted::ui_script {

// What `mutate` does: false, with a reason, when the change was not recorded.
using Mutate = std::function<std::string(const std::string& board, const std::string& json)>;

// Starts the script on `window`; false when the file cannot be read.
bool start(QWidget* window, const QString& file, Mutate mutate);

}  // namespace mirl_desktop::scripted::ui_script
