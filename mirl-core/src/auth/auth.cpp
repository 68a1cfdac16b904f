/*
 * Talks to the backend's token and sign-up endpoints and turns their JSON answers into sessions.
 * run_token or run_sign_up builds a request and sends it through post_json, and the answer's
 * status decides the outcome. A 2xx body goes through read_token_response and parse_session_at to
 * become a Session; any other body goes through error_message and declines to become Declined or
 * Unreachable. Each request coroutine takes its own copies of the shared config and client. The
 * parsing helpers keep token text out of every error description.
 */
#include "auth/auth.hpp"

#include <boost/json/value.hpp>
#include <chrono>
#include <limits>
#include <ostream>

#include "util/config.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace mirl_core::auth {

namespace {

namespace bj = boost::json;

// The start of the Unreachable message that parse_session_at builds around a reader description;
// it closes that message with ")".
constexpr std::string_view unexpected_prefix = "The sign-in server sent something unexpected (";

// Like the JSON reader's descriptions, but a text value is never quoted: it
// could be a token.
std::string invalid_type(const bj::value& v, std::string_view expected) {
    // A string is described only by its type. Other types fall through to the shared reader's
    // description.
    if (v.is_string()) {
        return "invalid type: string, expected " + std::string(expected);
    }
    return json::invalid_type(v, expected);
}

// A missing key and a non-string value both fail; an empty string passes.
expected<std::string, std::string> required_text(const bj::object& o, std::string_view key) {
    const auto* v = o.if_contains(key);
    if (v == nullptr) {
        return unexpected(json::missing_field(key));
    }
    if (!v->is_string()) {
        return unexpected(invalid_type(*v, "a string"));
    }
    return std::string(v->get_string());
}

// Absent and null are both none.
expected<std::optional<std::string>, std::string> optional_text(const bj::object& o,
                                                                std::string_view key) {
    const auto* v = o.if_contains(key);
    if (v == nullptr || v->is_null()) {
        return std::optional<std::string>();
    }
    if (!v->is_string()) {
        return unexpected(invalid_type(*v, "a string"));
    }
    return std::optional<std::string>(std::string(v->get_string()));
}

// A string is refused here, before json::read_i64, so its text never reaches that reader's
// description.
expected<std::optional<std::int64_t>, std::string> optional_i64(const bj::object& o,
                                                                std::string_view key) {
    const auto* v = o.if_contains(key);
    if (v == nullptr || v->is_null()) {
        return std::optional<std::int64_t>();
    }
    if (v->is_string()) {
        return unexpected(invalid_type(*v, "i64"));
    }
    auto n = json::read_i64(*v);
    if (!n) {
        return unexpected(std::move(n.error()));
    }
    return std::optional<std::int64_t>(*n);
}

// duplicates maps a JSON pointer ("" for the top object, "/user" for the nested one) to the keys
// repeated there. The set keeps the keys sorted, so the alphabetically first one is reported; an
// empty result means there was none.
std::string first_duplicate(const std::map<std::string, std::set<std::string>>& duplicates,
                            const std::string& pointer) {
    auto it = duplicates.find(pointer);
    if (it == duplicates.end() || it->second.empty()) {
        return {};
    }
    return *it->second.begin();
}

// The numeric code followed by net::reason_phrase's wording for it, used when an error body holds
// no message.
std::string status_text(unsigned status) {
    return std::to_string(status) + " " + std::string(net::reason_phrase(status));
}

// Whether a failed token answer refuses the grant for good. Every refusal the
// hosted server gives for a sign-in (400, 401, a used or unknown code as 404,
// an expired flow or a weak password as 422, ...) is a 4xx; only a timeout, a
// rate limit or a server fault is worth trying again. A refused refresh ends
// the session and deletes the saved login, so there only the auth server's own
// refusals count (400 and 401): a 403 or 404 from a proxy, a captive portal
// or a misrouted address must not sign the user out.
bool declines(std::string_view grant_type, unsigned status) {
    // For example, a refresh answered with 403 is not declined, so it surfaces as Unreachable and
    // the saved login survives. A password grant answered with 403 is Declined. 408 and 429 are
    // never declined.
    if (grant_type == "refresh_token") {
        return status == 400 || status == 401;
    }
    return status >= 400 && status <= 499 && status != 408 && status != 429;
}

struct Answer {
    unsigned status = 0;
    std::string body;  // as UTF-8
};

// Sends one JSON POST with the key header; a failure is Unreachable with the
// client's description, which never holds the address.
rt::Awaitable<expected<Answer, api::AuthError>> post_json(expected<net::Client, std::string> client,
                                                          std::string url, std::string key,
                                                          std::string body) {
    // When the client failed to build, every request becomes Unreachable with the build error's
    // text.
    if (!client) {
        co_return unexpected(api::AuthError(api::auth_error::Unreachable{client.error()}));
    }
    net::Request request;
    request.method = net::Method::Post;
    request.url = std::move(url);
    request.headers.add("apikey", std::move(key));
    request.headers.add("content-type", "application/json");
    request.body = std::move(body);
    auto send = client->send(std::move(request));
    auto sent = co_await std::move(send);
    if (!sent) {
        co_return unexpected(
            api::AuthError(api::auth_error::Unreachable{std::move(sent.error().message)}));
    }
    if (sent->body_cut_short) {
        // An answer that could not be read whole is no refusal to act on.
        co_return unexpected(api::AuthError(
            api::auth_error::Unreachable{"the connection closed before the whole answer arrived"}));
    }
    // The body is converted with utf8_lossy, so an answer with bad bytes still yields text for
    // parsing.
    co_return Answer{sent->status, text::utf8_lossy(sent->body)};
}

rt::Awaitable<expected<api::Session, api::AuthError>> run_token(
    std::shared_ptr<const util::Config> config, expected<net::Client, std::string> client,
    std::string grant_type, boost::json::object body, std::optional<Identity> fallback) {
    // Checked before any request is built, so a build without a key never touches the network.
    if (config->publishable_key.empty()) {
        co_return unexpected(
            api::AuthError(api::auth_error::Unreachable{std::string(no_key_message)}));
    }
    // The grant type is form-encoded into the query, and the body object is serialized on its own.
    std::string url =
        config->supabase_url + "/auth/v1/token?grant_type=" + text::form_encode(grant_type);
    std::string text;
    json::append_object(text, body);
    auto post = post_json(client, std::move(url), config->publishable_key, std::move(text));
    auto answer = co_await std::move(post);
    if (!answer) {
        co_return unexpected(std::move(answer.error()));
    }
    if (answer->status >= 200 && answer->status <= 299) {
        // Any 2xx is read as a session. The fallback identity passes through, and a body that
        // can't be read becomes Unreachable.
        co_return parse_session(answer->body, fallback);
    }
    // The service's own message wins; only when the body has none does the status stand in, as in
    // "The sign-in server answered 500 …".
    std::string message =
        error_message(answer->body)
            .value_or("The sign-in server answered " + status_text(answer->status));
    if (declines(grant_type, answer->status)) {
        co_return unexpected(api::AuthError(api::auth_error::Declined{std::move(message)}));
    }
    co_return unexpected(api::AuthError(api::auth_error::Unreachable{std::move(message)}));
}

rt::Awaitable<expected<std::optional<api::Session>, api::AuthError>> run_sign_up(
    std::shared_ptr<const util::Config> config, expected<net::Client, std::string> client,
    std::string email, std::string password, std::optional<std::string> full_name) {
    using Result = expected<std::optional<api::Session>, api::AuthError>;
    if (config->publishable_key.empty()) {
        co_return Result(
            unexpected(api::AuthError(api::auth_error::Unreachable{std::string(no_key_message)})));
    }
    // The JSON is built by hand, quoting each value. The trimmed name goes under data.full_name
    // only when it is not empty.
    std::string text = "{\"email\":";
    json::append_quoted(text, email);
    text += ",\"password\":";
    json::append_quoted(text, password);
    if (full_name) {
        std::string name(text::trim_white_space(*full_name));
        if (!name.empty()) {
            text += ",\"data\":{\"full_name\":";
            json::append_quoted(text, name);
            text += '}';
        }
    }
    text += '}';
    // The redirect target, the configured site URL plus "/boards", is form-encoded as one query
    // value.
    std::string url = config->supabase_url +
                      "/auth/v1/signup?redirect_to=" + text::form_encode(config->url + "/boards");
    auto post = post_json(client, std::move(url), config->publishable_key, std::move(text));
    auto answer = co_await std::move(post);
    if (!answer) {
        co_return Result(unexpected(std::move(answer.error())));
    }
    const unsigned s = answer->status;
    if (s < 200 || s > 299) {
        std::string message =
            error_message(answer->body).value_or("The sign-up server answered " + status_text(s));
        // Unlike run_token, every 4xx is Declined here, 408 and 429 included; every other non-2xx
        // status is Unreachable.
        if (s >= 400 && s <= 499) {
            co_return Result(
                unexpected(api::AuthError(api::auth_error::Declined{std::move(message)})));
        }
        co_return Result(
            unexpected(api::AuthError(api::auth_error::Unreachable{std::move(message)})));
    }
    // A 2xx body that is not JSON, is not an object, or has no string access_token counts as a
    // pending confirmation rather than an error.
    auto parsed = json::parse(answer->body);
    if (parsed && parsed->is_object()) {
        const auto* token = parsed->get_object().if_contains("access_token");
        if (token != nullptr && token->is_string()) {
            // No fallback identity is given, so an answer with a token but no user object fails as
            // Unreachable.
            auto session = parse_session(answer->body, std::nullopt);
            if (!session) {
                co_return Result(unexpected(std::move(session.error())));
            }
            co_return Result(std::optional<api::Session>(std::move(*session)));
        }
    }
    // The service sent a confirmation e-mail; no session yet.
    co_return Result(std::optional<api::Session>());
}

}  // namespace

expected<TokenResponse, std::string> read_token_response(std::string_view body) {
    // parse_traced yields the value together with the keys repeated at each JSON pointer. These
    // are checked below for the top object and for "user".
    auto parsed = json::parse_traced(body);
    if (!parsed) {
        return unexpected(std::move(parsed.error()));
    }
    if (!parsed->value.is_object()) {
        return unexpected(invalid_type(parsed->value, "a token answer"));
    }
    if (auto dup = first_duplicate(parsed->duplicates, ""); !dup.empty()) {
        return unexpected(json::duplicate_field(dup));
    }
    const bj::object& o = parsed->value.get_object();
    TokenResponse r;
    auto access = required_text(o, "access_token");
    if (!access) {
        return unexpected(std::move(access.error()));
    }
    r.access_token = std::move(*access);
    auto refresh = required_text(o, "refresh_token");
    if (!refresh) {
        return unexpected(std::move(refresh.error()));
    }
    r.refresh_token = std::move(*refresh);
    auto expires_in = optional_i64(o, "expires_in");
    if (!expires_in) {
        return unexpected(std::move(expires_in.error()));
    }
    r.expires_in = *expires_in;
    auto expires_at = optional_i64(o, "expires_at");
    if (!expires_at) {
        return unexpected(std::move(expires_at.error()));
    }
    r.expires_at = *expires_at;
    // A user that is absent or null leaves r.user empty. Anything else must be an object with a
    // string id and an optional string email, and repeated keys inside it are checked only once it
    // is known to be an object.
    if (const auto* user = o.if_contains("user"); user != nullptr && !user->is_null()) {
        if (!user->is_object()) {
            return unexpected(invalid_type(*user, "a user"));
        }
        if (auto dup = first_duplicate(parsed->duplicates, "/user"); !dup.empty()) {
            return unexpected(json::duplicate_field(dup));
        }
        auto id = required_text(user->get_object(), "id");
        if (!id) {
            return unexpected(std::move(id.error()));
        }
        auto email = optional_text(user->get_object(), "email");
        if (!email) {
            return unexpected(std::move(email.error()));
        }
        r.user = TokenUser{std::move(*id), std::move(*email)};
    }
    return r;
}

std::optional<std::string> error_message(std::string_view body) {
    auto parsed = json::parse(body);
    if (!parsed || !parsed->is_object()) {
        return std::nullopt;
    }
    // The keys are tried in this fixed order, and non-string or empty values are skipped. So
    // {"msg":"","error":"x"} yields "x".
    for (std::string_view key : {"error_description", "msg", "message", "error"}) {
        const auto* v = parsed->get_object().if_contains(key);
        if (v != nullptr && v->is_string() && !v->get_string().empty()) {
            return std::string(v->get_string());
        }
    }
    return std::nullopt;
}

std::int64_t unix_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // Clamped at 0, so a clock set before 1970 never gives a negative time.
    return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    // The builtin stores the wrapped result and reports the overflow. A sum can overflow only when
    // b has the same sign as a, so b's sign picks the end: max + 1 gives max.
    if (__builtin_add_overflow(a, b, &out)) {
        return b > 0 ? std::numeric_limits<std::int64_t>::max()
                     : std::numeric_limits<std::int64_t>::min();
    }
    return out;
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    // a - b overflows upward only when b is negative, so b < 0 picks the maximum; for example, min
    // - 1 gives min.
    if (__builtin_sub_overflow(a, b, &out)) {
        return b < 0 ? std::numeric_limits<std::int64_t>::max()
                     : std::numeric_limits<std::int64_t>::min();
    }
    return out;
}

expected<api::Session, api::AuthError> parse_session(std::string_view body,
                                                     const std::optional<Identity>& fallback) {
    return parse_session_at(body, fallback, unix_now());
}

expected<api::Session, api::AuthError> parse_session_at(std::string_view body,
                                                        const std::optional<Identity>& fallback,
                                                        std::int64_t now) {
    // Every read failure becomes Unreachable, not Declined: the grant was accepted, but its answer
    // can't be used.
    auto answer = read_token_response(body);
    if (!answer) {
        return unexpected(api::AuthError(
            api::auth_error::Unreachable{std::string(unexpected_prefix) + answer.error() + ")"}));
    }
    api::Session s;
    // expires_in wins when both fields are present. For example, now 1000 and expires_in 3600 give
    // 4600, and a huge expires_in stops at the maximum instead of wrapping to a negative time.
    if (answer->expires_in) {
        s.expires_at = saturating_add(now, *answer->expires_in);
    } else if (answer->expires_at) {
        s.expires_at = *answer->expires_at;
    } else {
        // With neither field the session expires one hour from now.
        s.expires_at = saturating_add(now, 3600);
    }
    // The answer's user takes precedence over the fallback, even when a fallback is given.
    if (answer->user) {
        s.user_id = std::move(answer->user->id);
        s.email = std::move(answer->user->email);
    } else if (fallback) {
        s.user_id = fallback->user_id;
        s.email = fallback->email;
    } else {
        return unexpected(
            api::AuthError(api::auth_error::Unreachable{"The sign-in server sent no user"}));
    }
    // The tokens are moved out last, after every failing path has already returned.
    s.access_token = std::move(answer->access_token);
    s.refresh_token = std::move(answer->refresh_token);
    return s;
}

Auth Auth::create(util::Config config) {
    return create(std::move(config), net::ClientOptions{});
}

Auth Auth::create(util::Config config, net::ClientOptions options) {
    // The config sits behind a shared pointer, so copies of Auth and the requests they run all
    // share one immutable config.
    auto shared = std::make_shared<const util::Config>(std::move(config));
    auto client = net::Client::create(std::move(options));
    // A failed build is stored rather than thrown, so an Auth is returned either way. The stored
    // text later becomes each request's Unreachable message.
    if (!client) {
        return Auth(std::move(shared), unexpected("the HTTP client couldn't be set up (" +
                                                  client.error().message + ")"));
    }
    return Auth(std::move(shared), std::move(*client));
}

expected<void, api::AuthError> Auth::require_key() const {
    if (config_->publishable_key.empty()) {
        return unexpected(
            api::AuthError(api::auth_error::Unreachable{std::string(no_key_message)}));
    }
    return {};
}

rt::Awaitable<expected<api::Session, api::AuthError>> Auth::token(
    std::string grant_type, boost::json::object body, std::optional<Identity> fallback) const {
    // config_ and client_ are copied into the coroutine, so the request does not need this Auth to
    // outlive it.
    return run_token(config_, client_, std::move(grant_type), std::move(body), std::move(fallback));
}

rt::Awaitable<expected<std::optional<api::Session>, api::AuthError>> Auth::sign_up(
    std::string email, std::string password, std::optional<std::string> full_name) const {
    return run_sign_up(config_, client_, std::move(email), std::move(password),
                       std::move(full_name));
}

}  // namespace mirl_core::auth
