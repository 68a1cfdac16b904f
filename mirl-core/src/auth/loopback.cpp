// g++ 12 reports the frames of coroutines that it inlines into the calling
// one as a mismatched new and delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "auth/loopback.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/object.hpp>
#include <boost/system/system_error.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include <array>
#include <cstddef>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "auth/pkce.hpp"
#include "rt/queue.hpp"
#include "rt/select.hpp"
#include "rt/task.hpp"
#include "rt/time.hpp"
#include "util/config.hpp"
#include "util/text.hpp"

namespace mirl_core::auth {

namespace asio = boost::asio;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// The switch covers both enumerators. The return after it gives "google" for any value outside
// them, such as an integer cast to Provider.
std::string_view query_value(Provider provider) {
    switch (provider) {
        case Provider::Google:
            return "google";
        case Provider::Apple:
            return "apple";
    }
    return "google";
}

namespace loopback {

namespace {

// Makes awaited asio operations complete with an (error_code, result) tuple instead of throwing.
// Read and accept failures therefore arrive as values, and unwind_if_aborted turns a cancellation
// back into an exception where needed.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable_t<rt::Executor>{});

// A listener that fails to accept (too many open files, say) keeps failing for
// a while; the loop waits this long before it tries again instead of spinning.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

// The Declined text used when a callback carried no code, no error and no error_description.
constexpr std::string_view kNoCode = "The sign-in page sent back no code.";

// Everything of the document before the logo's Base64 text.
constexpr std::string_view kDocumentStart =
    "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
    "<meta name=\"color-scheme\" content=\"light dark\"><title>Mirl</title><style>"
    ":root{--background:#F7F4F5;--surface:#FFFFFF;--border:#E7E0E3;--text:#1C1417;"
    "--muted:#675C61}"
    "@media (prefers-color-scheme: dark){:root{--background:#111013;--surface:#1B191D;"
    "--border:#2E2A31;--text:#F4F1F2;--muted:#ABA2A7}}"
    "*{box-sizing:border-box}"
    "html,body{margin:0;height:100%}"
    "body{background:var(--background);color:var(--text);"
    "font-family:\"Plus Jakarta Sans\",system-ui,-apple-system,\"Segoe UI\",Roboto,sans-serif;"
    "-webkit-font-smoothing:antialiased;display:flex;align-items:center;"
    "justify-content:center;padding:24px;text-align:center}"
    "main{display:flex;flex-direction:column;align-items:center;max-width:420px}"
    ".tile{width:84px;height:84px;border-radius:24px;background:var(--surface);"
    "border:1px solid var(--border);display:flex;align-items:center;"
    "justify-content:center;margin-bottom:24px}"
    ".tile img{width:52px;height:52px;display:block}"
    "h1{margin:0 0 8px;font-size:22px;line-height:28px;font-weight:700;"
    "letter-spacing:-0.3px}"
    "p{margin:0;font-size:16px;line-height:24px;color:var(--muted)}"
    "</style></head><body><main><div class=\"tile\">"
    "<img alt=\"Mirl\" width=\"52\" height=\"52\" src=\"data:image/png;base64,";

// Capacity reserved up front for the page html builds. A larger document still works; the string
// simply grows.
constexpr std::size_t kDocumentReserve = 12288;

// Standard padded Base64 through EVP_EncodeBlock. The buffer holds 4 characters per started group
// of 3 bytes; for example, 5 bytes give 4*((5+2)/3) = 8 characters, the last being "=". The string
// is trimmed to the count OpenSSL returns, and a count of zero or less leaves it empty.
std::string encode_base64(std::span<const unsigned char> bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                        static_cast<int>(bytes.size()));
    out.resize(written > 0 ? static_cast<std::size_t>(written) : 0);
    return out;
}

// --- Addresses ----------------------------------------------------------------

// --- Connections ----------------------------------------------------------------

// A child process started while the listener is open (the opener may start a
// browser) must not inherit it: the port would stay open in that process after
// the attempt has closed it.
void close_on_exec(int fd) {
    // Reads the current flags so that adding FD_CLOEXEC keeps the others. When F_GETFD fails (a
    // negative result), the descriptor is left unchanged.
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) {
        (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

// An abort of the calling task must unwind it even where an operation's
// failure is otherwise taken as a value.
rt::Awaitable<void> unwind_if_aborted() {
    // Any cancellation type other than none throws operation_aborted. The abort then travels up
    // through the callers instead of looking like an ordinary failed read or accept.
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
        throw boost::system::system_error(asio::error::operation_aborted);
    }
}

// Uses the error_code overload so a failing close neither throws nor is reported; the connection
// is finished either way.
void close_quietly(Connection& connection) {
    error_code ignored;
    connection.close(ignored);
}

// The request head: the bytes up to and including the blank line, or what came
// before the other side stopped writing or the head grew too long. None when
// the connection failed.
rt::Awaitable<std::optional<std::string>> read_head_bytes(Connection& connection) {
    std::string head;
    std::array<char, kReadChunk> chunk{};
    for (;;) {
        // Each step reads at most kReadChunk bytes into the fixed chunk.
        auto read = connection.async_read_some(asio::buffer(chunk), use_tuple);
        const auto [ec, n] = co_await std::move(read);
        // End of stream stops reading, and the caller still parses whatever arrived before it.
        if (ec == asio::error::eof) {
            break;
        }
        // On any other error, an aborted task rethrows first. Otherwise the connection counts as
        // failed and gives none.
        if (ec) {
            co_await unwind_if_aborted();
            co_return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        head.append(chunk.data(), n);
        // Stops at the first blank line or once the size limit is reached. The check runs after a
        // whole chunk is appended, so the head can reach kMaxRequestHead + kReadChunk - 1 bytes
        // (16383 + 1024 = 17407), and bytes after the blank line in the same chunk stay in it.
        if (head.find("\r\n\r\n") != std::string::npos || head.size() >= kMaxRequestHead) {
            break;
        }
    }
    co_return head;
}

// The whole head under one deadline: a client that trickles its request in
// gets no more time than one that sends nothing.
rt::Awaitable<std::optional<std::string>> read_head(Connection& connection, Timing timing) {
    // An empty outer result is taken as the deadline passing first. Both that and a failed read
    // give none, which serve treats as an ignored connection.
    auto limited = rt::timeout(timing.clock, timing.per_request, read_head_bytes(connection));
    auto got = co_await std::move(limited);
    if (!got) {
        co_return std::nullopt;
    }
    co_return std::move(*got);
}

// One request on an accepted connection: the code when it ends the wait, or
// none when the wait goes on.
rt::Awaitable<std::optional<expected<std::string, AuthError>>> serve(Connection& connection,
                                                                     Timing timing) {
    auto read = read_head(connection, timing);
    const auto head = co_await std::move(read);
    // A head that could not be read becomes Ignored, so the connection is closed without any
    // answer, just like a request that read_request ignores.
    const auto request = head ? read_request(*head) : Request(request::Ignored{});
    if (std::holds_alternative<request::Ignored>(request)) {
        close_quietly(connection);
        co_return std::nullopt;
    }
    if (std::holds_alternative<request::BadRequest>(request)) {
        co_await respond(connection, Page::BadRequest);
        close_quietly(connection);
        co_return std::nullopt;
    }
    if (std::holds_alternative<request::NotFound>(request)) {
        co_await respond(connection, Page::NotFound);
        close_quietly(connection);
        co_return std::nullopt;
    }
    // Ignored, BadRequest and NotFound are handled above, so the request is taken as a Callback
    // here. A callback carrying a code gets the success page and ends the wait with that code.
    auto callback = std::get<request::Callback>(request);
    if (callback.code) {
        co_await respond(connection, Page::Success);
        close_quietly(connection);
        co_return expected<std::string, AuthError>(std::move(*callback.code));
    }
    // error_description is preferred over error. For example, error "access_denied" gives
    // Cancelled whatever the description says, error "server_error" with description "x" gives
    // Declined{"x"}, and neither field present gives Declined with kNoCode.
    auto message =
        callback.error_description ? std::move(callback.error_description) : callback.error;
    // The fixed failure page is sent before the outcome is returned, so the error text never
    // appears in the browser.
    co_await respond(connection, Page::Failure);
    close_quietly(connection);
    if (callback.error == "access_denied") {
        co_return expected<std::string, AuthError>(unexpected(AuthError(auth_error::Cancelled{})));
    }
    co_return expected<std::string, AuthError>(unexpected(
        AuthError(auth_error::Declined{message ? std::move(*message) : std::string(kNoCode)})));
}

using Outcome = expected<std::string, AuthError>;

// Serves one accepted connection as a task of its own; an outcome that ends
// the wait goes to the accept loop.
rt::Awaitable<void> serve_connection(Connection connection, Timing timing,
                                     rt::QueueSender<Outcome> outcomes) {
    // An outcome of none (ignored, not found or bad request) sends nothing, and the accept loop
    // keeps waiting.
    auto step = serve(connection, std::move(timing));
    auto outcome = co_await std::move(step);
    if (outcome) {
        // Queued for accept_callback, which selects on this queue next to accepting.
        outcomes.send(std::move(*outcome));
    }
}

// The connections being served. Holds at most kMaxConnections: a new one
// drops the one accepted longest ago. Every one still served is dropped when
// the set goes, so none outlives the wait.
class ServedConnections {
  public:
    ServedConnections() = default;
    ServedConnections(const ServedConnections&) = delete;
    ServedConnections& operator=(const ServedConnections&) = delete;
    // Aborts every task still tracked, finished or not. This runs whenever accept_callback returns
    // or unwinds, so no serving task outlives the wait.
    ~ServedConnections() {
        for (const auto& task : tasks_) {
            task.abort();
        }
    }

    void add(rt::AbortHandle task) {
        // Finished tasks are pruned first so that only live ones count against the cap. With 16
        // live tasks, a 17th aborts the front one, which was accepted longest ago, and the set
        // stays at 16.
        std::erase_if(tasks_, [](const rt::AbortHandle& t) { return t.is_finished(); });
        if (tasks_.size() >= kMaxConnections) {
            tasks_.front().abort();
            tasks_.pop_front();
        }
        tasks_.push_back(std::move(task));
    }

  private:
    // Ordered by accept time: add pushes at the back, so the front is always the oldest.
    std::deque<rt::AbortHandle> tasks_;
};

// Waits for the next connection; on failure leaves `into` empty and the error
// in `failed`.
rt::Awaitable<void> accept_into(Listener& listener, std::optional<Connection>& into,
                                error_code& failed) {
    // The error goes to `failed` instead of being thrown, letting the loop pause and try again.
    auto accept = listener.async_accept(use_tuple);
    auto [ec, connection] = co_await std::move(accept);
    if (ec) {
        failed = ec;
        co_return;
    }
    // `into` is engaged only on success, and the loop checks exactly that after the select.
    into.emplace(std::move(connection));
}

}  // namespace

// Success and Failure both answer 200, so the browser shows either page normally.
std::string_view status_text(Page page) {
    switch (page) {
        case Page::Success:
        case Page::Failure:
            return "200 OK";
        case Page::NotFound:
            return "404 Not Found";
        case Page::BadRequest:
            return "400 Bad Request";
    }
    return "400 Bad Request";
}

std::string_view heading(Page page) {
    switch (page) {
        case Page::Success:
            return "You're signed in";
        case Page::Failure:
            return "Sign-in didn't finish";
        case Page::NotFound:
            return "Not found";
        case Page::BadRequest:
            return "Bad request";
    }
    return "Bad request";
}

std::string_view text(Page page) {
    switch (page) {
        case Page::Success:
            return "You can close this tab and go back to Mirl.";
        case Page::Failure:
            return "You can close this tab and try again in Mirl.";
        case Page::NotFound:
        case Page::BadRequest:
            return "This page is only for signing in to Mirl.";
    }
    return "This page is only for signing in to Mirl.";
}

// The function-local static encodes the logo on the first call only, with thread-safe
// initialisation. The returned view refers to that static string.
std::string_view logo_base64() {
    static const std::string encoded = encode_base64(logo_png());
    return encoded;
}

// Only constants go into the page: the fixed start, the logo inside the image's data URI, then
// heading and text for the page. Nothing from the request is included.
std::string html(Page page) {
    std::string doc;
    doc.reserve(kDocumentReserve);
    doc.append(kDocumentStart);
    doc.append(logo_base64());
    doc.append("\"></div><h1>");
    doc.append(heading(page));
    doc.append("</h1><p>");
    doc.append(text(page));
    doc.append("</p></main></body></html>");
    return doc;
}

// Content-Length is the document's byte count, and 512 extra bytes are reserved for the head
// lines. The policy allows only data: images and inline styles, which is all the page uses.
// "Connection: close" matches the one request served per connection.
std::string answer(Page page) {
    const auto doc = html(page);
    std::string out;
    out.reserve(doc.size() + 512);
    out.append("HTTP/1.1 ").append(status_text(page)).append("\r\n");
    out.append("Content-Type: text/html; charset=utf-8\r\n");
    out.append("Content-Length: ").append(std::to_string(doc.size())).append("\r\n");
    out.append("Cache-Control: no-store\r\n");
    out.append(
        "Content-Security-Policy: default-src 'none'; img-src data:; style-src "
        "'unsafe-inline'\r\n");
    out.append("Referrer-Policy: no-referrer\r\n");
    out.append("Connection: close\r\n\r\n");
    out.append(doc);
    return out;
}

// Port 0 lets the system choose a free port; the caller reads it back with local_endpoint.
// Close-on-exec is set right after open and before bind, so the descriptor is never inheritable
// while it holds a port. Each step's failure becomes Unreachable carrying the system's message.
expected<Listener, AuthError> bind(const rt::Executor& executor) {
    auto failed = [](const error_code& ec) {
        return unexpected(AuthError(
            auth_error::Unreachable{"Couldn't open a local port for sign-in: " + ec.message()}));
    };
    Listener listener(executor);
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
    error_code ec;
    listener.open(endpoint.protocol(), ec);
    if (ec) {
        return failed(ec);
    }
    close_on_exec(listener.native_handle());
    listener.bind(endpoint, ec);
    if (ec) {
        return failed(ec);
    }
    listener.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        return failed(ec);
    }
    return listener;
}

// The write's result is discarded. Shutting down the sending side marks the end of the answer, and
// the caller closes the connection afterwards.
rt::Awaitable<void> respond(Connection& connection, Page page) {
    const auto bytes = answer(page);
    auto write = asio::async_write(connection, asio::buffer(bytes), use_tuple);
    (void)co_await std::move(write);
    error_code ignored;
    connection.shutdown(tcp::socket::shutdown_send, ignored);
}

// The sender is copied into every serving task while the receiver stays here. `served` is declared
// after the queue, so it is destroyed first and aborts the tasks before the queue goes.
rt::Awaitable<expected<std::string, AuthError>> accept_callback(Listener& listener, Timing timing) {
    auto [outcomes_tx, outcomes] = rt::make_queue<Outcome>();
    ServedConnections served;
    for (;;) {
        std::optional<Connection> accepted;
        error_code failed;
        auto accept = accept_into(listener, accepted, failed);
        auto ready = outcomes.ready();
        // Waits until either a connection is accepted or an outcome is queued.
        auto first = rt::select(std::move(accept), std::move(ready));
        (void)co_await std::move(first);
        // The queue is checked before the accept result, so an outcome wins even when a connection
        // was also accepted in the same round. That connection is closed unserved when `accepted`
        // goes out of scope.
        if (auto outcome = outcomes.try_recv()) {
            co_return std::move(*outcome);
        }
        // With no connection, an abort rethrows. Otherwise the loop sleeps kAcceptPause on a
        // default rt::Clock, not timing.clock, before accepting again.
        if (!accepted) {
            co_await unwind_if_aborted();
            auto pause = rt::sleep(rt::Clock{}, kAcceptPause);
            co_await std::move(pause);
            continue;
        }
        // Accepted sockets get close-on-exec too, so a browser started later does not keep them
        // open.
        close_on_exec(accepted->native_handle());
        // Each connection runs as its own task on the listener's executor, so a slow client never
        // holds up accepting. Only its abort handle is kept.
        auto task = rt::spawn(listener.get_executor(),
                              serve_connection(std::move(*accepted), timing, outcomes_tx));
        served.add(task.abort_handle());
    }
}

rt::Awaitable<expected<std::string, AuthError>> wait_for_code(Listener& listener,
                                                              rt::Duration limit, Timing timing) {
    // The clock is copied before timing is moved into accept_callback. The limit covers the whole
    // accept loop, every connection included.
    auto clock = timing.clock;
    auto limited = rt::timeout(clock, limit, accept_callback(listener, std::move(timing)));
    auto got = co_await std::move(limited);
    if (!got) {
        co_return unexpected(AuthError(auth_error::TimedOut{}));
    }
    co_return std::move(*got);
}

std::string redirect_address(std::uint16_t port) {
    return "http://127.0.0.1:" + std::to_string(port) + "/callback";
}

expected<std::string, AuthError> authorize_address(std::string_view supabase_url, Provider provider,
                                                   std::string_view redirect_to,
                                                   std::string_view code_challenge) {
    const auto base = std::string(supabase_url) + "/auth/v1/authorize";
    const auto parsed = urls::parse_uri(base);
    if (!parsed) {
        return unexpected(AuthError(auth_error::Unreachable{"The Supabase address is not valid: " +
                                                            parsed.error().message()}));
    }
    // A second check after parsing, and its failure is reported as an invalid port.
    if (!well_formed(*parsed)) {
        return unexpected(AuthError(
            auth_error::Unreachable{"The Supabase address is not valid: invalid port number"}));
    }
    urls::url address = *parsed;
    // Any query already in supabase_url is kept, and the new pairs follow it joined by "&". A base
    // ending in "?a=1" gives "a=1&provider=google&…".
    std::string query(address.encoded_query());
    const std::pair<std::string_view, std::string_view> pairs[] = {
        {"provider", query_value(provider)},
        {"redirect_to", redirect_to},
        {"code_challenge", code_challenge},
        {"code_challenge_method", "s256"},
    };
    for (const auto& [key, value] : pairs) {
        if (!query.empty()) {
            query.push_back('&');
        }
        text::append_form_encoded(query, key);
        query.push_back('=');
        text::append_form_encoded(query, value);
    }
    address.set_encoded_query(query);
    // buffer() is the whole serialized address, with the rebuilt query included.
    return std::string(address.buffer());
}

}  // namespace loopback

rt::Awaitable<expected<Session, AuthError>> sign_in_browser_within(Auth auth, Provider provider,
                                                                   rt::Duration limit, Opener open,
                                                                   loopback::Timing timing) {
    // Fails before any port is opened or any pair is made when the key is missing.
    if (auto key = auth.require_key(); !key) {
        co_return unexpected(key.error());
    }
    // Only the challenge goes into the address. The verifier stays in this frame until the token
    // exchange.
    const auto proof = pkce::pkce_pair();

    // The listener, and every connection task spawned from it, runs on this coroutine's own
    // executor.
    const rt::Executor executor = co_await asio::this_coro::executor;
    auto bound = loopback::bind(executor);
    if (!bound) {
        co_return unexpected(bound.error());
    }
    auto& listener = *bound;
    error_code ec;
    // Reads back the port the system chose, which the redirect address needs.
    const auto local = listener.local_endpoint(ec);
    if (ec) {
        co_return unexpected(AuthError(auth_error::Unreachable{ec.message()}));
    }
    auto address =
        loopback::authorize_address(auth.config().supabase_url, provider,
                                    loopback::redirect_address(local.port()), proof.challenge);
    if (!address) {
        co_return unexpected(address.error());
    }

    if (open) {
        // Whether a browser showed up is not known here, and a failing opener
        // is no reason to stop waiting: the user may open the page by hand.
        try {
            // The address is moved into the opener because nothing below uses it. An opener that
            // throws is ignored and the wait goes on.
            open(std::move(*address));
        } catch (...) {
        }
    }

    auto wait = loopback::wait_for_code(listener, limit, std::move(timing));
    auto code = co_await std::move(wait);
    // From here on the port is free again; the browser cannot come back.
    listener.close(ec);
    if (!code) {
        co_return unexpected(code.error());
    }

    // The code and the verifier travel together, so the backend can match the verifier against the
    // challenge it was sent.
    boost::json::object body;
    body["auth_code"] = std::move(*code);
    body["code_verifier"] = proof.verifier;
    auto exchange = auth.token("pkce", std::move(body), std::nullopt);
    co_return co_await std::move(exchange);
}

}  // namespace mirl_core::auth
