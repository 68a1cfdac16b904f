// The backend's authentication endpoints in the fake service: "/auth/v1/token"
// with the "password", "refresh_token" and "pkce" grants, and
// "/auth/v1/signup". They answer the way the hosted backend does: the
// "apikey" header must carry the publishable key, refresh tokens rotate on
// every use and a used one is refused (and takes its whole chain with it),
// a PKCE code is traded once and only with the verifier of its challenge, and
// errors come in the backend's two body shapes.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "fake_service/http.hpp"

namespace mirl_fake {

inline constexpr std::string_view auth_token_path = "/auth/v1/token";
inline constexpr std::string_view auth_signup_path = "/auth/v1/signup";
inline constexpr std::string_view default_publishable_key = "fake-publishable-key";

// How an error answer is written.
enum class ErrorShape {
    Current,  // {"code": status, "error_code": ..., "msg": ...}
    Legacy,   // {"error": ..., "error_description": ...}
};

// The first value of `key` among the target's query pairs, form-decoded.
std::optional<std::string> query_param(std::string_view target, std::string_view key);

// Thread-safe: the service thread answers requests while a test sets up users.
class AuthBackend {
  public:
    AuthBackend(std::string publishable_key, std::chrono::seconds access_lifetime);

    // A user who can sign in with the password; the id is made up when none
    // is given. Returns the id.
    std::string add_user(std::string email, std::string password,
                         std::optional<std::string> id = std::nullopt);
    // Sign-ups that ask for a confirmation e-mail cannot sign in until confirmed.
    void confirm(std::string_view email);

    void set_publishable_key(std::string key);
    void set_access_lifetime(std::chrono::seconds lifetime);
    void set_error_shape(ErrorShape shape);
    // When on, a sign-up is answered with the new user and no session, as
    // when the backend sends a confirmation e-mail.
    void set_confirm_sign_ups(bool on);

    // A one-time code for a browser sign-in of the user, tied to the PKCE
    // challenge ("s256" or "plain"), to be traded with the "pkce" grant
    // within `lifetime`. For the authorization endpoint and tests.
    std::string issue_code(std::string_view user_id, std::string challenge,
                           std::string method = "s256",
                           std::chrono::seconds lifetime = std::chrono::seconds(300));

    // Issued here and not yet expired.
    bool access_token_valid(std::string_view token) const;
    // Every access token issued so far counts as expired from now on.
    void expire_access_tokens();
    // Every refresh token of the user is refused from now on.
    void revoke_refresh_tokens(std::string_view user_id);

    HttpResponse handle_token(const HttpRequest& request);
    HttpResponse handle_signup(const HttpRequest& request);

  private:
    struct User {
        std::string id;
        std::string email;
        std::string password;
        std::optional<std::string> full_name;
        bool confirmed = true;
    };
    struct RefreshToken {
        std::string user_id;
        std::uint64_t chain = 0;  // the sign-in it descends from
        bool used = false;
    };
    struct Code {
        std::string user_id;
        std::string challenge;
        std::string method;
        std::int64_t expires_at = 0;
    };

    // Answers with the gateway's 401 when the key is missing or wrong.
    std::optional<HttpResponse> check_key(const HttpRequest& request) const;
    HttpResponse error(unsigned status, std::string_view code, std::string_view message) const;
    // A new access token and a refresh token in `chain` (a new chain when none).
    HttpResponse session_for(const User& user, std::optional<std::uint64_t> chain);
    HttpResponse password_grant(const HttpRequest& request);
    HttpResponse refresh_grant(const HttpRequest& request);
    HttpResponse pkce_grant(const HttpRequest& request);
    const User* user_by_id(std::string_view id) const;
    User* user_by_email(std::string_view email);

    mutable std::mutex mutex_;
    std::string key_;
    std::chrono::seconds access_lifetime_;
    ErrorShape shape_ = ErrorShape::Current;
    bool confirm_sign_ups_ = false;
    std::map<std::string, User, std::less<>> users_;                  // by id
    std::map<std::string, std::int64_t, std::less<>> access_tokens_;  // token -> expiry (Unix s)
    std::map<std::string, RefreshToken, std::less<>> refresh_tokens_;
    std::map<std::string, Code, std::less<>> codes_;
    std::uint64_t next_chain_ = 1;
};

// 401 {"error": "Invalid or expired access token"} when the request's bearer
// token was not issued by `auth` or has expired; none otherwise (a missing
// token is left to the application API's own answer).
std::optional<HttpResponse> refuse_unissued_token(const AuthBackend& auth,
                                                  const HttpRequest& request);

}  // namespace mirl_fake
