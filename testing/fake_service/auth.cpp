/*
 * Fakes the backend's token and sign-up endpoints over in-memory maps of users, access tokens,
 * refresh tokens and one-time codes, all guarded by one mutex. The public handlers take the lock
 * and check the apikey header, then dispatch; the private grants, session_for and user lookups
 * assume the lock is held and never take it. session_for mints every session: it records an access
 * token with its expiry and a refresh token tied to a chain number, which refresh_grant carries
 * forward and reuse detection uses to spend a whole chain.
 */
#include "fake_service/auth.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <cctype>
#include <stdexcept>

#include "fake_service/app_api.hpp"
#include "util/text.hpp"

namespace json = boost::json;

namespace mirl_fake {

namespace {

std::int64_t now_s() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Writes two lowercase hex digits per random byte, so random_hex(16) is 32 characters; a failing
// random source throws instead of returning text.
std::string random_hex(std::size_t bytes) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string raw(bytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) {
        throw std::runtime_error("no random bytes");
    }
    std::string out;
    for (char c : raw) {
        const auto b = static_cast<unsigned char>(c);
        out += hex[b >> 4];
        out += hex[b & 0xF];
    }
    return out;
}

std::string random_uuid() {
    std::string h = random_hex(16);
    h[12] = '4';
    // Sets the version digit to 4 and the variant digit to one of 8, 9, a or b, chosen by the
    // existing digit's character code modulo 4. The result has the random-UUID layout 8-4-4-4-12.
    h[16] = "89ab"[h[16] % 4];
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
           "-" + h.substr(20);
}

// Written without the core's helpers, so that a fault there is not mirrored here.
std::string s256(std::string_view verifier) {
    std::array<unsigned char, 32> digest{};
    unsigned size = 0;
    // A SHA-256 digest is 32 bytes, and its base64 is 44 characters with one '=' pad, which fits
    // the 64-byte buffer along with EVP_EncodeBlock's terminating NUL.
    EVP_Digest(verifier.data(), verifier.size(), digest.data(), &size, EVP_sha256(), nullptr);
    std::array<unsigned char, 64> b64{};
    const int n = EVP_EncodeBlock(b64.data(), digest.data(), static_cast<int>(size));
    std::string out(reinterpret_cast<const char*>(b64.data()), static_cast<std::size_t>(n));
    // Dropping the padding and mapping '+' and '/' to '-' and '_' gives the 43-character unpadded
    // base64url form that a PKCE S256 challenge holds.
    while (!out.empty() && out.back() == '=') {
        out.pop_back();
    }
    for (char& c : out) {
        if (c == '+') {
            c = '-';
        } else if (c == '/') {
            c = '_';
        }
    }
    return out;
}

std::optional<json::object> body_object(const HttpRequest& request) {
    boost::system::error_code ec;
    // Parsed with default options, unlike the depth-limited parse of the application API; a parse
    // error and a non-object body both count as no body.
    json::value v = json::parse(request.body, ec);
    if (ec || !v.is_object()) {
        return std::nullopt;
    }
    return std::move(v.get_object());
}

std::string text_at(const json::object& o, std::string_view key) {
    const auto* v = o.if_contains(key);
    // A missing key and a non-text value both come back empty, so callers treat empty as absent.
    return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

json::object user_object(std::string_view id, std::string_view email,
                         const std::optional<std::string>& full_name) {
    // Without a name, the user still carries an empty user_metadata object.
    json::object metadata;
    if (full_name) {
        metadata["full_name"] = *full_name;
    }
    return json::object{{"id", id},
                        {"aud", "authenticated"},
                        {"role", "authenticated"},
                        {"email", email},
                        {"user_metadata", std::move(metadata)}};
}

}  // namespace

std::optional<std::string> query_param(std::string_view target, std::string_view key) {
    const auto mark = target.find('?');
    if (mark == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view query = target.substr(mark + 1);
    // Only the text between the first '?' and any '#' is searched.
    query = query.substr(0, query.find('#'));
    while (!query.empty()) {
        const auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        const auto eq = pair.find('=');
        // Keys are compared after form-decoding, and the first match wins; a pair without '='
        // yields an empty value. Example: "/auth/v1/token?grant_type=password&x" with key
        // "grant_type" gives "password".
        if (mirl_core::text::form_decode(pair.substr(0, eq)) == key) {
            return eq == std::string_view::npos ? std::string()
                                                : mirl_core::text::form_decode(pair.substr(eq + 1));
        }
    }
    return std::nullopt;
}

AuthBackend::AuthBackend(std::string publishable_key, std::chrono::seconds access_lifetime)
    : key_(std::move(publishable_key)), access_lifetime_(access_lifetime) {}

std::string AuthBackend::add_user(std::string email, std::string password,
                                  std::optional<std::string> id) {
    std::lock_guard lock(mutex_);
    std::string user_id = id ? std::move(*id) : random_uuid();
    // A user with the same id is replaced; email duplicates are not checked here, and users added
    // this way start confirmed.
    users_.insert_or_assign(
        user_id, User{user_id, std::move(email), std::move(password), std::nullopt, true});
    return user_id;
}

void AuthBackend::confirm(std::string_view email) {
    std::lock_guard lock(mutex_);
    if (User* u = user_by_email(email)) {
        u->confirmed = true;
    }
}

void AuthBackend::set_publishable_key(std::string key) {
    std::lock_guard lock(mutex_);
    key_ = std::move(key);
}

void AuthBackend::set_access_lifetime(std::chrono::seconds lifetime) {
    std::lock_guard lock(mutex_);
    access_lifetime_ = lifetime;
}

void AuthBackend::set_error_shape(ErrorShape shape) {
    std::lock_guard lock(mutex_);
    shape_ = shape;
}

void AuthBackend::set_confirm_sign_ups(bool on) {
    std::lock_guard lock(mutex_);
    confirm_sign_ups_ = on;
}

std::string AuthBackend::issue_code(std::string_view user_id, std::string challenge,
                                    std::string method, std::chrono::seconds lifetime) {
    // Lowercased so that pkce_grant's test for "plain" does not depend on case.
    for (char& c : method) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    std::lock_guard lock(mutex_);
    std::string code = random_uuid();
    // The expiry is in absolute Unix seconds: with the default 300 s, a code issued at 1000 is
    // refused from 1300 on.
    codes_.insert_or_assign(code, Code{std::string(user_id), std::move(challenge),
                                       std::move(method), now_s() + lifetime.count()});
    return code;
}

bool AuthBackend::access_token_valid(std::string_view token) const {
    std::lock_guard lock(mutex_);
    auto it = access_tokens_.find(token);
    // The expiry is exclusive, so a token whose expiry equals the current second is already
    // invalid.
    return it != access_tokens_.end() && now_s() < it->second;
}

void AuthBackend::expire_access_tokens() {
    std::lock_guard lock(mutex_);
    for (auto& [token, expiry] : access_tokens_) {
        // Expiry 0 lies in the past for any current clock; tokens issued after this call get
        // normal expiries.
        expiry = 0;
    }
}

void AuthBackend::revoke_refresh_tokens(std::string_view user_id) {
    std::lock_guard lock(mutex_);
    for (auto& [token, entry] : refresh_tokens_) {
        if (entry.user_id == user_id) {
            // Marked used rather than erased, so a later attempt with one of these tokens takes
            // refresh_grant's reuse path and spends the rest of its chain too.
            entry.used = true;
        }
    }
}

// Answers in the gateway's message/hint shape whatever shape_ is set to; a missing header and a
// wrong key get different messages.
std::optional<HttpResponse> AuthBackend::check_key(const HttpRequest& request) const {
    auto key = request.header("apikey");
    if (!key) {
        return json_response(
            401, json::object{{"message", "No API key found in request"},
                              {"hint", "No `apikey` request header or url param was found."}});
    }
    if (*key != key_) {
        return json_response(401, json::object{{"message", "Invalid API key"},
                                               {"hint", "Double check your API key."}});
    }
    return std::nullopt;
}

HttpResponse AuthBackend::error(unsigned status, std::string_view code,
                                std::string_view message) const {
    if (shape_ == ErrorShape::Legacy) {
        return json_response(status, json::object{{"error", code}, {"error_description", message}});
    }
    return json_response(status,
                         json::object{{"code", status}, {"error_code", code}, {"msg", message}});
}

const AuthBackend::User* AuthBackend::user_by_id(std::string_view id) const {
    auto it = users_.find(id);
    return it == users_.end() ? nullptr : &it->second;
}

AuthBackend::User* AuthBackend::user_by_email(std::string_view email) {
    // A linear scan in id order; the first user with the address wins.
    for (auto& [id, user] : users_) {
        if (user.email == email) {
            return &user;
        }
    }
    return nullptr;
}

// Runs with mutex_ already held by the calling handler. Old tokens stay in the maps. Example: with
// a 3600 s lifetime at time 1000, expires_in is 3600 and expires_at is 4600.
HttpResponse AuthBackend::session_for(const User& user, std::optional<std::uint64_t> chain) {
    std::string access = "fake-access-" + random_hex(16);
    std::string refresh = random_hex(12);
    const std::int64_t expires_at = now_s() + access_lifetime_.count();
    access_tokens_.insert_or_assign(access, expires_at);
    refresh_tokens_.insert_or_assign(refresh,
                                     RefreshToken{user.id, chain ? *chain : next_chain_++});
    return json_response(200,
                         json::object{{"access_token", access},
                                      {"token_type", "bearer"},
                                      {"expires_in", access_lifetime_.count()},
                                      {"expires_at", expires_at},
                                      {"refresh_token", refresh},
                                      {"user", user_object(user.id, user.email, user.full_name)}});
}

HttpResponse AuthBackend::handle_token(const HttpRequest& request) {
    std::lock_guard lock(mutex_);
    // The key is checked before the method, so a GET without a key gets 401, not 405.
    if (auto refused = check_key(request)) {
        return *refused;
    }
    if (request.method != "POST") {
        return error(405, "method_not_allowed", "Use POST");
    }
    // A missing grant_type is an empty optional, which equals none of the literals and falls
    // through to unsupported_grant_type.
    const auto grant = query_param(request.target, "grant_type");
    if (grant == "password") {
        return password_grant(request);
    }
    if (grant == "refresh_token") {
        return refresh_grant(request);
    }
    if (grant == "pkce") {
        return pkce_grant(request);
    }
    return error(400, "unsupported_grant_type", "unsupported_grant_type");
}

HttpResponse AuthBackend::password_grant(const HttpRequest& request) {
    auto body = body_object(request);
    if (!body) {
        return error(400, "bad_json", "Could not parse request body as JSON");
    }
    const std::string email = text_at(*body, "email");
    const std::string password = text_at(*body, "password");
    if (email.empty() || password.empty()) {
        return error(400, "validation_failed", "missing email or phone");
    }
    User* user = user_by_email(email);
    // An unknown address and a wrong password get the same answer; a missing confirmation is
    // reported only after the password matched.
    if (user == nullptr || user->password != password) {
        return error(400, "invalid_credentials", "Invalid login credentials");
    }
    if (!user->confirmed) {
        return error(400, "email_not_confirmed", "Email not confirmed");
    }
    return session_for(*user, std::nullopt);
}

HttpResponse AuthBackend::refresh_grant(const HttpRequest& request) {
    auto body = body_object(request);
    if (!body) {
        return error(400, "bad_json", "Could not parse request body as JSON");
    }
    const std::string token = text_at(*body, "refresh_token");
    auto it = refresh_tokens_.find(token);
    // An empty token is refused the same way as an unknown one.
    if (token.empty() || it == refresh_tokens_.end()) {
        return error(400, "refresh_token_not_found",
                     "Invalid Refresh Token: Refresh Token Not Found");
    }
    if (it->second.used) {
        // A used token showing up again means it may have been stolen: the
        // whole chain it belongs to stops working.
        const std::uint64_t chain = it->second.chain;
        for (auto& [other, entry] : refresh_tokens_) {
            if (entry.chain == chain) {
                entry.used = true;
            }
        }
        return error(400, "refresh_token_already_used", "Invalid Refresh Token: Already Used");
    }
    // The token is spent before the user lookup, so it is used up even when its user no longer
    // exists.
    it->second.used = true;
    const User* user = user_by_id(it->second.user_id);
    if (user == nullptr) {
        return error(400, "user_not_found", "User from sub claim in JWT does not exist");
    }
    return session_for(*user, it->second.chain);
}

HttpResponse AuthBackend::pkce_grant(const HttpRequest& request) {
    auto body = body_object(request);
    if (!body) {
        return error(400, "bad_json", "Could not parse request body as JSON");
    }
    const std::string code = text_at(*body, "auth_code");
    const std::string verifier = text_at(*body, "code_verifier");
    if (code.empty() || verifier.empty()) {
        return error(400, "validation_failed",
                     "invalid request: both auth code and code verifier should be non-empty");
    }
    auto it = codes_.find(code);
    if (it == codes_.end()) {
        return error(404, "flow_state_not_found", "invalid flow state, no valid flow state found");
    }
    // An expired code is erased, while a wrong verifier below leaves the code in place, so the
    // caller can retry until expiry or success.
    if (now_s() >= it->second.expires_at) {
        codes_.erase(it);
        return error(422, "flow_state_expired", "invalid flow state, flow state has expired");
    }
    // Any stored method other than "plain" is treated as S256.
    const std::string expected =
        it->second.method == "plain" ? std::string(verifier) : s256(verifier);
    if (expected != it->second.challenge) {
        return error(400, "bad_code_verifier",
                     "code challenge does not match previously saved code verifier");
    }
    const std::string user_id = it->second.user_id;
    // Erased before the user lookup, so the code works at most once even when the user is missing.
    codes_.erase(it);
    const User* user = user_by_id(user_id);
    if (user == nullptr) {
        return error(404, "user_not_found", "User not found");
    }
    return session_for(*user, std::nullopt);
}

HttpResponse AuthBackend::handle_signup(const HttpRequest& request) {
    std::lock_guard lock(mutex_);
    if (auto refused = check_key(request)) {
        return *refused;
    }
    if (request.method != "POST") {
        return error(405, "method_not_allowed", "Use POST");
    }
    auto body = body_object(request);
    if (!body) {
        return error(400, "bad_json", "Could not parse request body as JSON");
    }
    const std::string email = text_at(*body, "email");
    const std::string password = text_at(*body, "password");
    // The only address check is the presence of '@'; password length counts bytes.
    if (email.find('@') == std::string::npos) {
        return error(400, "validation_failed", "Unable to validate email address: invalid format");
    }
    if (password.size() < 6) {
        return error(422, "weak_password", "Password should be at least 6 characters.");
    }
    // Addresses are compared exactly, so a different letter case counts as a different user.
    if (user_by_email(email) != nullptr) {
        return error(422, "user_already_exists", "User already registered");
    }
    std::optional<std::string> full_name;
    if (const auto* data = body->if_contains("data"); data != nullptr && data->is_object()) {
        // A name is taken only from a non-empty text at data.full_name.
        if (std::string name = text_at(data->get_object(), "full_name"); !name.empty()) {
            full_name = std::move(name);
        }
    }
    std::string id = random_uuid();
    // When confirmation is on, the user starts unconfirmed, and password_grant refuses them until
    // confirm is called.
    User& user =
        users_.insert_or_assign(id, User{id, email, password, full_name, !confirm_sign_ups_})
            .first->second;
    // The answer is the user object with a fixed confirmation_sent_at and no tokens.
    if (confirm_sign_ups_) {
        json::object answer = user_object(user.id, user.email, user.full_name);
        answer["confirmation_sent_at"] = "2025-01-01T00:00:00Z";
        return json_response(200, answer);
    }
    return session_for(user, std::nullopt);
}

std::optional<HttpResponse> refuse_unissued_token(const AuthBackend& auth,
                                                  const HttpRequest& request) {
    auto token = bearer_token(request);
    // Uses access_token_valid, so tokens put out of date by expire_access_tokens are refused here
    // too.
    if (token && !auth.access_token_valid(*token)) {
        return error_response(401, "Invalid or expired access token");
    }
    return std::nullopt;
}

}  // namespace mirl_fake
