// The session and the sign-in error that the whole core shares: the session
// keeper owns the session, the API seams hand out its tokens, and the UI is
// told of it. Plain values with no networking behind them.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <variant>

namespace mirl_core::api {

// A plain value, copied freely. The session keeper owns the current one.
struct Session {
    std::string access_token;  // empty in a session restored from a saved login
    std::string refresh_token;
    std::string user_id;
    std::optional<std::string> email;
    std::int64_t expires_at = 0;  // Unix seconds; 0 in a restored session

    friend bool operator==(const Session&, const Session&) = default;
};

// For diagnostics and test output: the tokens are secrets and never appear,
// only whether they are set.
inline std::ostream& operator<<(std::ostream& os, const Session& s) {
    auto secret = [](const std::string& t) { return t.empty() ? "<empty>" : "<redacted>"; };
    os << "Session { access_token: " << secret(s.access_token)
       << ", refresh_token: " << secret(s.refresh_token) << ", user_id: \"" << s.user_id
       << "\", email: ";
    if (s.email) {
        os << '"' << *s.email << '"';
    } else {
        os << "none";
    }
    return os << ", expires_at: " << s.expires_at << " }";
}

// The identity provider of a browser sign-in.
enum class Provider : std::uint8_t {
    Google = 0,
    Apple = 1,
};

// The error of every sign-in, sign-up and token operation.
namespace auth_error {
// No answer, an unreadable answer, a server-side failure, or a local problem.
struct Unreachable {
    std::string message;
    friend bool operator==(const Unreachable&, const Unreachable&) = default;
};
// The service or the sign-in page refused.
struct Declined {
    std::string message;
    friend bool operator==(const Declined&, const Declined&) = default;
};
// The user denied the browser sign-in.
struct Cancelled {
    friend bool operator==(const Cancelled&, const Cancelled&) = default;
};
// The browser sign-in's callback did not arrive in time.
struct TimedOut {
    friend bool operator==(const TimedOut&, const TimedOut&) = default;
};

// For test output; the messages never hold a secret.
std::ostream& operator<<(std::ostream& os, const Unreachable& e);
std::ostream& operator<<(std::ostream& os, const Declined& e);
std::ostream& operator<<(std::ostream& os, const Cancelled& e);
std::ostream& operator<<(std::ostream& os, const TimedOut& e);
}  // namespace auth_error

using AuthError = std::variant<auth_error::Unreachable, auth_error::Declined, auth_error::Cancelled,
                               auth_error::TimedOut>;

// "Couldn't reach Mirl to sign in: {}. Check your connection and try again." and so on.
std::string display_text(const AuthError& e);

namespace auth_error {
// The kind and display text, for test output and diagnostics (found through
// the variant's alternatives); the messages never hold a secret.
std::ostream& operator<<(std::ostream& os, const AuthError& e);
}  // namespace auth_error

}  // namespace mirl_core::api
