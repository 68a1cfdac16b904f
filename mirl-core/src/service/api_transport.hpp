// The application API as the core's tasks use it: a raw call that needs an
// access token, a source of tokens (the session keeper), and the transport
// that joins the two and replaces an expired token once per call.
#pragma once

#include <boost/json/value.hpp>
#include <memory>
#include <optional>
#include <string>

#include "api_error.hpp"
#include "auth/auth.hpp"
#include "rt/async.hpp"
#include "rt/future.hpp"
#include "sync/driver.hpp"
#include "util/expected.hpp"

namespace mirl_core::service {

// One tool call with a given access token. Implemented by api::AppApi.
class RawApi {
  public:
    virtual ~RawApi() = default;

    // The work has started when this returns; the future may be awaited from
    // any thread.
    virtual rt::Future<api::ApiResult> call(std::string access_token, std::string tool,
                                            std::optional<std::string> workspace_id,
                                            boost::json::value args) = 0;

  protected:
    RawApi() = default;
    RawApi(const RawApi&) = default;
    RawApi& operator=(const RawApi&) = default;
};

using TokenResult = expected<std::string, auth::AuthError>;

// Access tokens of the current session. Implemented by the session keeper.
class TokenSource {
  public:
    virtual ~TokenSource() = default;

    // A token that is valid now, refreshed first when it is about to expire.
    virtual rt::Future<TokenResult> access_token() = 0;
    // Refreshes whatever the expiry and yields the new token.
    virtual rt::Future<TokenResult> refresh() = 0;

  protected:
    TokenSource() = default;
    TokenSource(const TokenSource&) = default;
    TokenSource& operator=(const TokenSource&) = default;
};

// Unreachable stays a reason to try again later; every other sign-in error
// means there is no usable session.
api::ApiError to_api_error(const auth::AuthError& e);

class AppApiTransport final : public sync::driver::Transport {
  public:
    // Each call runs as a task on `executor`.
    AppApiTransport(std::shared_ptr<RawApi> raw, std::shared_ptr<TokenSource> tokens,
                    rt::Executor executor);

    // After a 401 it calls once more, with the token another task refreshed
    // meanwhile or else with one it refreshes itself; the second answer
    // stands, whatever it is.
    rt::Future<api::ApiResult> call(std::optional<std::string> workspace_id, std::string tool,
                                    boost::json::value args) override;

  private:
    std::shared_ptr<RawApi> raw_;
    std::shared_ptr<TokenSource> tokens_;
    rt::Executor executor_;
};

}  // namespace mirl_core::service
