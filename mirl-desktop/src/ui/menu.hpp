// Popup and context menus: entries whose text is shown as written ("&" is not
// a mnemonic), opened without a nested event loop.
#pragma once

#include <QAction>
#include <QMenu>
#include <QPoint>
#include <QPointer>
#include <QString>

#include "ui/text.hpp"

namespace mirl_desktop::ui {

inline QAction* add_entry(QMenu& menu, const QString& text) {
    QAction* action = menu.addAction(escape_mnemonic(text));
    action->setObjectName(text);
    return action;
}

// A new menu of `parent` named `id`, deleted once closed; the one `current`
// held before is closed, so a view shows at most one of its menus.
inline QMenu* replace_menu(QPointer<QMenu>& current, QWidget* parent, const char* id) {
    if (current) {
        current->close();
    }
    auto* menu = new QMenu(parent);
    menu->setObjectName(QLatin1String(id));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    current = menu;
    return menu;
}

// Shows the menu at `global_pos` and returns at once.
inline void popup(QMenu& menu, const QPoint& global_pos) {
    menu.popup(global_pos);
}

}  // namespace mirl_desktop::ui
