/*
 * Gates browser opening: openable() accepts only absolute http or https addresses that have a
 * host, and open_url() passes those to a replaceable launcher. core_opener() does no opening
 * itself; it posts each address to main_thread(), so with no open Dispatcher the address is
 * silently dropped and `unopened` is not called.
 */
#include "platform/opener.hpp"

#include <QDesktopServices>
#include <mutex>

#include "platform/dispatcher.hpp"
#include "platform/utf8.hpp"

namespace mirl_desktop::platform {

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

std::function<void(std::string)> core_opener(std::function<void(std::string)> unopened) {
    return [unopened = std::move(unopened)](std::string address) {
        main_thread()([unopened, address = std::move(address)] {
            // StrictMode makes a malformed address invalid, so it reaches `unopened` instead of
            // being opened.
            if (!open_url(QUrl(qstr(address), QUrl::StrictMode)) && unopened) {
                unopened(address);
            }
        });
    };
}

}  // namespace mirl_desktop::platform
