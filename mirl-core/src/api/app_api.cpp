/*
 * Turns one application-API call into an HTTP POST, and the response into an ApiResult. request
 * builds the POST from the configured origin, a bearer token and a JSON envelope. send_call sends
 * it on the shared client and passes the response to read_answer, which maps the status and body
 * to data or to one of the ApiError kinds. call and start run send_call as a task spawned on the
 * executor, and start also returns a handle that aborts it; await_call runs it inside the awaiting
 * coroutine. server_wait turns the rate-limit headers into a capped duration that only a 429
 * keeps.
 */
#include "api/app_api.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/error.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/system/system_error.hpp>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <utility>

#include "rt/future_await.hpp"
#include "util/json.hpp"

namespace mirl_core::api {

namespace bj = boost::json;

namespace {

constexpr std::string_view app_api_path = "/api/app/v1";
constexpr std::int64_t api_version = 2;
// Caps only the wait taken from x-ratelimit-reset, so a reset far ahead still gives at most 60 s;
// retry-after is held only at max_wait.
constexpr auto ratelimit_reset_cap = std::chrono::seconds(60);

// ---- answers ----

// A header holding an unsigned 64-bit decimal number: visible ASCII and tabs
// only, white space around it allowed, an optional "+", digits, no overflow.
std::optional<std::uint64_t> header_number(const net::Headers& headers, std::string_view name) {
    const auto raw = headers.get(name);
    if (!raw) {
        return std::nullopt;
    }
    // Any control character other than a tab, or any byte outside ASCII, makes the whole header
    // absent rather than being trimmed; for example "5\r" reads as no value.
    for (char ch : *raw) {
        const auto c = static_cast<unsigned char>(ch);
        if (c != '\t' && (c < 0x20 || c > 0x7E)) {
            return std::nullopt;
        }
    }
    std::string_view text = *raw;
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    if (text.starts_with('+')) {
        text.remove_prefix(1);
    }
    // With the all-digits check, fractions such as "1.5", negatives such as "-3" and HTTP dates
    // all read as absent.
    if (text.empty() ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // from_chars reports result_out_of_range for numbers above 18446744073709551615, so such a
    // header counts as absent instead of wrapping.
    if (ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return n;
}

// max_wait is 876000 hours, that is 3153600000 s; any count at or above it returns max_wait, so
// the signed cast below only ever sees smaller values.
std::chrono::steady_clock::duration seconds_saturating(std::uint64_t seconds) {
    constexpr auto cap = std::chrono::duration_cast<std::chrono::seconds>(max_wait).count();
    if (seconds >= static_cast<std::uint64_t>(cap)) {
        return max_wait;
    }
    return std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

// An empty body counts as blank, since all_of over an empty range is true.
bool is_blank_body(std::string_view body) {
    return std::all_of(body.begin(), body.end(),
                       [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

// The status alone picks the kind: 2xx gives data, 401 Unauthorized, 408, 429 and 5xx Unavailable,
// and everything else Rejected. The wait is read from the headers for every answer but is kept
// only for a 429.
ApiResult read_answer(net::Response response, std::chrono::system_clock::time_point now) {
    const auto wait = server_wait(response.headers, now);
    const unsigned code = response.status;
    // Only the stored status is clamped to the uint16 range; `code` stays unclamped for the range
    // tests below.
    const auto status = static_cast<std::uint16_t>(std::min(code, 65535u));
    auto body = json::parse(response.body);

    if (code >= 200 && code <= 299) {
        if (!body) {
            if (is_blank_body(response.body)) {
                return bj::value(nullptr);
            }
            // A page from a proxy or a portal: taking it as a success without
            // data would make a board look empty, so it is tried again later.
            return unexpected(api_error::Unavailable{
                "Couldn't reach Mirl (the answer isn't JSON). Check your connection.", std::nullopt,
                status});
        }
        // A 2xx JSON body that is not an object, or has no "data" key, yields null data, the same
        // as a blank body.
        if (auto* object = body->if_object()) {
            if (auto* data = object->if_contains("data")) {
                return std::move(*data);
            }
        }
        return bj::value(nullptr);
    }

    // This is the fallback when the body has no string "error": a 502 with an HTML page gives
    // "Request failed (502)", and from_service stays false.
    std::string message = "Request failed (" + std::to_string(code) + ")";
    bool from_service = false;
    if (body && body->is_object()) {
        if (const auto* error = body->get_object().if_contains("error");
            error && error->is_string()) {
            message = std::string(error->get_string());
            from_service = true;
        }
    }
    // A 401 drops whatever message the body carried.
    if (code == 401) {
        return unexpected(api_error::Unauthorized{});
    }
    if (code == 408 || code == 429 || (code >= 500 && code <= 599)) {
        return unexpected(
            api_error::Unavailable{std::move(message), code == 429 ? wait : std::nullopt, status});
    }
    // Every remaining status (1xx, 3xx, and 4xx other than 401, 408 and 429) ends here;
    // from_service records whether the message is the service's own JSON text.
    return unexpected(api_error::Rejected{std::move(message), status, from_service});
}

// workspaceId is always written, as JSON null when none is given, so the four reserved keys are
// always present.
std::string envelope(const std::string& tool, const bj::value& args,
                     const std::optional<std::string>& workspace_id) {
    bj::object env;
    env.reserve(4);
    env.emplace("tool", tool);
    env.emplace("args", args);
    if (workspace_id) {
        env.emplace("workspaceId", *workspace_id);
    } else {
        env.emplace("workspaceId", nullptr);
    }
    env.emplace("apiVersion", api_version);
    return bj::serialize(env);
}

// The client and request are taken by value, so the coroutine frame owns them for the whole
// exchange.
rt::Awaitable<ApiResult> send_call(net::Client client, net::Request request) {
    auto sending = client.send(std::move(request));
    net::Result<net::Response> got = co_await std::move(sending);
    if (!got) {
        if (got.error().kind == net::ErrorKind::Cancelled) {
            // The task is being aborted; let that unwind it.
            throw boost::system::system_error(boost::asio::error::operation_aborted);
        }
        // Every other transport failure becomes Unavailable with no status and no wait.
        co_return unexpected(no_answer(got.error().message));
    }
    // The wall clock is read only after the response has arrived, so x-ratelimit-reset is measured
    // against the time of the answer.
    co_return read_answer(std::move(*got), std::chrono::system_clock::now());
}

}  // namespace

// ---- waits ----

std::optional<std::chrono::steady_clock::duration> server_wait(
    const net::Headers& headers, std::chrono::system_clock::time_point now) {
    // A valid retry-after wins even when x-ratelimit-reset is also present.
    if (auto seconds = header_number(headers, "retry-after")) {
        return seconds_saturating(*seconds);
    }
    if (auto reset = header_number(headers, "x-ratelimit-reset")) {
        const auto since_epoch = now.time_since_epoch();
        // A clock reading before the epoch can't be compared with an unsigned reset time, so it
        // gives no wait.
        if (since_epoch.count() < 0) {
            return std::nullopt;
        }
        const auto now_s = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
        if (now_s >= *reset) {
            return std::nullopt;
        }
        // For example, with now at 1000 s a reset of 1030 gives 30 s, while a reset of 1500 is
        // held at 60 s.
        const std::uint64_t ahead = *reset - now_s;
        return std::chrono::seconds(std::min<std::uint64_t>(
            ahead, static_cast<std::uint64_t>(ratelimit_reset_cap.count())));
    }
    return std::nullopt;
}

std::optional<std::chrono::steady_clock::duration> server_wait(const net::Headers& headers) {
    return server_wait(headers, std::chrono::system_clock::now());
}

// ---- the client ----

AppApi::AppApi(util::Config config, rt::Executor executor, net::Client client)
    : config_(std::move(config)), executor_(std::move(executor)), client_(std::move(client)) {}

// Only the timeout is passed on; every other client setting keeps the defaults of
// net::ClientOptions.
AppApi AppApi::create(util::Config config, rt::Executor executor, AppApiOptions options) {
    net::ClientOptions client_options;
    client_options.timeout = options.timeout;
    auto client = net::Client::create(std::move(client_options));
    if (!client) {
        std::fprintf(stderr, "the HTTP client builds with its default TLS setup: %s\n",
                     client.error().message.c_str());
        std::abort();
    }
    return AppApi(std::move(config), std::move(executor), std::move(*client));
}

rt::Future<ApiResult> AppApi::call(std::string access_token, std::string tool,
                                   std::optional<std::string> workspace_id,
                                   boost::json::value args) {
    // start's cancel handle is dropped here, so a call made this way can't be called off through
    // it.
    return start(std::move(access_token), std::move(tool), std::move(workspace_id), std::move(args))
        .result;
}

net::Request AppApi::request(const std::string& access_token, const std::string& tool,
                             const std::optional<std::string>& workspace_id,
                             const boost::json::value& args) const {
    net::Request request;
    request.method = net::Method::Post;
    request.url = config_.url + std::string(app_api_path);
    request.headers.add("authorization", "Bearer " + access_token);
    request.headers.add("content-type", "application/json");
    request.body = envelope(tool, args, workspace_id);
    return request;
}

api::StartedCall AppApi::start(std::string access_token, std::string tool,
                               std::optional<std::string> workspace_id, boost::json::value args) {
    // The request is built before the task is spawned, so the task owns its copy, and the strings
    // passed in may go away once start returns.
    auto task =
        rt::spawn(executor_, send_call(client_, request(access_token, tool, workspace_id, args)));
    // The abort handle is taken before the task is moved into the future; the cancel lambda holds
    // its own copy of it.
    auto abort = task.abort_handle();
    return {rt::future_of(std::move(task),
                          [](const rt::TaskError& e) -> ApiResult {
                              return unexpected(no_answer(e.message));
                          }),
            [abort] { abort.abort(); }};
}

rt::Awaitable<ApiResult> AppApi::await_call(std::string access_token, std::string tool,
                                            std::optional<std::string> workspace_id,
                                            boost::json::value args) {
    // No task is spawned here: the exchange runs in the caller's task, so aborting that task
    // cancels the send, and send_call then rethrows operation_aborted.
    return send_call(client_, request(access_token, tool, workspace_id, args));
}

}  // namespace mirl_core::api
