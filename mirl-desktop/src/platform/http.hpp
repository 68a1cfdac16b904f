// The HTTP client the views' image loaders use: HTTPS GET only, fetched
// through the core's bounded download. Any other address fails with NotAllowed
// ("only HTTPS GET requests are allowed") and sends nothing.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "rt/future.hpp"
#include "service/download.hpp"
#include "util/expected.hpp"

namespace mirl_desktop::platform::http {

using mirl_core::download::NotAllowed;
using Headers = std::vector<std::pair<std::string, std::string>>;

struct Response {
    int status = 200;
    Headers headers;
    std::string body;
};

using Error = std::variant<NotAllowed, mirl_core::download::DownloadError>;
std::string display_text(const Error& e);
using Result = mirl_core::expected<Response, Error>;

class CoreHttpClient {
  public:
    // Core::download: the address → its body or a download error.
    using Download = std::function<mirl_core::rt::Future<mirl_core::download::Result>(std::string)>;
    explicit CoreHttpClient(Download download);

    // Decided at once: a refused address sends nothing; an allowed one starts
    // the download (which follows redirects), whose result arrives as a 200
    // with the body and no headers.
    mirl_core::rt::Future<Result> get(std::string url) const;

  private:
    Download download_;
};

// The application-wide client, installed once at start.
void install(std::shared_ptr<const CoreHttpClient> client);
std::shared_ptr<const CoreHttpClient> client();

}  // namespace mirl_desktop::platform::http
