// The board sync driver: how it reaches the service.
#pragma once

#include <boost/json/value.hpp>
#include <optional>
#include <string>

#include "api_error.hpp"
#include "rt/future.hpp"

namespace mirl_core::sync::driver {

// The driver and the workspace and board list fetches talk to the service
// only through this, so that tests can stand in for it.
class Transport {
  public:
    virtual ~Transport() = default;

    // One tool call with a token of the current session. The work has started
    // when this returns; the future may be awaited from any thread.
    virtual rt::Future<api::ApiResult> call(std::optional<std::string> workspace_id,
                                            std::string tool, boost::json::value args) = 0;

  protected:
    Transport() = default;
    Transport(const Transport&) = default;
    Transport& operator=(const Transport&) = default;
};

}  // namespace mirl_core::sync::driver
