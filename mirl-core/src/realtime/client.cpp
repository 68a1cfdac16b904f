// g++ 12 reports the frames of coroutines that it inlines into the spawning
// one as a mismatched new and delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "realtime/client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/system/system_error.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <map>
#include <optional>
#include <tuple>
#include <variant>

#include "net/address.hpp"
#include "net/tls.hpp"
#include "rt/queue.hpp"
#include "rt/runtime.hpp"
#include "rt/select.hpp"
#include "rt/task.hpp"
#include "rt/time.hpp"

namespace mirl_core::realtime {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Frames = std::vector<boost::json::object>;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable_t<rt::Executor>{});

// How long ending a session waits for the server to answer the close
// handshake before the connection is simply cut.
constexpr auto close_limit = std::chrono::seconds(1);

// Inbox items taken in one turn of a session before timers get a look in.
constexpr std::size_t inbox_batch = 64;

// application/x-www-form-urlencoded, as browsers write query pairs.
std::string form_encode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '*' || c == '-' || c == '.' || c == '_') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// ---------------------------------------------------------------------------
// What travels into the connection task's one inbox: the handle's commands,
// the outcome of a connection attempt, and what the reader takes off the
// socket. Everything the task waits for is an item here (or a timer), so no
// received frame can be lost to a wait that another source won.

namespace command {
struct Subscribe {
    std::string topic;
    std::vector<PgChange> changes;
};
struct Unsubscribe {
    std::string topic;
};
struct SetAccessToken {
    std::string token;
};
}  // namespace command
using Command = std::variant<command::Subscribe, command::Unsubscribe, command::SetAccessToken>;

// The last handle has gone.
struct HandleGone {};

using PlainSocket = websocket::stream<tcp::socket>;
using TlsSocket = websocket::stream<ssl::stream<tcp::socket>>;

// An open WebSocket, with or without TLS. Only touched on the connection
// task's strand.
struct Connection {
    std::variant<std::unique_ptr<PlainSocket>, std::unique_ptr<TlsSocket>> ws;

    tcp::socket& socket() {
        return std::visit([](auto& s) -> tcp::socket& { return beast::get_lowest_layer(*s); }, ws);
    }
    // Ends the connection at once, without a close handshake; pending
    // operations fail.
    void cut() {
        error_code ignored;
        socket().shutdown(tcp::socket::shutdown_both, ignored);
        socket().close(ignored);
    }
};
using ConnectionPtr = std::shared_ptr<Connection>;

struct Connected {
    std::uint64_t attempt;
    ConnectionPtr connection;
};
struct ConnectFailed {
    std::uint64_t attempt;
};
// A text message of a session.
struct Received {
    std::uint64_t session;
    std::string text;
};
// A session's stream ended: a close message, an error or the end of the stream.
struct Ended {
    std::uint64_t session;
};

using Input = std::variant<Command, HandleGone, Connected, ConnectFailed, Received, Ended>;

}  // namespace

namespace detail {

struct Inbox {
    explicit Inbox(rt::QueueSender<Input> sender) : tx(std::move(sender)) {}
    Inbox(const Inbox&) = delete;
    Inbox& operator=(const Inbox&) = delete;
    ~Inbox() { tx.send(Input(HandleGone{})); }

    rt::QueueSender<Input> tx;
};

}  // namespace detail

namespace {

// ---------------------------------------------------------------------------
// Socket operations

rt::Awaitable<bool> write_text(ConnectionPtr c, std::string text) {
    auto op =
        std::visit([&](auto& s) { return s->async_write(asio::buffer(text), use_tuple); }, c->ws);
    auto [ec, written] = co_await std::move(op);
    co_return !ec;
}

rt::Awaitable<void> close_handshake(ConnectionPtr c) {
    auto op = std::visit(
        [](auto& s) { return s->async_close(websocket::close_code::normal, use_tuple); }, c->ws);
    (void)co_await std::move(op);
}

// Moves every text message of the session into the inbox, then reports how
// the stream ended. Binary messages are skipped; pings are answered by the
// WebSocket layer.
rt::Awaitable<void> read_frames(ConnectionPtr c, rt::QueueSender<Input> inbox,
                                std::uint64_t session) {
    beast::flat_buffer buffer;
    for (;;) {
        buffer.clear();
        auto op = std::visit([&](auto& s) { return s->async_read(buffer, use_tuple); }, c->ws);
        auto [ec, n] = co_await std::move(op);
        if (ec) {
            inbox.send(Input(Ended{session}));
            co_return;
        }
        const bool text = std::visit([](auto& s) { return s->got_text(); }, c->ws);
        if (text) {
            inbox.send(Input(Received{session, beast::buffers_to_string(buffer.data())}));
        }
    }
}

template <class Socket>
void prepare(Socket& ws) {
    ws.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
        request.set(beast::http::field::user_agent, "Mirl");
    }));
    ws.text(true);
}

// Where and how to connect; shared by every attempt of one client.
struct Dialer {
    expected<SocketAddress, std::string> address;
    std::shared_ptr<ssl::context> tls;  // null when it could not be built
};

rt::Awaitable<ConnectionPtr> dial(std::shared_ptr<const Dialer> dialer, rt::Executor ex) {
    if (!dialer->address) {
        co_return nullptr;
    }
    const SocketAddress& a = *dialer->address;
    std::vector<tcp::endpoint> endpoints;
    if (a.host_is_ip) {
        endpoints.emplace_back(asio::ip::make_address(a.host), a.port);
    } else {
        tcp::resolver resolver(ex);
        auto lookup = resolver.async_resolve(a.host, std::to_string(a.port), use_tuple);
        auto [ec, results] = co_await std::move(lookup);
        if (ec) {
            co_return nullptr;
        }
        for (const auto& entry : results) {
            // "localhost" is only trusted without TLS while it really means
            // this computer.
            if (a.tls || entry.endpoint().address().is_loopback()) {
                endpoints.push_back(entry.endpoint());
            }
        }
    }
    if (endpoints.empty()) {
        co_return nullptr;
    }

    auto c = std::make_shared<Connection>();
    if (a.tls) {
        if (!dialer->tls) {
            co_return nullptr;
        }
        c->ws = std::make_unique<TlsSocket>(ex, *dialer->tls);
    } else {
        c->ws = std::make_unique<PlainSocket>(ex);
    }
    auto connect = asio::async_connect(c->socket(), endpoints, use_tuple);
    auto [cec, endpoint] = co_await std::move(connect);
    if (cec) {
        co_return nullptr;
    }
    error_code ignored;
    c->socket().set_option(tcp::no_delay(true), ignored);

    if (auto* tls = std::get_if<std::unique_ptr<TlsSocket>>(&c->ws)) {
        auto& layer = (*tls)->next_layer();
        if (!net::set_tls_peer(layer.native_handle(), a.host)) {
            co_return nullptr;
        }
        auto handshake = layer.async_handshake(ssl::stream_base::client, use_tuple);
        auto [hec] = co_await std::move(handshake);
        if (hec) {
            co_return nullptr;
        }
    }
    std::visit([](auto& s) { prepare(*s); }, c->ws);
    auto upgrade = std::visit(
        [&](auto& s) { return s->async_handshake(a.host_field, a.target, use_tuple); }, c->ws);
    auto [wec] = co_await std::move(upgrade);
    if (wec) {
        co_return nullptr;
    }
    co_return c;
}

// One connection attempt as a task of its own, so that the connection task
// keeps serving its inbox meanwhile. An attempt that the connection task gave
// up on is aborted; whatever it still delivers carries an old number and is
// dropped.
rt::Awaitable<void> open_connection(std::shared_ptr<const Dialer> dialer, rt::Executor ex,
                                    rt::QueueSender<Input> inbox, std::uint64_t attempt) {
    ConnectionPtr c;
    try {
        auto work = dial(std::move(dialer), ex);
        c = co_await std::move(work);
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) {
            throw;
        }
    } catch (const std::exception&) {
    }
    if (c) {
        inbox.send(Input(Connected{attempt, std::move(c)}));
    } else {
        inbox.send(Input(ConnectFailed{attempt}));
    }
}

// Moves events from the task's unbounded queue to the consumer's bounded
// one, waiting when the consumer falls behind; ends when either side goes.
rt::Awaitable<void> forward_events(rt::QueueReceiver<RealtimeEvent> from,
                                   rt::BoundedSender<RealtimeEvent> to) {
    for (;;) {
        auto wait = rt::select(to.closed(), from.ready());
        if (co_await std::move(wait) == 0) {
            co_return;
        }
        auto event = from.try_recv();
        if (!event) {
            if (event.error() == rt::TryRecvError::Closed) {
                co_return;
            }
            continue;
        }
        auto put = to.send(std::move(*event));
        if (!co_await std::move(put)) {
            co_return;
        }
    }
}

// ---------------------------------------------------------------------------
// The connection task

struct Topic {
    std::vector<PgChange> changes;
    std::string token;  // the access token last sent on this topic
    std::optional<std::string> join_ref;
    std::optional<rt::Instant> deadline;  // of the join's reply
    std::optional<rt::Instant> retry_at;
    std::uint64_t attempts = 0;  // failures since the last successful join
    bool joined = false;
};

enum class Outcome { End, Failed, Lost };

class Task {
  public:
    Task(std::shared_ptr<const Dialer> dialer, RealtimeOptions options, std::string token,
         rt::QueueReceiver<Input> inbox, rt::QueueSender<Input> inbox_tx,
         rt::QueueSender<RealtimeEvent> events)
        : dialer_(std::move(dialer)),
          clock_(options.clock),
          backoff_(std::move(options.backoff)),
          heartbeat_(options.heartbeat),
          reply_timeout_(options.reply_timeout),
          token_(std::move(token)),
          inbox_(std::move(inbox)),
          inbox_tx_(std::move(inbox_tx)),
          events_(std::move(events)) {}

    static rt::Awaitable<void> run(std::unique_ptr<Task> self) {
        auto body = self->run_loop();
        co_await std::move(body);
    }

  private:
    rt::Awaitable<void> run_loop() {
        strand_ = co_await asio::this_coro::executor;
        for (;;) {
            std::optional<ConnectionPtr> opened;
            {
                auto step = connect();
                auto got = co_await std::move(step);
                if (std::holds_alternative<Outcome>(got)) {
                    if (std::get<Outcome>(got) == Outcome::End) {
                        co_return;
                    }
                } else {
                    opened = std::get<ConnectionPtr>(std::move(got));
                }
            }
            if (opened) {
                auto step = session(std::move(*opened));
                if (co_await std::move(step) == Outcome::End) {
                    co_return;
                }
                dropped();
                if (!emit(realtime_event::Disconnected{})) {
                    co_return;
                }
            }
            auto step = back_off(delay_for(connect_attempts_++));
            if (co_await std::move(step) == Outcome::End) {
                co_return;
            }
        }
    }

    rt::Duration delay_for(std::uint64_t n) const {
        if (backoff_.empty()) {
            return std::chrono::seconds(1);
        }
        return n < backoff_.size() ? backoff_[n] : backoff_.back();
    }

    bool emit(RealtimeEvent event) { return events_.send(std::move(event)); }

    std::string new_ref() { return std::to_string(++next_ref_); }

    // An item that arrives while there is no session. End when the client is
    // to stop; connection attempts are left to the caller.
    std::optional<Outcome> offline(Input& item) {
        if (auto* c = std::get_if<Command>(&item)) {
            (void)apply(std::move(*c), false);
        } else if (std::holds_alternative<HandleGone>(item)) {
            return Outcome::End;
        }
        // Items of earlier attempts and sessions are dropped (a late
        // connection closes with them).
        return std::nullopt;
    }

    // Connecting: an open connection, Failed, or End.
    rt::Awaitable<std::variant<Outcome, ConnectionPtr>> connect() {
        const std::uint64_t attempt = ++attempt_;
        auto task = rt::spawn(strand_, open_connection(dialer_, strand_, inbox_tx_, attempt));
        const rt::Instant deadline = clock_.now() + connect_limit;
        for (;;) {
            auto wait =
                rt::select(inbox_.ready(), events_.closed(), rt::sleep_until(clock_, deadline));
            const std::size_t woke = co_await std::move(wait);
            if (woke == 1) {
                task.abort();
                co_return Outcome::End;
            }
            if (woke == 2) {
                task.abort();
                co_return Outcome::Failed;
            }
            auto item = inbox_.try_recv();
            if (!item) {
                if (item.error() == rt::TryRecvError::Closed) {
                    task.abort();
                    co_return Outcome::End;
                }
                continue;
            }
            if (auto* c = std::get_if<Connected>(&*item); c && c->attempt == attempt) {
                co_return std::move(c->connection);
            }
            if (auto* f = std::get_if<ConnectFailed>(&*item); f && f->attempt == attempt) {
                co_return Outcome::Failed;
            }
            if (offline(*item)) {
                task.abort();
                co_return Outcome::End;
            }
        }
    }

    // Backing off: Failed when the wait is over (go on connecting), or End.
    rt::Awaitable<Outcome> back_off(rt::Duration delay) {
        const rt::Instant until = clock_.now() + delay;
        for (;;) {
            auto wait =
                rt::select(inbox_.ready(), events_.closed(), rt::sleep_until(clock_, until));
            const std::size_t woke = co_await std::move(wait);
            if (woke == 1) {
                co_return Outcome::End;
            }
            if (woke == 2) {
                co_return Outcome::Failed;
            }
            auto item = inbox_.try_recv();
            if (!item) {
                if (item.error() == rt::TryRecvError::Closed) {
                    co_return Outcome::End;
                }
                continue;
            }
            if (offline(*item)) {
                co_return Outcome::End;
            }
        }
    }

    // Online, until the connection is lost (Lost) or the client ends (End).
    rt::Awaitable<Outcome> session(ConnectionPtr c) {
        const std::uint64_t session = ++session_;
        auto reader = rt::spawn(strand_, read_frames(c, inbox_tx_, session));
        const auto lose = [&] {
            reader.abort();
            c->cut();
            return Outcome::Lost;
        };

        Frames out;
        for (const auto& [name, topic] : topics_) {
            if (auto f = join_topic(name)) {
                out.push_back(std::move(*f));
            }
        }
        {
            auto sent = send_all(c, std::move(out));
            if (!co_await std::move(sent)) {
                co_return lose();
            }
        }

        rt::Interval beat(clock_, heartbeat_);
        pending_heartbeat_.reset();
        for (;;) {
            auto wait = rt::select(inbox_.ready(), events_.closed(),
                                   rt::sleep_until(clock_, next_deadline()), beat.wait());
            const std::size_t woke = co_await std::move(wait);
            out.clear();
            if (woke == 0) {
                // A batch at a time: one multi-way wait per message would make
                // a burst of row changes slower to take in than to receive.
                bool ended = false;
                bool lost = false;
                for (std::size_t n = 0; n < inbox_batch && !ended && !lost; ++n) {
                    auto item = inbox_.try_recv();
                    if (!item) {
                        ended = item.error() == rt::TryRecvError::Closed;
                        break;
                    }
                    if (auto* command = std::get_if<Command>(&*item)) {
                        std::ranges::move(apply(std::move(*command), true),
                                          std::back_inserter(out));
                    } else if (std::holds_alternative<HandleGone>(*item)) {
                        ended = true;
                    } else if (auto* r = std::get_if<Received>(&*item);
                               r && r->session == session) {
                        std::ranges::move(on_text(r->text), std::back_inserter(out));
                    } else if (auto* e = std::get_if<Ended>(&*item); e && e->session == session) {
                        lost = true;
                    }
                }
                if (ended) {
                    auto closing = finish(c, std::move(reader));
                    co_await std::move(closing);
                    co_return Outcome::End;
                }
                if (lost) {
                    // What the batch produced before the end can't be sent.
                    co_return lose();
                }
            } else if (woke == 1) {
                auto closing = finish(c, std::move(reader));
                co_await std::move(closing);
                co_return Outcome::End;
            } else if (woke == 2) {
                out = due();
            } else {
                beat.take();
                if (pending_heartbeat_) {
                    co_return lose();
                }
                pending_heartbeat_ = new_ref();
                out.push_back(heartbeat_message(*pending_heartbeat_));
            }
            auto sent = send_all(c, std::move(out));
            if (!co_await std::move(sent)) {
                co_return lose();
            }
        }
    }

    rt::Awaitable<bool> send_all(ConnectionPtr c, Frames frames) {
        for (const auto& frame : frames) {
            auto op = write_text(c, frame_text(frame));
            if (!co_await std::move(op)) {
                co_return false;
            }
        }
        co_return true;
    }

    // Ends a session for good: starts the close handshake and gives the
    // server a moment to answer it before the connection is cut.
    rt::Awaitable<void> finish(ConnectionPtr c, rt::JoinHandle<void> reader) {
        auto closing = rt::spawn(strand_, close_handshake(c));
        // Measured in real time: it bounds network I/O, not a protocol timer.
        auto wait = rt::select(closing.wait(), rt::sleep(rt::Clock(), close_limit));
        co_await std::move(wait);
        c->cut();
        closing.abort();
        reader.abort();
    }

    // A text message of the current session.
    Frames on_text(const std::string& text) {
        // Whatever the server sends shows the connection works.
        connect_attempts_ = 0;
        auto parsed = parse_incoming(text);
        if (!parsed) {
            return {};
        }
        if (auto* reply = std::get_if<incoming::Reply>(&*parsed)) {
            if (reply->topic == "phoenix") {
                if (reply->ref && reply->ref == pending_heartbeat_) {
                    pending_heartbeat_.reset();
                }
                return {};
            }
            return on_reply(*reply);
        }
        if (auto* error = std::get_if<incoming::ChannelError>(&*parsed)) {
            return on_lost(*error);
        }
        if (auto* change = std::get_if<incoming::Change>(&*parsed)) {
            if (auto it = topics_.find(change->topic); it != topics_.end() && it->second.joined) {
                emit(realtime_event::Change{std::move(change->topic), std::move(change->change)});
            }
            return {};
        }
        if (auto* subscribed = std::get_if<incoming::Subscribed>(&*parsed)) {
            // Row changes flow only from this frame on; a change committed
            // between the join reply and now was never sent. Reporting the
            // join again lets the consumer fetch what it may have missed.
            if (auto it = topics_.find(subscribed->topic);
                it != topics_.end() && it->second.joined) {
                emit(realtime_event::Joined{std::move(subscribed->topic)});
            }
        }
        return {};
    }

    Frames apply(Command command, bool online) {
        Frames out;
        if (auto* set = std::get_if<command::SetAccessToken>(&command)) {
            token_ = std::move(set->token);
            if (online) {
                for (const auto& [name, topic] : topics_) {
                    if (topic.joined) {
                        if (auto f = token_frame(name)) {
                            out.push_back(std::move(*f));
                        }
                    }
                }
            }
        } else if (auto* un = std::get_if<command::Unsubscribe>(&command)) {
            if (auto it = topics_.find(un->topic); it != topics_.end()) {
                auto join_ref = std::move(it->second.join_ref);
                topics_.erase(it);
                if (online) {
                    if (auto f = leave_frame(un->topic, join_ref)) {
                        out.push_back(std::move(*f));
                    }
                }
            }
        } else {
            auto& sub = std::get<command::Subscribe>(command);
            if (auto it = topics_.find(sub.topic); it != topics_.end()) {
                auto join_ref = std::move(it->second.join_ref);
                topics_.erase(it);
                if (online) {
                    if (auto f = leave_frame(sub.topic, join_ref)) {
                        out.push_back(std::move(*f));
                    }
                }
            }
            Topic topic;
            topic.changes = std::move(sub.changes);
            topic.token = token_;
            topics_.emplace(sub.topic, std::move(topic));
            if (online) {
                if (auto f = join_topic(sub.topic)) {
                    out.push_back(std::move(*f));
                }
            }
        }
        return out;
    }

    std::optional<boost::json::object> join_topic(const std::string& name) {
        const std::string ref = new_ref();
        auto it = topics_.find(name);
        if (it == topics_.end()) {
            return std::nullopt;
        }
        Topic& t = it->second;
        t.join_ref = ref;
        t.token = token_;
        t.joined = false;
        t.retry_at.reset();
        t.deadline = clock_.now() + reply_timeout_;
        return join_message(name, ref, t.changes, t.token);
    }

    std::optional<boost::json::object> leave_frame(const std::string& name,
                                                   const std::optional<std::string>& join_ref) {
        if (!join_ref) {
            return std::nullopt;
        }
        return leave_message(name, new_ref(), *join_ref);
    }

    std::optional<boost::json::object> token_frame(const std::string& name) {
        const std::string ref = new_ref();
        auto it = topics_.find(name);
        if (it == topics_.end() || !it->second.join_ref) {
            return std::nullopt;
        }
        it->second.token = token_;
        return access_token_message(name, ref, *it->second.join_ref, it->second.token);
    }

    Frames due() {
        Frames out;
        const rt::Instant now = clock_.now();
        for (auto& [name, topic] : topics_) {
            if (topic.retry_at && now >= *topic.retry_at) {
                if (auto f = join_topic(name)) {
                    out.push_back(std::move(*f));
                }
            } else if (topic.deadline && now >= *topic.deadline) {
                auto more = fail(name, "join timed out", false);
                std::ranges::move(more, std::back_inserter(out));
            }
        }
        return out;
    }

    Frames fail(const std::string& name, std::string reason, bool leave) {
        auto it = topics_.find(name);
        if (it == topics_.end()) {
            return {};
        }
        Topic& t = it->second;
        auto join_ref = std::exchange(t.join_ref, std::nullopt);
        t.joined = false;
        t.deadline.reset();
        t.retry_at = clock_.now() + delay_for(t.attempts);
        ++t.attempts;
        emit(realtime_event::Failed{name, std::move(reason)});
        Frames out;
        if (leave) {
            if (auto f = leave_frame(name, join_ref)) {
                out.push_back(std::move(*f));
            }
        }
        return out;
    }

    Frames on_reply(const incoming::Reply& reply) {
        auto it = topics_.find(reply.topic);
        if (it == topics_.end()) {
            return {};
        }
        Topic& t = it->second;
        // Replies to leaves and access tokens, late replies and replies to an
        // earlier join all land here.
        if (t.joined || !t.join_ref || !reply.ref || *reply.ref != *t.join_ref) {
            return {};
        }
        if (!reply.ok) {
            return fail(reply.topic, reply.reason.value_or("join refused"), false);
        }
        if (reply.bindings && !bindings_match(t.changes, *reply.bindings)) {
            return fail(reply.topic, "the server's tables do not match the request", true);
        }
        t.joined = true;
        t.deadline.reset();
        t.attempts = 0;
        emit(realtime_event::Joined{reply.topic});
        Frames out;
        if (t.token != token_) {
            if (auto f = token_frame(reply.topic)) {
                out.push_back(std::move(*f));
            }
        }
        return out;
    }

    Frames on_lost(const incoming::ChannelError& error) {
        auto it = topics_.find(error.topic);
        if (it == topics_.end() || !it->second.join_ref) {
            return {};
        }
        // An error for an earlier join of the topic is of no concern.
        if (error.join_ref && *error.join_ref != *it->second.join_ref) {
            return {};
        }
        return fail(error.topic, error.message, false);
    }

    std::optional<rt::Instant> next_deadline() const {
        std::optional<rt::Instant> next;
        const auto consider = [&](const std::optional<rt::Instant>& at) {
            if (at && (!next || *at < *next)) {
                next = at;
            }
        };
        for (const auto& [name, topic] : topics_) {
            consider(topic.deadline);
            consider(topic.retry_at);
        }
        return next;
    }

    void dropped() {
        for (auto& [name, topic] : topics_) {
            topic.join_ref.reset();
            topic.joined = false;
            topic.deadline.reset();
            topic.retry_at.reset();
            topic.attempts = 0;
        }
    }

    std::shared_ptr<const Dialer> dialer_;
    rt::Clock clock_;
    std::vector<rt::Duration> backoff_;
    rt::Duration heartbeat_;
    rt::Duration reply_timeout_;
    std::string token_;
    rt::QueueReceiver<Input> inbox_;
    rt::QueueSender<Input> inbox_tx_;  // handed to the attempt and reader tasks
    rt::QueueSender<RealtimeEvent> events_;
    std::map<std::string, Topic> topics_;  // byte order of the names
    std::uint64_t next_ref_ = 0;
    std::uint64_t connect_attempts_ = 0;  // in a row; any text message resets it
    std::uint64_t attempt_ = 0;           // numbers the connection attempts
    std::uint64_t session_ = 0;           // numbers the sessions
    std::optional<std::string> pending_heartbeat_;
    rt::Executor strand_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Addresses and bindings

std::string websocket_url(std::string_view supabase_url, std::string_view publishable_key) {
    std::string base(supabase_url);
    while (!base.empty() && base.back() == '/') {
        base.pop_back();
    }
    if (base.starts_with("https://")) {
        base.replace(0, 8, "wss://");
    } else if (base.starts_with("http://")) {
        base.replace(0, 7, "ws://");
    }
    base += "/realtime/v1/websocket";
    auto parsed = urls::parse_absolute_uri(base);
    if (!parsed) {
        return base;
    }
    urls::url u(*parsed);
    std::string query = u.has_query() ? std::string(u.encoded_query()) : std::string();
    if (!query.empty() && !query.ends_with('&')) {
        query += '&';
    }
    query += "apikey=" + form_encode(publishable_key) + "&vsn=1.0.0";
    u.set_encoded_query(query);
    // Scheme and host only: Boost.URL 1.81 also decodes "%26" and the like in
    // paths and queries, which would change what the key says.
    u.normalize_scheme();
    u.normalize_authority();
    return std::string(u.buffer());
}

bool bindings_match(const std::vector<PgChange>& requested,
                    const std::vector<ServerBinding>& bindings) {
    if (bindings.size() < requested.size()) {
        return false;
    }
    for (std::size_t i = 0; i < requested.size(); ++i) {
        const PgChange& want = requested[i];
        const ServerBinding& got = bindings[i];
        if (got.event != want.event || got.schema != "public" || got.table != want.table) {
            return false;
        }
        const bool want_filter = want.filter && !want.filter->empty();
        const bool got_filter = got.filter && !got.filter->empty();
        if (want_filter != got_filter || (want_filter && *want.filter != *got.filter)) {
            return false;
        }
    }
    return true;
}

expected<SocketAddress, std::string> socket_address(std::string_view url) {
    auto a = net::parse_address(url, "wss", "ws");
    if (!a) {
        return unexpected(std::move(a.error()));
    }
    if (!a->secure && !a->loopback) {
        return unexpected(std::string("plain ws is only allowed to this computer; use wss"));
    }
    return SocketAddress{a->secure, std::move(a->host),      a->host_is_ip,       a->loopback,
                         a->port,   std::move(a->authority), std::move(a->target)};
}

// ---------------------------------------------------------------------------
// The handle

std::pair<Realtime, EventReceiver> Realtime::connect(std::string_view supabase_url,
                                                     std::string_view publishable_key,
                                                     std::string access_token) {
    return connect_with(supabase_url, publishable_key, std::move(access_token), RealtimeOptions{});
}

std::pair<Realtime, EventReceiver> Realtime::connect_with(std::string_view supabase_url,
                                                          std::string_view publishable_key,
                                                          std::string access_token,
                                                          RealtimeOptions options) {
    auto runtime = rt::current_runtime();
    if (!runtime) {
        std::fputs("the realtime client starts inside the core runtime\n", stderr);
        std::abort();
    }
    auto [inbox_tx, inbox_rx] = rt::make_queue<Input>();
    auto [events_tx, events_rx] = rt::make_queue<RealtimeEvent>();
    auto [out_tx, out_rx] = rt::make_bounded_queue<RealtimeEvent>(event_capacity);

    auto dialer = std::make_shared<Dialer>();
    dialer->address = socket_address(websocket_url(supabase_url, publishable_key));
    if (dialer->address && dialer->address->tls) {
        if (auto tls = net::make_tls_client_context(options.extra_roots_pem)) {
            dialer->tls = std::move(*tls);
        }
    }

    auto task =
        std::make_unique<Task>(std::move(dialer), std::move(options), std::move(access_token),
                               std::move(inbox_rx), inbox_tx, std::move(events_tx));
    // Neither task is tracked: each ends by itself once its counterpart goes.
    rt::spawn(runtime->executor, forward_events(std::move(events_rx), std::move(out_tx)));
    rt::spawn(runtime->executor, Task::run(std::move(task)));
    auto inbox = std::make_shared<detail::Inbox>(std::move(inbox_tx));
    return {Realtime(std::move(inbox)), std::move(out_rx)};
}

void Realtime::subscribe(std::string topic, std::vector<PgChange> changes) const {
    inbox_->tx.send(Input(Command(command::Subscribe{std::move(topic), std::move(changes)})));
}

void Realtime::unsubscribe(std::string topic) const {
    inbox_->tx.send(Input(Command(command::Unsubscribe{std::move(topic)})));
}

void Realtime::set_access_token(std::string token) const {
    inbox_->tx.send(Input(Command(command::SetAccessToken{std::move(token)})));
}

}  // namespace mirl_core::realtime
