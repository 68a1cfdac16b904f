// The client of the hosted backend's authentication endpoints (the token
// grants and sign-up).
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

#include "api/session.hpp"
#include "auth/session_store.hpp"
#include "net/http.hpp"
#include "rt/async.hpp"
#include "util/config.hpp"
#include "util/expected.hpp"

namespace mirl_core::auth {

inline constexpr std::string_view no_key_message =
    "This build has no Supabase key, so it can't sign in. Set MIRL_SUPABASE_PUBLISHABLE_KEY";

// Who a token answer without a user object belongs to: the current session's
// user, on a refresh.
struct Identity {
    std::string user_id;
    std::optional<std::string> email;

    friend bool operator==(const Identity&, const Identity&) = default;
};

// The user object of a token answer.
struct TokenUser {
    std::string id;
    std::optional<std::string> email;
};

// A successful token (or sign-up) answer as the service sends it.
struct TokenResponse {
    std::string access_token;
    std::string refresh_token;
    std::optional<std::int64_t> expires_in;  // seconds from now
    std::optional<std::int64_t> expires_at;  // Unix seconds
    std::optional<TokenUser> user;
};

// Reads exactly one JSON object, nothing but white space after it. A repeated
// key, a missing "access_token" or "refresh_token", or a value of the wrong
// type (a fraction where an integer belongs) fails with the reader's
// description; the description never quotes a text value, so no token leaks
// into it.
expected<TokenResponse, std::string> read_token_response(std::string_view body);

// The service's message in a JSON error body: the first non-empty text among
// "error_description", "msg", "message" and "error", in that order.
std::optional<std::string> error_message(std::string_view body);

// Wall-clock time in whole seconds since 1970; 0 before that.
std::int64_t unix_now();

// a + b and a - b, held at the ends of the 64-bit range instead of wrapping:
// a server may send any expiry.
std::int64_t saturating_add(std::int64_t a, std::int64_t b);
std::int64_t saturating_sub(std::int64_t a, std::int64_t b);

// A successful token answer as a Session. The expiry is now + "expires_in",
// else "expires_at", else now + 3600. Without a user object the fallback
// identity is used; without either it fails with "The sign-in server sent no
// user".
expected<api::Session, api::AuthError> parse_session(std::string_view body,
                                                     const std::optional<Identity>& fallback);
// The same with `now` (Unix seconds) given.
expected<api::Session, api::AuthError> parse_session_at(std::string_view body,
                                                        const std::optional<Identity>& fallback,
                                                        std::int64_t now);

// The client of the backend's authentication endpoints. Holds no session;
// copies share one HTTP client (and its pooled connections), and any number of
// requests may run at once.
class Auth {
  public:
    // Builds the HTTP client with a 30 s limit per request. Never fails: when
    // the client can't be built, every request fails with why instead.
    static Auth create(util::Config config);
    // The same with other client settings (tests shorten the limit, trust a
    // test certificate).
    static Auth create(util::Config config, net::ClientOptions options);

    const util::Config& config() const { return *config_; }

    // The shared HTTP client, or why it couldn't be built.
    const expected<net::Client, std::string>& client() const { return client_; }

    // Unreachable with no_key_message when the build has no publishable key.
    expected<void, api::AuthError> require_key() const;

    // One call of "/auth/v1/token" with the grant ("password", "refresh_token"
    // or "pkce") and its JSON body. 4xx answers other than 408 and 429 are
    // Declined with the service's message (for "refresh_token" only 400 and
    // 401 are); everything else that fails is Unreachable. The fallback
    // identity stands in for a missing user object.
    rt::Awaitable<expected<api::Session, api::AuthError>> token(
        std::string grant_type, boost::json::object body, std::optional<Identity> fallback) const;

    // "/auth/v1/signup". A session when the account is signed in at once; none
    // when the service sent a confirmation e-mail instead. A full name that is
    // blank after trimming is left out.
    rt::Awaitable<expected<std::optional<api::Session>, api::AuthError>> sign_up(
        std::string email, std::string password, std::optional<std::string> full_name) const;

  private:
    Auth(std::shared_ptr<const util::Config> config, expected<net::Client, std::string> client)
        : config_(std::move(config)), client_(std::move(client)) {}

    std::shared_ptr<const util::Config> config_;
    expected<net::Client, std::string> client_;
};

}  // namespace mirl_core::auth
