/*
 * Opens an address through platform::open_url after a strict parse. On failure it pushes an error
 * notification on the root of the given widget, with the address and a "Copy link" action.
 */
#include "ui/open_link.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QUrl>

#include "platform/opener.hpp"
#include "ui/window_root.hpp"

namespace mirl_desktop::ui {

void tell_unopened(QWidget* from, const QString& address) {
    // Without a window root, nothing is shown.
    if (auto* root = root_of(from)) {
        root->notifications().push(
            NotificationKind::Error,
            QStringLiteral("%1 %2").arg(QLatin1String(platform::unopened_text), address),
            NotificationAction{QStringLiteral("Copy link"),
                               [address] { QGuiApplication::clipboard()->setText(address); }});
    }
}

bool open_or_tell(QWidget* from, const QString& address) {
    if (platform::open_url(QUrl(address, QUrl::StrictMode))) {
        return true;
    }
    tell_unopened(from, address);
    return false;
}

}  // namespace mirl_desktop::ui
