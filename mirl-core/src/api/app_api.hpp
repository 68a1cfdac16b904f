// The raw client of the service's application API.
//
// One call is one POST of a JSON envelope to the web origin + "/api/app/v1"
// with the access token as a bearer token; its answer becomes the "data" it
// carries or an ApiError. Nothing here logs, and no error text carries the
// address, the token or a body.
#pragma once

#include <boost/json/value.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "api/error.hpp"
#include "api/seams.hpp"
#include "net/http.hpp"
#include "rt/async.hpp"
#include "rt/future.hpp"
#include "util/config.hpp"

namespace mirl_core::api {

// The longest wait a server can ask for. A retry-after beyond it (centuries)
// is held at it, so that adding a wait to any reading of a monotonic clock
// still gives a representable deadline.
inline constexpr std::chrono::steady_clock::duration max_wait = std::chrono::hours(24 * 365 * 100);

// The wait an answer asks for: "retry-after" in seconds, or else
// "x-ratelimit-reset" as a Unix time at most 60 s after `now`. Values in date
// form, negative or fractional count as absent.
std::optional<std::chrono::steady_clock::duration> server_wait(
    const net::Headers& headers, std::chrono::system_clock::time_point now);
std::optional<std::chrono::steady_clock::duration> server_wait(const net::Headers& headers);

struct AppApiOptions {
    // For the whole request, from connecting to the last body byte.
    std::chrono::steady_clock::duration timeout = std::chrono::seconds(30);
};

// Copies share one HTTP client (and its idle connections); calls may run at
// once, from any threads.
class AppApi final : public api::RawApi {
  public:
    // Calls run as tasks on `executor`. Stops the program when the HTTP client
    // can't be built (the TLS setup failed): nothing could reach the service.
    static AppApi create(util::Config config, rt::Executor executor, AppApiOptions options = {});

    rt::Future<ApiResult> call(std::string access_token, std::string tool,
                               std::optional<std::string> workspace_id,
                               boost::json::value args) override;
    // Calling it off closes the request's connection.
    api::StartedCall start(std::string access_token, std::string tool,
                           std::optional<std::string> workspace_id,
                           boost::json::value args) override;
    // The HTTP exchange runs in the awaiting task; its abort closes the
    // request's connection.
    rt::Awaitable<ApiResult> await_call(std::string access_token, std::string tool,
                                        std::optional<std::string> workspace_id,
                                        boost::json::value args) override;

    const util::Config& config() const { return config_; }

  private:
    AppApi(util::Config config, rt::Executor executor, net::Client client);

    net::Request request(const std::string& access_token, const std::string& tool,
                         const std::optional<std::string>& workspace_id,
                         const boost::json::value& args) const;

    util::Config config_;
    rt::Executor executor_;
    net::Client client_;
};

}  // namespace mirl_core::api
