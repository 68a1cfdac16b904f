// The transport that joins the raw API and the token source, replacing an
// expired token once per call.
#pragma once

#include <boost/json/value.hpp>
#include <memory>
#include <optional>
#include <string>

#include "api/error.hpp"
#include "api/seams.hpp"
#include "api/session.hpp"
#include "rt/async.hpp"
#include "rt/future.hpp"

namespace mirl_core::api {

// Unreachable stays a reason to try again later; every other sign-in error
// means there is no usable session.
api::ApiError to_api_error(const api::AuthError& e);

class AppApiTransport final : public Transport {
  public:
    // The future forms run each call as a task on `executor`.
    AppApiTransport(std::shared_ptr<RawApi> raw, std::shared_ptr<TokenSource> tokens,
                    rt::Executor executor);

    // After a 401 it calls once more, with the token another task refreshed
    // meanwhile or else with one it refreshes itself; the second answer
    // stands, whatever it is.
    rt::Future<api::ApiResult> call(std::optional<std::string> workspace_id, std::string tool,
                                    boost::json::value args) override;
    // Calling it off ends the waits for tokens and calls off the raw call
    // under way, so nothing goes out after it.
    StartedCall start(std::optional<std::string> workspace_id, std::string tool,
                      boost::json::value args) override;
    // The same call in the awaiting task; its abort calls off what is under
    // way.
    rt::Awaitable<api::ApiResult> await_call(std::optional<std::string> workspace_id,
                                             std::string tool, boost::json::value args) override;

  private:
    std::shared_ptr<RawApi> raw_;
    std::shared_ptr<TokenSource> tokens_;
    rt::Executor executor_;
};

}  // namespace mirl_core::api
