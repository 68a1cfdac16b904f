/*
 * Tests of net::Client against TestServer, a local server that answers each recorded request with
 * a Script of steps (Send, Pause, Close, AwaitClose) and counts requests, connections and closes.
 * Most tests make their own io_context, server and client, send with send() or run(), and check
 * both the returned Result and what the server saw. They cover body framing, size limits, broken
 * answers, deadlines, aborts, header checks, the loopback-only rule for plain http, redirects and
 * connection reuse. The last group awaits requests from coroutines on strands, including on two
 * threads at once.
 */
#include "net/http.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <thread>

#include "net/client_support.hpp"
#include "net/test_server.hpp"

namespace {

using namespace std::chrono_literals;
using namespace mirl_test;
using namespace mirl_test::client;
using mirl_core::net::Client;
using mirl_core::net::ClientOptions;
using mirl_core::net::ErrorKind;
using mirl_core::net::Method;
using mirl_core::net::Request;
using mirl_core::net::Response;
using mirl_core::net::Result;

// Unlike send(), which makes a fresh client per request, this hands back one client that a test
// can reuse to watch connections being kept; a failed creation throws so the test stops at once.
Client make_client(ClientOptions options = {}) {
    auto client = Client::create(std::move(options));
    if (!client) {
        throw std::runtime_error(client.error().message);
    }
    return *client;
}

TEST(HttpClient, SendsTheRequestAndReadsStatusHeadersAndBody) {
    asio::io_context ctx;
    TestServer server(ctx, [](const Recorded&) {
        // Two Set-Cookie lines, so one header name appears twice in the answer.
        return Script{Send{answer(201, "<html>not json</html>",
                                  "X-Thing: one\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\n")}};
    });
    Request request;
    request.method = Method::Post;
    // The fragment after '#' is never sent: the server sees the target "/api/app/v1?x=1".
    request.url = server.url("/api/app/v1?x=1#ignored");
    request.headers.add("Authorization", "Bearer t0k");
    request.headers.add("content-type", "application/json");
    request.headers.add("apikey", "  spaced key\t");
    request.body = R"({"tool":"workspaces_list"})";

    const auto r = send(ctx, request);
    ASSERT_TRUE(r) << describe(r);
    EXPECT_EQ(r->status, 201u);
    EXPECT_EQ(r->body, "<html>not json</html>");
    // Header lookup ignores case, and with a repeated name get returns the first value while
    // entries keeps both under the server's spelling.
    EXPECT_EQ(r->headers.get("x-THING"), "one");
    EXPECT_EQ(r->headers.get("set-cookie"), "a=1");
    EXPECT_EQ(std::ranges::count_if(r->headers.entries,
                                    [](const auto& h) { return h.name == "Set-Cookie"; }),
              2);
    EXPECT_FALSE(r->headers.get("x-missing"));

    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/api/app/v1?x=1");
    EXPECT_EQ(seen[0].body, request.body);
    EXPECT_EQ(seen[0].headers.get("authorization"), "Bearer t0k");
    EXPECT_EQ(seen[0].headers.get("content-type"), "application/json");
    // The client adds content-length from the body's size and a host header that carries the
    // server's port.
    EXPECT_EQ(seen[0].headers.get("content-length"), std::to_string(request.body.size()));
    EXPECT_EQ(seen[0].headers.get("host"), "127.0.0.1:" + std::to_string(server.port()));
    // The server's parser drops the blanks around a value; what matters is
    // that a value with blanks and tabs is sent at all.
    EXPECT_EQ(seen[0].headers.get("apikey"), "spaced key");
}

// Every way an answer can frame its body, and answers without one.
TEST(HttpClient, ReadsEveryBodyFraming) {
    struct Case {
        const char* name;
        Method method;
        std::string raw;
        unsigned status;
        std::string body;
    };
    // The HEAD case declares 1000 bytes yet has no body; "until close" ends only because the
    // script closes; the 100 Continue is skipped before the real answer; arbitrary bytes,
    // including a NUL, come through unchanged.
    const std::vector<Case> cases = {
        {"content length", Method::Get, answer(200, "hello"), 200, "hello"},
        {"chunked", Method::Get,
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
         "5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n",
         200, "hello world"},
        {"until close", Method::Get, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nto the end", 200,
         "to the end"},
        {"no content", Method::Delete, "HTTP/1.1 204 No Content\r\n\r\n", 204, ""},
        {"head", Method::Head, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", 200, ""},
        {"interim answer first", Method::Post,
         "HTTP/1.1 100 Continue\r\n\r\n" + answer(200, "after continue"), 200, "after continue"},
        {"error page", Method::Get, answer(503, "<h1>down</h1>"), 503, "<h1>down</h1>"},
        {"bytes that are not text", Method::Get, answer(200, std::string("\xff\x00\xfe", 3)), 200,
         std::string("\xff\x00\xfe", 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context ctx;
        // Closing after the send is what ends the body in the until-close case; the other framings
        // already mark their end.
        TestServer server(ctx, [&](const Recorded&) { return Script{Send{c.raw}, Close{}}; });
        Request request = get(server.url("/"));
        request.method = c.method;
        const auto r = send(ctx, request);
        ASSERT_TRUE(r) << describe(r);
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->body, c.body);
    }
}

TEST(HttpClient, EnforcesHeaderAndBodyLimits) {
    struct Case {
        const char* name;
        std::string raw;
        std::optional<ErrorKind> error;  // none: accepted
        // With read_error_body false the body of a failure status is not read, so even a huge
        // declared length is accepted and the body comes back empty.
        bool read_error_body = true;
    };
    const std::string chunked16 =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n8\r\n12345678\r\n8\r\n12345678\r\n"
        "0\r\n\r\n";
    const std::string chunked17 =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n8\r\n12345678\r\n9\r\n123456789\r\n"
        "0\r\n\r\n";
    // Limits are checked against the 16-byte body_limit set below: 16 bytes pass and 17 fail,
    // whether declared by Content-Length, summed over chunks (8+8 against 8+9) or read until
    // close; a huge declared length fails before any body is sent.
    const std::vector<Case> cases = {
        {"declared at the limit", answer(200, std::string(16, 'x')), std::nullopt},
        {"declared over the limit", answer(200, std::string(17, 'x')), ErrorKind::BodyTooLarge},
        {"declared huge, nothing sent", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n",
         ErrorKind::BodyTooLarge},
        {"chunked at the limit", chunked16, std::nullopt},
        {"chunked over the limit", chunked17, ErrorKind::BodyTooLarge},
        {"until close over the limit",
         "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(17, 'x'),
         ErrorKind::BodyTooLarge},
        {"header over the default limit",
         "HTTP/1.1 200 OK\r\nX-Big: " + std::string(70 * 1024, 'h') +
             "\r\nContent-Length: 0\r\n\r\n",
         ErrorKind::HeaderTooLarge},
        {"huge error body left unread",
         "HTTP/1.1 404 Not Found\r\nContent-Length: 99999999999\r\n\r\n", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context ctx;
        TestServer server(ctx, [&](const Recorded&) { return Script{Send{c.raw}, Close{}}; });
        Request request = get(server.url("/file"));
        request.body_limit = 16;
        request.read_error_body = c.read_error_body;
        const auto r = send(ctx, request);
        if (c.error) {
            ASSERT_FALSE(r) << describe(r);
            EXPECT_EQ(r.error().kind, *c.error) << r.error().message;
        } else {
            ASSERT_TRUE(r) << describe(r);
            // Accepted cases carry 16 bytes, except the failure answer whose body was left unread.
            EXPECT_EQ(r->body.size(), c.read_error_body ? 16u : 0u);
        }
    }
}

// With no per-request limit the client's limit of 5 applies, so the 6-byte body "123456" is
// refused.
TEST(HttpClient, ClientBodyLimitAppliesWithoutAPerRequestOne) {
    asio::io_context ctx;
    TestServer server(ctx, [](const Recorded&) { return Script{Send{answer(200, "123456")}}; });
    ClientOptions options;
    options.body_limit = 5;
    const auto r = send(ctx, get(server.url("/")), options);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::BodyTooLarge);
}

// Answers that end early or aren't HTTP are failures with a reason, never a
// success with part of a body.
TEST(HttpClient, BrokenAnswersAreErrors) {
    struct Case {
        const char* name;
        Script script;
        ErrorKind kind;
        std::string_view message;
    };
    // Messages are matched as substrings; an empty expected message matches any text, so those
    // cases check only the kind.
    const std::vector<Case> cases = {
        {"dropped before answering", {Close{}}, ErrorKind::Io, "before an answer arrived"},
        {"truncated body",
         {Send{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this"}, Close{}},
         ErrorKind::Io,
         "before the whole answer arrived"},
        {"truncated chunked body",
         {Send{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc"}, Close{}},
         ErrorKind::Io,
         "before the whole answer arrived"},
        {"header cut off", {Send{"HTTP/1.1 200 OK\r\nContent-Le"}, Close{}}, ErrorKind::Io, ""},
        {"not HTTP", {Send{"SSH-2.0-OpenSSH\r\n\r\n"}, Close{}}, ErrorKind::BadResponse, ""},
        {"bad chunk size",
         {Send{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"}, Close{}},
         ErrorKind::BadResponse,
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context ctx;
        TestServer server(ctx, [&](const Recorded&) { return c.script; });
        const auto r = send(ctx, get(server.url("/")));
        ASSERT_FALSE(r) << describe(r);
        EXPECT_EQ(r.error().kind, c.kind) << r.error().message;
        EXPECT_NE(r.error().message.find(c.message), std::string::npos) << r.error().message;
        // No message may name the server's address.
        EXPECT_EQ(r.error().message.find("127.0.0.1"), std::string::npos) << r.error().message;
    }
}

// A failure answer is its status: one whose body breaks off comes back by
// its status and headers with no body, instead of as a lost connection.
TEST(HttpClient, AFailureAnswerCutShortComesBackByItsStatus) {
    struct Case {
        const char* name;
        std::string bytes;
        unsigned status;
    };
    // Each answer breaks off in its body: 5 of 100 declared bytes, 2 bytes of a 0x10 (16) byte
    // chunk, and an unreadable chunk size "zz".
    const std::vector<Case> cases = {
        {"declared length", "HTTP/1.1 404 Not Found\r\nContent-Length: 100\r\n\r\n{\"err", 404},
        {"chunked", "HTTP/1.1 401 Unauthorized\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nab", 401},
        {"broken chunk",
         "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 5\r\nTransfer-Encoding: "
         "chunked\r\n\r\nzz\r\n",
         503},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context ctx;
        TestServer server(ctx, [&](const Recorded&) { return Script{Send{c.bytes}, Close{}}; });
        const Client client = make_client();
        auto got = run(ctx, client.send(get(server.url("/"))));
        ASSERT_TRUE(got);
        const auto& r = *got;
        ASSERT_TRUE(r) << describe(r);
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->body, "");
        // body_cut_short marks that the body was dropped rather than read in full.
        EXPECT_TRUE(r->body_cut_short);
        // The connection is not kept.
        auto again = run(ctx, client.send(get(server.url("/"))));
        ASSERT_TRUE(again && *again);
        EXPECT_EQ(server.connections(), 2);
    }
}

// Up to eight interim (1xx) answers may come before the answer; a ninth is
// no answer.
TEST(HttpClient, InterimAnswersComeBeforeTheAnswer) {
    // Interim answers alternate between 100 and a 103 with a header; 1 and 8 of them pass, 9 and
    // 40 are BadResponse.
    for (int interim : {1, 8, 9, 40}) {
        SCOPED_TRACE(interim);
        std::string bytes;
        for (int i = 0; i < interim; ++i) {
            bytes += i % 2 == 0 ? "HTTP/1.1 100 Continue\r\n\r\n"
                                : "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n";
        }
        bytes += answer(200, "final");
        asio::io_context ctx;
        TestServer server(ctx, [&](const Recorded&) { return Script{Send{bytes}}; });
        const auto r = send(ctx, get(server.url("/")));
        if (interim <= 8) {
            ASSERT_TRUE(r) << describe(r);
            EXPECT_EQ(r->status, 200u);
            EXPECT_EQ(r->body, "final");
        } else {
            ASSERT_FALSE(r) << describe(r);
            EXPECT_EQ(r.error().kind, ErrorKind::BadResponse);
        }
    }
}

TEST(HttpClient, RefusedConnectionIsAConnectError) {
    asio::io_context ctx;
    // closed_port gives a port nobody listens on; the connect error's message must not repeat that
    // port.
    const auto port = closed_port(ctx);
    const auto r = send(ctx, get("http://127.0.0.1:" + std::to_string(port) + "/x"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Connect) << r.error().message;
    EXPECT_EQ(r.error().message.find(std::to_string(port)), std::string::npos);
}

// The deadline covers the whole request, not each read: a server that keeps
// sending a byte now and then is cut off all the same.
TEST(HttpClient, SlowServersHitTheDeadline) {
    struct Case {
        const char* name;
        Script script;
    };
    // Declares 40 bytes and then sends one every 50 ms, about 2 s in all, so each read gets data
    // yet the whole exchange overruns the 400 ms deadline.
    Script drip{Send{"HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n"}};
    for (int i = 0; i < 40; ++i) {
        drip.push_back(Pause{50ms});
        drip.push_back(Send{"x"});
    }
    const std::vector<Case> cases = {
        {"silent", {Pause{10s}}},
        {"header then silence",
         {Send{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nab"}, Pause{10s}}},
        {"trickle", drip},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context ctx;
        TestServer server(ctx, [&](const Recorded&) { return c.script; });
        ClientOptions options;
        options.timeout = 400ms;
        const auto started = std::chrono::steady_clock::now();
        const auto r = send(ctx, get(server.url("/")), options);
        const auto took = std::chrono::steady_clock::now() - started;
        ASSERT_FALSE(r) << describe(r);
        EXPECT_EQ(r.error().kind, ErrorKind::Timeout) << r.error().message;
        // 350 ms leaves slack below the 400 ms deadline for timer jitter.
        EXPECT_GE(took, 350ms);
        EXPECT_LT(took, 5s);  // far below the 10 s the silent servers wait
    }
}

TEST(HttpClient, RefusesHeadersThatCannotBeSentWithoutConnecting) {
    // Values with CR, LF, NUL or DEL, names with a space, a colon or nothing at all, and the
    // framing headers Content-Length, Transfer-Encoding and Host, which the client sets itself.
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"apikey", "s3cr3t\r\nX-Injected: 1"},
        {"apikey", "s3cr3t\nmore"},
        {"apikey", "s3cr3t\rmore"},
        {"apikey", std::string("s3cr3t\0more", 11)},
        {"apikey", "s3cr3t\x7f"},
        {"bad name", "v"},
        {"bad:name", "v"},
        {"", "v"},
        {"Content-Length", "5"},
        {"transfer-encoding", "chunked"},
        {"Host", "elsewhere.example"},
    };
    asio::io_context ctx;
    TestServer server(ctx, [](const Recorded&) { return Script{Send{answer(200, "")}}; });
    for (const auto& [name, value] : bad) {
        SCOPED_TRACE(name);
        Request request = get(server.url("/"));
        request.headers.add(name, value);
        const auto r = send(ctx, request);
        ASSERT_FALSE(r) << describe(r);
        EXPECT_EQ(r.error().kind, ErrorKind::BadRequest);
        // The refusal's message must not echo the header value.
        EXPECT_EQ(r.error().message.find("s3cr3t"), std::string::npos) << "value shown";
    }
    // Every bad header is refused before connecting, so the server never saw a connection.
    EXPECT_EQ(server.connections(), 0);
}

TEST(HttpClient, PlainHttpOnlyReachesThisComputer) {
    asio::io_context ctx;
    // The port is closed, so allowed addresses fail as Connect while refused ones fail earlier as
    // Insecure; that kind tells the two apart.
    const std::string port = std::to_string(closed_port(ctx));
    const std::vector<std::string> refused = {
        "http://example.com/",   "http://10.1.2.3:" + port + "/",
        "http://[2001:db8::1]/", "http://localhost.example.com/",
        "http://0x7f000001/",    "http://[::ffff:10.0.0.1]/",
    };
    for (const auto& url : refused) {
        SCOPED_TRACE(url);
        const auto r = send(ctx, get(url));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ErrorKind::Insecure) << r.error().message;
    }
    // Loopback addresses are allowed through; nothing listens, so they fail
    // only at connecting.
    const std::vector<std::string> allowed = {
        "http://127.0.0.1:" + port + "/", "http://127.9.9.9:" + port + "/",
        "http://[::1]:" + port + "/",     "http://localhost:" + port + "/",
        "HTTP://LocalHost:" + port + "/",
    };
    for (const auto& url : allowed) {
        SCOPED_TRACE(url);
        const auto r = send(ctx, get(url));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ErrorKind::Connect) << r.error().message;
    }
}

TEST(HttpClient, AddressesThatDoNotParseAreBadRequests) {
    asio::io_context ctx;
    // Each address fails as BadRequest before any connection: empty, no scheme, wrong scheme, no
    // host, user info, out-of-range or zero port, an encoded CR LF in the host, and a relative
    // path.
    for (const std::string url :
         {"", "not a url", "ftp://127.0.0.1/", "https:///path", "http://user:pw@127.0.0.1/",
          "http://127.0.0.1:99999/", "http://127.0.0.1:0/", "http://bad%0d%0ahost/", "/relative",
          // Boost.URL 1.81 reads this as 127.0.0.1 with a path ".example.com/".
          "http://127.0.0.1.example.com/"}) {
        SCOPED_TRACE(url);
        const auto r = send(ctx, get(url));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ErrorKind::BadRequest) << r.error().message;
    }
}

// Without follow_redirects a 302 is the answer, Location and all, and only one request is made.
TEST(HttpClient, RedirectsAreAnswersUnlessFollowingIsAsked) {
    asio::io_context ctx;
    TestServer server(ctx, [](const Recorded&) {
        return Script{Send{answer(302, "moved", "Location: /elsewhere\r\n")}};
    });
    const auto r = send(ctx, get(server.url("/start")));
    ASSERT_TRUE(r) << describe(r);
    EXPECT_EQ(r->status, 302u);
    EXPECT_EQ(r->headers.get("location"), "/elsewhere");
    EXPECT_EQ(server.requests().size(), 1u);
}

// Plain http may be followed from this computer to this computer (tests and
// the local fake), never out of it; the address is refused before any
// connection is made.
TEST(HttpClient, FollowedPlainHttpRedirectsStayOnThisComputer) {
    struct Case {
        const char* name;
        std::string location;
        bool followed;
    };
    asio::io_context ctx;
    // /next answers 200; any other target gets a 302 to whatever the request's x-to header says,
    // so each case picks its own Location.
    TestServer server(ctx, [](const Recorded& r) {
        if (r.target == "/next") {
            return Script{Send{answer(200, "next")}};
        }
        const std::string to(r.headers.get("x-to").value_or(""));
        return Script{Send{answer(302, "", "Location: " + to + "\r\n")}};
    });
    const std::string port = std::to_string(server.port());
    const std::vector<Case> cases = {
        {"same server", "/next", true},
        {"by name", "http://localhost:" + port + "/next", true},
        {"a private address", "http://10.0.0.1:" + port + "/next", false},
        {"a name elsewhere", "http://mirl.invalid/next", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = server.requests().size();
        Request request = get(server.url("/start"));
        request.follow_redirects = true;
        request.headers.add("x-to", c.location);
        const auto r = send(ctx, request);
        if (c.followed) {
            ASSERT_TRUE(r) << describe(r);
            EXPECT_EQ(r->body, "next");
            // A followed redirect adds two requests: /start and /next.
            EXPECT_EQ(server.requests().size(), before + 2);
        } else {
            ASSERT_FALSE(r) << describe(r);
            EXPECT_EQ(r.error().kind, ErrorKind::Insecure) << r.error().message;
            // A refused redirect adds only /start: the private address and the outside name are
            // never contacted.
            EXPECT_EQ(server.requests().size(), before + 1);
        }
    }
}

// Declares 10 bytes, sends 2 and then waits for the client to close, so only an abort or the
// deadline ends the request.
Script answer_slowly(const Recorded&) {
    return Script{Send{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab"}, AwaitClose{}};
}

// Waits (briefly) until the server has seen the client close its connection.
int closes_seen(asio::io_context& ctx, const TestServer& server) {
    // Polls up to 100 times at 10 ms, about a second, before returning whatever count the server
    // has.
    for (int i = 0; i < 100 && server.closes_seen() == 0; ++i) {
        settle(ctx, 10ms);
    }
    return server.closes_seen();
}

// A task abort closes the connection at once instead of waiting for the
// server or the deadline; the server sees the close.
TEST(HttpClient, AbortStopsARequestPromptly) {
    asio::io_context ctx;
    TestServer server(ctx, answer_slowly);
    const Client client = make_client();
    std::optional<Result<Response>> out;
    asio::cancellation_signal signal;
    const auto started = std::chrono::steady_clock::now();
    // bind_cancellation_slot ties the signal to the spawned send; the completion stores the result
    // and stops the loop.
    asio::co_spawn(
        ctx, client.send(get(server.url("/slow"))),
        asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr, Result<Response> r) {
            out = std::move(r);
            ctx.stop();
        }));
    asio::steady_timer timer(ctx, 200ms);
    // At 200 ms, a terminal cancellation, well before any deadline or server action.
    timer.async_wait([&](auto) { signal.emit(asio::cancellation_type::terminal); });
    // Five seconds bounds the test if the abort is not honoured.
    ctx.run_for(5s);

    ASSERT_TRUE(out);
    ASSERT_FALSE(*out);
    EXPECT_EQ(out->error().kind, ErrorKind::Cancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
    EXPECT_EQ(closes_seen(ctx, server), 1);
}

TEST(HttpClient, LosingARaceStopsTheRequest) {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context ctx;
    TestServer server(ctx, answer_slowly);
    const Client client = make_client();
    std::optional<std::size_t> winner;
    const auto started = std::chrono::steady_clock::now();
    // The || operator cancels whichever operation loses; the timer wins at 200 ms (index 1), and
    // the losing send must still close its connection.
    auto race = [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(ctx, 200ms);
        auto sending = client.send(get(server.url("/slow")));
        auto waiting = timer.async_wait(asio::use_awaitable);
        auto either = std::move(sending) || std::move(waiting);
        const auto result = co_await std::move(either);
        winner = result.index();
    };
    asio::co_spawn(ctx, race(), [&](std::exception_ptr) { ctx.stop(); });
    ctx.run_for(5s);

    EXPECT_EQ(winner, 1u);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
    EXPECT_EQ(closes_seen(ctx, server), 1);
}

TEST(HttpClient, AlreadyCancelledTaskSendsNothing) {
    asio::io_context ctx;
    TestServer server(ctx, [](const Recorded&) { return Script{Send{answer(200, "")}}; });
    const Client client = make_client();
    asio::cancellation_signal signal;
    std::optional<Result<Response>> out;
    auto task = [&]() -> asio::awaitable<void> {
        // A task that keeps running after an abort (to clean up, say) still
        // gets no request through.
        co_await asio::this_coro::throw_if_cancelled(false);
        signal.emit(asio::cancellation_type::terminal);
        auto sending = client.send(get(server.url("/")));
        out = co_await std::move(sending);
    };
    asio::co_spawn(ctx, task(),
                   asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr) {}));
    settle(ctx, 300ms);
    ASSERT_TRUE(out);
    ASSERT_FALSE(*out);
    EXPECT_EQ(out->error().kind, ErrorKind::Cancelled);
    // The cancelled send never connected.
    EXPECT_EQ(server.connections(), 0);
}

TEST(HttpClient, KeepsConnectionsForReuse) {
    asio::io_context ctx;
    // Each answer echoes its target, proving which request it belongs to.
    TestServer server(ctx, [](const Recorded& r) { return Script{Send{answer(200, r.target)}}; });
    const Client client = make_client();
    for (const char* path : {"/one", "/two", "/three"}) {
        const auto r = run(ctx, client.send(get(server.url(path))));
        ASSERT_TRUE(r && *r);
        EXPECT_EQ((*r)->body, path);
    }
    // Three requests in sequence shared one kept connection.
    EXPECT_EQ(server.connections(), 1);
}

TEST(HttpClient, WithoutPoolingEveryRequestHasItsConnection) {
    asio::io_context ctx;
    TestServer server(ctx, [](const Recorded&) { return Script{Send{answer(200, "ok")}}; });
    ClientOptions options;
    // Keeping no idle connections makes each request use its own connection and ask the server to
    // close it.
    options.max_idle_per_origin = 0;
    const Client client = make_client(options);
    for (int i = 0; i < 2; ++i) {
        const auto r = run(ctx, client.send(get(server.url("/"))));
        ASSERT_TRUE(r && *r);
    }
    EXPECT_EQ(server.connections(), 2);
    EXPECT_EQ(server.requests()[0].headers.get("connection"), "close");
}

// A kept connection that the server has since closed is not used: the next
// request opens a new one instead of failing.
TEST(HttpClient, ConnectionsClosedWhileIdleAreNotReused) {
    struct Case {
        const char* name;
        Script script;
    };
    // After answering, the server closes later, closes at once, or sends stray bytes; in each the
    // kept connection must be dropped rather than reused.
    const std::vector<Case> cases = {
        {"closed after a pause", {Send{answer(200, "ok")}, Pause{20ms}, Close{}}},
        {"closed at once", {Send{answer(200, "ok")}, Close{}}},
        {"stray bytes after the answer", {Send{answer(200, "ok")}, Pause{20ms}, Send{"junk"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context ctx;
        TestServer server(ctx, [&](const Recorded&) { return c.script; });
        const Client client = make_client();
        for (int i = 0; i < 2; ++i) {
            const auto r = run(ctx, client.send(get(server.url("/"))));
            ASSERT_TRUE(r);
            ASSERT_TRUE(*r) << describe(*r);
            // Settling lets the close or the stray bytes arrive before the next request looks for
            // a kept connection.
            settle(ctx, 100ms);
        }
        EXPECT_EQ(server.connections(), 2);
    }
}

// Answers, deadlines and reuse of kept connections interleave on two threads;
// every third request goes to a path the server never answers.
TEST(HttpClient, ManyRequestsAtOnceOnTwoThreads) {
    asio::io_context ctx;
    TestServer server(ctx, [](const Recorded& r) {
        if (r.target.starts_with("/silent")) {
            // Silent for 10 s, far beyond the 2 s deadline.
            return Script{Pause{10s}};
        }
        return Script{Pause{5ms}, Send{answer(200, r.target)}};
    });
    ClientOptions options;
    // Long enough that an answered request never times out on a loaded
    // sanitizer build, short enough that the silent ones end well inside run_for.
    options.timeout = 2s;
    const Client client = make_client(options);
    constexpr int kRequests = 36;
    std::mutex mutex;
    std::vector<std::string> outcomes;
    std::atomic<int> done{0};
    for (int i = 0; i < kRequests; ++i) {
        // Every i divisible by 3 is silent: 12 of the 36 requests time out and 24 are answered.
        const std::string path = (i % 3 == 0 ? "/silent" : "/r") + std::to_string(i);
        asio::co_spawn(ctx, client.send(get(server.url(path))),
                       [&](std::exception_ptr, Result<Response> r) {
                           std::lock_guard lock(mutex);
                           outcomes.push_back(r ? r->body : describe(r));
                           // The last completion stops the context, which ends run_for on both
                           // threads.
                           if (++done == kRequests) {
                               ctx.stop();
                           }
                       });
    }
    // A second thread runs the same context, so completions interleave across threads; hence the
    // mutex around outcomes.
    std::jthread second([&] { ctx.run_for(20s); });
    ctx.run_for(20s);
    second.join();

    std::vector<std::string> expected;
    for (int i = 0; i < kRequests; ++i) {
        expected.push_back(i % 3 == 0 ? "Timeout: the request timed out"
                                      : "/r" + std::to_string(i));
    }
    // Completion order varies, so both lists are sorted before comparing.
    std::ranges::sort(expected);
    std::ranges::sort(outcomes);
    EXPECT_EQ(outcomes, expected);
}

// ---------------------------------------------------------------------------
// Requests awaited from a coroutine on a strand, as the core's tasks await
// them: the exchange runs in that coroutine, so aborts reach it through the
// coroutine's own cancellation slot.

struct OnStrand {
    // Empty when the request did not complete within run_for.
    std::optional<Result<Response>> outcome;
    std::chrono::steady_clock::duration took{};
};

// Sends from a coroutine on a strand; with `abort_after`, a terminal
// cancellation is emitted on that strand then, as a task's abort is.
OnStrand send_on_strand(asio::io_context& ctx, const Client& client, Request request,
                        std::optional<std::chrono::milliseconds> abort_after = std::nullopt) {
    // Each call uses its own strand and signal, so one test can call it several times on the same
    // context.
    OnStrand out;
    auto strand = asio::make_strand(asio::any_io_executor(ctx.get_executor()));
    asio::cancellation_signal signal;
    const auto started = std::chrono::steady_clock::now();
    asio::co_spawn(
        strand, client.send(std::move(request)),
        asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr, Result<Response> r) {
            out.outcome = std::move(r);
            out.took = std::chrono::steady_clock::now() - started;
            ctx.stop();
        }));
    asio::steady_timer timer(ctx);
    if (abort_after) {
        timer.expires_after(*abort_after);
        timer.async_wait([&](boost::system::error_code ec) {
            if (!ec) {
                // The emission is posted to the strand so it runs where the coroutine runs, as a
                // task's own abort would.
                asio::post(strand, [&] { signal.emit(asio::cancellation_type::terminal); });
            }
        });
    }
    // A previous call stopped the context; restart lets run_for run it again.
    ctx.restart();
    ctx.run_for(10s);
    return out;
}

TEST(HttpClientOnAStrand, SendsOneHeadInTheUsualOrderAndKeepsTheConnection) {
    asio::io_context ctx;
    TestServer server(ctx, [](const Recorded& r) { return Script{Send{answer(200, r.body)}}; });
    const Client client = make_client();
    // Three bodies, one empty, each echoed back by the server.
    for (const std::string body : {"{\"n\":1}", "", "{\"n\":3}"}) {
        Request r;
        r.method = Method::Post;
        r.url = server.url("/api");
        r.headers.add("Authorization", "Bearer t");
        r.headers.add("content-type", "application/json");
        r.body = body;
        const auto got = send_on_strand(ctx, client, std::move(r));
        ASSERT_TRUE(got.outcome);
        ASSERT_TRUE(*got.outcome) << describe(*got.outcome);
        EXPECT_EQ((*got.outcome)->body, body);
    }
    EXPECT_EQ(server.connections(), 1);
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 3u);
    std::vector<std::string> names;
    // The second request, whose body is empty, shows the head's layout.
    for (const auto& h : seen[1].headers.entries) {
        names.push_back(h.name);
    }
    // host and user-agent come first, then the request's headers in the order added, then
    // content-length.
    EXPECT_EQ(names, (std::vector<std::string>{"host", "user-agent", "authorization",
                                               "content-type", "content-length"}));
    // content-length is sent as 0 even when the body is empty.
    EXPECT_EQ(seen[1].headers.get("content-length"), "0");
    EXPECT_EQ(seen[1].headers.get("host"), "127.0.0.1:" + std::to_string(server.port()));
}

// An abort or the deadline ends the request at once and closes its
// connection, at every stage: waiting for the answer, in its body, and in a
// TLS handshake that never ends (where the request answers before the
// connection attempt has ended).
TEST(HttpClientOnAStrand, AbortAndDeadlineEndTheRequestAtOnce) {
    struct Case {
        const char* name;
        Script script;
        bool silent_tls;
        bool abort;  // else the deadline
    };
    // Each stage is tried twice, once ended by an abort and once by the deadline.
    const std::vector<Case> cases = {
        {"abort waiting for the answer", {Pause{10s}}, false, true},
        {"abort in the body", answer_slowly(Recorded{}), false, true},
        {"abort in the TLS handshake", {}, true, true},
        {"deadline waiting for the answer", {Pause{10s}}, false, false},
        {"deadline in the body", answer_slowly(Recorded{}), false, false},
        {"deadline in the TLS handshake", {}, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context ctx;
        TestServer server(ctx, [&](const Recorded&) { return c.script; });
        // Takes connections and never answers a TLS client hello.
        tcp::acceptor mute(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        ClientOptions options;
        // Abort cases get a 20 s deadline so only the abort can end them; deadline cases get 300
        // ms.
        options.timeout = c.abort ? 20s : 300ms;
        const Client client = make_client(options);
        const std::string url =
            c.silent_tls ? "https://127.0.0.1:" + std::to_string(mute.local_endpoint().port()) + "/"
                         : server.url("/slow");
        const auto got =
            send_on_strand(ctx, client, get(url), c.abort ? std::optional(200ms) : std::nullopt);
        ASSERT_TRUE(got.outcome);
        ASSERT_FALSE(*got.outcome) << describe(*got.outcome);
        EXPECT_EQ(got.outcome->error().kind, c.abort ? ErrorKind::Cancelled : ErrorKind::Timeout)
            << got.outcome->error().message;
        // 150 ms sits below both the 200 ms abort and the 300 ms deadline, so an ending before
        // either would fail.
        EXPECT_GE(got.took, 150ms);
        EXPECT_LT(got.took, 4s);
        // Only answer_slowly's script ends with AwaitClose, so only those cases can show the
        // server seeing the close.
        if (!c.script.empty() && std::holds_alternative<AwaitClose>(c.script.back())) {
            EXPECT_EQ(closes_seen(ctx, server), 1);
        }
    }
}

// Requests from many strands on two threads share kept connections and the
// deadline timer; every third one is never answered.
TEST(HttpClientOnAStrand, ManyRequestsAtOnceOnTwoThreads) {
    asio::io_context ctx;
    TestServer server(ctx, [](const Recorded& r) {
        if (r.target.starts_with("/silent")) {
            return Script{Pause{10s}};
        }
        return Script{Pause{5ms}, Send{answer(200, r.target)}};
    });
    ClientOptions options;
    // Long enough that an answered request never times out on a loaded
    // sanitizer build, short enough that the silent ones end well inside run_for.
    options.timeout = 2s;
    const Client client = make_client(options);
    constexpr int kRequests = 36;
    std::mutex mutex;
    std::vector<std::string> outcomes;
    std::atomic<int> done{0};
    // Each coroutine sends twice in a row to the same path, 72 requests in all.
    auto one = [&](std::string path) -> asio::awaitable<void> {
        // Two requests in a row from the same coroutine.
        for (int i = 0; i < 2; ++i) {
            auto sending = client.send(get(server.url(path)));
            auto r = co_await std::move(sending);
            std::lock_guard lock(mutex);
            outcomes.push_back(r ? r->body : describe(r));
        }
    };
    for (int i = 0; i < kRequests; ++i) {
        const std::string path = (i % 3 == 0 ? "/silent" : "/r") + std::to_string(i);
        asio::co_spawn(asio::make_strand(asio::any_io_executor(ctx.get_executor())), one(path),
                       [&](std::exception_ptr) {
                           // done counts finished coroutines, not requests.
                           if (++done == kRequests) {
                               ctx.stop();
                           }
                       });
    }
    std::jthread second([&] { ctx.run_for(20s); });
    ctx.run_for(20s);
    second.join();

    std::vector<std::string> expected;
    for (int i = 0; i < kRequests; ++i) {
        for (int j = 0; j < 2; ++j) {
            expected.push_back(i % 3 == 0 ? "Timeout: the request timed out"
                                          : "/r" + std::to_string(i));
        }
    }
    std::ranges::sort(expected);
    std::ranges::sort(outcomes);
    EXPECT_EQ(outcomes, expected);
}

TEST(HttpClient, ReasonPhrases) {
    EXPECT_EQ(mirl_core::net::reason_phrase(503), "Service Unavailable");
    EXPECT_EQ(mirl_core::net::reason_phrase(400), "Bad Request");
    // A code with no known phrase gets "Unknown Status".
    EXPECT_EQ(mirl_core::net::reason_phrase(299), "Unknown Status");
}

}  // namespace
