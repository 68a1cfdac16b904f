// The search that Ctrl+K opens, which is not there yet: its action's name and
// keys (the title bar's hint shows the same keys), and the note that says so.
#pragma once

class QWidget;

namespace mirl_desktop::views::search {

inline constexpr const char* action_name = "mirl::OpenSearch";
inline constexpr const char* keys = "Ctrl+K";

// The information notification "Search is coming soon" on `w`'s window root.
void show_soon(QWidget* w);

}  // namespace mirl_desktop::views::search
