// The HTTP client the views' image loaders use: HTTPS GET only, fetched
// through the core's bounded download. Anything else fails with NotAllowed
// ("only HTTPS GET requests are allowed") and sends nothing.
#pragma once

#include <boost/json/value.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "rt/future.hpp"
#include "service/download.hpp"
#include "util/expected.hpp"

namespace mirl_desktop::http {

using mirl_core::download::NotAllowed;
using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method;
    std::string url;
    Headers headers;
    std::string body;
    bool follow_redirects = true;
};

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

    // Decided at once: a refused request sends nothing; an allowed one starts
    // the download, whose result arrives as a 200 with the body and no headers.
    mirl_core::rt::Future<Result> send(Request request) const;
    mirl_core::rt::Future<Result> get(std::string url, bool follow_redirects = true) const;
    mirl_core::rt::Future<Result> post_json(std::string url, const boost::json::value& body) const;
    std::optional<std::string> user_agent() const { return std::nullopt; }

  private:
    Download download_;
};

// The application-wide client, installed once at start.
void install(std::shared_ptr<const CoreHttpClient> client);
std::shared_ptr<const CoreHttpClient> client();

}  // namespace mirl_desktop::http
