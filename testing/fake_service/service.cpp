// The fake service's HTTP server (with realtime.cpp, the files that include Asio and Beast).

// g++ 12 takes Asio's recycling allocator for coroutine frames, inlined into
// the spawning coroutine, for a mismatched new and delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "fake_service/service.hpp"
#include "fake_service/http_socket.hpp"
#include "fake_service/realtime_socket.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace mirl_fake {

// ---------------------------------------------------------------------------
// Faults

Fault Fault::answer(unsigned status, std::optional<std::string> error) {
    // Every other member keeps its default, so the fault answers at once with a JSON error body.
    // Without error text, fault_response falls back to the status's reason phrase.
    Fault f;
    f.status = status;
    f.error = std::move(error);
    return f;
}

// The body goes out exactly as given under the given content type. error stays empty, and
// fault_response prefers body over error whenever body is set, so even an empty string replaces
// the JSON error object.
Fault Fault::raw(unsigned status, std::string body, std::string content_type) {
    Fault f;
    f.status = status;
    f.body = std::move(body);
    f.content_type = std::move(content_type);
    return f;
}

// Built on answer, so the 429 keeps the usual JSON error body and gains one extra header. Its
// value is passed through unchecked.
Fault Fault::retry_after(std::string value) {
    Fault f = answer(429, "Too many requests, slow down");
    f.headers.emplace_back("retry-after", std::move(value));
    return f;
}

// Same shape as retry_after with a different header name. The value is not parsed, so both forms
// can carry any text a test wants the client to cope with.
Fault Fault::ratelimit_reset(std::string value) {
    Fault f = answer(429, "Too many requests, slow down");
    f.headers.emplace_back("x-ratelimit-reset", std::move(value));
    return f;
}

// No status is set, so after the delay serve falls through to dispatch and returns the real
// answer.
Fault Fault::slow(std::chrono::milliseconds delay) {
    Fault f;
    f.delay = delay;
    return f;
}

// No status is set. serve polls the gate every 2 ms after any delay and then answers normally. One
// shared gate can hold several requests and release them all with a single open().
Fault Fault::held(std::shared_ptr<Gate> gate) {
    Fault f;
    f.gate = std::move(gate);
    return f;
}

// serve checks drop after any delay and gate and before building an answer, so the connection
// closes with nothing written for this request.
Fault Fault::dropped() {
    Fault f;
    f.drop = true;
    return f;
}

namespace {

// Only called when the fault has a status, which is dereferenced here unchecked. The body is the
// raw one when set; otherwise it is a serialised {"error": ...} object, where Fault::answer(503)
// without text gets reason_phrase(503). The fault's headers are copied as they are.
HttpResponse fault_response(const Fault& f) {
    HttpResponse r;
    r.status = *f.status;
    r.content_type = f.content_type;
    if (f.body) {
        r.body = *f.body;
    } else {
        r.body = boost::json::serialize(boost::json::object{
            {"error", f.error ? std::string_view(*f.error) : reason_phrase(r.status)}});
    }
    r.headers = f.headers;
    return r;
}

// A per-tool fault. Shared::admit counts remaining down once per matching request and erases the
// rule when it reaches zero. An empty count keeps the rule until clear_faults or a later fail_tool
// for the same tool.
struct ToolRule {
    Fault fault;
    std::optional<std::size_t> remaining;  // none: until cleared
};

}  // namespace

// ---------------------------------------------------------------------------
// State shared by the owner and the connections

namespace {

// Everything the service thread and the test thread both touch. The mutex guards recorded,
// next_faults, tool_rules, router, connections and open_sockets. The two hold values are atomics,
// so they change without it. Each serving coroutine holds its own shared_ptr copy.
struct Shared {
    // Members are initialised in declaration order. options is ready before auth reads the key and
    // token lifetime from it, and auth exists before authorize is built from it. Reordering these
    // fields would hand them unconstructed members.
    explicit Shared(Options o)
        : options(o),
          auth(options.publishable_key, options.access_token_lifetime),
          authorize(auth),
          app_api_hold_ms(options.app_api_hold.count()),
          echo_lead_ms(options.echo_lead.count()) {}

    const Options options;
    Store store;
    TokenPolicy tokens;
    AuthBackend auth;
    AuthorizePage authorize;
    ReleaseManifest release_manifest;
    // Checks tokens the way the application API does.
    RealtimeEndpoint realtime{store,
                              [this](std::string_view token) {
                                  // A token passes when the token policy accepts it. With
                                  // require_issued_tokens the auth backend must also know it as a
                                  // valid access token. The lambda captures this, so the endpoint
                                  // must not outlive Shared.
                                  return tokens.accepts(token) && (!options.require_issued_tokens ||
                                                                   auth.access_token_valid(token));
                              },
                              options.publishable_key};

    mutable std::mutex mutex;
    mutable std::condition_variable recorded_changed;
    std::vector<RecordedRequest> recorded;
    std::deque<Fault> next_faults;
    std::map<std::string, ToolRule, std::less<>> tool_rules;
    Router router;
    // Raised once per accepted connection and never lowered, so it is a running total rather than
    // the number open.
    std::size_t connections = 0;
    // Sockets of the connections being served, so that stopping can cut them.
    std::set<tcp::socket*> open_sockets;
    // Read once per request in serve; a change made mid-request affects only requests that reach
    // that read afterwards.
    std::atomic<std::int64_t> app_api_hold_ms;
    std::atomic<std::int64_t> echo_lead_ms;

    // Records the request and picks the fault it gets, if any.
    std::optional<Fault> admit(const HttpRequest& request, std::optional<std::string> tool) {
        // Queued one-shot faults win over tool rules. With a fail_next fault queued, a tool that
        // also has a rule gets the queued fault and its rule's count is left untouched. A rule
        // with remaining 2 serves two calls; the second decrement reaches zero and erases it.
        std::optional<Fault> fault;
        {
            std::lock_guard lock(mutex);
            if (!next_faults.empty()) {
                fault = std::move(next_faults.front());
                next_faults.pop_front();
            } else if (tool) {
                if (auto it = tool_rules.find(*tool); it != tool_rules.end()) {
                    fault = it->second.fault;
                    if (it->second.remaining && --*it->second.remaining == 0) {
                        tool_rules.erase(it);
                    }
                }
            }
            // Every request is recorded under the same lock, fault or not. The notify comes after
            // unlocking so that waiters in wait_for_requests don't wake only to block on the
            // mutex.
            recorded.push_back(RecordedRequest{request.method, request.target, request.headers,
                                               request.body, std::move(tool)});
        }
        recorded_changed.notify_all();
        return fault;
    }

    // The handler is copied out under the lock and called outside it. A slow handler therefore
    // doesn't block fault setup, recording or route changes, and a route replaced meanwhile
    // doesn't affect this call. A path with no route gets 404; a std::exception from the handler
    // becomes 500.
    HttpResponse dispatch(const HttpRequest& request) {
        Handler handler;
        {
            std::lock_guard lock(mutex);
            if (const Handler* h = router.find(request.path)) {
                handler = *h;
            }
        }
        if (!handler) {
            return error_response(404, "Not found");
        }
        try {
            return handler(request);
        } catch (const std::exception&) {
            return error_response(500, "Internal error");
        }
    }
};

// The head promises the whole body; only its first half follows.
std::string truncated_bytes(const HttpResponse& r) {
    // promised is at least 1, so even an empty body leaves the client short. A 10-byte body is
    // announced as 10 and 5 bytes follow; a 1-byte body sends none. No connection header is
    // written because serve cuts the stream right after.
    std::size_t promised = std::max<std::size_t>(r.body.size(), 1);
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " +
                      std::string(reason_phrase(r.status)) + "\r\n";
    out += "content-type: " + r.content_type + "\r\n";
    out += "content-length: " + std::to_string(promised) + "\r\n";
    for (const auto& [name, value] : r.headers) {
        out += name + ": " + value + "\r\n";
    }
    out += "\r\n";
    out.append(r.body, 0, r.body.size() / 2);
    return out;
}

// The tools that write rows, which realtime subscribers hear of.
bool writes_rows(std::string_view tool) {
    // Decided by the name's suffix alone: tickets_create and lists_delete match, tickets_list does
    // not. Only matching calls are held for the echo lead in serve.
    return tool.ends_with("_create") || tool.ends_with("_update") || tool.ends_with("_move") ||
           tool.ends_with("_delete");
}

// An answer framed in a way the connection can't be kept after: chunked, up
// to the close, or with a Content-Length other than the body's.
bool framed_by_hand(const HttpResponse& r) {
    // True for Chunked or UntilClose framing, or for Length with an explicit declared_length. Such
    // answers go through framed_bytes, which always adds connection: close.
    return r.framing != HttpResponse::Framing::Length || r.declared_length.has_value();
}

// The digits are built least significant first by inserting at the front, and the do loop makes 0
// yield "0". Example: 300 gives c, then 2, then 1, so "12c".
std::string hex(std::size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    do {
        out.insert(out.begin(), digits[n % 16]);
        n /= 16;
    } while (n > 0);
    return out;
}

// Writes the whole reply as raw bytes without Beast, so framings Beast would refuse can still be
// sent. Length uses declared_length when set, so the header can disagree with the body. Chunked
// splits the body by chunk_size (at least 1): 5 bytes with chunk_size 2 become chunks of 2, 2 and
// 1, then the zero chunk. UntilClose sends no length and relies on the close.
std::string framed_bytes(const HttpResponse& r) {
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " +
                      std::string(reason_phrase(r.status)) + "\r\n";
    out += "content-type: " + r.content_type + "\r\n";
    for (const auto& [name, value] : r.headers) {
        out += name + ": " + value + "\r\n";
    }
    out += "connection: close\r\n";
    switch (r.framing) {
        case HttpResponse::Framing::Length:
            out += "content-length: " + std::to_string(r.declared_length.value_or(r.body.size())) +
                   "\r\n\r\n";
            out += r.body;
            break;
        case HttpResponse::Framing::Chunked: {
            out += "transfer-encoding: chunked\r\n\r\n";
            const std::size_t step = std::max<std::size_t>(r.chunk_size, 1);
            for (std::size_t at = 0; at < r.body.size(); at += step) {
                const std::size_t n = std::min(step, r.body.size() - at);
                out += hex(n) + "\r\n";
                out.append(r.body, at, n);
                out += "\r\n";
            }
            out += "0\r\n\r\n";
            break;
        }
        case HttpResponse::Framing::UntilClose:
            out += "\r\n";
            out += r.body;
            break;
    }
    return out;
}

// Errors come back in a tuple instead of being thrown, so a timer or accept cancelled at shutdown
// can be checked rather than unwinding the coroutine.
constexpr auto service_use_tuple = asio::as_tuple(asio::use_awaitable);

// Registers a connection's socket for as long as it is served.
class OpenSocket {
  public:
    // Registers the socket inside the caller's stream. serve declares this guard after the stream,
    // so the guard is destroyed first and the pointer is removed before the socket goes away.
    OpenSocket(Shared& shared, tcp::socket& socket) : shared_(shared), socket_(&socket) {
        std::lock_guard lock(shared_.mutex);
        shared_.open_sockets.insert(socket_);
    }
    // Runs when the serving coroutine ends or when its frame is destroyed with the io_context. It
    // takes the same mutex that Impl::stop holds while it walks open_sockets.
    ~OpenSocket() {
        std::lock_guard lock(shared_.mutex);
        shared_.open_sockets.erase(socket_);
    }
    OpenSocket(const OpenSocket&) = delete;
    OpenSocket& operator=(const OpenSocket&) = delete;

  private:
    Shared& shared_;
    tcp::socket* socket_;
};

// Serves one connection request by request until an error, a cut or the end of keep-alive. A
// realtime request hands the whole stream to serve_realtime and never returns to this loop.
asio::awaitable<void> serve(std::shared_ptr<Shared> shared, tcp::socket socket) {
    ServerStream stream(std::move(socket));
    OpenSocket registered(*shared, stream.socket());
    beast::flat_buffer buffer;
    for (;;) {
        // Headers are limited to 64 KiB and bodies to Options::body_limit. The buffer lives across
        // loop turns, so bytes already read past one request stay available for the next.
        auto read = read_request(stream, buffer, {64 * 1024, shared->options.body_limit});
        auto got = co_await std::move(read);
        // An oversized request gets 413 or 431 without keep-alive, and the connection is then cut
        // whatever the write's outcome.
        if (got.error == http::error::body_limit || got.error == http::error::header_limit) {
            auto answer = got.error == http::error::body_limit
                              ? error_response(413, "The request body is too large")
                              : error_response(431, "The request headers are too large");
            auto write = write_response(stream, answer, false);
            co_await std::move(write);
            stream.cut();
            co_return;
        }
        if (got.error) {
            // The peer closed, or sent something that is not HTTP.
            stream.cut();
            co_return;
        }
        const auto& msg = got.message;
        const bool keep_alive = msg.keep_alive();
        HttpRequest request = to_request(msg);
        // Only application API calls carry a tool, taken from the request envelope. Requests to
        // other paths are recorded with no tool, so only fail_next faults reach them.
        std::optional<std::string> tool;
        if (request.path == app_api_path) {
            tool = envelope_tool(request.body);
        }
        // Worked out before the tool is moved into admit, which records it.
        const bool writes = tool && writes_rows(*tool);
        std::optional<Fault> fault = shared->admit(request, std::move(tool));

        // The fault's delay and the application API hold add up into one timer: a slow(100 ms)
        // fault on an API call with a 50 ms hold waits 150 ms.
        auto wait = fault ? fault->delay : std::chrono::milliseconds(0);
        if (request.path == app_api_path) {
            wait += std::chrono::milliseconds(shared->app_api_hold_ms.load());
        }
        if (wait.count() > 0) {
            asio::steady_timer timer(co_await asio::this_coro::executor, wait);
            co_await timer.async_wait(service_use_tuple);
        }
        // The gate is polled every 2 ms rather than awaited. A timer error means the io_context is
        // stopping, so the loop gives up and goes on with the request.
        while (fault && fault->gate && !fault->gate->is_open()) {
            asio::steady_timer timer(co_await asio::this_coro::executor,
                                     std::chrono::milliseconds(2));
            auto [ec] = co_await timer.async_wait(service_use_tuple);
            if (ec) {
                break;  // the service is stopping
            }
        }
        if (fault && fault->drop) {
            stream.cut();
            co_return;
        }
        // A realtime request is handed over only when no fault sets a status. Otherwise it gets
        // the fault's answer like any other path.
        if (request.path == realtime_path && !(fault && fault->status)) {
            // The realtime socket takes the connection over (and cuts it
            // when the service stops).
            auto serving = serve_realtime(shared->realtime, std::move(stream), msg);
            co_await std::move(serving);
            co_return;
        }
        // A status fault replaces the handler entirely, so the route never runs and no row changes
        // for that request.
        HttpResponse answer =
            fault && fault->status ? fault_response(*fault) : shared->dispatch(request);
        // The rows a call wrote were handed to the realtime sockets as they
        // were committed; holding the answer lets them reach the client first,
        // as they often do from a real service.
        if (const auto lead = std::chrono::milliseconds(shared->echo_lead_ms.load());
            writes && lead.count() > 0 && answer.status < 300) {
            // Held only when the tool writes rows, a lead is set and the status is below 300, so
            // failed writes are answered at once.
            asio::steady_timer timer(co_await asio::this_coro::executor, lead);
            co_await timer.async_wait(service_use_tuple);
        }
        // A truncate fault takes precedence over hand framing, because truncated_bytes always
        // frames by length. Any hand-framed answer ends the connection, since framed_bytes
        // promised connection: close.
        if (!(fault && fault->truncate) && framed_by_hand(answer)) {
            std::string bytes = framed_bytes(answer);
            auto write = write_bytes(stream, bytes);
            co_await std::move(write);
            stream.cut();
            co_return;
        }
        if (fault && fault->truncate) {
            std::string bytes = truncated_bytes(answer);
            auto write = write_bytes(stream, bytes);
            co_await std::move(write);
            stream.cut();
            co_return;
        }
        // Normal answers go through Beast. The loop serves the same connection again only when the
        // write succeeded and the client asked for keep-alive.
        auto write = write_response(stream, answer, keep_alive);
        if (!co_await std::move(write) || !keep_alive) {
            stream.cut();
            co_return;
        }
    }
}

// Accepts until the acceptor closes. Each connection runs as its own detached coroutine on the
// same single-threaded io_context and holds its own copy of shared.
asio::awaitable<void> accept_loop(std::shared_ptr<Shared> shared, tcp::acceptor& acceptor) {
    for (;;) {
        auto [error, socket] = co_await acceptor.async_accept(service_use_tuple);
        // operation_aborted or a closed acceptor means the service is stopping; any other error is
        // treated as passing.
        if (error == asio::error::operation_aborted || !acceptor.is_open()) {
            co_return;
        }
        if (error) {
            // Out of descriptors and the like: pause rather than spin.
            asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(20));
            co_await pause.async_wait(service_use_tuple);
            continue;
        }
        {
            std::lock_guard lock(shared->mutex);
            ++shared->connections;
        }
        // serve takes shared by value, so the connection keeps Shared alive for as long as its
        // coroutine frame exists.
        asio::co_spawn(acceptor.get_executor(), serve(shared, std::move(socket)), asio::detached);
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// FakeService

struct FakeService::Impl {
    explicit Impl(Options options) : shared(std::make_shared<Shared>(options)) {}
    // After an explicit FakeService::stop this runs stop again: the join is skipped once the
    // thread is gone and close errors are ignored.
    ~Impl() { stop(); }

    // With the service thread gone nothing else touches the sockets, so they
    // are closed from here: clients see the connection end at once instead of
    // waiting for their own time limit.
    void stop() {
        // io.stop() makes run() return and the join waits for that, so the closing below never
        // overlaps the service thread.
        io.stop();
        if (thread.joinable()) {
            thread.join();
        }
        boost::system::error_code ignored;
        acceptor.close(ignored);
        std::lock_guard lock(shared->mutex);
        for (tcp::socket* socket : shared->open_sockets) {
            socket->shutdown(tcp::socket::shutdown_both, ignored);
            socket->close(ignored);
        }
        // The realtime endpoint is stopped last, after its connections' sockets have been closed
        // above.
        shared->realtime.stop();
    }

    // Declared first so that it outlives the connections, which the
    // io_context destroys with itself.
    std::shared_ptr<Shared> shared;
    // The concurrency hint of 1 matches the single thread that runs this io_context.
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    // Set by start from the bound endpoint, so with Options::port 0 it holds the port the system
    // chose.
    std::uint16_t port = 0;
    std::thread thread;
};

FakeService::FakeService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FakeService::FakeService(FakeService&&) noexcept = default;
FakeService& FakeService::operator=(FakeService&&) noexcept = default;
FakeService::~FakeService() = default;

// Routes are added before the service thread exists, so no lock is taken here; add_route locks
// because connections are being served by the time it runs.
expected<FakeService, std::string> FakeService::start(Options options) {
    auto impl = std::make_unique<Impl>(options);
    Shared& shared = *impl->shared;
    {
        Shared* s = impl->shared.get();  // the router lives inside Shared
        shared.router.add(std::string(app_api_path), [s](const HttpRequest& request) {
            // The issued-token check runs before the store is reached, so a refused call leaves
            // the rows untouched.
            if (s->options.require_issued_tokens) {
                if (auto refused = refuse_unissued_token(s->auth, request)) {
                    return *refused;
                }
            }
            return handle_app_api(s->store, s->tokens, request);
        });
        shared.router.add(std::string(auth_token_path), [s](const HttpRequest& request) {
            return s->auth.handle_token(request);
        });
        shared.router.add(std::string(auth_signup_path), [s](const HttpRequest& request) {
            return s->auth.handle_signup(request);
        });
        shared.router.add(std::string(auth_authorize_path),
                          [s](const HttpRequest& request) { return s->authorize.handle(request); });
        shared.router.add(std::string(release_manifest_path), [s](const HttpRequest& request) {
            return s->release_manifest.handle(request);
        });
        shared.router.add_prefix(std::string(files_prefix), handle_files);
    }
    // The demo user gets a password only when one is given; without it the user exists in the
    // store but cannot sign in.
    if (options.seed_demo) {
        seed_demo(shared.store);
        if (options.demo_password) {
            shared.auth.add_user(std::string(demo::user_email), *options.demo_password,
                                 std::string(demo::user_id));
        }
    }

    boost::system::error_code ec;
    // Bound to loopback only, so the service is reachable from this machine alone.
    tcp::endpoint endpoint(asio::ip::address_v4::loopback(), options.port);
    tcp::acceptor& acceptor = impl->acceptor;
    if (acceptor.open(endpoint.protocol(), ec); ec) {
        return unexpected("can't open a socket: " + ec.message());
    }
    // reuse_address lets a fixed port be bound again soon after an earlier run released it.
    if (acceptor.set_option(asio::socket_base::reuse_address(true), ec); ec) {
        return unexpected("can't set up the socket: " + ec.message());
    }
    if (acceptor.bind(endpoint, ec); ec) {
        return unexpected("can't bind 127.0.0.1:" + std::to_string(options.port) + ": " +
                          ec.message());
    }
    if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) {
        return unexpected("can't listen: " + ec.message());
    }
    impl->port = acceptor.local_endpoint(ec).port();
    if (ec) {
        return unexpected("can't read the bound port: " + ec.message());
    }
    // The accept loop is spawned before the thread starts, so run() finds work and does not return
    // at once.
    asio::co_spawn(impl->io, accept_loop(impl->shared, acceptor), asio::detached);
    impl->thread = std::thread([io = &impl->io] {
        // A handler that throws must not take the service down with it.
        for (;;) {
            try {
                // run() returns normally only when stopped or out of work. After an exception it
                // is called again and serving continues with the remaining handlers.
                io->run();
                return;
            } catch (...) {
            }
        }
    });
    return FakeService(std::move(impl));
}

std::uint16_t FakeService::port() const {
    return impl_->port;
}

std::string FakeService::base_url() const {
    return "http://127.0.0.1:" + std::to_string(impl_->port);
}

// The accessors return references into Shared, which stay valid while this FakeService, or one it
// was moved into, exists.
Store& FakeService::store() {
    return impl_->shared->store;
}

TokenPolicy& FakeService::tokens() {
    return impl_->shared->tokens;
}

AuthBackend& FakeService::auth() {
    return impl_->shared->auth;
}

AuthorizePage& FakeService::authorize() {
    return impl_->shared->authorize;
}

RealtimeEndpoint& FakeService::realtime() {
    return impl_->shared->realtime;
}

ReleaseManifest& FakeService::release_manifest() {
    return impl_->shared->release_manifest;
}

// Locks because connections look routes up concurrently in dispatch.
void FakeService::add_route(std::string path, Handler handler) {
    std::lock_guard lock(impl_->shared->mutex);
    impl_->shared->router.add(std::move(path), std::move(handler));
}

void FakeService::add_prefix_route(std::string prefix, Handler handler) {
    std::lock_guard lock(impl_->shared->mutex);
    impl_->shared->router.add_prefix(std::move(prefix), std::move(handler));
}

// A count of zero removes any rule for the tool instead of adding one that never fires.
// insert_or_assign replaces an existing rule, resetting its count.
void FakeService::fail_tool(std::string tool, Fault fault, std::optional<std::size_t> times) {
    std::lock_guard lock(impl_->shared->mutex);
    auto& rules = impl_->shared->tool_rules;
    if (times && *times == 0) {
        rules.erase(tool);
        return;
    }
    rules.insert_or_assign(std::move(tool), ToolRule{std::move(fault), times});
}

void FakeService::fail_next(Fault fault) {
    std::lock_guard lock(impl_->shared->mutex);
    impl_->shared->next_faults.push_back(std::move(fault));
}

// Leaves recorded requests and both hold values as they are.
void FakeService::clear_faults() {
    std::lock_guard lock(impl_->shared->mutex);
    impl_->shared->next_faults.clear();
    impl_->shared->tool_rules.clear();
}

// An atomic store with no lock; each request reads the value once, just before it would wait.
void FakeService::echo_first(std::chrono::milliseconds lead) {
    impl_->shared->echo_lead_ms.store(lead.count());
}

void FakeService::hold_app_api(std::chrono::milliseconds hold) {
    impl_->shared->app_api_hold_ms.store(hold.count());
}

std::vector<RecordedRequest> FakeService::requests() const {
    std::lock_guard lock(impl_->shared->mutex);
    return impl_->shared->recorded;
}

// Compares the optional tool with the name, so requests recorded without a tool never match.
std::vector<RecordedRequest> FakeService::requests_for(std::string_view tool) const {
    std::lock_guard lock(impl_->shared->mutex);
    std::vector<RecordedRequest> out;
    for (const auto& r : impl_->shared->recorded) {
        if (r.tool == tool) {
            out.push_back(r);
        }
    }
    return out;
}

std::size_t FakeService::request_count() const {
    std::lock_guard lock(impl_->shared->mutex);
    return impl_->shared->recorded.size();
}

std::size_t FakeService::connection_count() const {
    std::lock_guard lock(impl_->shared->mutex);
    return impl_->shared->connections;
}

// No notify is sent. Waiters in wait_for_requests count from the emptied list once later requests
// arrive.
void FakeService::clear_requests() {
    std::lock_guard lock(impl_->shared->mutex);
    impl_->shared->recorded.clear();
}

// The predicate is rechecked on every notify from admit. The call returns true as soon as the
// count is reached, or false when the timeout passes first; with count 0 it returns true at once.
bool FakeService::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->shared->mutex);
    return impl_->shared->recorded_changed.wait_for(
        lock, timeout, [&] { return impl_->shared->recorded.size() >= count; });
}

void FakeService::stop() {
    impl_->stop();
}

}  // namespace mirl_fake
