// The settings of the system and the raw client of the service's application
// API.
//
// One call is one POST of a JSON envelope to the web origin + "/api/app/v1"
// with the access token as a bearer token; its answer becomes the "data" it
// carries or an ApiError. Nothing here logs, and no error text carries the
// address, the token or a body.
#pragma once

#include <boost/json/value.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "api_error.hpp"
#include "net/http.hpp"
#include "rt/async.hpp"
#include "rt/future.hpp"
#include "service/api_transport.hpp"

namespace mirl_core::api {

struct Config {
    // The service's web origin (MIRL_URL): base of the application API and of web links.
    std::string url;
    // The hosted backend (MIRL_SUPABASE_URL): sign-in, realtime, release manifest.
    std::string supabase_url;
    // The backend's public client key (MIRL_SUPABASE_PUBLISHABLE_KEY); may be empty.
    std::string publishable_key;

    // Maps a variable name to its value, or none when it is unset.
    using Lookup = std::function<std::optional<std::string>(std::string_view name)>;

    // A variable that is unset or blank takes the build's default. The two
    // addresses are trimmed of white space and then lose every trailing "/";
    // the key is taken as it stands. Never fails.
    static Config from_lookup(const Lookup& lookup);
    // from_lookup over the process environment; a value that is not valid
    // UTF-8 counts as unset.
    static Config from_env();

    friend bool operator==(const Config&, const Config&) = default;
};

// The application's bundle identifier (a reverse-DNS name set by the build);
// the keychain item is filed under it.
std::string_view bundle_id();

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
class AppApi final : public service::RawApi {
  public:
    // Calls run as tasks on `executor`. Stops the program when the HTTP client
    // can't be built (the TLS setup failed): nothing could reach the service.
    static AppApi create(Config config, rt::Executor executor, AppApiOptions options = {});

    rt::Future<ApiResult> call(std::string access_token, std::string tool,
                               std::optional<std::string> workspace_id,
                               boost::json::value args) override;

    const Config& config() const { return config_; }

  private:
    AppApi(Config config, rt::Executor executor, net::Client client);

    Config config_;
    rt::Executor executor_;
    net::Client client_;
};

}  // namespace mirl_core::api
