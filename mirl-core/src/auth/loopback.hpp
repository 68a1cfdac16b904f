// Browser sign-in: the authorization-code flow with PKCE, coming back to a
// one-shot HTTP listener on this computer.
//
// The listener binds 127.0.0.1 only, on a port the system picks, and exists
// only while one attempt waits. It serves a bounded number of connections at
// once and reads each request under small limits, so a stray or hostile local
// client can neither stall the attempt nor crash it. What the browser brings back
// (the code, an error text) never reaches the page it is shown or a log; the
// pages are fixed texts.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/url/url_view.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "auth/auth.hpp"
#include "auth/callback_request.hpp"
#include "rt/async.hpp"
#include "rt/clock.hpp"
#include "util/expected.hpp"

namespace mirl_core::auth {

// "google", "apple": the authorization page's "provider" value.
std::string_view query_value(Provider provider);

// Shows an address in the user's browser. What happens there is not the
// core's business: a browser that never opens only lets the attempt run into
// its limit.
using Opener = std::function<void(std::string)>;

namespace loopback {

// The four answers of the listener.
enum class Page : std::uint8_t {
    Success,
    Failure,
    NotFound,
    BadRequest,
};

std::string_view status_text(Page page);  // "200 OK", "404 Not Found", ...
std::string_view heading(Page page);
std::string_view text(Page page);

// The page document: one line of HTML with the logo inline.
std::string html(Page page);
// The whole answer: head, blank line, document.
std::string answer(Page page);

// The mark shown on the pages, and its standard Base64 text (computed once).
std::span<const unsigned char> logo_png();
std::string_view logo_base64();

using Listener = boost::asio::ip::tcp::acceptor;
using Connection = boost::asio::ip::tcp::socket;

// The clock that the time limits are measured on, and how long a connection
// may take to send its whole request head, from the moment it was accepted.
// Tests hand in a fake clock.
struct Timing {
    rt::Clock clock;
    rt::Duration per_request = std::chrono::seconds(5);
};

inline constexpr std::size_t kReadChunk = 1024;
inline constexpr std::size_t kMaxRequestHead = 16384;
// Connections served at once. A further one takes the place of the one
// accepted longest ago, so idle or trickling local clients cannot keep the
// browser's callback waiting.
inline constexpr std::size_t kMaxConnections = 16;

// Listens on 127.0.0.1 at a port chosen by the system. Failure:
// Unreachable "Couldn't open a local port for sign-in: {}".
expected<Listener, AuthError> bind(const rt::Executor& executor);

// Writes the page's answer and shuts the writing side down; failures are
// ignored, as the browser is all that could be told.
rt::Awaitable<void> respond(Connection& connection, Page page);

// Serves connections, up to kMaxConnections at once, until one asks for
// "/callback"; gives its code, or Cancelled when the user denied access, or
// Declined with what the page sent back. Connections still being served then
// are dropped without an answer.
rt::Awaitable<expected<std::string, AuthError>> accept_callback(Listener& listener,
                                                                Timing timing = {});

// accept_callback under a time limit measured on `timing.clock`; TimedOut
// when it passes first.
rt::Awaitable<expected<std::string, AuthError>> wait_for_code(Listener& listener,
                                                              rt::Duration limit,
                                                              Timing timing = {});

// "http://127.0.0.1:PORT/callback".
std::string redirect_address(std::uint16_t port);

// The backend's authorization page with the pairs "provider", "redirect_to",
// "code_challenge" and "code_challenge_method" = "s256" appended, form-encoded.
// Unreachable "The Supabase address is not valid: {}" when the backend
// address does not parse.
expected<std::string, AuthError> authorize_address(std::string_view supabase_url, Provider provider,
                                                   std::string_view redirect_to,
                                                   std::string_view code_challenge);

}  // namespace loopback

// Signs in through the browser: listens on the loopback port, has `open` show
// the authorization page, waits for the browser to come back (at most `limit`
// from the moment `open` was called) and trades the code for a session with
// the "pkce" grant. The listener is closed before the code is traded. Aborting
// the calling task closes the listener at once. Making the session the active
// one is the caller's business.
rt::Awaitable<expected<Session, AuthError>> sign_in_browser_within(Auth auth, Provider provider,
                                                                   rt::Duration limit, Opener open,
                                                                   loopback::Timing timing = {});

}  // namespace mirl_core::auth
