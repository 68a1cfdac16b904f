// g++ 12 reports the frames of coroutines that it inlines into the spawning
// one as a mismatched new and delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "net/http.hpp"

#include "net/address.hpp"
#include "net/dial.hpp"

#include <poll.h>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <vector>

#include "net/tls.hpp"

namespace mirl_core::net {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Executor = asio::any_io_executor;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Servers commonly drop idle keep-alive connections after 60 s or more; a
// connection idle longer than this is not worth the risk of a reset.
constexpr auto kMaxIdleAge = std::chrono::seconds(20);
constexpr std::size_t kMaxIdleTotal = 32;
constexpr int kMaxInterimAnswers = 8;

mirl_core::unexpected<Error> fail(ErrorKind kind, std::string message) {
    return mirl_core::unexpected(Error{kind, std::move(message)});
}

// ---------------------------------------------------------------------------
// Addresses

struct Target {
    Address address;

    bool https() const { return address.secure; }
    std::string origin() const { return (https() ? "https://" : "http://") + address.authority; }
};

Result<Target> parse_target(std::string_view text) {
    auto a = parse_address(text, "https", "http");
    if (!a) {
        return fail(ErrorKind::BadRequest, std::move(a.error()));
    }
    return Target{std::move(*a)};
}

// ---------------------------------------------------------------------------
// Header fields

bool valid_field_name(std::string_view name) {
    static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
    return !name.empty() && std::ranges::all_of(name, [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               kSpecials.find(static_cast<char>(c)) != std::string_view::npos;
    });
}

// CR and LF would let a value start a field or a message of its own; the other
// control characters are not allowed in a field value either.
bool valid_field_value(std::string_view value) {
    return std::ranges::none_of(
        value, [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; });
}

bool framing_field(std::string_view name) {
    return iequals(name, "host") || iequals(name, "content-length") ||
           iequals(name, "transfer-encoding") || iequals(name, "connection");
}

Result<void> check_headers(const Headers& headers) {
    for (const auto& h : headers.entries) {
        if (!valid_field_name(h.name)) {
            return fail(ErrorKind::BadRequest, "a header has an invalid name");
        }
        if (framing_field(h.name)) {
            return fail(ErrorKind::BadRequest,
                        "the header \"" + h.name + "\" is set by the HTTP client");
        }
        if (!valid_field_value(h.value)) {
            return fail(ErrorKind::BadRequest,
                        "the value of the header \"" + h.name +
                            "\" contains a line break or another control character");
        }
    }
    return {};
}

bhttp::verb to_verb(Method m) {
    switch (m) {
        case Method::Get:
            return bhttp::verb::get;
        case Method::Head:
            return bhttp::verb::head;
        case Method::Post:
            return bhttp::verb::post;
        case Method::Put:
            return bhttp::verb::put;
        case Method::Patch:
            return bhttp::verb::patch;
        case Method::Delete:
            return bhttp::verb::delete_;
    }
    return bhttp::verb::get;
}

// ---------------------------------------------------------------------------
// Connections and the idle pool

// An open connection with what was read past the last answer.
struct Connection {
    explicit Connection(std::unique_ptr<Stream> s) : stream(std::move(s)) {}

    std::unique_ptr<Stream> stream;
    beast::flat_buffer buffer;

    tcp::socket& socket() { return stream->socket(); }
};

// A kept connection must show nothing to read: data or an end of stream on an
// idle connection means the server is gone or out of step.
bool still_idle(Connection& c) {
    pollfd p{};
    p.fd = c.socket().native_handle();
    p.events = POLLIN | POLLRDHUP;
    return ::poll(&p, 1, 0) == 0;
}

// Idle connections live in a service of the io_context they belong to, so
// they are closed with that context even when a client outlives it.
class IdlePool final : public asio::execution_context::service {
  public:
    static asio::execution_context::id id;

    explicit IdlePool(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

    std::unique_ptr<Connection> take(std::uint64_t client, const std::string& origin) {
        for (;;) {
            std::unique_ptr<Connection> conn;
            bool fresh = false;
            {
                std::lock_guard lock(mutex_);
                auto it = std::find_if(idle_.rbegin(), idle_.rend(), [&](const Entry& e) {
                    return e.client == client && e.origin == origin;
                });
                if (it == idle_.rend()) {
                    return nullptr;
                }
                conn = std::move(it->conn);
                fresh = std::chrono::steady_clock::now() - it->since < kMaxIdleAge;
                idle_.erase(std::next(it).base());
            }
            if (fresh && still_idle(*conn)) {
                return conn;
            }
        }
    }

    void put(std::uint64_t client, std::string origin, std::unique_ptr<Connection> conn,
             std::size_t per_origin) {
        std::vector<std::unique_ptr<Connection>> dropped;
        {
            std::lock_guard lock(mutex_);
            const auto same = [&](const Entry& e) {
                return e.client == client && e.origin == origin;
            };
            if (static_cast<std::size_t>(std::ranges::count_if(idle_, same)) >= per_origin) {
                auto oldest = std::ranges::find_if(idle_, same);
                dropped.push_back(std::move(oldest->conn));
                idle_.erase(oldest);
            }
            idle_.push_back(Entry{client, std::move(origin), std::move(conn),
                                  std::chrono::steady_clock::now()});
            while (idle_.size() > kMaxIdleTotal) {
                dropped.push_back(std::move(idle_.front().conn));
                idle_.pop_front();
            }
        }
    }

  private:
    struct Entry {
        std::uint64_t client;
        std::string origin;
        std::unique_ptr<Connection> conn;
        std::chrono::steady_clock::time_point since;
    };

    void shutdown() override {
        std::deque<Entry> closing;
        std::lock_guard lock(mutex_);
        closing.swap(idle_);
    }

    std::mutex mutex_;
    std::deque<Entry> idle_;
};

asio::execution_context::id IdlePool::id;

std::unique_ptr<Connection> take_idle(const Executor& ex, std::uint64_t client,
                                      const std::string& origin) {
    auto& ctx = asio::query(ex, asio::execution::context);
    // Nothing was ever kept on this context: don't register the pool before
    // the socket services, so that it is shut down ahead of them.
    if (!asio::has_service<IdlePool>(ctx)) {
        return nullptr;
    }
    return asio::use_service<IdlePool>(ctx).take(client, origin);
}

void put_idle(const Executor& ex, std::uint64_t client, std::string origin,
              std::unique_ptr<Connection> conn, std::size_t per_origin) {
    auto& ctx = asio::query(ex, asio::execution::context);
    asio::use_service<IdlePool>(ctx).put(client, std::move(origin), std::move(conn), per_origin);
}

std::atomic<std::uint64_t> next_client_id{1};

bool is_redirect(unsigned status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool same_origin(const Target& a, const Target& b) {
    return a.https() == b.https() && a.address.port == b.address.port &&
           iequals(a.address.host, b.address.host);
}

Error stop_error(ErrorKind why) {
    return why == ErrorKind::Timeout ? Error{ErrorKind::Timeout, "the request timed out"}
                                     : Error{ErrorKind::Cancelled, "the request was cancelled"};
}

}  // namespace

struct Client::Impl {
    ClientOptions options;
    std::shared_ptr<ssl::context> tls;
    std::uint64_t id = 0;
};

namespace {

// ---------------------------------------------------------------------------
// One request, from the first lookup to the last body byte of the last
// redirect. It runs in the awaiting coroutine, which must be on a strand (the
// owner); everything that touches the request's socket runs there, `stop`
// included, so that closing the socket never races an operation on it.

// I/O of an exchange carries no cancellation slot: the awaiting coroutine's
// slot holds the exchange's own stop, which closes the socket, since not every
// layer down to the socket honours per-operation cancellation.
auto use_io() {
    return asio::bind_cancellation_slot(asio::cancellation_slot(), use_tuple);
}

using Opened = Result<std::unique_ptr<Stream>>;
using Parser = bhttp::response_parser<bhttp::string_body>;

class Exchange;

// Stops the exchange when the awaiting coroutine is cancelled.
struct StopOnCancel {
    std::weak_ptr<Exchange> exchange;

    void operator()(asio::cancellation_type_t) const;
};

class Exchange : public std::enable_shared_from_this<Exchange> {
  public:
    Exchange(std::shared_ptr<const Client::Impl> client, Executor owner, Executor io)
        : client_(std::move(client)), owner_(std::move(owner)), io_(std::move(io)) {}

    const Executor& owner() const { return owner_; }

    // The awaiting coroutine's cancellation slot. Every operation it awaits
    // clears the slot when it completes, so the stop is put back before each.
    void stop_on_cancel(asio::cancellation_slot slot) { slot_ = slot; }

    // Ends the request from outside (an abort, the deadline): the pending
    // operation fails because its socket is closed, and a connection attempt
    // under way is left to finish on its own (a name lookup can't be
    // interrupted) while the request answers at once.
    void stop(ErrorKind why) {
        if (stopped_ || finished_) {
            return;
        }
        stopped_ = why;
        if (dialer_) {
            dialer_->stop();
        }
        if (dial_wait_) {
            auto answer = std::move(dial_wait_);
            dial_wait_ = nullptr;
            asio::post(owner_, [answer = std::move(answer), why]() mutable {
                answer(mirl_core::unexpected(stop_error(why)));
            });
        }
        if (conn_) {
            error_code ignored;
            conn_->socket().close(ignored);
        }
    }

    void finish() {
        finished_ = true;
        conn_.reset();
        if (slot_.is_connected()) {
            slot_.clear();
        }
    }

    // One request with its redirects.
    asio::awaitable<Result<Response>> run(Request request) {
        if (auto ok = check_headers(request.headers); !ok) {
            co_return mirl_core::unexpected(ok.error());
        }
        std::string url = std::move(request.url);
        std::optional<Target> previous;
        for (std::size_t hop = 0;; ++hop) {
            if (stopped_) {
                co_return mirl_core::unexpected(stop_error(*stopped_));
            }
            auto target = parse_target(url);
            if (!target) {
                co_return mirl_core::unexpected(target.error());
            }
            // Plain http stays on this computer: a redirect may lead there only
            // from plain http on this computer (tests, the local fake), never
            // down from https.
            if (previous && !target->https() &&
                (previous->https() || !previous->address.loopback || !target->address.loopback)) {
                co_return fail(ErrorKind::Insecure,
                               "a redirect to a plain http address was refused");
            }
            if (auto allowed = check_plain_allowed(target->address, "http", "https"); !allowed) {
                co_return mirl_core::unexpected(std::move(allowed.error()));
            }
            if (previous && !same_origin(*previous, *target)) {
                // Nothing the caller gave was meant for another server: not the
                // body, and no header (besides the usual credentials, a key
                // such as "apikey" travels in a header of the caller's own).
                if (!request.body.empty()) {
                    co_return fail(ErrorKind::Insecure,
                                   "a redirect to another server would have sent the request's "
                                   "body there");
                }
                request.headers.entries.clear();
            }

            auto step = exchange(*target, request);
            auto response = co_await std::move(step);
            if (!response || !request.follow_redirects || !is_redirect(response->status)) {
                co_return response;
            }
            const auto location = response->headers.get("location");
            if (!location) {
                co_return response;
            }
            if (hop >= client_->options.max_redirects) {
                co_return fail(ErrorKind::TooManyRedirects, "the server redirected too often");
            }
            auto base = urls::parse_uri(url);
            auto ref = urls::parse_uri_reference(*location);
            urls::url next;
            if (!base || !ref || !urls::resolve(*base, *ref, next)) {
                co_return fail(ErrorKind::BadResponse, "the redirect's address doesn't parse");
            }
            next.remove_fragment();
            url = std::string(next.buffer());
            const bool to_get =
                response->status == 303 || ((response->status == 301 || response->status == 302) &&
                                            request.method == Method::Post);
            if (to_get && request.method != Method::Head) {
                request.method = Method::Get;
                request.body.clear();
                std::erase_if(request.headers.entries,
                              [](const Header& h) { return iequals(h.name, "content-type"); });
            }
            previous = std::move(*target);
        }
    }

  private:
    // Hands the opened stream to the waiting exchange, unless it has answered
    // already; a stream nobody waits for any more is closed.
    struct DialLaunch {
        std::shared_ptr<Exchange> self;
        Address address;

        template <class Handler>
        void operator()(Handler handler) {
            self->dial_wait_ = [handler = std::move(handler)](Opened opened) mutable {
                std::move(handler)(std::move(opened));
            };
            auto dialing = dial(self->dialer_, std::move(address), self->client_, self->io_);
            asio::co_spawn(
                self->owner_, std::move(dialing),
                [weak = self->weak_from_this()](std::exception_ptr failed, Opened opened) {
                    auto self = weak.lock();
                    if (!self || !self->dial_wait_) {
                        return;
                    }
                    if (failed) {
                        opened = fail(ErrorKind::Io, "the request failed unexpectedly");
                    }
                    auto answer = std::move(self->dial_wait_);
                    self->dial_wait_ = nullptr;
                    answer(std::move(opened));
                });
        }

        static asio::awaitable<Opened> dial(std::shared_ptr<Dialer> dialer, Address address,
                                            std::shared_ptr<const Client::Impl> client,
                                            Executor io) {
            auto opening = dialer->open(address, client->tls.get(), io, "http", "https");
            co_return co_await std::move(opening);
        }
    };

    void arm_stop() {
        if (slot_.is_connected()) {
            slot_.emplace<StopOnCancel>(StopOnCancel{weak_from_this()});
        }
    }

    Error failure(ErrorKind kind, std::string message) const {
        if (stopped_) {
            return stop_error(*stopped_);
        }
        return Error{kind, std::move(message)};
    }

    // The connection attempt runs as a coroutine of its own on the owner, so
    // that a stop can answer before a name lookup ends.
    asio::awaitable<Result<void>> open(const Target& t) {
        if (!dialer_) {
            dialer_ = std::make_shared<Dialer>(owner_);
        }
        arm_stop();
        auto token = use_io();
        auto dialing = asio::async_initiate<decltype(token), void(Opened)>(
            DialLaunch{shared_from_this(), t.address}, token);
        auto [opened] = co_await std::move(dialing);
        if (!opened) {
            co_return mirl_core::unexpected(failure(opened.error().kind, opened.error().message));
        }
        if (stopped_) {
            co_return mirl_core::unexpected(stop_error(*stopped_));
        }
        conn_ = std::make_unique<Connection>(std::move(*opened));
        co_return Result<void>{};
    }

    Error read_failure(const error_code& ec, bool header_done) const {
        if (ec == bhttp::error::header_limit) {
            return failure(ErrorKind::HeaderTooLarge, "the answer's header is too large");
        }
        if (ec == bhttp::error::body_limit) {
            return failure(ErrorKind::BodyTooLarge, "the answer's body is too large");
        }
        if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
            ec == asio::error::eof || ec == asio::error::connection_reset ||
            ec == ssl::error::stream_truncated) {
            return failure(ErrorKind::Io, header_done
                                              ? "the connection closed before the whole answer "
                                                "arrived"
                                              : "the connection closed before an answer arrived");
        }
        if (ec.category() == bhttp::make_error_code(bhttp::error::bad_version).category()) {
            return failure(ErrorKind::BadResponse,
                           "the answer isn't valid HTTP (" + ec.message() + ")");
        }
        return failure(ErrorKind::Io, "the connection failed (" + ec.message() + ")");
    }

    // The request as it goes on the wire, head and body in one buffer so that
    // it leaves in one write. The fields come in the order Beast would give
    // them; names and values were checked by check_headers.
    std::string wire_request(const Target& t, const Request& request) const {
        const ClientOptions& options = client_->options;
        const auto verb = bhttp::to_string(to_verb(request.method));
        const bool sized = !request.body.empty() || request.method == Method::Post ||
                           request.method == Method::Put || request.method == Method::Patch;
        const bool own_agent = !request.headers.get("user-agent");
        std::size_t size = verb.size() + t.address.target.size() + t.address.authority.size() +
                           request.body.size() + 96 + (own_agent ? options.user_agent.size() : 0);
        for (const auto& h : request.headers.entries) {
            size += h.name.size() + h.value.size() + 4;
        }
        std::string out;
        out.reserve(size);
        const auto field = [&out](std::string_view name, std::string_view value) {
            out.append(name).append(": ").append(value).append("\r\n");
        };
        out.append(verb.data(), verb.size())
            .append(" ")
            .append(t.address.target)
            .append(" HTTP/1.1\r\n");
        field("Host", t.address.authority);
        if (own_agent) {
            field("User-Agent", options.user_agent);
        }
        for (const auto& h : request.headers.entries) {
            field(h.name, h.value);
        }
        if (options.max_idle_per_origin == 0) {
            field("Connection", "close");
        }
        if (sized) {
            field("Content-Length", std::to_string(request.body.size()));
        }
        out.append("\r\n").append(request.body);
        return out;
    }

    // Feeds the parser from the connection until it has the header (or the
    // whole message), parsing what is already buffered before reading more;
    // bytes past the message stay in the buffer. Ends of stream are read as
    // Beast's own read does.
    asio::awaitable<error_code> read_into(Parser& parser, bool header_only) {
        const auto enough = [&] {
            return header_only ? parser.is_header_done() : parser.is_done();
        };
        auto& buffer = conn_->buffer;
        for (;;) {
            if (enough()) {
                co_return error_code{};
            }
            if (buffer.size() > 0) {
                error_code ec;
                const std::size_t used = parser.put(buffer.data(), ec);
                buffer.consume(used);
                if (ec && ec != bhttp::error::need_more) {
                    co_return ec;
                }
                if (!ec && used > 0) {
                    continue;
                }
            }
            const std::size_t room =
                std::clamp<std::size_t>(buffer.capacity() - buffer.size(), 512, 64 * 1024);
            arm_stop();
            auto reading = conn_->stream->async_read_some(buffer.prepare(room), use_io());
            auto [ec, n] = co_await std::move(reading);
            if (ec == asio::error::eof) {
                if (!parser.got_some()) {
                    co_return bhttp::error::end_of_stream;
                }
                error_code end;
                parser.put_eof(end);
                if (end) {
                    co_return end;
                }
                co_return enough() ? error_code{} : bhttp::error::partial_message;
            }
            if (ec) {
                co_return ec;
            }
            buffer.commit(n);
        }
    }

    asio::awaitable<Result<Response>> exchange(const Target& t, const Request& request) {
        const ClientOptions& options = client_->options;
        const std::string origin = t.origin();
        std::string wire = wire_request(t, request);

        conn_.reset();
        if (options.max_idle_per_origin > 0) {
            conn_ = take_idle(io_, client_->id, origin);
        }
        if (!conn_) {
            auto opening = open(t);
            if (auto opened = co_await std::move(opening); !opened) {
                conn_.reset();
                co_return mirl_core::unexpected(opened.error());
            }
        }

        arm_stop();
        auto writing = asio::async_write(*conn_->stream, asio::buffer(wire), use_io());
        auto [wec, written] = co_await std::move(writing);
        if (wec || stopped_) {
            conn_.reset();
            co_return mirl_core::unexpected(
                failure(ErrorKind::Io, "couldn't send the request (" + wec.message() + ")"));
        }

        std::optional<Parser> parser;
        for (int interim = 0;; ++interim) {
            parser.emplace();
            parser->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(
                options.header_limit, std::numeric_limits<std::uint32_t>::max())));
            // Checked by hand below, once the status is known.
            parser->body_limit(boost::none);
            if (request.method == Method::Head) {
                parser->skip(true);
            }
            auto reading = read_into(*parser, true);
            const error_code ec = co_await std::move(reading);
            if (ec || stopped_) {
                conn_.reset();
                co_return mirl_core::unexpected(read_failure(ec, false));
            }
            const unsigned code = parser->get().result_int();
            if (code / 100 != 1 || code == 101) {
                break;
            }
            if (interim + 1 > kMaxInterimAnswers) {
                // An interim answer is never the answer.
                conn_.reset();
                co_return fail(ErrorKind::BadResponse, "the server sent too many interim answers");
            }
        }

        Response response;
        response.status = parser->get().result_int();
        const bool success = response.status >= 200 && response.status < 300;
        bool reusable = response.status != 101;
        if (!parser->is_done()) {
            if (!request.read_error_body && !success) {
                reusable = false;
            } else {
                const std::size_t limit = request.body_limit.value_or(options.body_limit);
                if (auto declared = parser->content_length(); declared && *declared > limit) {
                    conn_.reset();
                    co_return fail(ErrorKind::BodyTooLarge, "the answer's body is too large");
                }
                parser->body_limit(static_cast<std::uint64_t>(limit));
                parser->eager(true);
                auto reading = read_into(*parser, false);
                const error_code ec = co_await std::move(reading);
                if (ec && (success || ec == bhttp::error::body_limit || stopped_)) {
                    conn_.reset();
                    co_return mirl_core::unexpected(read_failure(ec, true));
                }
                if (ec) {
                    // The status of a failure answer is the answer; its body
                    // only explains it, so one cut short is left out.
                    response.body_cut_short = true;
                    reusable = false;
                } else {
                    response.body = std::move(parser->get().body());
                }
            }
        }
        for (const auto& field : parser->get()) {
            response.headers.entries.push_back(
                Header{std::string(field.name_string()), std::string(field.value())});
        }

        reusable = reusable && parser->is_done() && parser->keep_alive() &&
                   conn_->buffer.size() == 0 && options.max_idle_per_origin > 0 && !stopped_;
        if (reusable) {
            put_idle(io_, client_->id, origin, std::move(conn_), options.max_idle_per_origin);
        }
        conn_.reset();
        co_return response;
    }

    std::shared_ptr<const Client::Impl> client_;
    Executor owner_;
    Executor io_;
    asio::cancellation_slot slot_;
    std::shared_ptr<Dialer> dialer_;
    std::unique_ptr<Connection> conn_;
    std::optional<ErrorKind> stopped_;
    bool finished_ = false;
    std::move_only_function<void(Opened)> dial_wait_;
};

// ---------------------------------------------------------------------------
// Deadlines: one timer per execution context for every request under way on
// it, armed for the earliest deadline. With one timeout for all, a new request
// never comes due before those already watched, so a steady stream of
// requests re-arms the timer about once per timeout rather than twice per
// request. An expired request is stopped on its owner.

class Watchdog final : public asio::execution_context::service {
  public:
    static asio::execution_context::id id;
    using Clock = std::chrono::steady_clock;
    // Keyed by deadline and a serial number, so that a key stays valid (and
    // erasing it harmless) after the entry fired.
    using Key = std::pair<Clock::time_point, std::uint64_t>;

    explicit Watchdog(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

    // The timer is made with the first executor of the context that comes.
    void attach(const Executor& io) {
        std::lock_guard lock(mutex_);
        if (!timer_ && !down_) {
            timer_.emplace(io);
        }
    }

    Key watch(Clock::time_point deadline, std::weak_ptr<Exchange> exchange) {
        std::lock_guard lock(mutex_);
        const Key key{deadline, ++serial_};
        entries_.emplace(key, std::move(exchange));
        if (timer_ && (!armed_ || deadline < *armed_)) {
            arm(deadline);
        }
        return key;
    }

    void unwatch(const Key& key) {
        std::lock_guard lock(mutex_);
        entries_.erase(key);
    }

  private:
    // Under the lock.
    void arm(Clock::time_point at) {
        armed_ = at;
        timer_->expires_at(at);
        timer_->async_wait([this, round = ++round_](error_code ec) {
            if (!ec) {
                fire(round);
            }
        });
    }

    void fire(std::uint64_t round) {
        std::vector<std::weak_ptr<Exchange>> due;
        {
            std::lock_guard lock(mutex_);
            if (round != round_ || !timer_) {
                return;
            }
            armed_.reset();
            const auto now = Clock::now();
            while (!entries_.empty() && entries_.begin()->first.first <= now) {
                due.push_back(std::move(entries_.begin()->second));
                entries_.erase(entries_.begin());
            }
            if (!entries_.empty()) {
                arm(entries_.begin()->first.first);
            }
        }
        for (auto& weak : due) {
            if (auto exchange = weak.lock()) {
                asio::post(exchange->owner(), [weak = std::move(weak)] {
                    if (auto e = weak.lock()) {
                        e->stop(ErrorKind::Timeout);
                    }
                });
            }
        }
    }

    void shutdown() override {
        std::lock_guard lock(mutex_);
        down_ = true;
        timer_.reset();
        entries_.clear();
    }

    std::mutex mutex_;
    std::optional<asio::steady_timer> timer_;
    std::optional<Clock::time_point> armed_;
    std::uint64_t round_ = 0;
    std::uint64_t serial_ = 0;
    bool down_ = false;
    std::map<Key, std::weak_ptr<Exchange>> entries_;
};

asio::execution_context::id Watchdog::id;

// Keeps an exchange under the watchdog for the scope's lifetime.
class Watched {
  public:
    Watched(const Executor& io, Watchdog::Clock::duration timeout,
            const std::shared_ptr<Exchange>& exchange)
        : dog_(asio::use_service<Watchdog>(asio::query(io, asio::execution::context))) {
        dog_.attach(io);
        key_ = dog_.watch(Watchdog::Clock::now() + timeout, exchange);
    }
    Watched(const Watched&) = delete;
    Watched& operator=(const Watched&) = delete;
    ~Watched() { dog_.unwatch(key_); }

  private:
    Watchdog& dog_;
    Watchdog::Key key_;
};

void StopOnCancel::operator()(asio::cancellation_type_t) const {
    if (auto e = exchange.lock()) {
        e->stop(ErrorKind::Cancelled);
    }
}

// Ends the exchange however the awaiting coroutine leaves it, so that no stop
// stays behind in the coroutine's slot.
struct Finish {
    Exchange& exchange;
    ~Finish() { exchange.finish(); }
};

// The request in the awaiting coroutine, which runs on the strand `owner` of
// the context `io`.
asio::awaitable<Result<Response>> send_here(std::shared_ptr<const Client::Impl> client,
                                            Executor owner, Executor io, Request request,
                                            asio::cancellation_slot slot) {
    const auto timeout = client->options.timeout;
    auto exchange = std::make_shared<Exchange>(std::move(client), std::move(owner), io);
    exchange->stop_on_cancel(slot);
    Finish finish{*exchange};
    Watched watched(io, timeout, exchange);
    auto running = exchange->run(std::move(request));
    auto result = co_await std::move(running);
    co_return result;
}

asio::awaitable<Result<Response>> send_with(std::shared_ptr<const Client::Impl> client,
                                            Request request);

// The executor under a strand, or nothing when `ex` is not a strand.
std::optional<Executor> strand_context(const Executor& ex) {
    if (const auto* strand = ex.target<asio::strand<Executor>>()) {
        return strand->get_inner_executor();
    }
    if (const auto* strand = ex.target<asio::strand<asio::io_context::executor_type>>()) {
        return Executor(strand->get_inner_executor());
    }
    return std::nullopt;
}

// Relays a cancellation of the awaiting coroutine to a request that runs on a
// strand of its own.
struct RelayCancel {
    std::shared_ptr<asio::cancellation_signal> signal;
    asio::strand<Executor> strand;

    void operator()(asio::cancellation_type_t type) const {
        asio::post(strand, [signal = signal, type] { signal->emit(type); });
    }
};

// For a coroutine that is not on a strand: the request runs as a coroutine of
// its own on a new strand, answering the awaiting one when it ends.
struct Launch {
    template <class Handler>
    void operator()(Handler handler, std::shared_ptr<const Client::Impl> client, Request request,
                    Executor io) {
        auto strand = asio::make_strand(io);
        auto signal = std::make_shared<asio::cancellation_signal>();
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto work = asio::prefer(asio::get_associated_executor(handler, io),
                                 asio::execution::outstanding_work.tracked);
        if (slot.is_connected()) {
            slot.template emplace<RelayCancel>(RelayCancel{signal, strand});
        }
        auto sending = send_with(std::move(client), std::move(request));
        asio::co_spawn(
            strand, std::move(sending),
            asio::bind_cancellation_slot(
                signal->slot(), [signal, slot, work, handler = std::move(handler)](
                                    std::exception_ptr failed, Result<Response> result) mutable {
                    if (slot.is_connected()) {
                        slot.clear();
                    }
                    if (failed) {
                        result = fail(ErrorKind::Io, "the request failed unexpectedly");
                    }
                    asio::dispatch(
                        work, [handler = std::move(handler), result = std::move(result)]() mutable {
                            std::move(handler)(std::move(result));
                        });
                }));
    }
};

asio::awaitable<Result<Response>> send_with(std::shared_ptr<const Client::Impl> client,
                                            Request request) {
    try {
        const auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) {
            co_return mirl_core::unexpected(stop_error(ErrorKind::Cancelled));
        }
        const Executor here = co_await asio::this_coro::executor;
        if (auto io = strand_context(here)) {
            // Built in a statement of its own: g++ 12 may destroy class
            // temporaries of a co_await expression twice.
            auto op = send_here(std::move(client), here, std::move(*io), std::move(request),
                                state.slot());
            co_return co_await std::move(op);
        }
        auto op = asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<Response>)>(
            Launch{}, asio::use_awaitable, std::move(client), std::move(request), here);
        co_return co_await std::move(op);
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) {
            co_return mirl_core::unexpected(stop_error(ErrorKind::Cancelled));
        }
        co_return fail(ErrorKind::Io, "the request failed unexpectedly");
    } catch (const std::exception&) {
        co_return fail(ErrorKind::Io, "the request failed unexpectedly");
    }
}
}  // namespace

void Headers::add(std::string name, std::string value) {
    entries.push_back(Header{std::move(name), std::move(value)});
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
    for (const auto& h : entries) {
        if (iequals(h.name, name)) {
            return std::string_view(h.value);
        }
    }
    return std::nullopt;
}

std::string_view reason_phrase(unsigned status) {
    const auto text = bhttp::obsolete_reason(bhttp::int_to_status(status));
    if (bhttp::int_to_status(status) == bhttp::status::unknown) {
        return "Unknown Status";
    }
    return std::string_view(text.data(), text.size());
}

Result<Client> Client::create(ClientOptions options) {
    auto tls = make_tls_client_context(options.extra_roots_pem);
    if (!tls) {
        return fail(ErrorKind::Tls, "couldn't set up TLS: " + tls.error());
    }
    auto impl = std::make_shared<Impl>();
    impl->options = std::move(options);
    impl->tls = std::move(*tls);
    impl->id = next_client_id.fetch_add(1, std::memory_order_relaxed);
    return Client(std::move(impl));
}

boost::asio::awaitable<Result<Response>> Client::send(Request request) const {
    // Not a coroutine itself: the handle is copied now, so the request may
    // outlive this Client object.
    return send_with(impl_, std::move(request));
}

}  // namespace mirl_core::net
