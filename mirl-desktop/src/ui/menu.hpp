// Popup and context menus: entries whose text is shown as written ("&" is not
// a mnemonic), opened without a nested event loop.
#pragma once

#include <QAction>
#include <QMenu>
#include <QPoint>
#include <QString>

#include "ui/text.hpp"

namespace mirl_desktop::ui {

inline QAction* add_entry(QMenu& menu, const QString& text) {
    QAction* action = menu.addAction(escape_mnemonic(text));
    action->setObjectName(text);
    return action;
}

// Shows the menu at `global_pos` and returns at once.
inline void popup(QMenu& menu, const QPoint& global_pos) {
    menu.popup(global_pos);
}

}  // namespace mirl_desktop::ui
