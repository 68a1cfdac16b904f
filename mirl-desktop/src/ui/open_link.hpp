// Opening a link from a view, and telling the user with the address when no
// browser could be asked to open it.
#pragma once

#include <QString>

class QWidget;

namespace mirl_desktop::ui {

// Shows an error notification on `from`'s window with the address and a
// "Copy link" action that puts the address on the clipboard.
void tell_unopened(QWidget* from, const QString& address);

// Opens the address, or, when that fails, tells the user as above. True
// when the browser was asked to open it.
bool open_or_tell(QWidget* from, const QString& address);

}  // namespace mirl_desktop::ui
