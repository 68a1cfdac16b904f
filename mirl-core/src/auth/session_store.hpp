// The login kept in the system keychain between runs, so that a restart
// signs the user back in without asking for the password.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "api/session.hpp"
#include "util/expected.hpp"

namespace mirl_core::auth::session_store {

// The keychain record. The access token and expiry are not kept: a restored
// login refreshes on first use.
struct SavedLogin {
    std::string refresh_token;
    std::string user_id;
    std::optional<std::string> email;

    friend bool operator==(const SavedLogin&, const SavedLogin&) = default;
};

// What the keychain keeps of a session: its refresh token, user id and e-mail.
inline SavedLogin saved_login(const api::Session& s) {
    return {s.refresh_token, s.user_id, s.email};
}

// {"refresh_token","user_id","email"} as compact JSON, e-mail null when absent.
std::string to_json(const SavedLogin& login);

// "refresh_token" and "user_id" must be texts, "email" a text, null or
// missing; other keys are ignored. Anything else reads as no saved login.
std::optional<SavedLogin> read_saved_login(std::string_view text);

// For test output: the refresh token never appears.
std::ostream& operator<<(std::ostream& os, const SavedLogin& login);

// Where the login is saved. All three calls block (they talk to the keychain)
// and may be made from any thread.
class LoginStore {
  public:
    virtual ~LoginStore() = default;

    // The saved login, or none: nothing saved, or it could not be read.
    virtual std::optional<SavedLogin> load() = 0;
    // Writes the login, replacing an earlier one. The error is the text to
    // report: "Couldn't save the login to the system keychain: {}".
    virtual expected<void, std::string> save(const SavedLogin& login) = 0;
    // Deletes the saved login; failures (nothing saved included) are ignored.
    virtual void clear() = 0;
};

// The Secret Service item (service = the application's bundle identifier, a
// setting of the build; account = `account`) whose
// secret is the SavedLogin JSON. When no Secret Service can be reached,
// saving fails and loading gives none: the login is never written anywhere
// else.
class SessionStore final : public LoginStore {
  public:
    explicit SessionStore(std::string account = "login") : account_(std::move(account)) {}

    const std::string& account() const { return account_; }

    std::optional<SavedLogin> load() override;
    expected<void, std::string> save(const SavedLogin& login) override;
    void clear() override;

  private:
    std::string account_;
};

}  // namespace mirl_core::auth::session_store
