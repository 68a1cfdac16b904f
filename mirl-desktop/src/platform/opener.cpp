#include "platform/opener.hpp"

#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <mutex>

#include "platform/dispatcher.hpp"
#include "ui/window_root.hpp"

namespace mirl_desktop::ui {

namespace {

Launcher& launcher() {
    static Launcher l = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
    return l;
}

}  // namespace

void set_launcher(Launcher l) {
    launcher() = std::move(l);
}

bool openable(const QUrl& url) {
    if (!url.isValid() || url.isRelative() || url.host().isEmpty()) {
        return false;
    }
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

bool open_url(const QUrl& url) {
    if (!openable(url)) {
        return false;
    }
    return launcher()(url);
}

void tell_unopened(QWidget* from, const QString& address) {
    if (auto* root = root_of(from)) {
        root->notifications().push(
            NotificationKind::Error,
            QStringLiteral("%1 %2").arg(QLatin1String(unopened_text), address),
            NotificationAction{QStringLiteral("Copy link"),
                               [address] { QGuiApplication::clipboard()->setText(address); }});
    }
}

bool open_or_tell(QWidget* from, const QString& address) {
    if (open_url(QUrl(address, QUrl::StrictMode))) {
        return true;
    }
    tell_unopened(from, address);
    return false;
}

std::function<void(std::string)> core_opener(std::function<void(std::string)> unopened) {
    return [unopened = std::move(unopened)](std::string address) {
        main_thread()([unopened, address = std::move(address)] {
            if (!open_url(QUrl(QString::fromStdString(address), QUrl::StrictMode)) && unopened) {
                unopened(address);
            }
        });
    };
}

}  // namespace mirl_desktop::ui
