// The authorization page of the fake, called directly.
#include "fake_service/authorize.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <string>

#include "fake_service/auth.hpp"

namespace {

using mirl_fake::AuthBackend;
using mirl_fake::AuthorizePage;
using mirl_fake::HttpRequest;
using mirl_fake::HttpResponse;
using ::testing::StartsWith;

// The S256 challenge of the verifier "verifier-0123456789-0123456789-0123456789".
constexpr std::string_view kVerifier = "verifier-0123456789-0123456789-0123456789";
constexpr std::string_view kChallenge = "fPc7wtmTs3M3V70EldOc7-yL4fAeQRnBhGAixq3XYqw";

constexpr std::string_view kLoopback = "http%3A%2F%2F127.0.0.1%3A4242%2Fcallback";

// Fills both the bare route (path) and the route with its query (target), the way a parsed server
// request carries them, then hands the request straight to the page without any server.
HttpRequest visit(std::string query, std::string method = "GET") {
    HttpRequest r;
    r.method = std::move(method);
    r.path = std::string(mirl_fake::auth_authorize_path);
    r.target = r.path + "?" + query;
    return r;
}

// The query of a browser sign-in that the page accepts: provider google, a loopback redirect, the
// challenge, and the method written as lower-case "s256".
std::string good_query(std::string_view redirect = kLoopback) {
    return "provider=google&redirect_to=" + std::string(redirect) +
           "&code_challenge=" + std::string(kChallenge) + "&code_challenge_method=s256";
}

// Gives "" when the answer has no location header, so a refusal can be checked by comparing with
// the empty string.
std::string location(const HttpResponse& r) {
    auto found = mirl_fake::find_header(r.headers, "location");
    return found ? std::string(*found) : std::string();
}

// Trades a code at the token endpoint the way a client would: grant_type=pkce in the query, the
// publishable key as "apikey", and a JSON body with the code and its verifier, answered directly
// by handle_token.
HttpResponse trade(AuthBackend& auth, std::string_view code, std::string_view verifier) {
    HttpRequest r;
    r.method = "POST";
    r.path = std::string(mirl_fake::auth_token_path);
    r.target = r.path + "?grant_type=pkce";
    r.headers.emplace_back("apikey", std::string(mirl_fake::default_publishable_key));
    r.headers.emplace_back("content-type", "application/json");
    boost::json::object body;
    body["auth_code"] = code;
    body["code_verifier"] = verifier;
    r.body = boost::json::serialize(body);
    return auth.handle_token(r);
}

TEST(AuthorizePage, SendsTheBrowserBackWithACodeTheTokenEndpointTradesOnce) {
    AuthBackend auth(std::string(mirl_fake::default_publishable_key), std::chrono::seconds(3600));
    AuthorizePage page(auth);
    const auto user = page.user_id();

    const auto answer = page.handle(visit(good_query()));
    EXPECT_EQ(answer.status, 302u);
    const auto to = location(answer);
    ASSERT_THAT(to, StartsWith("http://127.0.0.1:4242/callback?code="));
    // The code is everything after the first '='; this works only because the callback URL has no
    // query of its own.
    const auto code = to.substr(to.find('=') + 1);

    // A wrong verifier is refused, yet the right one succeeds just after, so a failed trade leaves
    // the code usable; the last trade shows a code works once only.
    EXPECT_NE(trade(auth, code, "another-verifier-0123456789-0123456789-01").status, 200u);
    const auto traded = trade(auth, code, kVerifier);
    ASSERT_EQ(traded.status, 200u) << traded.body;
    EXPECT_EQ(boost::json::parse(traded.body).at("user").at("id").as_string(), user);
    EXPECT_NE(trade(auth, code, kVerifier).status, 200u);
}

TEST(AuthorizePage, DeniesOrFailsWhenToldTo) {
    AuthBackend auth(std::string(mirl_fake::default_publishable_key), std::chrono::seconds(3600));
    AuthorizePage page(auth);

    // deny, fail and allow set how later visits are answered, and the setting holds until changed:
    // allow() is needed before a code is issued again.
    page.deny();
    EXPECT_EQ(location(page.handle(visit(good_query()))),
              "http://127.0.0.1:4242/callback?error=access_denied&error_description=The+user+"
              "denied+the+request");
    page.fail("server_error");
    // This redirect already carries "?x=1", so the error is appended with "&"; a fail() answer has
    // no error_description, unlike a denial.
    EXPECT_EQ(location(page.handle(visit(good_query("http%3A%2F%2Flocalhost%3A9%2Fcb%3Fx%3D1")))),
              "http://localhost:9/cb?x=1&error=server_error");
    page.allow();
    EXPECT_THAT(location(page.handle(visit(good_query()))),
                StartsWith("http://127.0.0.1:4242/callback?code="));
}

TEST(AuthorizePage, RefusesWhatABrowserSignInNeverSendsAndRedirectsNowhere) {
    AuthBackend auth(std::string(mirl_fake::default_publishable_key), std::chrono::seconds(3600));
    AuthorizePage page(auth);
    const std::string challenge = "&code_challenge=" + std::string(kChallenge);
    const std::string redirect = "&redirect_to=" + std::string(kLoopback);
    const std::string cases[] = {
        "provider=github" + redirect + challenge + "&code_challenge_method=s256",
        "provider=google" + challenge + "&code_challenge_method=s256",
        "provider=google&redirect_to=https%3A%2F%2Fexample.com%2Fcallback" + challenge +
            "&code_challenge_method=s256",
        "provider=google&redirect_to=http%3A%2F%2F127.0.0.1.example.com%3A80%2F" + challenge +
            "&code_challenge_method=s256",
        "provider=google" + redirect + "&code_challenge_method=s256",
        "provider=google" + redirect + challenge + "&code_challenge_method=md5",
    };
    for (const auto& query : cases) {
        SCOPED_TRACE(query);
        const auto answer = page.handle(visit(query));
        EXPECT_EQ(answer.status, 400u);
        // A refusal never redirects: no location header, so the browser stays on the error.
        EXPECT_EQ(location(answer), "");
    }
    // Only GET is served; a POST of a good query gets 405.
    EXPECT_EQ(page.handle(visit(good_query(), "POST")).status, 405u);
}

}  // namespace
