// The error of every call to the service's application API, and the result
// that the API's callers share. Kept apart from api.hpp so that the
// interfaces which pass results around (the driver's transport, the raw API)
// need neither the HTTP client nor the configuration.
#pragma once

#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "util/expected.hpp"

namespace mirl_core::api {

namespace api_error {

// Try again later: no answer, a timeout, a rate limit or trouble on the
// service's side (408, 429, 5xx).
struct Unavailable {
    std::string message;
    // How long the service asked the client to wait; only a 429 carries one.
    std::optional<std::chrono::steady_clock::duration> wait;
    // Absent when no answer arrived.
    std::optional<std::uint16_t> status;

    friend bool operator==(const Unavailable&, const Unavailable&) = default;
};

// The service refused the access token (401), or no access token could be had.
struct Unauthorized {
    friend bool operator==(const Unauthorized&, const Unauthorized&) = default;
};

// The request was refused. Only a refusal in the service's own words (its
// JSON "error" text) says that repeating it will not help: a proxy, firewall
// or CDN in front of the service answers 403, 404 or 413 with a page of its
// own while the service is being deployed, and such an answer says nothing
// about the request.
struct Rejected {
    std::string message;
    std::uint16_t status = 0;
    // The message is the service's "error" text (not "Request failed (N)"),
    // or, with status 0, the client's own refusal of answers that asking
    // again would only bring again (a board past the fetch's limits).
    bool from_service = false;

    friend bool operator==(const Rejected&, const Rejected&) = default;
};

}  // namespace api_error

using ApiError = std::variant<api_error::Unavailable, api_error::Unauthorized, api_error::Rejected>;

// A refusal in the service's own words: the request itself is at fault and
// sending it again will not help.
bool is_final_refusal(const ApiError& e);

// A call's "data", or why there is none.
using ApiResult = expected<boost::json::value, ApiError>;

// What the user may be shown: the message, or "Your session has expired. Sign
// in again." for Unauthorized.
std::string display_text(const ApiError& e);

// Unavailable for a call that got no answer: "Couldn't reach Mirl (<why>).
// Check your connection.". `why` must not carry an address, a token or a body.
ApiError no_answer(std::string_view why);

namespace api_error {
// For diagnostics and test output.
std::ostream& operator<<(std::ostream& os, const ApiError& e);
}  // namespace api_error

}  // namespace mirl_core::api
