/*
 * Tests the client's TLS trust setup and HTTPS behaviour. The root tests check that the embedded
 * root bundle loads completely and that empty, textless or damaged PEM input is reported as an
 * error. The HTTPS tests run a TestServer with certificates made on the spot, so each test
 * controls which authority signed the server's certificate and which names it covers. The
 * HttpsRedirects fixture routes each request target to a scripted redirect, and its tests compare
 * what the client sent at each hop with what the server recorded.
 */
#include "net/tls.hpp"

#include <gtest/gtest.h>

#include "net/client_support.hpp"
#include "net/http.hpp"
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

// The search resumes one character after each hit, so overlapping matches count: count("aaa",
// "aa") is 2.
std::size_t count(std::string_view text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// add_trusted_roots must report exactly the number of certificate headers in the text, so no
// certificate is skipped without notice.
TEST(TlsRoots, EveryEmbeddedRootLoads) {
    const auto pem = mirl_core::net::embedded_roots_pem();
    const auto in_text = count(pem, "-----BEGIN CERTIFICATE-----");
    EXPECT_GT(in_text, 100u);
    boost::asio::ssl::context ctx(boost::asio::ssl::context::tls_client);
    const auto added = mirl_core::net::add_trusted_roots(ctx, pem);
    ASSERT_TRUE(added) << added.error();
    EXPECT_EQ(*added, in_text);
    EXPECT_TRUE(mirl_core::net::make_tls_client_context());
}

TEST(TlsRoots, DamagedOrMissingCertificatesAreErrors) {
    boost::asio::ssl::context ctx(boost::asio::ssl::context::tls_client);
    // Input without any certificate is an error, not a success that adds zero.
    EXPECT_FALSE(mirl_core::net::add_trusted_roots(ctx, ""));
    EXPECT_FALSE(mirl_core::net::add_trusted_roots(ctx, "just some text\n"));

    std::string damaged = TestAuthority().pem();
    // Overwriting a character in the middle of the encoded body breaks the certificate's encoding.
    damaged[damaged.size() / 2] = '!';
    EXPECT_FALSE(mirl_core::net::add_trusted_roots(ctx, damaged));

    ClientOptions options;
    options.extra_roots_pem = "nonsense";
    // Bad extra roots make client creation fail rather than being ignored.
    EXPECT_FALSE(Client::create(options));
}

// The client refuses during the handshake, so the server records no request.
TEST(HttpsClient, RefusesASelfSignedCertificate) {
    asio::io_context ctx;
    TestServer server(
        ctx, [](const Recorded&) { return Script{Send{answer(200, "secret")}}; },
        server_tls(self_signed("DNS:localhost,IP:127.0.0.1")));
    const auto r = send(ctx, get(server.url("/", "localhost")));
    ASSERT_FALSE(r) << describe(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Tls);
    EXPECT_NE(r.error().message.find("self-signed"), std::string::npos) << r.error().message;
    EXPECT_TRUE(server.requests().empty());
}

// A certificate from an authority that the client trusts works by name and by
// address, and the name travels as SNI; a certificate for another name is
// refused.
TEST(HttpsClient, VerifiesTheCertificateAgainstTheHost) {
    const TestAuthority authority;
    struct Case {
        const char* name;
        const char* san;
        const char* host;
        bool trusted;
        bool ok;
        const char* sni;
    };
    const std::vector<Case> cases = {
        {"by name", "DNS:localhost", "localhost", true, true, "localhost"},
        {"by address", "IP:127.0.0.1", "127.0.0.1", true, true, ""},
        {"name mismatch", "DNS:other.test", "localhost", true, false, ""},
        {"address mismatch", "DNS:localhost,IP:127.0.0.2", "127.0.0.1", true, false, ""},
        {"authority not trusted", "DNS:localhost", "localhost", false, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh context and server per case, so requests() holds only this case's traffic.
        asio::io_context ctx;
        TestServer server(
            ctx, [](const Recorded&) { return Script{Send{answer(200, "hello")}}; },
            server_tls(authority.issue(c.san)));
        ClientOptions options;
        if (c.trusted) {
            options.extra_roots_pem = authority.pem();
        }
        const auto r = send(ctx, get(server.url("/", c.host)), options);
        if (c.ok) {
            ASSERT_TRUE(r) << describe(r);
            EXPECT_EQ(r->body, "hello");
            ASSERT_EQ(server.requests().size(), 1u);
            EXPECT_EQ(server.requests()[0].sni, c.sni);
        } else {
            ASSERT_FALSE(r) << describe(r);
            EXPECT_EQ(r.error().kind, ErrorKind::Tls) << r.error().message;
            EXPECT_TRUE(server.requests().empty());
        }
    }
}

class HttpsRedirects : public ::testing::Test {
  protected:
    // server_ is declared last, so ctx_ and authority_ exist when this initializer uses them.
    // route reads server_.port() only once ctx_ runs, after construction.
    HttpsRedirects()
        : server_(
              ctx_, [this](const Recorded& r) { return route(r); },
              server_tls(authority_.issue("DNS:localhost,IP:127.0.0.1"))) {
        options_.extra_roots_pem = authority_.pem();
        options_.max_redirects = 3;
    }

    Script route(const Recorded& r) {
        // The same server under a different host name, which the tests treat as another origin.
        const std::string other = "https://127.0.0.1:" + std::to_string(server_.port());
        if (r.target == "/relative") {
            return {Send{answer(302, "", "Location: /done\r\n")}};
        }
        if (r.target == "/see-other") {
            return {Send{answer(303, "", "Location: " + other + "/done\r\n")}};
        }
        if (r.target == "/temporary") {
            return {Send{answer(307, "", "Location: /done\r\n")}};
        }
        if (r.target == "/temporary-elsewhere") {
            return {Send{answer(307, "", "Location: " + other + "/done\r\n")}};
        }
        if (r.target == "/permanent-elsewhere") {
            return {Send{answer(308, "", "Location: " + other + "/done\r\n")}};
        }
        if (r.target == "/found-elsewhere") {
            return {Send{answer(302, "", "Location: " + other + "/done\r\n")}};
        }
        if (r.target == "/to-http") {
            return {Send{answer(
                301, "",
                "Location: http://127.0.0.1:" + std::to_string(server_.port()) + "/done\r\n")}};
        }
        if (r.target.starts_with("/loop")) {
            // Appends the target's length: /loop redirects to /loop5, /loop5 to /loop6, and /loop6
            // to itself, so the chain never ends.
            return {Send{
                answer(302, "", "Location: /loop" + std::to_string(r.target.size()) + "\r\n")}};
        }
        if (r.target == "/no-location") {
            return {Send{answer(302, "stay")}};
        }
        return {Send{answer(200, "done")}};
    }

    // Every request starts at localhost with three caller headers. A POST also carries a JSON body
    // and its content type.
    Result<Response> follow(std::string path, Method method = Method::Get) {
        Request request = get(server_.url(path, "localhost"));
        request.method = method;
        request.follow_redirects = true;
        request.headers.add("authorization", "Bearer secret");
        request.headers.add("apikey", "the-key");
        request.headers.add("x-kept", "yes");
        if (method == Method::Post) {
            request.headers.add("content-type", "application/json");
            request.body = "{}";
        }
        return send(ctx_, request, options_);
    }

    asio::io_context ctx_;
    TestAuthority authority_;
    ClientOptions options_;
    TestServer server_;
};

TEST_F(HttpsRedirects, FollowsRelativeRedirectsOnTheSameServer) {
    const auto r = follow("/relative");
    ASSERT_TRUE(r) << describe(r);
    EXPECT_EQ(r->status, 200u);
    EXPECT_EQ(r->body, "done");
    const auto seen = server_.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].target, "/done");
    // A relative redirect stays on the same origin, so the caller's headers go along.
    EXPECT_EQ(seen[1].headers.get("authorization"), "Bearer secret");
    EXPECT_EQ(seen[1].headers.get("apikey"), "the-key");
    EXPECT_EQ(seen[1].headers.get("x-kept"), "yes");
}

TEST_F(HttpsRedirects, SeeOtherBecomesAGetAndCredentialsStayWithTheFirstServer) {
    const auto r = follow("/see-other", Method::Post);
    ASSERT_TRUE(r) << describe(r);
    const auto seen = server_.requests();
    ASSERT_EQ(seen.size(), 2u);
    // A 303 turns the POST into a GET and drops the body and its content type. The client's own
    // user-agent is still sent.
    EXPECT_EQ(seen[1].method, "GET");
    EXPECT_EQ(seen[1].body, "");
    EXPECT_FALSE(seen[1].headers.get("content-type"));
    // Another host name means another origin, even on the same machine; no
    // header the caller set goes there.
    EXPECT_FALSE(seen[1].headers.get("authorization"));
    EXPECT_FALSE(seen[1].headers.get("apikey"));
    EXPECT_FALSE(seen[1].headers.get("x-kept"));
    EXPECT_EQ(seen[1].headers.get("user-agent"), "Mirl");
}

// A redirect that keeps method and body (307, 308) may not take the body to
// another server; without a body the request goes on, without the caller's
// headers.
TEST_F(HttpsRedirects, NothingTheCallerGaveGoesToAnotherServer) {
    // The body may not follow a 307 or 308 to another origin. The client fails with Insecure after
    // only the first request reaches the server.
    for (const char* path : {"/temporary-elsewhere", "/permanent-elsewhere"}) {
        SCOPED_TRACE(path);
        const auto before = server_.requests().size();
        const auto r = follow(path, Method::Post);
        ASSERT_FALSE(r) << describe(r);
        EXPECT_EQ(r.error().kind, ErrorKind::Insecure);
        EXPECT_EQ(server_.requests().size(), before + 1);
    }
    // Without a body the redirect goes on as a GET, without the caller's headers.
    for (const char* path : {"/temporary-elsewhere", "/found-elsewhere"}) {
        SCOPED_TRACE(path);
        const auto r = follow(path);
        ASSERT_TRUE(r) << describe(r);
        EXPECT_EQ(r->body, "done");
        const auto last = server_.requests().back();
        EXPECT_EQ(last.target, "/done");
        EXPECT_EQ(last.method, "GET");
        EXPECT_FALSE(last.headers.get("authorization"));
        EXPECT_FALSE(last.headers.get("apikey"));
        EXPECT_FALSE(last.headers.get("x-kept"));
    }
}

TEST_F(HttpsRedirects, TemporaryRedirectKeepsMethodAndBody) {
    const auto r = follow("/temporary", Method::Post);
    ASSERT_TRUE(r) << describe(r);
    const auto seen = server_.requests();
    ASSERT_EQ(seen.size(), 2u);
    // The same-origin 307 keeps POST and the body.
    EXPECT_EQ(seen[1].method, "POST");
    EXPECT_EQ(seen[1].body, "{}");
}

TEST_F(HttpsRedirects, RefusesRedirectsToPlainHttpAndEndlessChains) {
    const auto to_http = follow("/to-http");
    ASSERT_FALSE(to_http);
    EXPECT_EQ(to_http.error().kind, ErrorKind::Insecure);

    const auto loop = follow("/loop");
    ASSERT_FALSE(loop);
    EXPECT_EQ(loop.error().kind, ErrorKind::TooManyRedirects);
    // One for the refused plain redirect; then the first request of the chain
    // and the three redirects followed.
    EXPECT_EQ(server_.requests().size(), 1u + 4u);
}

TEST_F(HttpsRedirects, ARedirectWithoutLocationIsTheAnswer) {
    const auto r = follow("/no-location");
    ASSERT_TRUE(r) << describe(r);
    // A 302 with no Location is returned to the caller unchanged.
    EXPECT_EQ(r->status, 302u);
    EXPECT_EQ(r->body, "stay");
}

}  // namespace
