/*
 * Shows the information note that search is coming soon on the widget's window root, when it has
 * one.
 */
#include "views/search.hpp"

#include <QString>

#include "ui/window_root.hpp"

namespace mirl_desktop::views::search {

void show_soon(QWidget* w) {
    if (auto* root = ui::root_of(w)) {
        root->notify(ui::NotificationKind::Info, QStringLiteral("Search is coming soon"));
    }
}

}  // namespace mirl_desktop::views::search
