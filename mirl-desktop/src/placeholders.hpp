// Stand-ins for the views that come later (sign-in, sidebar, board), each a
// plain widget under the name the real view will have, so that the shell's
// layout states can be built and tested now.
#pragma once

#include <QWidget>

namespace mirl_desktop::placeholders {

QWidget* sign_in_view(QWidget* parent = nullptr);
QWidget* sidebar(QWidget* parent = nullptr);
QWidget* board_view(QWidget* parent = nullptr);
QWidget* title_bar_contents(QWidget* parent = nullptr);

}  // namespace mirl_desktop::placeholders
