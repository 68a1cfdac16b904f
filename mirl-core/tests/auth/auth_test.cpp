// g++ 12 reports the frames of coroutines that it inlines into the spawning
// one as a mismatched new and delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "auth/auth.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "auth/auth_test_support.hpp"
#include "auth/pkce.hpp"
#include "rt/runtime.hpp"

namespace mirl_core::auth {
namespace {

using namespace std::chrono_literals;
using mirl_fake::Fault;
using testing::block_on;
using testing::config_for;
using testing::error_of;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::same_secret;
using testing::start_service;

using SessionResult = expected<api::Session, api::AuthError>;
using SignUpResult = expected<std::optional<api::Session>, api::AuthError>;

// Ends of the signed 64-bit range, used to check that expiry arithmetic clamps at either end
// instead of wrapping around.
constexpr std::int64_t i64_max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t i64_min = std::numeric_limits<std::int64_t>::min();

// Builds the Unreachable kind of error. The tables below expect it for failed sends, unreadable
// answers and statuses that are not taken as a refusal, and the helper keeps those tables short.
api::AuthError unreachable(std::string m) {
    return api::auth_error::Unreachable{std::move(m)};
}
// Builds the Declined kind of error, expected when the service itself refuses a request; it
// carries the service's own message, or a text built from the status when the body has none.
api::AuthError declined(std::string m) {
    return api::auth_error::Declined{std::move(m)};
}

// ---------------------------------------------------------------------------
// Reading answers

TEST(ErrorMessage, TakesTheFirstNonEmptyTextInTheServicesOrder) {
    // One answer body and the message expected from it; nullopt means no usable text could be
    // found in the body.
    struct Case {
        std::string body;
        std::optional<std::string> want;
    };
    // Key priority in these cases: error_description comes before error, msg before message, and
    // message before error. An empty string or a non-string value is passed over. A body that is
    // not a single JSON object gives no message: an array, a bare string, HTML, an empty body, or
    // an object followed by other text. A message of only white space still counts.
    const Case cases[] = {
        {R"({"error":"invalid_grant","error_description":"Bad credentials"})", "Bad credentials"},
        {R"({"code":400,"error_code":"x","msg":"From msg","message":"From message"})", "From msg"},
        {R"({"error_description":"","msg":"Not empty"})", "Not empty"},
        {R"({"message":"From message","error":"From error"})", "From message"},
        {R"({"error_description":5,"error":"From error"})", "From error"},
        {R"({"msg":" "})", " "},  // white space counts as a message
        {R"({"error":5})", std::nullopt},
        {R"({"error":null,"msg":""})", std::nullopt},
        {R"(["error_description"])", std::nullopt},
        {R"("a message")", std::nullopt},
        {"<html>Bad Gateway</html>", std::nullopt},
        {"", std::nullopt},
        {R"({"msg":"one"} trailing)", std::nullopt},
    };
    // The body is streamed with each failure so the failing case can be told apart from the
    // others.
    for (const auto& c : cases) {
        EXPECT_EQ(error_message(c.body), c.want) << c.body;
    }
}

TEST(ParseSession, ReadsTheExpiryAndIdentity) {
    // A fixed clock lets expires_in be checked exactly: 3600 seconds counted from 1'700'000'000
    // gives 1'700'003'600.
    const std::int64_t now = 1'700'000'000;
    const Identity fallback{"fallback-user", "fallback@example.com"};
    // with_fallback picks whether the parser gets an identity to use when the answer carries no
    // user object.
    struct Case {
        std::string body;
        bool with_fallback;
        std::int64_t expires_at;
        std::string user_id;
        std::optional<std::string> email;
    };
    // Expiry rules in these cases: expires_in counts from now; with neither key the expiry is now
    // plus 3600; expires_at is used only when expires_in is missing or null; when both are
    // present, expires_in wins. At the top end, now plus i64_max clamps to i64_max. At the bottom,
    // now plus i64_min is -9'223'372'035'154'775'808, which is still in range and kept as it is.
    // Leading and trailing white space around the object is accepted.
    const Case cases[] = {
        {R"({"access_token":"a","refresh_token":"r","expires_in":3600,"user":{"id":"u","email":"e@x"}})",
         false, now + 3600, "u", "e@x"},
        {R"({"access_token":"a","refresh_token":"r","expires_at":42,"user":{"id":"u"}})", false, 42,
         "u", std::nullopt},
        {R"({"access_token":"a","refresh_token":"r","user":{"id":"u","email":null}})", false,
         now + 3600, "u", std::nullopt},
        {R"({"access_token":"a","refresh_token":"r","expires_in":null,"expires_at":77,"user":{"id":"u"}})",
         false, 77, "u", std::nullopt},
        {R"({"access_token":"a","refresh_token":"r","expires_in":10,"expires_at":77,"user":null})",
         true, now + 10, "fallback-user", "fallback@example.com"},
        // A user object wins over the fallback, even without an e-mail.
        {R"({"access_token":"a","refresh_token":"r","user":{"id":"u"}})", true, now + 3600, "u",
         std::nullopt},
        // Other keys are ignored.
        {R"({"token_type":"bearer","access_token":"a","refresh_token":"r","user":{"id":"u","aud":"x"}})",
         false, now + 3600, "u", std::nullopt},
        // A server's expiry never wraps around.
        {R"({"access_token":"a","refresh_token":"r","expires_in":9223372036854775807,"user":{"id":"u"}})",
         false, i64_max, "u", std::nullopt},
        {R"({"access_token":"a","refresh_token":"r","expires_in":-9223372036854775808,"user":{"id":"u"}})",
         false, now + i64_min, "u", std::nullopt},
        {"  \n{\"access_token\":\"a\",\"refresh_token\":\"r\",\"user\":{\"id\":\"u\"}}\n\t ", false,
         now + 3600, "u", std::nullopt},
    };
    for (const auto& c : cases) {
        // The fallback is passed only where a case asks for it, so the other cases show what the
        // answer alone yields.
        auto got =
            parse_session_at(c.body, c.with_fallback ? std::optional(fallback) : std::nullopt, now);
        // ASSERT stops the case before *got is read on an error, and the error is printed next to
        // the body.
        ASSERT_TRUE(got) << c.body << "\n" << got.error();
        // The whole session is compared, so a wrong value in any field fails the case.
        EXPECT_EQ(*got, (api::Session{"a", "r", c.user_id, c.email, c.expires_at})) << c.body;
    }
}

TEST(ParseSession, RefusesAnswersThatDoNotRead) {
    // Every refusal begins with this fixed text and ends with a closing parenthesis; whatever
    // detail sits between them, the message has this known shape.
    const std::string prefix = "The sign-in server sent something unexpected (";
    // Each body breaks one rule: not JSON, not an object, a missing or non-string token, a
    // fractional, quoted, exponent-form or above-signed-maximum expiry, a key repeated at either
    // level, a user with no id or one that is not an object, a non-string email, or anything after
    // the object.
    const char* bodies[] = {
        "not json",
        "",
        R"([{"access_token":"a"}])",
        R"({"refresh_token":"r","user":{"id":"u"}})",
        R"({"access_token":"a","user":{"id":"u"}})",
        R"({"access_token":5,"refresh_token":"r","user":{"id":"u"}})",
        R"({"access_token":"a","refresh_token":"r","expires_in":3600.5,"user":{"id":"u"}})",
        R"({"access_token":"a","refresh_token":"r","expires_in":"3600","user":{"id":"u"}})",
        R"({"access_token":"a","refresh_token":"r","expires_at":1e3,"user":{"id":"u"}})",
        R"({"access_token":"a","refresh_token":"r","expires_in":18446744073709551615,"user":{"id":"u"}})",
        R"({"access_token":"a","access_token":"b","refresh_token":"r","user":{"id":"u"}})",
        R"({"access_token":"a","refresh_token":"r","user":{"id":"u","id":"v"}})",
        R"({"access_token":"a","refresh_token":"r","user":{"email":"e@x"}})",
        R"({"access_token":"a","refresh_token":"r","user":"u"})",
        R"({"access_token":"a","refresh_token":"r","user":{"id":"u","email":7}})",
        R"({"access_token":"a","refresh_token":"r","user":{"id":"u"}} {})",
        R"({"access_token":"a","refresh_token":"r","user":{"id":"u"}}x)",
    };
    for (const char* body : bodies) {
        // A fallback identity is given, so no failure here can come from a missing user; each
        // failure must come from the body itself.
        auto got = parse_session_at(body, Identity{"u", std::nullopt}, 0);
        ASSERT_FALSE(got) << body;
        // An answer that does not read is classed as Unreachable, not Declined.
        ASSERT_TRUE(std::holds_alternative<api::auth_error::Unreachable>(got.error())) << body;
        const auto& message = std::get<api::auth_error::Unreachable>(got.error()).message;
        EXPECT_THAT(message, ::testing::StartsWith(prefix)) << body;
        EXPECT_THAT(message, ::testing::EndsWith(")")) << body;
    }
}

TEST(ParseSession, DescriptionsNeverQuoteATextValue) {
    // The value of the wrong type is a string; the error must describe the fault without repeating
    // the string, which could hold a token.
    auto got = parse_session_at(
        R"({"access_token":"a","refresh_token":"r","expires_in":"secret-looking-value","user":{"id":"u"}})",
        std::nullopt, 0);
    ASSERT_FALSE(got);
    EXPECT_THAT(api::display_text(got.error()), Not(HasSubstr("secret-looking-value")));
}

TEST(ParseSession, WithoutUserOrFallbackThereIsNoSession) {
    // With neither a user object nor a fallback there is no user id, so parsing fails with this
    // exact text rather than the unexpected-answer prefix.
    auto got = parse_session_at(R"({"access_token":"a","refresh_token":"r"})", std::nullopt, 0);
    ASSERT_FALSE(got);
    EXPECT_EQ(error_of(got), unreachable("The sign-in server sent no user"));
}

TEST(AuthErrorText, ShowsEachKind) {
    // Unreachable wraps its message in a hint to check the connection; Declined shows the
    // service's message alone; Cancelled and TimedOut have fixed texts.
    EXPECT_EQ(api::display_text(unreachable("timed out")),
              "Couldn't reach Mirl to sign in: timed out. Check your connection and try again.");
    EXPECT_EQ(api::display_text(declined("Invalid login credentials")),
              "Invalid login credentials");
    EXPECT_EQ(api::display_text(api::auth_error::Cancelled{}), "Sign-in was cancelled.");
    EXPECT_EQ(api::display_text(api::auth_error::TimedOut{}),
              "Sign-in took too long. Start it again.");
}

TEST(Saturating, HoldsAtTheEndsOfTheRange) {
    // Both helpers clamp to the ends of the range instead of wrapping, and act as plain arithmetic
    // inside it: 5 + -7 gives -2 and 100 - 60 gives 40.
    EXPECT_EQ(saturating_add(i64_max, 1), i64_max);
    EXPECT_EQ(saturating_add(i64_min, -1), i64_min);
    EXPECT_EQ(saturating_add(5, -7), -2);
    EXPECT_EQ(saturating_sub(i64_min, 60), i64_min);
    EXPECT_EQ(saturating_sub(i64_max, -1), i64_max);
    EXPECT_EQ(saturating_sub(100, 60), 40);
}

TEST(SessionOutput, NeverShowsTheTokens) {
    std::ostringstream out;
    // Both token values contain "secret", so the check fails if either token is printed; the user
    // id must appear in quotes.
    out << api::Session{"access-secret", "refresh-secret", "u", "e@x", 5};
    EXPECT_THAT(out.str(), Not(HasSubstr("secret")));
    EXPECT_THAT(out.str(), HasSubstr("\"u\""));
}

// ---------------------------------------------------------------------------
// PKCE

TEST(Pkce, ChallengeIsTheUrlSafeUnpaddedSha256OfTheVerifier) {
    // SHA-256("abc") is ba7816bf...f20015ad (FIPS 180-2); its "+" and "/"
    // become "-" and "_", and the "=" goes.
    EXPECT_EQ(pkce::challenge_for("abc"), "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0");
}

TEST(Pkce, PairsAreFreshAndUseTheUrlSafeAlphabet) {
    // True only when every character is a letter, a digit, '-' or '_', the URL-safe base64
    // alphabet with no '=' padding.
    const auto url_safe = [](const std::string& s) {
        return s.find_first_not_of(
                   "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
               std::string::npos;
    };
    // Keeping 64 verifiers in a set checks that they are fresh: any repeat would leave fewer than
    // 64 entries.
    std::set<std::string> verifiers;
    for (int i = 0; i < 64; ++i) {
        const auto pair = pkce::pkce_pair();
        EXPECT_EQ(pair.verifier.size(), 43u);
        // A SHA-256 digest is 32 bytes. Unpadded base64url turns that into 43 characters: ten full
        // groups of three bytes give 40, and the last two bytes give 3.
        EXPECT_EQ(pair.challenge.size(), 43u);
        EXPECT_TRUE(url_safe(pair.verifier));
        EXPECT_TRUE(url_safe(pair.challenge));
        // Recomputing the challenge ties each pair together, so a pair whose challenge came from
        // another verifier fails.
        EXPECT_TRUE(pair.challenge == pkce::challenge_for(pair.verifier));
        verifiers.insert(pair.verifier);
    }
    EXPECT_EQ(verifiers.size(), 64u);
}

TEST(Pkce, Base64UrlHandlesEveryTailLength) {
    // Prefixes of one buffer cover every remainder modulo 3: nothing, one byte, two bytes, one
    // full group, and a full group plus two. Unpadded, n bytes give ceil(4n/3) characters: 0, 2,
    // 3, 4 and 7.
    const unsigned char bytes[] = {0xfb, 0xff, 0xbf, 0x00, 0x10};
    EXPECT_EQ(pkce::base64url({bytes, 0}), "");
    EXPECT_EQ(pkce::base64url({bytes, 1}), "-w");
    EXPECT_EQ(pkce::base64url({bytes, 2}), "-_8");
    EXPECT_EQ(pkce::base64url({bytes, 3}), "-_-_");
    EXPECT_EQ(pkce::base64url({bytes, 5}), "-_-_ABA");
}

// ---------------------------------------------------------------------------
// Against the fake backend

class AuthAgainstService : public ::testing::Test {
  protected:
    // The fake service is built first because the config for Auth is made from it. Then comes the
    // runtime, and then the one user that the password tests sign in as is registered. A runtime
    // that fails to start throws with its error text, which fails the test.
    AuthAgainstService() : service(start_service()) {
        auto started = rt::Runtime::start();
        if (!started) {
            throw std::runtime_error(started.error());
        }
        runtime = std::move(*started);
        auth.emplace(Auth::create(config_for(service)));
        // The id of the registered user, kept so the tests can compare sessions against it.
        user_id = service.auth().add_user(email, password);
    }

    SessionResult token(const Auth& with, std::string grant, boost::json::object body,
                        std::optional<Identity> fallback = std::nullopt) {
        // Runs the grant's coroutine to completion on the runtime's executor.
        auto got = block_on(runtime->handle().executor,
                            with.token(std::move(grant), std::move(body), std::move(fallback)));
        // An empty result from block_on means the wait produced nothing; it becomes an Unreachable
        // error so the test sees a failure instead of an empty value.
        if (!got) {
            return unexpected(unreachable("the test gave up waiting"));
        }
        return std::move(*got);
    }
    // Same as above, using the fixture's own Auth.
    SessionResult token(std::string grant, boost::json::object body,
                        std::optional<Identity> fallback = std::nullopt) {
        return token(*auth, std::move(grant), std::move(body), std::move(fallback));
    }
    SessionResult sign_in(const std::string& with_password) {
        // Signs in as the fixture user; the given password is sent exactly as passed.
        return token("password", {{"email", email}, {"password", with_password}});
    }
    // The outer result carries errors; the inner optional is empty when the service asks for
    // confirmation instead of opening a session.
    SignUpResult sign_up(const Auth& with, std::string mail, std::string pass,
                         std::optional<std::string> name) {
        auto got = block_on(runtime->handle().executor,
                            with.sign_up(std::move(mail), std::move(pass), std::move(name)));
        if (!got) {
            return unexpected(unreachable("the test gave up waiting"));
        }
        return std::move(*got);
    }
    SignUpResult sign_up(std::string mail, std::string pass, std::optional<std::string> name) {
        return sign_up(*auth, std::move(mail), std::move(pass), std::move(name));
    }

    // Declared before runtime and auth, so it is built first and destroyed last.
    mirl_fake::FakeService service;
    std::unique_ptr<rt::Runtime> runtime;
    std::optional<Auth> auth;
    // Credentials of the user registered in the constructor.
    const std::string email = "ada@example.com";
    const std::string password = "correct horse 1";
    std::string user_id;
};

TEST_F(AuthAgainstService, PasswordGrantSignsInWithTheRequestAsTheServiceExpects) {
    // before and after bracket the call, so the expiry can be checked as 3600 seconds after some
    // moment in that window without a fixed clock.
    const auto before = unix_now();
    auto session = sign_in(password);
    const auto after = unix_now();
    ASSERT_TRUE(session) << session.error();
    EXPECT_EQ(session->user_id, user_id);
    EXPECT_EQ(session->email, email);
    EXPECT_TRUE(service.auth().access_token_valid(session->access_token));
    EXPECT_FALSE(session->refresh_token.empty());
    EXPECT_GE(session->expires_at, before + 3600);
    EXPECT_LE(session->expires_at, after + 3600);

    const auto requests = service.requests();
    // Exactly one request: a password sign-in makes no other call.
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/auth/v1/token?grant_type=password");
    EXPECT_EQ(mirl_fake::find_header(r.headers, "apikey"), mirl_fake::default_publishable_key);
    EXPECT_EQ(mirl_fake::find_header(r.headers, "content-type"), "application/json");
    // The body must carry the password unchanged, as typed.
    EXPECT_TRUE(same_secret(r.body, R"({"email":"ada@example.com","password":"correct horse 1"})"));
}

// Both error shapes the fake can produce must give the same Declined message, so reading the
// refusal does not depend on one key layout.
TEST_F(AuthAgainstService, RefusedPasswordIsDeclinedWithTheServiceMessageInEitherShape) {
    EXPECT_EQ(error_of(sign_in("wrong")), declined("Invalid login credentials"));
    service.auth().set_error_shape(mirl_fake::ErrorShape::Legacy);
    EXPECT_EQ(error_of(sign_in("wrong")), declined("Invalid login credentials"));
    // Sent exactly as typed: a space makes it another password.
    EXPECT_EQ(error_of(sign_in(password + " ")), declined("Invalid login credentials"));
}

TEST_F(AuthAgainstService, RefreshGrantRotatesTheTokenAndAReusedOneIsRefused) {
    auto first = sign_in(password);
    ASSERT_TRUE(first);
    // The fallback names another user, so the check on user_id shows that the user in the answer
    // takes precedence.
    const Identity fallback{"someone-else", std::nullopt};
    auto second = token("refresh_token", {{"refresh_token", first->refresh_token}}, fallback);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->user_id, user_id);  // the answer's user wins over the fallback
    // Rotation: the new refresh and access tokens both differ from the first ones.
    EXPECT_FALSE(same_secret(second->refresh_token, first->refresh_token));
    EXPECT_FALSE(same_secret(second->access_token, first->access_token));
    EXPECT_TRUE(same_secret(service.requests().back().body,
                            R"({"refresh_token":")" + first->refresh_token + R"("})"));
    EXPECT_EQ(service.requests().back().target, "/auth/v1/token?grant_type=refresh_token");

    // Using the old token again looks like theft: the whole chain is refused.
    EXPECT_EQ(error_of(token("refresh_token", {{"refresh_token", first->refresh_token}}, fallback)),
              declined("Invalid Refresh Token: Already Used"));
    // The second token came from the first, so it is refused as well.
    EXPECT_EQ(
        error_of(token("refresh_token", {{"refresh_token", second->refresh_token}}, fallback)),
        declined("Invalid Refresh Token: Already Used"));
    // A token the service never issued gets its own message, still as Declined.
    EXPECT_EQ(error_of(token("refresh_token", {{"refresh_token", "never-issued"}}, fallback)),
              declined("Invalid Refresh Token: Refresh Token Not Found"));
}

TEST_F(AuthAgainstService, RefreshAnswerWithoutUserKeepsTheCallersIdentity) {
    // The injected 200 answer has no user object, so the session's id and email must both come
    // from the fallback identity.
    service.fail_next(Fault::raw(200, R"({"access_token":"a","refresh_token":"r","expires_in":60})",
                                 "application/json"));
    auto got = token("refresh_token", {{"refresh_token", "x"}}, Identity{"me", "me@example.com"});
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->user_id, "me");
    EXPECT_EQ(got->email, "me@example.com");
}

TEST_F(AuthAgainstService, PkceGrantTradesACodeOnceAndOnlyWithItsVerifier) {
    // The wrong verifier is tried first, so the code is still unused when the right verifier
    // trades it; a single code thus shows both the refusal and the success.
    const auto proof = pkce::pkce_pair();
    const std::string code = service.auth().issue_code(user_id, proof.challenge);
    auto wrong =
        token("pkce", {{"auth_code", code}, {"code_verifier", pkce::pkce_pair().verifier}});
    EXPECT_EQ(error_of(wrong),
              declined("code challenge does not match previously saved code verifier"));

    auto session = token("pkce", {{"auth_code", code}, {"code_verifier", proof.verifier}});
    ASSERT_TRUE(session) << session.error();
    EXPECT_EQ(session->user_id, user_id);
    EXPECT_EQ(service.requests().back().target, "/auth/v1/token?grant_type=pkce");
    EXPECT_TRUE(same_secret(
        service.requests().back().body,
        R"({"auth_code":")" + code + R"(","code_verifier":")" + proof.verifier + R"("})"));

    // The hosted backend answers a used code with 404 and an expired flow
    // with 422; both are refusals, not a connection problem.
    auto again = token("pkce", {{"auth_code", code}, {"code_verifier", proof.verifier}});
    EXPECT_EQ(error_of(again), declined("invalid flow state, no valid flow state found"));
    // Issued with a zero lifetime, so it has already expired by the time it is traded.
    const std::string stale = service.auth().issue_code(user_id, proof.challenge, "s256", 0s);
    auto expired = token("pkce", {{"auth_code", stale}, {"code_verifier", proof.verifier}});
    EXPECT_EQ(error_of(expired), declined("invalid flow state, flow state has expired"));
}

// A sign-in is refused by every 4xx but 408 and 429. A refused refresh ends
// the session, so there only the auth server's own 400 and 401 count: a 403 or
// 404 from something in between keeps the session for another try.
TEST_F(AuthAgainstService, FailureStatusesMapToDeclinedOrUnreachable) {
    // sign_in is the error expected from the password and PKCE grants, refresh the error expected
    // from the refresh grant.
    struct Case {
        unsigned status;
        std::string body;
        api::AuthError sign_in;
        api::AuthError refresh;
    };
    const std::string both = R"({"error":"invalid_grant","error_description":"Described"})";
    // For example, a 403 with msg "Forbidden here" is Declined with that text for a sign-in but
    // Unreachable with the same text for a refresh. When the body has no readable message, the
    // text is built from the status and its reason phrase, as for 400 with "not json". In the last
    // case the invalid byte in the message is replaced by a fixed byte sequence rather than making
    // the read fail.
    const Case cases[] = {
        {400, "not json", declined("The sign-in server answered 400 Bad Request"),
         declined("The sign-in server answered 400 Bad Request")},
        {401, both, declined("Described"), declined("Described")},
        {403, R"({"msg":"Forbidden here"})", declined("Forbidden here"),
         unreachable("Forbidden here")},
        {404, R"({"code":404,"error_code":"flow_state_not_found","msg":"No flow"})",
         declined("No flow"), unreachable("No flow")},
        {404, "<html>Not Found</html>", declined("The sign-in server answered 404 Not Found"),
         unreachable("The sign-in server answered 404 Not Found")},
        {422, R"({"code":422,"error_code":"weak_password","msg":"Too weak"})", declined("Too weak"),
         unreachable("Too weak")},
        {408, "", unreachable("The sign-in server answered 408 Request Timeout"),
         unreachable("The sign-in server answered 408 Request Timeout")},
        {429, R"({"msg":"Slow down"})", unreachable("Slow down"), unreachable("Slow down")},
        {500, both, unreachable("Described"), unreachable("Described")},
        {503, "<html>down</html>",
         unreachable("The sign-in server answered 503 Service Unavailable"),
         unreachable("The sign-in server answered 503 Service Unavailable")},
        {302, "", unreachable("The sign-in server answered 302 Found"),
         unreachable("The sign-in server answered 302 Found")},
        {400, "{\"msg\":\"bad \xff byte\"}", declined("bad \xEF\xBF\xBD byte"),
         declined("bad \xEF\xBF\xBD byte")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        // A fault is set before each of the three calls; the tests always set one right before the
        // request it is meant for.
        service.fail_next(Fault::raw(c.status, c.body, "application/json"));
        EXPECT_EQ(error_of(sign_in(password)), c.sign_in);
        service.fail_next(Fault::raw(c.status, c.body, "application/json"));
        EXPECT_EQ(error_of(token("refresh_token", {{"refresh_token", "r"}}, Identity{"u", {}})),
                  c.refresh);
        service.fail_next(Fault::raw(c.status, c.body, "application/json"));
        // The PKCE grant is a sign-in, so it is checked against the sign_in column.
        EXPECT_EQ(error_of(token("pkce", {{"auth_code", "c"}, {"code_verifier", "v"}})), c.sign_in);
    }
}

// A refusal that cannot be read whole is not acted on: a refresh answered so
// keeps the session for another try.
TEST_F(AuthAgainstService, AnAnswerCutShortIsUnreachable) {
    // The 200 case shows that a success cut short gives no session; the 400 and 401 cases show
    // that a refusal cut short does not become Declined.
    for (unsigned status : {400u, 401u, 200u}) {
        SCOPED_TRACE(status);
        Fault f = Fault::raw(status, R"({"error_description":"Refresh Token Not Found"})",
                             "application/json");
        f.truncate = true;
        service.fail_next(f);
        const auto got =
            error_of(token("refresh_token", {{"refresh_token", "r"}}, Identity{"u", {}}));
        // ASSERT guards the dereference on the next line.
        ASSERT_TRUE(got);
        EXPECT_TRUE(std::holds_alternative<api::auth_error::Unreachable>(*got)) << *got;
    }
}

TEST_F(AuthAgainstService, WithoutAKeyNothingIsSent) {
    // An empty publishable key in the config.
    const Auth keyless = Auth::create(config_for(service, ""));
    EXPECT_EQ(error_of(keyless.require_key()), unreachable(std::string(no_key_message)));
    EXPECT_TRUE(auth->require_key());
    EXPECT_EQ(error_of(token(keyless, "password", {{"email", email}, {"password", password}})),
              unreachable(std::string(no_key_message)));
    EXPECT_EQ(
        error_of(token(keyless, "refresh_token", {{"refresh_token", "r"}}, Identity{"u", {}})),
        unreachable(std::string(no_key_message)));
    EXPECT_EQ(error_of(sign_up(keyless, "new@example.com", "long enough", std::nullopt)),
              unreachable(std::string(no_key_message)));
    // No request reached the fake for any of the three calls, so the key is checked before
    // anything is sent.
    EXPECT_EQ(service.request_count(), 0u);
}

TEST_F(AuthAgainstService, AKeyThatCannotBeSentFailsLikeAFailedSend) {
    // A line break cannot appear in an HTTP header value, so the request cannot be sent with this
    // key.
    const Auth broken = Auth::create(config_for(service, "line\nbreak"));
    auto got = token(broken, "password", {{"email", email}, {"password", password}});
    ASSERT_FALSE(got);
    EXPECT_TRUE(std::holds_alternative<api::auth_error::Unreachable>(got.error())) << got.error();
    // The failure happens before anything reaches the service.
    EXPECT_EQ(service.request_count(), 0u);
}

TEST_F(AuthAgainstService, NoAnswerIsUnreachableWithoutTheAddress) {
    const std::string port = std::to_string(service.port());
    // Stopping the service makes the connection fail; the displayed error must not reveal the port
    // or the loopback address.
    service.stop();
    auto got = sign_in(password);
    ASSERT_FALSE(got);
    ASSERT_TRUE(std::holds_alternative<api::auth_error::Unreachable>(got.error())) << got.error();
    EXPECT_THAT(api::display_text(got.error()), Not(HasSubstr(port)));
    EXPECT_THAT(api::display_text(got.error()), Not(HasSubstr("127.0.0.1")));
}

TEST_F(AuthAgainstService, SignUpWithASessionSendsTheTrimmedNameAndWhereToComeBack) {
    // The name is wrapped in a no-break space and a tab; the expected body shows both trimmed, so
    // trimming covers more than ASCII spaces.
    auto got = sign_up("grace@example.com", "s3cret-pass", "\u00a0 Grace Hopper \t");
    ASSERT_TRUE(got) << got.error();
    ASSERT_TRUE(*got);
    EXPECT_EQ((*got)->email, "grace@example.com");
    EXPECT_TRUE(service.auth().access_token_valid((*got)->access_token));
    const auto r = service.requests().back();
    // The place to come back to is percent-encoded into the query string.
    EXPECT_EQ(r.target, "/auth/v1/signup?redirect_to=https%3A%2F%2Fweb.mirl.test%2Fboards");
    EXPECT_EQ(mirl_fake::find_header(r.headers, "apikey"), mirl_fake::default_publishable_key);
    EXPECT_TRUE(same_secret(
        r.body,
        R"({"email":"grace@example.com","password":"s3cret-pass","data":{"full_name":"Grace Hopper"}})"));

    // A name of only white space and no name at all both leave out the data object, and the body
    // then ends with the password.
    for (std::optional<std::string> name :
         {std::optional<std::string>(" \t "), std::optional<std::string>()}) {
        // Each round uses a new email built from the request count, so it is not refused as
        // already registered.
        auto plain = sign_up("x" + std::to_string(service.request_count()) + "@example.com",
                             "s3cret-pass", name);
        ASSERT_TRUE(plain) << plain.error();
        const auto body = service.requests().back().body;
        EXPECT_THAT(body, Not(HasSubstr("data")));
        EXPECT_THAT(body, ::testing::EndsWith(R"(,"password":"s3cret-pass"})"));
    }
}

TEST_F(AuthAgainstService, SignUpThatNeedsConfirmationGivesNoSession) {
    // With confirmation turned on, sign-up succeeds with no session, and the new account cannot
    // sign in yet.
    service.auth().set_confirm_sign_ups(true);
    auto got = sign_up("linus@example.com", "s3cret-pass", std::nullopt);
    ASSERT_TRUE(got) << got.error();
    EXPECT_FALSE(*got);
    auto early = token("password", {{"email", "linus@example.com"}, {"password", "s3cret-pass"}});
    EXPECT_EQ(error_of(early), declined("Email not confirmed"));
}

TEST_F(AuthAgainstService, SignUpRefusalsAndFailures) {
    // Refusals from the service arrive as Declined with its own message.
    EXPECT_EQ(error_of(sign_up(email, "another-pass", std::nullopt)),
              declined("User already registered"));
    EXPECT_EQ(error_of(sign_up("short@example.com", "abc", std::nullopt)),
              declined("Password should be at least 6 characters."));
    // Status rules follow those of sign-in: a 503 is Unreachable and a 409 Declined, with
    // "sign-up" in the built text.
    service.fail_next(Fault::raw(503, "<html>down</html>", "text/html"));
    EXPECT_EQ(error_of(sign_up("later@example.com", "s3cret-pass", std::nullopt)),
              unreachable("The sign-up server answered 503 Service Unavailable"));
    service.fail_next(Fault::raw(409, "", "text/plain"));
    EXPECT_EQ(error_of(sign_up("later@example.com", "s3cret-pass", std::nullopt)),
              declined("The sign-up server answered 409 Conflict"));
}

TEST_F(AuthAgainstService, SignUpSuccessAnswersWithoutATextTokenMeanConfirmation) {
    struct Case {
        std::string body;
        bool session;
    };
    // A success answer counts as a session only when access_token is a string, even an empty one;
    // anything else, including a body that does not parse, is read as needing confirmation.
    const Case cases[] = {
        {R"({"id":"u","email":"e@x","confirmation_sent_at":"2025-01-01T00:00:00Z"})", false},
        {R"({"access_token":null,"refresh_token":"r","user":{"id":"u"}})", false},
        {R"({"access_token":5})", false},
        {"not json", false},
        {R"(["access_token"])", false},
        {R"({"access_token":"","refresh_token":"r","user":{"id":"u"}})", true},
    };
    for (const auto& c : cases) {
        service.fail_next(Fault::raw(200, c.body, "application/json"));
        auto got = sign_up("new@example.com", "s3cret-pass", std::nullopt);
        ASSERT_TRUE(got) << c.body << "\n" << got.error();
        EXPECT_EQ(got->has_value(), c.session) << c.body;
    }
    // A text token in an answer that does not read is an error, not a confirmation.
    service.fail_next(
        Fault::raw(200, R"({"access_token":"a","user":{"id":"u"}})", "application/json"));
    // Here access_token is text but refresh_token is missing, so the answer is parsed as a session
    // and the parse error is returned.
    auto broken = sign_up("new@example.com", "s3cret-pass", std::nullopt);
    ASSERT_FALSE(broken);
    EXPECT_THAT(api::display_text(broken.error()),
                HasSubstr("The sign-in server sent something unexpected (missing field"));
}

// The fake's application API, when told to, takes only access tokens that
// its token endpoint issued and that have not expired.
TEST(FakeServiceTokens, OnlyIssuedUnexpiredTokensOpenTheApplicationApi) {
    // require_issued_tokens makes the fake check bearer tokens on its application API; seed_demo
    // provides the demo user whose password is given here.
    auto service = start_service({.port = 0,
                                  .seed_demo = true,
                                  .require_issued_tokens = true,
                                  .demo_password = "demo password 1"});
    auto started = rt::Runtime::start();
    ASSERT_TRUE(started);
    const rt::Executor ex = (*started)->handle().executor;
    const Auth auth = Auth::create(config_for(service));
    auto session = block_on(
        ex, auth.token("password",
                       {{"email", mirl_fake::demo::user_email}, {"password", "demo password 1"}},
                       std::nullopt));
    // Checks both levels: block_on gave a value, and the grant inside it succeeded.
    ASSERT_TRUE(session && *session);
    EXPECT_EQ((*session)->user_id, mirl_fake::demo::user_id);

    auto client = net::Client::create();
    ASSERT_TRUE(client);
    // Sends one application API call with the given bearer token and returns its HTTP status, or 0
    // when no answer came back.
    const auto status_with = [&](const std::string& token) {
        net::Request request;
        request.method = net::Method::Post;
        request.url = service.base_url() + "/api/app/v1";
        request.headers.add("authorization", "Bearer " + token);
        request.body = R"({"tool":"workspaces_list","args":{},"workspaceId":null,"apiVersion":2})";
        auto answer = block_on(ex, client->send(std::move(request)));
        return answer && *answer ? (*answer)->status : 0u;
    };
    EXPECT_EQ(status_with((*session)->access_token), 200u);
    // A token the token endpoint never issued is refused.
    EXPECT_EQ(status_with("made-up"), 401u);
    // After the fake expires every access token, the one that worked before is refused.
    service.auth().expire_access_tokens();
    EXPECT_EQ(status_with((*session)->access_token), 401u);
}

}  // namespace
}  // namespace mirl_core::auth
