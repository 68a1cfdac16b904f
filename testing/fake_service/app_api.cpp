/*
 * Answers the application API's single POST endpoint. bearer_token pulls the token from the
 * authorization header, and TokenPolicy decides whether that token is taken. handle_app_api then
 * checks the JSON envelope field by field and passes tool, args and workspace to Store::call,
 * wrapping the value it gets back as {"data": ...}. Each failed check returns at once with its own
 * status, so only the first problem found is reported. TokenPolicy's refused set is guarded by its
 * mutex, so tests can change it while requests are being served.
 */
#include "fake_service/app_api.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>
#include <cctype>

namespace json = boost::json;

namespace mirl_fake {

namespace {

std::optional<json::value> parse_json(std::string_view text) {
    json::parse_options options;
    // Nesting deeper than 64 levels makes the parse fail, which callers see as no value, so
    // handle_app_api answers 400.
    options.max_depth = 64;
    boost::system::error_code ec;
    json::value v = json::parse(text, ec, {}, options);
    if (ec) {
        return std::nullopt;
    }
    return v;
}

// Strips only spaces and tabs from both ends; a header made only of blanks becomes empty.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

}  // namespace

void TokenPolicy::refuse(std::string token) {
    std::lock_guard lock(mutex_);
    refused_.insert(std::move(token));
}

void TokenPolicy::accept(const std::string& token) {
    std::lock_guard lock(mutex_);
    refused_.erase(token);
}

bool TokenPolicy::accepts(std::string_view token) const {
    std::lock_guard lock(mutex_);
    // An empty token is never accepted, even if it was never refused; the transparent comparator
    // lets the string_view be looked up directly.
    return !token.empty() && !refused_.contains(token);
}

std::optional<std::string> bearer_token(const HttpRequest& request) {
    auto header = request.header("authorization");
    if (!header) {
        return std::nullopt;
    }
    std::string_view value = trim(*header);
    constexpr std::string_view scheme = "bearer ";
    // This length test rejects "Bearer " with nothing after it before the loop could read past the
    // end. Example: "  Bearer  abc " trims to "Bearer  abc", matches "bearer " in any case, and
    // the remainder " abc" trims to "abc".
    if (value.size() <= scheme.size()) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(value[i])) != scheme[i]) {
            return std::nullopt;
        }
    }
    std::string_view token = trim(value.substr(scheme.size()));
    if (token.empty()) {
        return std::nullopt;
    }
    return std::string(token);
}

std::optional<std::string> envelope_tool(std::string_view body) {
    auto v = parse_json(body);
    if (!v || !v->is_object()) {
        return std::nullopt;
    }
    auto it = v->get_object().find("tool");
    if (it == v->get_object().end() || !it->value().is_string()) {
        return std::nullopt;
    }
    return std::string(it->value().get_string());
}

HttpResponse handle_app_api(Store& store, const TokenPolicy& tokens, const HttpRequest& request) {
    // Because the checks run in this order, a GET with a bad token gets 405, and a bad token with
    // a broken body gets 401.
    if (request.method != "POST") {
        HttpResponse r = error_response(405, "Use POST");
        r.headers.emplace_back("allow", "POST");
        return r;
    }
    auto token = bearer_token(request);
    if (!token) {
        return error_response(401, "Missing access token");
    }
    if (!tokens.accepts(*token)) {
        return error_response(401, "Invalid or expired access token");
    }
    auto body = parse_json(request.body);
    if (!body) {
        return error_response(400, "The body is not valid JSON");
    }
    if (!body->is_object()) {
        return error_response(400, "The body must be a JSON object");
    }
    const json::object& envelope = body->get_object();
    auto version = envelope.find("apiVersion");
    // The version must be a JSON integer equal to app_api_version, so 2.0 or "2" is refused.
    if (version == envelope.end() || !version->value().is_int64() ||
        version->value().get_int64() != app_api_version) {
        return error_response(400, "Unsupported apiVersion (expected 2)");
    }
    auto tool = envelope.find("tool");
    if (tool == envelope.end() || !tool->value().is_string()) {
        return error_response(400, "tool is required");
    }
    // args may hold any JSON value, null included; only a missing key is refused.
    auto args = envelope.find("args");
    if (args == envelope.end()) {
        return error_response(400, "args is required");
    }
    auto ws = envelope.find("workspaceId");
    // The key must be present; null means no workspace.
    if (ws == envelope.end() || !(ws->value().is_string() || ws->value().is_null())) {
        return error_response(400, "workspaceId must be a text or null");
    }
    std::optional<std::string> workspace;
    if (ws->value().is_string()) {
        workspace = std::string(ws->value().get_string());
    }
    auto result = store.call(tool->value().get_string(), args->value(), workspace);
    if (!result) {
        return error_response(result.error().status, result.error().message);
    }
    return json_response(200, json::object{{"data", std::move(*result)}});
}

}  // namespace mirl_fake
