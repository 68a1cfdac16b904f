/*
 * Keeps one saved login in the Secret Service through libsecret. SessionStore looks up, stores and
 * clears a single item, matched by the attributes service (the build's MIRL_BUNDLE_ID) and account
 * (account_). The item's secret is the JSON written by to_json and read back by read_saved_login.
 * load turns a keychain error, a missing item or unreadable JSON into none, save reports its
 * failures as text, and clear drops them. GLib errors and secret texts are held in unique_ptrs
 * with their libsecret or GLib free functions, so every return path releases them.
 */
#include "auth/session_store.hpp"

#include <libsecret/secret.h>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <memory>
#include <ostream>

#include "util/json.hpp"

// The build sets it (the MIRL_BUNDLE_ID cache setting), so that the item's
// service follows the bundle identifier the application is built with.
#ifndef MIRL_BUNDLE_ID
#error "MIRL_BUNDLE_ID must be defined by the build"
#endif

namespace mirl_core::auth::session_store {

namespace {

// Matched by its attributes only, so items written by an older build with
// another schema name are still found.
const SecretSchema* login_schema() {
    // A function-local static, so the returned pointer stays valid for every call. There are two
    // string attributes, ended by the entry with a null name; the trailing members are left zero.
    static const SecretSchema schema = {
        "org.freedesktop.Secret.Generic",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    };
    return &schema;
}

struct ErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// secret_password_free wipes the text before freeing it.
struct SecretFree {
    void operator()(gchar* p) const { secret_password_free(p); }
};
using SecretPtr = std::unique_ptr<gchar, SecretFree>;

// Falls back to a fixed text when there is no error, no message or an empty message, so the saved
// error never ends in an empty reason.
std::string describe(const GError* error) {
    if (error == nullptr || error->message == nullptr || error->message[0] == '\0') {
        return "unknown failure";
    }
    return error->message;
}

}  // namespace

// Keys are written in a fixed order and values are quoted by json::append_quoted. For example,
// refresh_token "r", user_id "u" and no e-mail give
// {"refresh_token":"r","user_id":"u","email":null}.
std::string to_json(const SavedLogin& login) {
    std::string out = "{\"refresh_token\":";
    json::append_quoted(out, login.refresh_token);
    out += ",\"user_id\":";
    json::append_quoted(out, login.user_id);
    out += ",\"email\":";
    if (login.email) {
        json::append_quoted(out, *login.email);
    } else {
        out += "null";
    }
    out += '}';
    return out;
}

std::optional<SavedLogin> read_saved_login(std::string_view text) {
    auto parsed = json::parse_traced(text);
    // Anything that fails to parse, is not an object, or is flagged through parse_traced's
    // duplicates set reads as no saved login.
    if (!parsed || !parsed->value.is_object() || parsed->duplicates.contains("")) {
        return std::nullopt;
    }
    const auto& o = parsed->value.get_object();
    const auto* refresh = o.if_contains("refresh_token");
    const auto* user = o.if_contains("user_id");
    if (refresh == nullptr || !refresh->is_string() || user == nullptr || !user->is_string()) {
        return std::nullopt;
    }
    SavedLogin login{std::string(refresh->get_string()), std::string(user->get_string()),
                     std::nullopt};
    // A missing or null e-mail leaves it none. An e-mail of any other non-text type rejects the
    // whole record rather than just dropping the field.
    if (const auto* email = o.if_contains("email"); email != nullptr && !email->is_null()) {
        if (!email->is_string()) {
            return std::nullopt;
        }
        login.email = std::string(email->get_string());
    }
    return login;
}

std::ostream& operator<<(std::ostream& os, const SavedLogin& login) {
    // An empty token shows as <empty> and any other as <redacted>, so test output tells the two
    // apart without showing the value.
    os << "SavedLogin { refresh_token: " << (login.refresh_token.empty() ? "<empty>" : "<redacted>")
       << ", user_id: \"" << login.user_id << "\", email: ";
    if (login.email) {
        os << '"' << *login.email << '"';
    } else {
        os << "none";
    }
    return os << " }";
}

std::optional<SavedLogin> SessionStore::load() {
    GError* raw_error = nullptr;
    // The attribute list is variadic and ends with nullptr; the cancellable argument is null.
    // SecretPtr takes the returned text, so it is wiped and freed on every return.
    SecretPtr secret(secret_password_lookup_sync(login_schema(), nullptr, &raw_error, "service",
                                                 MIRL_BUNDLE_ID, "account", account_.c_str(),
                                                 nullptr));
    ErrorPtr error(raw_error);
    // A lookup error and a missing item both give none.
    if (error || !secret) {
        return std::nullopt;
    }
    return read_saved_login(secret.get());
}

expected<void, std::string> SessionStore::save(const SavedLogin& login) {
    const std::string text = to_json(login);
    GError* raw_error = nullptr;
    // Stores into the default collection under the label "Mirl login", with the same attributes
    // that load and clear match on. libsecret updates an existing item whose attributes match
    // instead of adding a second one.
    const gboolean stored = secret_password_store_sync(
        login_schema(), SECRET_COLLECTION_DEFAULT, "Mirl login", text.c_str(), nullptr, &raw_error,
        "service", MIRL_BUNDLE_ID, "account", account_.c_str(), nullptr);
    ErrorPtr error(raw_error);
    // Either a false return or a set error counts as failure, and the error text comes from
    // describe.
    if (!stored || error) {
        return unexpected("Couldn't save the login to the system keychain: " +
                          describe(error.get()));
    }
    return {};
}

void SessionStore::clear() {
    GError* raw_error = nullptr;
    (void)secret_password_clear_sync(login_schema(), nullptr, &raw_error, "service", MIRL_BUNDLE_ID,
                                     "account", account_.c_str(), nullptr);
    // The error is taken over only so that it is freed; clear reports nothing to its caller.
    ErrorPtr error(raw_error);
}

}  // namespace mirl_core::auth::session_store
