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
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>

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
// redirect. Everything below runs on the job's strand, including `stop`, so
// that closing the socket never races an operation on it.

class Job : public std::enable_shared_from_this<Job> {
  public:
    Job(std::shared_ptr<const Client::Impl> client, const Executor& io)
        : client_(std::move(client)),
          io_(io),
          strand_(asio::make_strand(io)),
          dialer_(strand_),
          timer_(strand_) {}

    const asio::strand<Executor>& strand() const { return strand_; }
    const Executor& io() const { return io_; }

    // Called with the awaiting task's answer once the job is armed; later
    // outcomes are dropped.
    using Deliver = std::move_only_function<void(Result<Response>)>;

    // Starts the deadline. Called once, before the job is shared with any
    // other thread.
    void arm(Deliver deliver) {
        deliver_ = std::move(deliver);
        timer_.expires_after(client_->options.timeout);
        timer_.async_wait([weak = weak_from_this()](error_code ec) {
            if (auto self = weak.lock(); self && !ec) {
                self->stop(ErrorKind::Timeout);
            }
        });
    }

    // Ends the request from outside, answering the awaiting task at once.
    // The pending operation fails because its socket is closed (not every
    // layer down to the socket honours per-operation cancellation); a name
    // lookup can't be interrupted, so the job may finish after its answer.
    void stop(ErrorKind why) {
        if (stopped_) {
            return;
        }
        stopped_ = why;
        dialer_.stop();
        if (conn_) {
            error_code ignored;
            conn_->socket().close(ignored);
        }
        complete(mirl_core::unexpected(stop_error(why)));
    }

    void complete(Result<Response> result) {
        timer_.cancel();
        if (deliver_) {
            auto deliver = std::move(deliver_);
            deliver_ = nullptr;
            deliver(std::move(result));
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

            auto response = co_await exchange(*target, request);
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
    Error failure(ErrorKind kind, std::string message) const {
        if (stopped_) {
            return stop_error(*stopped_);
        }
        return Error{kind, std::move(message)};
    }

    asio::awaitable<Result<void>> open(const Target& t) {
        auto dial = dialer_.open(t.address, client_->tls.get(), io_, "http", "https");
        auto opened = co_await std::move(dial);
        if (!opened) {
            co_return mirl_core::unexpected(failure(opened.error().kind, opened.error().message));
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

    asio::awaitable<Result<Response>> exchange(const Target& t, const Request& request) {
        const ClientOptions& options = client_->options;
        const std::string origin = t.origin();

        bhttp::request<bhttp::string_body> msg{to_verb(request.method), t.address.target, 11};
        msg.set(bhttp::field::host, t.address.authority);
        if (!request.headers.get("user-agent")) {
            msg.set(bhttp::field::user_agent, options.user_agent);
        }
        for (const auto& h : request.headers.entries) {
            msg.insert(h.name, h.value);
        }
        if (options.max_idle_per_origin == 0) {
            msg.keep_alive(false);
        }
        msg.body() = request.body;
        if (!request.body.empty() || request.method == Method::Post ||
            request.method == Method::Put || request.method == Method::Patch) {
            msg.prepare_payload();
        }

        conn_.reset();
        if (options.max_idle_per_origin > 0) {
            conn_ = take_idle(io_, client_->id, origin);
        }
        if (!conn_) {
            if (auto opened = co_await open(t); !opened) {
                conn_.reset();
                co_return mirl_core::unexpected(opened.error());
            }
        }

        auto [wec, written] = co_await bhttp::async_write(*conn_->stream, msg, use_tuple);
        if (wec) {
            conn_.reset();
            co_return mirl_core::unexpected(
                failure(ErrorKind::Io, "couldn't send the request (" + wec.message() + ")"));
        }

        using Parser = bhttp::response_parser<bhttp::string_body>;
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
            auto [ec, n] = co_await bhttp::async_read_header(*conn_->stream, conn_->buffer, *parser,
                                                             use_tuple);
            if (ec) {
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
                auto [ec, n] =
                    co_await bhttp::async_read(*conn_->stream, conn_->buffer, *parser, use_tuple);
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
    Executor io_;
    asio::strand<Executor> strand_;
    Dialer dialer_;
    asio::steady_timer timer_;
    std::unique_ptr<Connection> conn_;
    std::optional<ErrorKind> stopped_;
    Deliver deliver_;
};

// Relays an abort of the awaiting task to the job.
struct StopOnCancel {
    std::weak_ptr<Job> job;

    void operator()(asio::cancellation_type_t) {
        if (auto j = job.lock()) {
            asio::post(j->strand(), [job = job] {
                if (auto j = job.lock()) {
                    j->stop(ErrorKind::Cancelled);
                }
            });
        }
    }
};

struct Launch {
    std::shared_ptr<Job> job;

    template <class Handler>
    void operator()(Handler handler, Request request) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto work = asio::prefer(asio::get_associated_executor(handler, job->io()),
                                 asio::execution::outstanding_work.tracked);
        if (slot.is_connected()) {
            slot.template emplace<StopOnCancel>(StopOnCancel{job});
        }
        job->arm([slot, work, handler = std::move(handler)](Result<Response> result) mutable {
            if (slot.is_connected()) {
                slot.clear();
            }
            asio::dispatch(work,
                           [handler = std::move(handler), result = std::move(result)]() mutable {
                               std::move(handler)(std::move(result));
                           });
        });
        asio::co_spawn(job->strand(), job->run(std::move(request)),
                       [job = job](std::exception_ptr failed, Result<Response> result) {
                           if (failed) {
                               result = fail(ErrorKind::Io, "the request failed unexpectedly");
                           }
                           job->complete(std::move(result));
                       });
    }
};

asio::awaitable<Result<Response>> launch(std::shared_ptr<Job> job, Request request) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<Response>)>(
        Launch{std::move(job)}, asio::use_awaitable, std::move(request));
}

asio::awaitable<Result<Response>> send_with(std::shared_ptr<const Client::Impl> client,
                                            Request request) {
    try {
        const auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) {
            co_return mirl_core::unexpected(stop_error(ErrorKind::Cancelled));
        }
        const Executor io = co_await asio::this_coro::executor;
        auto job = std::make_shared<Job>(std::move(client), io);
        // Built in a statement of its own: g++ 12 may destroy class
        // temporaries of a co_await expression twice.
        auto op = launch(std::move(job), std::move(request));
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

const ClientOptions& Client::options() const {
    return impl_->options;
}

}  // namespace mirl_core::net
