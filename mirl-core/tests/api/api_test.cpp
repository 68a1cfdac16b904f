/*
 * Tests the app API client against an in-process fake service. It covers how server_wait reads the
 * retry-after and x-ratelimit-reset headers, how AppApi posts a JSON envelope and sorts each
 * answer by HTTP status into data, Rejected, Unauthorized or Unavailable, and how AppApiTransport
 * fetches tokens and calls once more after a 401. The ServiceTest fixture starts a fake service
 * seeded with demo data and a runtime for each test. Faults are queued on the service before the
 * call they should hit, and every call is awaited with the kLimit guard. The fake service records
 * the requests it gets, so tests check bodies, bearer headers, request counts and connection
 * counts after the calls end.
 */
#include "api/app_api.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_to.hpp>
#include <chrono>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/transport.hpp"
#include "fake_service/service.hpp"
#include "rt/clock.hpp"
#include "rt/future_await.hpp"
#include "rt/oneshot.hpp"
#include "rt/runtime.hpp"

namespace {

using namespace std::chrono_literals;
namespace api = mirl_core::api;
namespace util = mirl_core::util;
namespace bj = boost::json;
namespace rt = mirl_core::rt;
using api::ApiError;
using api::ApiResult;
using api::api_error::Rejected;
using api::api_error::Unauthorized;
using api::api_error::Unavailable;
using mirl_core::unexpected;
using mirl_fake::FakeService;
using mirl_fake::Fault;
using Wait = std::optional<std::chrono::steady_clock::duration>;

// Generous: CI may be a loaded two-core machine.
constexpr auto kLimit = 20s;

// Turns a result into text for failure messages: the serialized JSON value on success, or the
// error through its stream operator. Several tests also search this text to check that no address,
// port or token appears in an error.
std::string describe(const ApiResult& r) {
    std::ostringstream out;
    if (r) {
        out << "data " << bj::serialize(*r);
    } else {
        out << r.error();
    }
    return out.str();
}

// Blocks the test thread on the future for at most kLimit. A call that never completes then fails
// the test with an exception instead of hanging it. wait() is reached only after wait_for has
// reported the future ready.
template <class T>
T await(rt::Future<T> f) {
    if (!f.wait_for(kLimit)) {
        throw std::runtime_error("the call did not complete");
    }
    return std::move(f).wait();
}

// The configuration the program would read with these variables set.
util::Config config_from(std::map<std::string, std::string> vars) {
    // The lambda captures the map by value, so the lookup still works after config_from returns. A
    // name missing from the map reads as unset, as an absent environment variable would.
    return util::Config::from_lookup([vars](std::string_view name) -> std::optional<std::string> {
        auto it = vars.find(std::string(name));
        if (it == vars.end()) {
            return std::nullopt;
        }
        return it->second;
    });
}

// ---------------------------------------------------------------------------
// Waits asked for by the service

mirl_core::net::Headers headers(std::vector<std::pair<std::string, std::string>> fields) {
    // Fields are added in order and duplicates are kept, which the "the first of two" case below
    // relies on.
    mirl_core::net::Headers h;
    for (auto& [name, value] : fields) {
        h.add(std::move(name), std::move(value));
    }
    return h;
}

// Table of server_wait cases against a fixed wall clock. retry-after must be a plain decimal count
// of seconds, with one optional "+" and spaces or tabs around it. Fractions, signs, hex, dates,
// control bytes and non-ASCII digits give no wait. A value that overflows u64 is rejected, while a
// huge value that fits is held at api::max_wait. x-ratelimit-reset is an absolute epoch second:
// the wait is the reset minus now, capped at 60 s, and a reset at or before now gives none.
// retry-after is read first, and an unreadable one falls through to the reset header.
TEST(ServerWait, ReadsRetryAfterThenRatelimitReset) {
    constexpr std::int64_t now_s = 1'700'000'000;
    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(now_s));
    // Turns an epoch second into header text. For example, now_s + 600 gives "1700000600", a reset
    // 600 s ahead, which the 60 s cap trims.
    auto at = [](std::int64_t s) { return std::to_string(s); };
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> fields;
        Wait expected;
    };
    const std::vector<Case> cases = {
        {"no header", {}, std::nullopt},
        {"seconds", {{"retry-after", "120"}}, 120s},
        {"zero", {{"retry-after", "0"}}, 0s},
        {"any case of the name", {{"Retry-After", "7"}}, 7s},
        {"plus and white space", {{"retry-after", " \t+7 \t"}}, 7s},
        {"the first of two", {{"retry-after", "3"}, {"retry-after", "9"}}, 3s},
        {"a fraction", {{"retry-after", "1.5"}}, std::nullopt},
        {"negative", {{"retry-after", "-1"}}, std::nullopt},
        {"date form", {{"retry-after", "Wed, 21 Oct 2015 07:28:00 GMT"}}, std::nullopt},
        {"empty", {{"retry-after", ""}}, std::nullopt},
        {"plus alone", {{"retry-after", "+"}}, std::nullopt},
        {"two signs", {{"retry-after", "++5"}}, std::nullopt},
        {"inner space", {{"retry-after", "1 2"}}, std::nullopt},
        {"hex", {{"retry-after", "0x10"}}, std::nullopt},
        {"control character", {{"retry-after", "12\x01"}}, std::nullopt},
        {"non-ASCII digits", {{"retry-after", "\xD9\xA1\xD9\xA2"}}, std::nullopt},
        {"u64 overflow", {{"retry-after", "18446744073709551616"}}, std::nullopt},
        {"centuries are held at the cap", {{"retry-after", "99999999999"}}, api::max_wait},
        {"u64 max is held at the cap", {{"retry-after", "18446744073709551615"}}, api::max_wait},
        {"reset 600 s ahead is capped", {{"x-ratelimit-reset", at(now_s + 600)}}, 60s},
        {"reset 30 s ahead", {{"x-ratelimit-reset", at(now_s + 30)}}, 30s},
        {"reset now", {{"x-ratelimit-reset", at(now_s)}}, std::nullopt},
        {"reset passed", {{"x-ratelimit-reset", at(now_s - 5)}}, std::nullopt},
        {"reset far ahead", {{"x-ratelimit-reset", "18446744073709551615"}}, 60s},
        {"reset not a number", {{"x-ratelimit-reset", "soon"}}, std::nullopt},
        {"retry-after wins", {{"x-ratelimit-reset", at(now_s + 10)}, {"retry-after", "5"}}, 5s},
        {"unreadable retry-after falls through",
         {{"retry-after", "soon"}, {"x-ratelimit-reset", at(now_s + 10)}},
         10s},
    };
    // SCOPED_TRACE labels any failure with the case name, since every case goes through this one
    // EXPECT.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(api::server_wait(headers(c.fields), now), c.expected);
    }
}

// A reset at 1001 against a clock at 1000.9 s must give 1 s. That means the clock is taken in
// whole seconds, 1000, and 1001 - 1000 = 1. Rounding the clock up to 1001 would give no wait. A
// clock before the epoch gives no wait at all, even though a reset at 5 lies ahead of it.
TEST(ServerWait, RatelimitResetUsesWholeSecondsAndNoClockBeforeTheEpoch) {
    const auto reset = headers({{"x-ratelimit-reset", "1001"}});
    const auto just_before = std::chrono::system_clock::time_point(1000s + 900ms);
    EXPECT_EQ(api::server_wait(reset, just_before), Wait(1s));

    const auto before_epoch = std::chrono::system_clock::time_point(-10s);
    EXPECT_EQ(api::server_wait(headers({{"x-ratelimit-reset", "5"}}), before_epoch), std::nullopt);
}

// The largest accepted retry-after, after capping, must still be addable to both the fake clock
// and the real steady clock without wrapping into the past.
TEST(ServerWait, TheLongestWaitStillGivesADeadlineAfterNow) {
    const auto wait = api::server_wait(headers({{"retry-after", "18446744073709551615"}}));
    ASSERT_TRUE(wait);
    rt::FakeClock fake;
    EXPECT_GT(fake.now() + *wait, fake.now());
    const auto now = std::chrono::steady_clock::now();
    EXPECT_GT(now + *wait, now);
    // 24 * 365 * 50 hours is fifty 365-day years; the cap must be at least that long.
    EXPECT_GE(*wait, std::chrono::hours(24 * 365 * 50));
}

// ---------------------------------------------------------------------------
// Calls against the fake service

class ServiceTest : public ::testing::Test {
  protected:
    // Starts a fake service seeded with demo data, then a fresh runtime. An ASSERT in SetUp stops
    // the test before its body if either one fails to start. service_ is an optional because a
    // FakeService exists only once start has succeeded.
    void SetUp() override {
        mirl_fake::Options options;
        options.seed_demo = true;
        auto started = FakeService::start(options);
        ASSERT_TRUE(started) << started.error();
        service_.emplace(std::move(*started));
        auto runtime = rt::Runtime::start();
        ASSERT_TRUE(runtime) << runtime.error();
        runtime_ = std::move(*runtime);
    }

    FakeService& service() { return *service_; }
    // Every AppApi in these tests runs its calls on this runtime's executor.
    rt::Executor executor() const { return runtime_->handle().executor; }

    // Through the configuration, trailing "/" and all, as the program does.
    api::AppApi make_api(api::AppApiOptions options = {}) {
        // The trailing "/" is added on purpose. The request tests then also check that the client
        // joins the base URL with its own path into the target "/api/app/v1".
        return api::AppApi::create(config_from({{"MIRL_URL", service_->base_url() + "/"}}),
                                   executor(), options);
    }

    // Starts one call and blocks until its result, under the kLimit guard of await.
    static ApiResult call(api::AppApi& api, std::string token, std::string tool,
                          std::optional<std::string> workspace, bj::value args) {
        return await(
            api.call(std::move(token), std::move(tool), std::move(workspace), std::move(args)));
    }

    // Declared before the runtime, so the runtime (and every call on it)
    // ends first.
    std::optional<FakeService> service_;
    std::unique_ptr<rt::Runtime> runtime_;
};

using AppApiCall = ServiceTest;

// Makes three calls with different tokens, tools, workspaces and args. The envelope must list
// tool, args, workspaceId and apiVersion in that order. args keep their own key order (zeta before
// alpha), an absent workspace is sent as null, and args that are not an object are sent as they
// are. Each request must be a POST to /api/app/v1 with its own bearer token and a JSON content
// type. The first call also checks that the demo seed lists exactly one workspace.
TEST_F(AppApiCall, PostsTheEnvelopeWithTheBearerToken) {
    auto api = make_api();
    ApiResult listed = call(api, "tok-1", "workspaces_list", std::nullopt, bj::object{});
    ASSERT_TRUE(listed) << describe(listed);
    // if_contains returns null when there is no "items" key, and the ternary guards against an
    // answer that is not an object. The ASSERT below then catches both cases instead of
    // dereferencing nothing.
    const bj::value* items =
        listed->is_object() ? listed->as_object().if_contains("items") : nullptr;
    ASSERT_TRUE(items && items->is_array() && items->as_array().size() == 1u) << describe(listed);
    EXPECT_EQ(bj::value_to<std::string>(items->as_array()[0].at("id")),
              mirl_fake::demo::workspace_id);

    bj::object args;
    args["board_id"] = "b-1";
    args["zeta"] = 1;
    args["alpha"] = bj::array{true, nullptr};
    (void)call(api, "tok-2", "boards_get", "ws-1", args);
    (void)call(api, "tok-3", "custom", std::nullopt, "not an object");

    const auto requests = service().requests();
    // The two calls whose results are ignored still reach the service, so three requests are
    // recorded.
    ASSERT_EQ(requests.size(), 3u);
    const std::vector<std::string> bodies = {
        R"({"tool":"workspaces_list","args":{},"workspaceId":null,"apiVersion":2})",
        R"({"tool":"boards_get","args":{"board_id":"b-1","zeta":1,"alpha":[true,null]},)"
        R"("workspaceId":"ws-1","apiVersion":2})",
        R"({"tool":"custom","args":"not an object","workspaceId":null,"apiVersion":2})",
    };
    const std::vector<std::string> tokens = {"tok-1", "tok-2", "tok-3"};
    for (std::size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(requests[i].method, "POST");
        EXPECT_EQ(requests[i].target, "/api/app/v1");
        EXPECT_EQ(requests[i].body, bodies[i]);
        EXPECT_EQ(mirl_fake::find_header(requests[i].headers, "authorization"),
                  "Bearer " + tokens[i]);
        EXPECT_EQ(mirl_fake::find_header(requests[i].headers, "content-type"), "application/json");
    }
}

// Appends extra headers after the ones the fault already carries. Used to add location,
// retry-after or padding to an answer.
Fault with_headers(Fault f, mirl_fake::Headers extra) {
    for (auto& h : extra) {
        f.headers.push_back(std::move(h));
    }
    return f;
}

// Each case queues one canned answer with fail_next before its call. On 200 or 204 the "data"
// member is returned, and an empty body, a missing data member or an array all give null. A 200
// body that is not JSON is Unavailable with status 200. 3xx and 4xx answers are Rejected: an
// "error" text from Fault::answer is kept, and those cases expect the third Rejected field true;
// otherwise the message is "Request failed (N)". 401 is Unauthorized with no text. 408, 429 and
// 5xx are Unavailable, and only 429 carries a wait.
TEST_F(AppApiCall, SortsAnswersByStatus) {
    // The real wall clock in epoch seconds, since the client reads x-ratelimit-reset against the
    // system clock here. now_s + 600 stays beyond the 60 s cap even on a slow run.
    const auto now_s = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    // The no_answer wording expected when a 200 answer's body is an HTML page rather than JSON.
    const std::string reason =
        "Couldn't reach Mirl (the answer isn't JSON). Check your connection.";
    const std::string html = "<html><body><h1>502 Bad Gateway</h1></body></html>";
    struct Case {
        std::string name;
        Fault fault;
        ApiResult expected;
    };
    const std::vector<Case> cases = {
        {"200 with data", Fault::raw(200, R"({"data":5})", "application/json"), bj::value(5)},
        {"200 with data and more",
         Fault::raw(200, R"({"meta":1,"data":{"id":"t-1"}})", "application/json"),
         bj::value(bj::object{{"id", "t-1"}})},
        {"200 empty", Fault::raw(200, "", "application/json"), bj::value(nullptr)},
        {"204", Fault::raw(204, "", "application/json"), bj::value(nullptr)},
        {"200 without data", Fault::raw(200, R"({"items":[]})", "application/json"),
         bj::value(nullptr)},
        {"200 with an array", Fault::raw(200, "[1,2]", "application/json"), bj::value(nullptr)},
        {"200 with a page that is not JSON", Fault::raw(200, html, "text/html"),
         unexpected(ApiError(Unavailable{reason, std::nullopt, 200}))},
        {"404 with an error text", Fault::answer(404, "Not found"),
         unexpected(ApiError(Rejected{"Not found", 404, true}))},
        {"404 with an HTML page", Fault::raw(404, html, "text/html"),
         unexpected(ApiError(Rejected{"Request failed (404)", 404}))},
        {"400 with an empty error text", Fault::answer(400, ""),
         unexpected(ApiError(Rejected{"", 400, true}))},
        {"422 with an error that is not text",
         Fault::raw(422, R"({"error":{"code":7}})", "application/json"),
         unexpected(ApiError(Rejected{"Request failed (422)", 422}))},
        {"403", Fault::answer(403, "No access to this workspace"),
         unexpected(ApiError(Rejected{"No access to this workspace", 403, true}))},
        {"302 is not followed",
         with_headers(Fault::raw(302, "", "text/plain"), {{"location", "https://elsewhere.test/"}}),
         unexpected(ApiError(Rejected{"Request failed (302)", 302}))},
        {"401 drops the message", Fault::answer(401, "JWT expired"),
         unexpected(ApiError(Unauthorized{}))},
        {"408", Fault::answer(408, "Took too long"),
         unexpected(ApiError(Unavailable{"Took too long", std::nullopt, 408}))},
        {"429 with retry-after", Fault::retry_after("120"),
         unexpected(ApiError(Unavailable{"Too many requests, slow down", 120s, 429}))},
        {"429 with a reset 600 s ahead", Fault::ratelimit_reset(std::to_string(now_s + 600)),
         unexpected(ApiError(Unavailable{"Too many requests, slow down", 60s, 429}))},
        {"429 with a date", Fault::retry_after("Wed, 21 Oct 2015 07:28:00 GMT"),
         unexpected(ApiError(Unavailable{"Too many requests, slow down", std::nullopt, 429}))},
        {"503 ignores retry-after",
         with_headers(Fault::answer(503, "Down for maintenance"), {{"retry-after", "5"}}),
         unexpected(ApiError(Unavailable{"Down for maintenance", std::nullopt, 503}))},
        {"500 with an HTML page", Fault::raw(500, html, "text/html"),
         unexpected(ApiError(Unavailable{"Request failed (500)", std::nullopt, 500}))},
        {"599", Fault::raw(599, "", "text/plain"),
         unexpected(ApiError(Unavailable{"Request failed (599)", std::nullopt, 599}))},
    };
    // A single client serves every case, so the table also shows that a failed answer leaves the
    // client usable for the next call.
    auto api = make_api();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service().fail_next(c.fault);
        const ApiResult got = call(api, "tok", "boards_list", "ws-1", bj::object{});
        // Compares the whole result, so the message, wait and status must all match.
        EXPECT_TRUE(got == c.expected)
            << "got " << describe(got) << "\nexpected " << describe(c.expected);
    }
}

// True only for the shape no_answer builds: an Unavailable with no status, no wait, and the
// message "Couldn't reach Mirl (…). Check your connection." with any reason inside the
// parentheses.
bool is_no_answer(const ApiResult& r) {
    if (r) {
        return false;
    }
    const auto* u = std::get_if<Unavailable>(&r.error());
    return u != nullptr && !u->status && !u->wait &&
           u->message.starts_with("Couldn't reach Mirl (") &&
           u->message.ends_with("). Check your connection.");
}

// Three failures where no whole answer arrives: a dropped connection, a 200 body cut short, and a
// 200 KiB header. Each must be a no-answer Unavailable. Its text must contain neither the loopback
// address, nor the service port, nor the token. The client must still work afterwards.
TEST_F(AppApiCall, BrokenAnswersAreUnavailableWithoutStatus) {
    Fault truncated_ok =
        Fault::raw(200, R"({"data":{"tickets":[1,2,3,4,5,6,7,8]}})", "application/json");
    truncated_ok.truncate = true;
    // 200 * 1024 bytes of padding in one header. The case expects the client to give no answer
    // rather than return the data 1.
    Fault huge_header = with_headers(Fault::raw(200, R"({"data":1})", "application/json"),
                                     {{"x-padding", std::string(200 * 1024, 'a')}});
    struct Case {
        std::string name;
        Fault fault;
    };
    const std::vector<Case> cases = {
        {"dropped connection", Fault::dropped()},
        {"truncated success", truncated_ok},
        {"huge header", huge_header},
    };
    auto api = make_api();
    // The port as text, searched for in each error to check that it does not leak.
    const std::string port = std::to_string(service().port());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service().fail_next(c.fault);
        const ApiResult got = call(api, "secret-token", "tickets_list", "ws-1", bj::object{});
        EXPECT_TRUE(is_no_answer(got)) << describe(got);
        const std::string text = describe(got);
        EXPECT_EQ(text.find("127.0.0.1"), std::string::npos) << text;
        EXPECT_EQ(text.find(port), std::string::npos) << text;
        EXPECT_EQ(text.find("secret-token"), std::string::npos) << text;
    }
    // The client is still usable afterwards.
    ApiResult listed = call(api, "tok", "workspaces_list", std::nullopt, bj::object{});
    EXPECT_TRUE(listed) << describe(listed);
}

// A failure answer whose body breaks off is still sorted by its status, with
// the message for a body without one: a cut-short 401 still leads to a
// refresh, a cut-short 404 is not tried again for ever.
TEST_F(AppApiCall, AFailureAnswerCutShortIsSortedByItsStatus) {
    // Sets truncate on a copy of the fault, so that answer's body breaks off.
    auto cut_short = [](Fault f) {
        f.truncate = true;
        return f;
    };
    struct Case {
        std::string name;
        Fault fault;
        ApiError expected;
    };
    // The text in a cut body is lost, so each message falls back to "Request failed (N)". The 429
    // still keeps its 120 s, because that wait comes from the retry-after header, not the body.
    const std::vector<Case> cases = {
        {"401", cut_short(Fault::answer(401, "JWT expired")), Unauthorized{}},
        {"404", cut_short(Fault::answer(404, "Not found")), Rejected{"Request failed (404)", 404}},
        {"503", cut_short(Fault::answer(503, "Down")),
         Unavailable{"Request failed (503)", std::nullopt, 503}},
        {"429 keeps its wait", cut_short(Fault::retry_after("120")),
         Unavailable{"Request failed (429)", 120s, 429}},
    };
    auto api = make_api();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service().fail_next(c.fault);
        const ApiResult got = call(api, "tok", "boards_list", "ws-1", bj::object{});
        const ApiResult expected = unexpected(c.expected);
        EXPECT_TRUE(got == expected)
            << "got " << describe(got) << "\nexpected " << describe(expected);
    }
}

// Three calls that must fail before any request reaches the live service: a port freed by a
// stopped service, an address that does not parse, and a token with CR LF that would add a header.
// Each must be a no-answer, and its text must echo neither the bad address nor the injected
// header. The live service must record zero requests, which for the third case means the token is
// refused before anything is sent.
TEST_F(AppApiCall, RequestsThatCannotBeSentAreUnavailable) {
    // A port nobody listens on: a service stopped after binding it.
    auto gone = FakeService::start();
    ASSERT_TRUE(gone);
    const std::string gone_url = gone->base_url();
    gone->stop();

    struct Case {
        std::string name;
        std::string url;
        std::string token;
    };
    const std::vector<Case> cases = {
        {"nothing listening", gone_url, "tok"},
        {"an address that does not parse", "not an address", "tok"},
        {"a token that would inject a header", service().base_url(), "tok\r\nx-evil: 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case builds its own client, because the URL comes from the configuration given to
        // create.
        auto api = api::AppApi::create(config_from({{"MIRL_URL", c.url}}), executor());
        const ApiResult got = call(api, c.token, "workspaces_list", std::nullopt, bj::object{});
        EXPECT_TRUE(is_no_answer(got)) << describe(got);
        EXPECT_EQ(describe(got).find("x-evil"), std::string::npos);
        EXPECT_EQ(describe(got).find("not an address"), std::string::npos);
    }
    EXPECT_EQ(service().request_count(), 0u);
}

// A 300 ms timeout against an answer held for 10 s. The call must end as a no-answer whose text
// mentions "timed out", in well under 5 s.
TEST_F(AppApiCall, ASlowServerEndsAtTheDeadline) {
    api::AppApiOptions options;
    options.timeout = 300ms;
    auto api = make_api(options);
    service().fail_next(Fault::slow(10s));
    const auto started = std::chrono::steady_clock::now();
    const ApiResult got = call(api, "tok", "workspaces_list", std::nullopt, bj::object{});
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(is_no_answer(got)) << describe(got);
    EXPECT_NE(describe(got).find("timed out"), std::string::npos) << describe(got);
    EXPECT_LT(took, 5s);
}

// start returns a handle with cancel and a result future. Waiting until the service has the
// request makes the cancel hit a call that is already under way. The result must be a no-answer
// within 5 s.
TEST_F(AppApiCall, ACallCalledOffEndsAtOnceWithoutAnAnswer) {
    auto api = make_api();
    service().fail_tool("boards_list", Fault::slow(10s));
    const auto started = std::chrono::steady_clock::now();
    auto call = api.start("tok", "boards_list", "ws-1", bj::object{});
    ASSERT_TRUE(service().wait_for_requests(1, 5s));
    call.cancel();
    const ApiResult got = await(std::move(call.result));
    EXPECT_TRUE(is_no_answer(got)) << describe(got);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    call.cancel();  // once it has ended, nothing
}

TEST_F(AppApiCall, CallsRunAtOnce) {
    auto api = make_api();
    // Each call waits 1 s at the service; run one after another they would
    // take 8 s.
    service().fail_tool("workspaces_list", Fault::slow(1s));
    // All eight futures are started before any is awaited, so the calls overlap at the service.
    // Awaiting them one by one afterwards does not serialize them.
    std::vector<rt::Future<ApiResult>> calls;
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 8; ++i) {
        calls.push_back(api.call("tok", "workspaces_list", std::nullopt, bj::object{}));
    }
    for (auto& f : calls) {
        const ApiResult got = await(std::move(f));
        EXPECT_TRUE(got && got->is_object()) << describe(got);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

// ---------------------------------------------------------------------------
// The transport: tokens and the one retry after 401

// Hands out scripted results, one per call; the last one repeats.
class ScriptedTokens : public mirl_core::api::TokenSource {
  public:
    using TokenResult = mirl_core::api::TokenResult;

    // The vectors are copied into deques so that next can pop from the front. A mutex guards the
    // script and the counters, because the transport may ask for tokens from runtime threads. The
    // counters let tests check how often each kind of token was requested.
    ScriptedTokens(std::vector<TokenResult> access, std::vector<TokenResult> refreshes)
        : access_(access.begin(), access.end()), refreshes_(refreshes.begin(), refreshes.end()) {}

    rt::Future<TokenResult> access_token() override {
        std::lock_guard lock(mutex_);
        ++access_calls_;
        return rt::Future<TokenResult>::ready(next(access_));
    }
    rt::Future<TokenResult> refresh() override {
        std::lock_guard lock(mutex_);
        ++refresh_calls_;
        return rt::Future<TokenResult>::ready(next(refreshes_));
    }

    int access_calls() const {
        std::lock_guard lock(mutex_);
        return access_calls_;
    }
    int refresh_calls() const {
        std::lock_guard lock(mutex_);
        return refresh_calls_;
    }

  private:
    // Pops the front result until only one is left, so the last one repeats for every later call.
    // An empty script gives Declined "no script left". For example, a script {old, new} yields
    // old, new, new, and so on.
    static TokenResult next(std::deque<TokenResult>& script) {
        if (script.empty()) {
            return unexpected(api::AuthError(api::auth_error::Declined{"no script left"}));
        }
        TokenResult r = script.front();
        if (script.size() > 1) {
            script.pop_front();
        }
        return r;
    }

    mutable std::mutex mutex_;
    std::deque<TokenResult> access_;
    std::deque<TokenResult> refreshes_;
    int access_calls_ = 0;
    int refresh_calls_ = 0;
};

using TokenResult = mirl_core::api::TokenResult;

// Small builders for a successful or failed TokenResult, so the scripts below read as lists.
TokenResult token(std::string t) {
    return TokenResult(std::move(t));
}
TokenResult auth_failure(api::AuthError e) {
    return unexpected(std::move(e));
}

class AppApiTransportTest : public ServiceTest {
  protected:
    // Wraps a fresh AppApi from make_api, so calls still go through the configuration, in an
    // AppApiTransport that uses the given token source.
    std::shared_ptr<mirl_core::api::Transport> transport(std::shared_ptr<ScriptedTokens> tokens) {
        auto raw = std::make_shared<api::AppApi>(make_api());
        return std::make_shared<mirl_core::api::AppApiTransport>(raw, std::move(tokens),
                                                                 executor());
    }

    // One boards_get on the demo workspace and board, through the transport, blocking until its
    // result.
    ApiResult get_board(mirl_core::api::Transport& t) {
        return await(t.call(std::string(mirl_fake::demo::workspace_id), "boards_get",
                            bj::object{{"board_id", mirl_fake::demo::board_id}}));
    }

    // The authorization header of each recorded request, in order; a request without one gives an
    // empty string.
    std::vector<std::string> bearer_tokens() {
        std::vector<std::string> out;
        for (const auto& r : service().requests()) {
            out.emplace_back(mirl_fake::find_header(r.headers, "authorization").value_or(""));
        }
        return out;
    }
};

// With one good token, the transport asks for an access token once, never refreshes, and sends a
// single request.
TEST_F(AppApiTransportTest, AValidTokenIsUsedOnce) {
    auto tokens =
        std::make_shared<ScriptedTokens>(std::vector{token("good")}, std::vector<TokenResult>{});
    auto t = transport(tokens);
    ApiResult got = get_board(*t);
    ASSERT_TRUE(got) << describe(got);
    EXPECT_EQ(bj::value_to<std::string>(got->at("id")), mirl_fake::demo::board_id);
    EXPECT_EQ(bearer_tokens(), (std::vector<std::string>{"Bearer good"}));
    EXPECT_EQ(tokens->access_calls(), 1);
    EXPECT_EQ(tokens->refresh_calls(), 0);
}

// The service refuses "old". After the 401 the transport asks for the access token again. The
// second "old" equals the one that failed, so it refreshes, gets "new", and sends the same body
// once more. The two recorded bodies must be byte for byte equal.
TEST_F(AppApiTransportTest, An401WithAnUnchangedTokenRefreshesAndCallsOnceMore) {
    service().tokens().refuse("old");
    auto tokens = std::make_shared<ScriptedTokens>(std::vector{token("old"), token("old")},
                                                   std::vector{token("new")});
    auto t = transport(tokens);
    ApiResult got = get_board(*t);
    ASSERT_TRUE(got) << describe(got);
    EXPECT_EQ(bearer_tokens(), (std::vector<std::string>{"Bearer old", "Bearer new"}));
    EXPECT_EQ(tokens->refresh_calls(), 1);
    const auto requests = service().requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].body, requests[1].body);
    EXPECT_EQ(requests[1].body,
              R"({"tool":"boards_get","args":{"board_id":")" +
                  std::string(mirl_fake::demo::board_id) + R"("},"workspaceId":")" +
                  std::string(mirl_fake::demo::workspace_id) + R"(","apiVersion":2})");
}

// The second access token, "fresh", differs from the refused "old". The transport sends it without
// calling refresh, so "unused" is never handed out.
TEST_F(AppApiTransportTest, ATokenRefreshedMeanwhileIsUsedWithoutRefreshingAgain) {
    service().tokens().refuse("old");
    auto tokens = std::make_shared<ScriptedTokens>(std::vector{token("old"), token("fresh")},
                                                   std::vector{token("unused")});
    auto t = transport(tokens);
    ApiResult got = get_board(*t);
    ASSERT_TRUE(got) << describe(got);
    EXPECT_EQ(bearer_tokens(), (std::vector<std::string>{"Bearer old", "Bearer fresh"}));
    EXPECT_EQ(tokens->refresh_calls(), 0);
}

// Hands out a token only when the test says so.
class HeldTokens : public mirl_core::api::TokenSource {
  public:
    using TokenResult = mirl_core::api::TokenResult;

    // Each request parks a one-shot sender and returns a future on its receiver. If the sender is
    // dropped unsent, the receiver sees Closed, which maps to Declined "gone". refresh behaves
    // exactly like access_token.
    rt::Future<TokenResult> access_token() override {
        auto [tx, rx] = rt::make_oneshot<TokenResult>();
        std::lock_guard lock(mutex_);
        waiting_.push_back(std::move(tx));
        return rt::future_of(std::move(rx), [](mirl_core::expected<TokenResult, rt::Closed> got) {
            return got ? std::move(*got)
                       : TokenResult(unexpected(api::AuthError(api::auth_error::Declined{"gone"})));
        });
    }
    rt::Future<TokenResult> refresh() override { return access_token(); }

    // Answers every parked request with the same token, then forgets the senders so a later give
    // reaches only new requests.
    void give(std::string token) {
        std::lock_guard lock(mutex_);
        for (auto& w : waiting_) {
            w.send(TokenResult(token));
        }
        waiting_.clear();
    }

  private:
    std::mutex mutex_;
    std::vector<rt::OnceSender<TokenResult>> waiting_;
};

// The call is cancelled while it is still waiting for its token, and the token is handed out only
// afterwards. The result must be a no-answer, and the service must record no request.
TEST_F(AppApiTransportTest, ACallCalledOffWhileItWaitsForATokenSendsNothing) {
    auto tokens = std::make_shared<HeldTokens>();
    auto raw = std::make_shared<api::AppApi>(make_api());
    mirl_core::api::AppApiTransport t(raw, tokens, executor());
    auto call = t.start(std::string(mirl_fake::demo::workspace_id), "boards_get",
                        bj::object{{"board_id", mirl_fake::demo::board_id}});
    call.cancel();
    tokens->give("tok");
    // The result comes once the call's task has ended: it can send nothing after.
    const ApiResult got = await(std::move(call.result));
    EXPECT_TRUE(is_no_answer(got)) << describe(got);
    EXPECT_EQ(service().request_count(), 0u);
}

// The call is cancelled while its request waits at a slow service. The result must be a no-answer
// within 5 s, well before the 10 s answer.
TEST_F(AppApiTransportTest, ACallCalledOffUnderWayEndsItsRequest) {
    service().fail_tool("boards_get", Fault::slow(10s));
    auto t = transport(std::make_shared<ScriptedTokens>(std::vector<TokenResult>{token("tok")},
                                                        std::vector<TokenResult>{}));
    const auto started = std::chrono::steady_clock::now();
    auto call = t->start(std::string(mirl_fake::demo::workspace_id), "boards_get",
                         bj::object{{"board_id", mirl_fake::demo::board_id}});
    ASSERT_TRUE(service().wait_for_requests(1, 5s));
    call.cancel();
    const ApiResult got = await(std::move(call.result));
    EXPECT_TRUE(is_no_answer(got)) << describe(got);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

// Both tokens are refused. The transport refreshes once and sends twice, then returns the second
// 401 as Unauthorized.
TEST_F(AppApiTransportTest, ASecond401IsReturnedWithoutAThirdCall) {
    service().tokens().refuse("old");
    service().tokens().refuse("new");
    auto tokens =
        std::make_shared<ScriptedTokens>(std::vector{token("old")}, std::vector{token("new")});
    auto t = transport(tokens);
    ApiResult got = get_board(*t);
    EXPECT_TRUE(got == ApiResult(unexpected(ApiError(Unauthorized{})))) << describe(got);
    EXPECT_EQ(service().request_count(), 2u);
    EXPECT_EQ(tokens->refresh_calls(), 1);
}

// A 500 answer comes back as it is: one request, one access token, no refresh.
TEST_F(AppApiTransportTest, OtherFailuresAreNotRetried) {
    service().fail_tool("boards_get", Fault::answer(500, "Boom"));
    auto tokens =
        std::make_shared<ScriptedTokens>(std::vector{token("good")}, std::vector{token("new")});
    auto t = transport(tokens);
    ApiResult got = get_board(*t);
    EXPECT_TRUE(got == ApiResult(unexpected(ApiError(Unavailable{"Boom", std::nullopt, 500}))))
        << describe(got);
    EXPECT_EQ(service().request_count(), 1u);
    EXPECT_EQ(tokens->access_calls(), 1);
    EXPECT_EQ(tokens->refresh_calls(), 0);
}

// Token failures can come before the first request (0 requests) or after its 401 (1 request),
// either on the second access token or on the refresh. Unreachable becomes Unavailable with its
// reason and no status. Declined, Cancelled and TimedOut become Unauthorized. No case sends a
// request after a failed token.
TEST_F(AppApiTransportTest, TokenFailuresMapToUnavailableOrUnauthorized) {
    using namespace api::auth_error;
    const ApiResult offline =
        unexpected(ApiError(Unavailable{"no network here", std::nullopt, std::nullopt}));
    const ApiResult unauthorized = unexpected(ApiError(Unauthorized{}));
    struct Case {
        std::string name;
        std::vector<TokenResult> access;
        std::vector<TokenResult> refreshes;
        ApiResult expected;
        std::size_t requests;
    };
    const std::vector<Case> cases = {
        {"first token unreachable", {auth_failure(Unreachable{"no network here"})}, {}, offline, 0},
        {"first token declined",
         {auth_failure(Declined{"Invalid Refresh Token"})},
         {},
         unauthorized,
         0},
        {"first token cancelled", {auth_failure(Cancelled{})}, {}, unauthorized, 0},
        {"first token timed out", {auth_failure(TimedOut{})}, {}, unauthorized, 0},
        {"second token unreachable",
         {token("old"), auth_failure(Unreachable{"no network here"})},
         {},
         offline,
         1},
        {"refresh declined",
         {token("old")},
         {auth_failure(Declined{"Refresh Token Not Found"})},
         unauthorized,
         1},
        {"refresh unreachable",
         {token("old")},
         {auth_failure(Unreachable{"no network here"})},
         offline,
         1},
    };
    // "old" is refused once for every case. clear_requests resets the record for each case, and
    // each case gets its own ScriptedTokens and transport, so counts never carry over.
    service().tokens().refuse("old");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service().clear_requests();
        auto t = transport(std::make_shared<ScriptedTokens>(c.access, c.refreshes));
        ApiResult got = get_board(*t);
        EXPECT_TRUE(got == c.expected) << describe(got);
        EXPECT_EQ(service().request_count(), c.requests);
    }
}

// ---------------------------------------------------------------------------
// The awaitable forms, awaited in tasks of the runtime

rt::Awaitable<std::vector<ApiResult>> awaited_calls(api::AppApi api,
                                                    std::vector<std::string> tools) {
    // Awaits the calls one after another in a runtime task. The AppApi is copied into the
    // coroutine frame, so it lives as long as the task. Each result is collected whether it
    // succeeded or failed.
    std::vector<ApiResult> out;
    for (auto& tool : tools) {
        auto call = api.await_call("tok", std::move(tool), std::nullopt, bj::object{});
        out.push_back(co_await std::move(call));
    }
    co_return out;
}

// A 503 sits between two successes of awaited calls. The results must keep that order and status.
// The service must count exactly one new connection for all three calls, the one after the 503
// included.
TEST_F(AppApiCall, CallsAwaitedInATaskAreSortedAndShareOneConnection) {
    auto api = make_api();
    service().fail_tool("boards_list", Fault::answer(503));
    const auto before = service().connection_count();
    // The third argument maps a task failure to an empty vector, which then fails the size ASSERT.
    auto task = rt::spawn_future(
        executor(), awaited_calls(api, {"workspaces_list", "boards_list", "workspaces_list"}),
        [](const rt::TaskError&) { return std::vector<ApiResult>{}; });
    const auto got = await(std::move(task));
    ASSERT_EQ(got.size(), 3u);
    EXPECT_TRUE(got[0] && got[0]->is_object()) << describe(got[0]);
    ASSERT_FALSE(got[1]);
    const auto* unavailable = std::get_if<Unavailable>(&got[1].error());
    ASSERT_NE(unavailable, nullptr) << describe(got[1]);
    EXPECT_EQ(unavailable->status, 503);
    EXPECT_TRUE(got[2] && got[2]->is_object()) << describe(got[2]);
    EXPECT_EQ(service().connection_count() - before, 1u);
}

// Aborting the task that awaits a call ends the call at once; the client
// keeps working for the next.
TEST_F(AppApiCall, AbortingTheAwaitingTaskEndsItsCall) {
    auto api = make_api();
    service().fail_tool("boards_list", Fault::slow(10s));
    const auto started = std::chrono::steady_clock::now();
    // The task is aborted only once the service has its request, so the abort hits a call that is
    // under way.
    auto task = rt::spawn(executor(), awaited_calls(api, {"boards_list"}));
    ASSERT_TRUE(service().wait_for_requests(1, 5s));
    task.abort();
    // Maps the aborted task's TaskError to a single no_answer result. The check below therefore
    // holds for an aborted task as well as for a call that ended with no answer.
    auto done = rt::future_of(std::move(task), [](const rt::TaskError& e) {
        return std::vector<ApiResult>{unexpected(api::no_answer(e.message))};
    });
    const auto got = await(std::move(done));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(is_no_answer(got[0])) << describe(got[0]);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

    const ApiResult next = call(api, "tok", "workspaces_list", std::nullopt, bj::object{});
    EXPECT_TRUE(next && next->is_object()) << describe(next);
}

// The transport's awaitable form awaited inside a coroutine. The shared_ptr keeps the transport
// alive for as long as the task runs.
rt::Awaitable<ApiResult> awaited_transport_call(std::shared_ptr<mirl_core::api::Transport> t) {
    auto call = t->await_call(std::string(mirl_fake::demo::workspace_id), "boards_get",
                              bj::object{{"board_id", mirl_fake::demo::board_id}});
    co_return co_await std::move(call);
}

// The same 401, recheck and refresh path as the blocking test, run through the awaitable form.
// access_calls is 2: once before the first request and once after its 401.
TEST_F(AppApiTransportTest, AwaitedInATaskAn401RefreshesAndCallsOnceMore) {
    service().tokens().refuse("old");
    auto tokens = std::make_shared<ScriptedTokens>(std::vector{token("old"), token("old")},
                                                   std::vector{token("new")});
    auto got = await(rt::spawn_future(
        executor(), awaited_transport_call(transport(tokens)),
        [](const rt::TaskError& e) -> ApiResult { return unexpected(api::no_answer(e.message)); }));
    ASSERT_TRUE(got) << describe(got);
    EXPECT_EQ(bj::value_to<std::string>(got->at("id")), mirl_fake::demo::board_id);
    EXPECT_EQ(bearer_tokens(), (std::vector<std::string>{"Bearer old", "Bearer new"}));
    EXPECT_EQ(tokens->access_calls(), 2);
    EXPECT_EQ(tokens->refresh_calls(), 1);
}

// Unauthorized shows a fixed sentence, Rejected and Unavailable show their own message, and
// no_answer wraps its reason in "Couldn't reach Mirl (…). Check your connection."
TEST(ApiError, DisplayTexts) {
    EXPECT_EQ(api::display_text(Unauthorized{}), "Your session has expired. Sign in again.");
    EXPECT_EQ(api::display_text(Rejected{"Board not found", 404}), "Board not found");
    EXPECT_EQ(api::display_text(Unavailable{"Request failed (503)", std::nullopt, 503}),
              "Request failed (503)");
    EXPECT_EQ(api::display_text(api::no_answer("the request timed out")),
              "Couldn't reach Mirl (the request timed out). Check your connection.");
}

}  // namespace
