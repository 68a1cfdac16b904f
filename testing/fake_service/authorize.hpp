// The backend's authorization page in the fake service: "/auth/v1/authorize",
// which the browser opens for a browser sign-in. The fake plays the identity
// provider too and decides at once: it sends the browser straight back (302)
// to the loopback "redirect_to" address with a one-time code that the "pkce"
// grant of the token endpoint trades against the given challenge, or, when
// told to, with the user's refusal ("error=access_denied") or another error.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "fake_service/auth.hpp"
#include "fake_service/http.hpp"

namespace mirl_fake {

inline constexpr std::string_view auth_authorize_path = "/auth/v1/authorize";

// Thread-safe: the service thread answers visits while a test changes what
// the next one does.
class AuthorizePage {
  public:
    explicit AuthorizePage(AuthBackend& auth) : auth_(auth) {}

    // The user the provider signs in; must be a user of the backend. Without
    // one, a user "browser.user@example.com" is made on the first visit.
    void sign_in_as(std::string user_id);
    // The user who signs in now (making the default one if needed).
    std::string user_id();

    // The user declines at the provider: the browser comes back with
    // "error=access_denied" and a description.
    void deny();
    // The browser comes back with this error instead of a code.
    void fail(std::string error, std::optional<std::string> description = std::nullopt);
    // Codes again.
    void allow();

    // GET with "provider" ("google" or "apple"), "redirect_to" (an http
    // address on 127.0.0.1 or localhost), "code_challenge" and
    // "code_challenge_method" ("s256" or "plain", any case). Anything else is
    // refused with 400 and no redirect: the fake never sends a browser
    // elsewhere.
    HttpResponse handle(const HttpRequest& request);

  private:
    struct Failure {
        std::string error;
        std::optional<std::string> description;
    };

    AuthBackend& auth_;
    std::mutex mutex_;
    std::optional<std::string> user_id_;
    std::optional<Failure> failure_;
};

}  // namespace mirl_fake
