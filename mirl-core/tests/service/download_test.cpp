/*
 * Exercises the download facade end to end against a local fake service. Each fixture test starts
 * the service and a runtime, hands an address and a client to spawn_download on the runtime's
 * executor, and waits a bounded time for the future. A result is either the body bytes or a
 * DownloadError of kind Network, Status or TooLarge. The tests pin which kind each failure maps to
 * across body framings, declared lengths, status codes, redirect chains, the shared deadline and
 * runtime shutdown. The fake service records every request target, so tests can also count how
 * many hops were really sent. SecureRedirects adds a TLS test server on its own io_context thread,
 * plus a client that trusts a test authority.
 */
#include "service/download_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <chrono>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fake_service/service.hpp"
#include "net/test_server.hpp"
#include "rt/runtime.hpp"
#include "util/text.hpp"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace download = mirl_core::download;
namespace net = mirl_core::net;
namespace rt = mirl_core::rt;
using download::DownloadError;
using download::Network;
using download::Status;
using download::TooLarge;
using mirl_fake::FakeService;
using mirl_fake::Fault;
using mirl_fake::test_file_bytes;

// Generous: CI may be a loaded two-core machine running sanitizers.
constexpr auto kLimit = 30s;
// 8 * 1024 * 1024. This is the body cap the download options must carry, and a body of exactly
// this size must still be accepted.
constexpr std::size_t kLimitBytes = 8388608;

// Used only in assertion messages, so a failed check shows what came back: the byte count on
// success, otherwise the error's streamed form.
std::string describe(const download::Result& r) {
    std::ostringstream out;
    if (r) {
        out << r->size() << " bytes";
    } else {
        out << r.error();
    }
    return out.str();
}

template <class T>
T await(rt::Future<T> f) {
    // Bounds every wait by kLimit and throws instead of blocking, so a download that never
    // finishes fails its test rather than stalling the suite. wait() is reached only after
    // wait_for has reported the future ready.
    if (!f.wait_for(kLimit)) {
        throw std::runtime_error("the download did not complete");
    }
    return std::move(f).wait();
}

// Defaults to the download settings. Tests that need a shorter timeout or extra trusted roots pass
// a modified copy of those options. A client that fails to build throws with its error message.
net::Client make_client(net::ClientOptions options = download::client_options()) {
    auto client = net::Client::create(std::move(options));
    if (!client) {
        throw std::runtime_error(client.error().message);
    }
    return *client;
}

// Form-encodes a whole address so it can travel inside the to= query of a redirect route without
// its own ? and & splitting the outer query.
std::string encoded(std::string_view address) {
    return mirl_core::text::form_encode(address);
}

class Download : public ::testing::Test {
  protected:
    // Order matters: service, then runtime, then client. An ASSERT failure here returns only from
    // SetUp, which can leave later members empty.
    void SetUp() override {
        auto started = FakeService::start();
        ASSERT_TRUE(started) << started.error();
        service.emplace(std::move(*started));
        auto runtime_started = rt::Runtime::start();
        ASSERT_TRUE(runtime_started) << runtime_started.error();
        runtime = std::move(*runtime_started);
        // One client for the test: building one loads every trusted root.
        client.emplace(make_client());
    }

    void TearDown() override {
        // The check covers a SetUp that stopped before the runtime was set.
        if (runtime) {
            runtime->shutdown();
        }
    }

    std::string url(std::string_view path) const { return service->base_url() + std::string(path); }

    // Uses the fixture's single client. The overload below takes a client by value for tests that
    // need their own options.
    download::Result get(std::string address) { return get(std::move(address), *client); }

    download::Result get(std::string address, net::Client with) {
        return await(download::spawn_download(runtime->handle().executor, std::move(with),
                                              std::move(address)));
    }

    // Counts recorded requests whose target starts with prefix. Callers clear the record first so
    // the count covers one download only.
    std::size_t requests_to(std::string_view prefix) const {
        std::size_t n = 0;
        for (const auto& r : service->requests()) {
            n += r.target.starts_with(prefix) ? 1 : 0;
        }
        return n;
    }

    std::optional<FakeService> service;
    std::unique_ptr<rt::Runtime> runtime;
    std::optional<net::Client> client;
};

// Status carries a 16-bit code; 65535 checks that the top of that range prints unchanged in both
// forms.
TEST(DownloadError, DisplayAndDebugForms) {
    struct Case {
        DownloadError error;
        const char* display;
        const char* debug;
    };
    const std::vector<Case> cases = {
        {Network{}, "the file couldn't be downloaded", "Network"},
        {Status{404}, "the server answered 404", "Status(404)"},
        {Status{65535}, "the server answered 65535", "Status(65535)"},
        {TooLarge{}, "the file is too large", "TooLarge"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.debug);
        EXPECT_EQ(download::display_text(c.error), c.display);
        std::ostringstream debug;
        debug << c.error;
        EXPECT_EQ(debug.str(), c.debug);
    }
}

TEST(DownloadClient, IsBuiltOnceWithTheDownloadSettings) {
    // Eight threads race on the first call to download::client(). The jthreads join when the inner
    // block ends, so every slot is written before seen is read. A set of size one proves they all
    // got the same instance.
    std::vector<const net::Client*> seen(8, nullptr);
    {
        std::vector<std::jthread> threads;
        for (auto& slot : seen) {
            threads.emplace_back([&slot] { slot = &download::client(); });
        }
    }
    EXPECT_EQ(std::set<const net::Client*>(seen.begin(), seen.end()).size(), 1u);
    const auto options = download::client_options();
    EXPECT_EQ(options.timeout, std::chrono::seconds(30));
    EXPECT_EQ(options.body_limit, kLimitBytes);
    EXPECT_EQ(options.max_redirects, 5u);
}

// 8 MiB exactly is a file; one byte more is not, however the length is told:
// up front, in chunks of any size, or only by the connection closing.
TEST_F(Download, AcceptsEightMebibytesAndRefusesOneByteMore) {
    struct Case {
        const char* name;
        std::string query;
    };
    // The query picks how the fake service frames the body. A chunk of 16777216 exceeds both
    // bodies, so each goes as one chunk. 1000003 does not divide 8388608, so the last chunk is
    // short.
    const std::vector<Case> framings = {
        {"declared", ""},
        {"chunked", "?framing=chunked"},
        {"in one chunk", "?framing=chunked&chunk=16777216"},
        {"in odd chunks", "?framing=chunked&chunk=1000003"},
        {"until close", "?framing=close"},
    };
    // Compared with == below, so a mismatch does not print two 8 MiB strings.
    const std::string whole = test_file_bytes(kLimitBytes);
    for (const auto& c : framings) {
        SCOPED_TRACE(c.name);
        const auto at_limit = get(url("/files/bytes/8388608" + c.query));
        ASSERT_TRUE(at_limit) << describe(at_limit);
        EXPECT_EQ(at_limit->size(), kLimitBytes);
        EXPECT_TRUE(*at_limit == whole);

        const auto over = get(url("/files/bytes/8388609" + c.query));
        ASSERT_FALSE(over) << describe(over);
        EXPECT_EQ(over.error(), DownloadError(TooLarge{}));
    }
}

// A declared length over the limit is refused from the head alone; a length
// that declares less than arrives doesn't let more through.
TEST_F(Download, DeclaredLengthIsAShortcutOnly) {
    // Only 10 bytes exist, but the declared 8388609 is already one over the limit, so the head
    // alone decides TooLarge.
    const auto declared = get(url("/files/bytes/10?declare=8388609"));
    ASSERT_FALSE(declared) << describe(declared);
    EXPECT_EQ(declared.error(), DownloadError(TooLarge{}));

    // The largest 64-bit length must still come back as TooLarge, not as an overflow or a Network
    // error.
    const auto huge = get(url("/files/bytes/10?declare=18446744073709551615"));
    ASSERT_FALSE(huge) << describe(huge);
    EXPECT_EQ(huge.error(), DownloadError(TooLarge{}));

    // 8388609 bytes are sent but 100 are declared. The result is exactly the 100-byte file, so the
    // bytes past the declared length are neither returned nor counted against the limit.
    const auto understated = get(url("/files/bytes/8388609?declare=100"));
    ASSERT_TRUE(understated) << describe(understated);
    EXPECT_EQ(*understated, test_file_bytes(100));
}

TEST_F(Download, SmallAndEmptyBodies) {
    const auto small = get(url("/files/bytes/1000"));
    ASSERT_TRUE(small) << describe(small);
    EXPECT_EQ(*small, test_file_bytes(1000));

    // Zero declared, zero chunked, and a 204 with no body must all be successes with an empty
    // string, never errors.
    for (const char* path :
         {"/files/bytes/0", "/files/bytes/0?framing=chunked", "/files/status/204"}) {
        SCOPED_TRACE(path);
        const auto empty = get(url(path));
        ASSERT_TRUE(empty) << describe(empty);
        EXPECT_EQ(*empty, "");
    }
}

TEST_F(Download, AnswersOutsideTwoHundredsAreStatusErrors) {
    for (unsigned code : {404u, 500u, 503u, 301u}) {
        SCOPED_TRACE(code);
        // A 301 without a Location can't be followed and is the answer.
        const auto r = get(url("/files/status/" + std::to_string(code)));
        ASSERT_FALSE(r) << describe(r);
        EXPECT_EQ(r.error(), DownloadError(Status{static_cast<std::uint16_t>(code)}));
        // The display text carries the numeric code, e.g. 503 gives "the server answered 503".
        EXPECT_EQ(download::display_text(r.error()), "the server answered " + std::to_string(code));
    }

    // The body of a refused answer is never read: one that claims a gigabyte
    // (and never sends it) still comes back as its status at once.
    service->add_route("/huge-refusal", [](const mirl_fake::HttpRequest&) {
        mirl_fake::HttpResponse r;
        r.status = 404;
        r.body = "gone";
        // This declares 1073741824 bytes but sends only the 4 of "gone". Getting Status rather
        // than TooLarge, or a timeout, shows that the status decides before the length is looked
        // at.
        r.declared_length = std::uint64_t{1} << 30;
        return r;
    });
    const auto huge = get(url("/huge-refusal"));
    ASSERT_FALSE(huge) << describe(huge);
    EXPECT_EQ(huge.error(), DownloadError(Status{404}));
}

TEST_F(Download, NoAnswerOrNoUsableAddressIsANetworkError) {
    asio::io_context io;
    // A local port with nothing listening, so the connect is refused at once.
    const std::uint16_t closed = mirl_test::closed_port(io);
    const std::vector<std::string> addresses = {
        "http://127.0.0.1:" + std::to_string(closed) + "/file",  // refused
        "not an address",
        "",
        "ftp://127.0.0.1/file",
        "http://mirl.invalid/file",  // plain http off this computer: nothing is sent
    };
    for (const auto& address : addresses) {
        SCOPED_TRACE(address);
        const auto r = get(address);
        ASSERT_FALSE(r) << describe(r);
        EXPECT_EQ(r.error(), DownloadError(Network{}));
    }

    // A body cut short.
    Fault cut;
    cut.truncate = true;
    // fail_next applies the fault to the next request only; the request after it is served
    // normally.
    service->fail_next(cut);
    const auto truncated = get(url("/files/bytes/1000"));
    ASSERT_FALSE(truncated) << describe(truncated);
    EXPECT_EQ(truncated.error(), DownloadError(Network{}));

    // A dropped connection.
    service->fail_next(Fault::dropped());
    const auto dropped = get(url("/files/bytes/1000"));
    ASSERT_FALSE(dropped) << describe(dropped);
    EXPECT_EQ(dropped.error(), DownloadError(Network{}));
}

TEST_F(Download, FollowsAtMostFiveRedirects) {
    const std::string target = encoded(url("/files/bytes/100"));
    // Each redirect code is checked on its own. Five hops plus the final fetch means exactly five
    // redirect requests and one bytes request.
    for (const char* status : {"301", "302", "303", "307", "308"}) {
        SCOPED_TRACE(status);
        service->clear_requests();
        const auto five =
            get(url("/files/redirect/5?to=" + target + "&status=" + std::string(status)));
        ASSERT_TRUE(five) << describe(five);
        EXPECT_EQ(*five, test_file_bytes(100));
        EXPECT_EQ(requests_to("/files/redirect/"), 5u);
        EXPECT_EQ(requests_to("/files/bytes/"), 1u);
    }

    service->clear_requests();
    // One hop too many: the sixth redirect answer is received (six requests) but not followed, so
    // the final target is never fetched. The result is Network, not the 3xx status.
    const auto six = get(url("/files/redirect/6?to=" + target));
    ASSERT_FALSE(six) << describe(six);
    EXPECT_EQ(six.error(), DownloadError(Network{}));
    EXPECT_EQ(requests_to("/files/redirect/"), 6u);
    EXPECT_EQ(requests_to("/files/bytes/"), 0u);
}

// The limit and the status rule hold for the answer at the end of the
// redirects as for a direct one.
TEST_F(Download, EveryHopFallsUnderTheSameRules) {
    struct Case {
        const char* name;
        std::string to;
        std::optional<DownloadError> error;
    };
    // An empty error means the download must succeed with the full 8 MiB body.
    const std::vector<Case> cases = {
        {"the limit", url("/files/bytes/8388608?framing=chunked"), std::nullopt},
        {"one byte over, chunked", url("/files/bytes/8388609?framing=chunked"), TooLarge{}},
        {"one byte over, declared", url("/files/bytes/8388609"), TooLarge{}},
        {"refused at the end", url("/files/status/404"), Status{404}},
        {"plain http elsewhere", "http://mirl.invalid/file", Network{}},
        {"another scheme", "ftp://127.0.0.1/file", Network{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Two redirects are placed before each target, so the rules are checked after hops rather
        // than on a direct answer.
        const auto r = get(url("/files/redirect/2?to=" + encoded(c.to)));
        if (c.error) {
            ASSERT_FALSE(r) << describe(r);
            EXPECT_EQ(r.error(), *c.error);
        } else {
            ASSERT_TRUE(r) << describe(r);
            EXPECT_EQ(r->size(), kLimitBytes);
        }
    }
}

// One deadline covers the request with all its redirects: hops that are each
// quick enough still fail together.
TEST_F(Download, RedirectsShareOneDeadline) {
    auto options = download::client_options();
    // Three redirects plus the final fetch make four requests. Slowed by 500 ms each they total
    // 2000 ms, which exceeds 1500 ms, although no single hop does.
    options.timeout = 1500ms;
    const std::string start = url("/files/redirect/3?to=" + encoded(url("/files/bytes/10")));

    // The same chain with no faults succeeds first, so the later failure can only come from the
    // accumulated delay.
    const auto quick = get(start, make_client(options));
    ASSERT_TRUE(quick) << describe(quick);

    for (int i = 0; i < 4; ++i) {
        // Each fault covers one request, so four of them slow every hop of the chain.
        service->fail_next(Fault::slow(500ms));
    }
    const auto slow = get(start, make_client(options));
    ASSERT_FALSE(slow) << describe(slow);
    EXPECT_EQ(slow.error(), DownloadError(Network{}));
}

// A TLS server of its own, trusted through a test authority, stands in for a
// host on the internet.
class SecureRedirects : public Download {
  protected:
    void SetUp() override {
        // The base SetUp runs first, so url() and the fake service exist before the handler below
        // captures them.
        Download::SetUp();
        tls_server.emplace(
            io,
            [this](const mirl_test::Recorded& r) {
                // /to-plain answers a 302 pointing to the plain-http fake service; every other
                // target gets a 200 with "secure file". The certificate names both localhost and
                // the loopback IP.
                if (r.target == "/to-plain") {
                    return mirl_test::Script{mirl_test::Send{mirl_test::answer(
                        302, "", "Location: " + url("/files/bytes/10") + "\r\n")}};
                }
                return mirl_test::Script{mirl_test::Send{mirl_test::answer(200, "secure file")}};
            },
            mirl_test::server_tls(authority.issue("DNS:localhost,IP:127.0.0.1")));
        // The work guard keeps run() from returning while the server is idle between tests'
        // requests.
        io_thread = std::jthread([this] { io.run(); });
        auto options = download::client_options();
        options.extra_roots_pem = authority.pem();
        trusting.emplace(make_client(options));
    }

    void TearDown() override {
        // Releasing the guard and stopping io lets run() return; assigning an empty jthread joins
        // the thread before the base teardown shuts the runtime down.
        work.reset();
        io.stop();
        io_thread = {};
        Download::TearDown();
    }

    asio::io_context io;
    // Declared after io, so io is built before its executor is taken here.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{
        io.get_executor()};
    mirl_test::TestAuthority authority;
    std::optional<mirl_test::TestServer> tls_server;
    std::jthread io_thread;
    std::optional<net::Client> trusting;  // also trusts the test authority
};

TEST_F(SecureRedirects, FollowsToHttpsButNeverBackToPlainHttp) {
    const auto up = get(
        url("/files/redirect/1?to=" + encoded(tls_server->url("/file", "localhost"))), *trusting);
    ASSERT_TRUE(up) << describe(up);
    EXPECT_EQ(*up, "secure file");

    service->clear_requests();
    // A request that starts on https and is redirected to plain http must fail before anything
    // reaches the plain service, which is why its request count stays at zero.
    const auto down = get(tls_server->url("/to-plain", "localhost"), *trusting);
    ASSERT_FALSE(down) << describe(down);
    EXPECT_EQ(down.error(), DownloadError(Network{}));
    EXPECT_EQ(service->request_count(), 0u);
}

// The facade's future completes even when the runtime goes first.
TEST_F(Download, ARuntimeShutDownMidwayYieldsNetwork) {
    // A 20 s delay holds the answer. Waiting until the service has seen the request makes sure the
    // shutdown interrupts a download already in flight, and the future must still resolve, as
    // Network, within 5 s.
    service->fail_next(Fault::slow(20s));
    auto pending = download::spawn_download(runtime->handle().executor, url("/files/bytes/10"));
    ASSERT_TRUE(service->wait_for_requests(1, 10000ms));
    runtime->shutdown();
    ASSERT_TRUE(pending.wait_for(5s));
    const auto r = std::move(pending).wait();
    ASSERT_FALSE(r) << describe(r);
    EXPECT_EQ(r.error(), DownloadError(Network{}));
}

TEST(AllowRequest, OnlyHttpsGetPasses) {
    struct Case {
        const char* method;
        const char* url;
        bool allowed;
    };
    // Only the exact upper-case method GET with an https scheme, in any letter case, passes.
    // Lower-case methods, scheme-relative and scheme-less addresses, data: and the empty string
    // are refused with one shared text.
    const std::vector<Case> cases = {
        {"GET", "https://logos.example/a.png", true},
        {"GET", "HTTPS://logos.example/a.png?size=2", true},
        {"POST", "https://logos.example/a.png", false},
        {"get", "https://logos.example/a.png", false},
        {"HEAD", "https://logos.example/a.png", false},
        {"GET", "http://logos.example/a.png", false},
        {"GET", "http://127.0.0.1:4000/a.png", false},
        {"GET", "ftp://logos.example/a.png", false},
        {"GET", "data:image/png;base64,AAAA", false},
        {"GET", "logos.example/a.png", false},
        {"GET", "//logos.example/a.png", false},
        {"GET", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.url);
        const auto r = download::allow_request(c.method, c.url);
        EXPECT_EQ(r.has_value(), c.allowed);
        if (!r) {
            EXPECT_EQ(download::display_text(r.error()), "only HTTPS GET requests are allowed");
        }
    }
    std::ostringstream debug;
    debug << download::NotAllowed{};
    EXPECT_EQ(debug.str(), "NotAllowed");
}

}  // namespace
