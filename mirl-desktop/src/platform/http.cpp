/*
 * Adapts the core's download function into this HTTP client's Result. get() refuses a disallowed
 * request at once with a ready future; otherwise it bridges the download's future into a fresh
 * OnceCell, turning a body into a 200 response and a failure into an Error. install() and client()
 * keep one process-wide client behind a mutex.
 */
#include "platform/http.hpp"

#include <mutex>

namespace mirl_desktop::platform::http {

namespace dl = mirl_core::download;
namespace rt = mirl_core::rt;

std::string display_text(const Error& e) {
    return std::visit(
        [](const auto& err) -> std::string {
            // NotAllowed's text comes back as another type, so it is converted to std::string
            // explicitly; the DownloadError branch already yields one.
            if constexpr (std::is_same_v<std::decay_t<decltype(err)>, NotAllowed>) {
                return std::string(dl::display_text(err));
            } else {
                return dl::display_text(err);
            }
        },
        e);
}

CoreHttpClient::CoreHttpClient(Download download) : download_(std::move(download)) {}

rt::Future<Result> CoreHttpClient::get(std::string url) const {
    if (auto allowed = dl::allow_request("GET", url); !allowed) {
        return rt::Future<Result>::ready(mirl_core::unexpected(Error(allowed.error())));
    }
    auto cell = std::make_shared<rt::detail::OnceCell<Result>>();
    // On the inline scheduler the continuation runs on whichever thread finishes the download, and
    // it fills the cell there.
    download_(std::move(url)).then(rt::inline_scheduler(), [cell](dl::Result got) {
        Result out = got ? Result(Response{200, {}, std::move(*got)})
                         : Result(mirl_core::unexpected(Error(got.error())));
        cell->put(std::move(out));
    });
    return rt::Future<Result>(std::move(cell));
}

namespace {
std::mutex installed_mutex;
std::shared_ptr<const CoreHttpClient> installed;
}  // namespace

void install(std::shared_ptr<const CoreHttpClient> c) {
    std::lock_guard lock(installed_mutex);
    installed = std::move(c);
}

std::shared_ptr<const CoreHttpClient> client() {
    std::lock_guard lock(installed_mutex);
    // Null until install() has been called.
    return installed;
}

}  // namespace mirl_desktop::platform::http
