// g++ 12 takes Asio's recycling allocator for coroutine frames, inlined into
// the spawning coroutine, for a mismatched new and delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "fake_service/realtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>

#include "fake_service/http.hpp"
#include "fake_service/realtime_socket.hpp"
#include "net/ws_stream.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace json = boost::json;
using tcp = asio::ip::tcp;

namespace mirl_fake {

// ---------------------------------------------------------------------------
// The server's end of a WebSocket

struct ServerWebSocket::Impl {
    explicit Impl(ServerStream stream) : ws(std::move(stream)) {}

    mirl_core::net::WsStream ws;
    // Set by read_text when the peer's close frame ended a read, and read back through
    // closed_by_peer().
    bool closed_by_peer = false;
};

namespace {

constexpr auto ws_use_tuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

asio::awaitable<std::optional<ServerWebSocket>> ServerWebSocket::accept(
    ServerStream stream, const RequestMessage& request, std::string server) {
    // Kept behind a shared_ptr so that ServerWebSocket moves cheaply and each coroutine below can
    // hold its own reference.
    auto impl = std::make_shared<Impl>(std::move(stream));
    auto accept = impl->ws.accept(request, std::move(server));
    auto ec = co_await std::move(accept);
    // On a failed handshake the stream is cut before it is dropped, and the caller gets none.
    if (ec) {
        impl->ws.next_layer().cut();
        co_return std::nullopt;
    }
    co_return ServerWebSocket(std::move(impl));
}

asio::awaitable<std::optional<ServerWebSocket>> ServerWebSocket::accept(ServerStream stream) {
    auto impl = std::make_shared<Impl>(std::move(stream));
    auto accept = impl->ws.accept();
    auto ec = co_await std::move(accept);
    if (ec) {
        impl->ws.next_layer().cut();
        co_return std::nullopt;
    }
    co_return ServerWebSocket(std::move(impl));
}

asio::awaitable<std::optional<std::string>> ServerWebSocket::read_text() {
    // The local copy keeps the Impl alive across the awaits, even if this object is moved or
    // destroyed meanwhile.
    auto impl = impl_;
    beast::flat_buffer buffer;
    for (;;) {
        buffer.clear();
        auto read = impl->ws.read(buffer);
        auto ec = co_await std::move(read);
        if (ec) {
            // Only websocket::error::closed, the peer's close frame, counts as closed by the peer;
            // a reset or any other error leaves the flag false.
            impl->closed_by_peer = ec == websocket::error::closed;
            co_return std::nullopt;
        }
        // Binary messages are read and dropped, and the loop waits for the next message until a
        // text one arrives or a read fails.
        if (impl->ws.got_text()) {
            co_return beast::buffers_to_string(buffer.data());
        }
    }
}

asio::awaitable<bool> ServerWebSocket::write_text(std::string text) {
    auto impl = impl_;
    auto write = impl->ws.write(text);
    auto ec = co_await std::move(write);
    co_return !ec;
}

asio::awaitable<void> ServerWebSocket::close(unsigned short code) {
    auto impl = impl_;
    auto close = impl->ws.close(code);
    co_await std::move(close);
}

asio::awaitable<bool> ServerWebSocket::write_raw(std::string bytes) {
    auto impl = impl_;
    // This bypasses WebSocket framing: the bytes go to the underlying stream exactly as given.
    auto write = write_bytes(impl->ws.next_layer(), bytes);
    co_return co_await std::move(write);
}

void ServerWebSocket::cut() {
    impl_->ws.next_layer().cut();
}

int ServerWebSocket::native_handle() const {
    return impl_->ws.next_layer().socket().native_handle();
}

bool ServerWebSocket::closed_by_peer() const {
    return impl_->closed_by_peer;
}

ServerStream::executor_type ServerWebSocket::get_executor() const {
    return impl_->ws.get_executor();
}

// ---------------------------------------------------------------------------
// The fake service's realtime endpoint

namespace {
// Wire topics are this prefix plus a channel name, such as "realtime:board:42". join strips the
// prefix to match refusals, and on_change adds it back.
constexpr std::string_view wire_prefix = "realtime:";

// A refusal without a topic matches every join, and one without remaining never runs out;
// take_refusal applies both rules.
struct Refusal {
    std::string reason;
    std::optional<std::string> topic;
    std::optional<std::size_t> remaining;
};

struct Session;

}  // namespace

// Shared by the endpoint, every Session and the store hook. The settable fields below are guarded
// by mutex, and changed is notified whenever frames, open, connections or client_closes change.
struct RealtimeEndpoint::Impl : std::enable_shared_from_this<RealtimeEndpoint::Impl> {
    Impl(Store& s, TokenCheck t) : store(s), token_ok(std::move(t)) {}

    struct Open {
        // The reference is weak so the endpoint's list never keeps a closed session alive. The
        // executor is where work for that session is posted.
        std::weak_ptr<Session> session;
        asio::any_io_executor executor;
    };

    // Runs `fn` with every open session, on the service thread.
    void each_session(std::function<void(Session&)> fn);
    void on_change(const RowChange& change);
    // The reason to refuse a join of `topic` with, using up one refusal.
    std::optional<std::string> take_refusal(std::string_view topic);

    Store& store;
    const TokenCheck token_ok;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    // When this is none, any non-empty apikey is accepted at upgrade.
    std::optional<std::string> api_key;
    std::vector<Refusal> refusals;
    bool mismatch = false;
    bool hold = false;
    bool heartbeats = true;
    bool renumbering = true;
    // How long after an accepted join "Subscribed to PostgreSQL" goes out; clear_faults sets it
    // back to 20 ms.
    std::chrono::milliseconds subscribed_delay{20};
    bool stopped = false;
    // Counts every session ever registered, and also supplies the next session id.
    std::size_t connections = 0;
    std::size_t client_closes = 0;
    // One counter for all sessions, so binding ids never repeat across sockets.
    std::uint64_t next_binding_id = 1;
    // The sessions being served now, by id; Registration fills and empties this.
    std::map<std::size_t, Open> open;
    // Every text frame clients sent, in the order they were handled.
    std::vector<RealtimeFrame> frames;

    // Last, so that it goes first: once it is reset no hook runs any more.
    ChangeSubscription subscription;
};

namespace {

const json::value& member(const json::value& v, std::string_view key) {
    static const json::value null_value;
    // Returns one shared null for a missing key or a non-object. That lets lookups chain without
    // checks, as in member(member(payload, "config"), "postgres_changes").
    if (const auto* o = v.if_object()) {
        if (const auto* found = o->if_contains(key)) {
            return *found;
        }
    }
    return null_value;
}

std::optional<std::string> text_of(const json::value& v) {
    if (const auto* s = v.if_string()) {
        return std::string(*s);
    }
    return std::nullopt;
}

// Phoenix writes its small maps with sorted keys.
json::object frame(std::string_view topic, std::string_view event, json::value payload,
                   json::value ref) {
    // json::object keeps insertion order, so setting the keys alphabetically is what sorts the
    // output.
    json::object f;
    f["event"] = event;
    f["payload"] = std::move(payload);
    f["ref"] = std::move(ref);
    f["topic"] = topic;
    return f;
}

json::object reply(std::string_view topic, const json::value& ref, bool ok, json::object response) {
    // The reply payload is {"response": ..., "status": "ok" or "error"}, with its keys again
    // inserted in sorted order.
    json::object payload;
    payload["response"] = std::move(response);
    payload["status"] = ok ? "ok" : "error";
    return frame(topic, "phx_reply", std::move(payload), ref);
}

std::string utc_now() {
    // UTC to the second, with a trailing Z.
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&now, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

// Only the "eq" operator is known: "column=eq.value".
bool filter_matches(const json::value& filter, const json::object& row) {
    const auto* text = filter.if_string();
    // A missing, non-string or empty filter matches every row.
    if (text == nullptr || text->empty()) {
        return true;
    }
    const std::string_view f = *text;
    const auto eq = f.find('=');
    // Any operator other than eq, such as "id=gt.3", matches nothing.
    if (eq == std::string_view::npos || !f.substr(eq + 1).starts_with("eq.")) {
        return false;
    }
    const auto column = f.substr(0, eq);
    // eq + 4 skips "=eq.", so "board_id=eq.42" gives column "board_id" and wanted "42".
    const auto wanted = f.substr(eq + 4);
    const auto* value = row.if_contains(column);
    if (value == nullptr) {
        return false;
    }
    if (const auto* s = value->if_string()) {
        return *s == wanted;
    }
    // Non-string values compare by their JSON text, so the number 42 matches "42" and true matches
    // "true".
    return json::serialize(*value) == wanted;
}

// "+" becomes a space and "%2F" becomes "/". A "%" without two hex digits after it, like "%zz", is
// kept as typed.
std::string decode_form(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < s.size()) {
            const auto hex = [](char h) -> int {
                if (h >= '0' && h <= '9') {
                    return h - '0';
                }
                if (h >= 'a' && h <= 'f') {
                    return h - 'a' + 10;
                }
                if (h >= 'A' && h <= 'F') {
                    return h - 'A' + 10;
                }
                return -1;
            };
            const int hi = hex(s[i + 1]);
            const int lo = hex(s[i + 2]);
            if (hi < 0 || lo < 0) {
                out += c;
                continue;
            }
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

std::map<std::string, std::string> query_pairs(std::string_view target) {
    std::map<std::string, std::string> pairs;
    const auto q = target.find('?');
    if (q == std::string_view::npos) {
        return pairs;
    }
    std::string_view rest = target.substr(q + 1);
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const auto pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        const auto eq = pair.find('=');
        std::string name = decode_form(pair.substr(0, eq));
        std::string value =
            eq == std::string_view::npos ? std::string() : decode_form(pair.substr(eq + 1));
        // try_emplace keeps the first value of a repeated name: "a=1&a=2" gives a=1. A pair with
        // no "=", such as "flag", gets an empty value.
        pairs.try_emplace(std::move(name), std::move(value));
    }
    return pairs;
}

// One open socket. Lives on the service thread; others reach it only through
// posts that hold a weak reference.
struct Session : std::enable_shared_from_this<Session> {
    Session(std::shared_ptr<RealtimeEndpoint::Impl> endpoint, ServerWebSocket socket)
        : ep(std::move(endpoint)), ws(std::move(socket)), wake(ws.get_executor()) {}

    struct Join {
        std::string join_ref;
        json::array bindings;
        std::string token;
        bool streaming = false;  // "Subscribed to PostgreSQL" was sent
        // Bumped on each join, so a delayed subscribed_later left over from an earlier join of the
        // same topic sees a different number and does nothing.
        std::uint64_t generation = 0;
    };

    std::shared_ptr<RealtimeEndpoint::Impl> ep;
    ServerWebSocket ws;
    asio::steady_timer wake;  // cancelled to wake the writer
    std::size_t id = 0;
    // Texts waiting for write_loop, sent in the order they were pushed.
    std::deque<std::string> outbox;
    // Set when reading ends or the socket is cut; write_loop exits once it sees it.
    bool done = false;
    bool closed_by_peer = false;
    std::map<std::string, Join, std::less<>> joins;  // by wire topic
    std::uint64_t generation = 0;

    void push(const json::object& f) { push_text(json::serialize(f)); }
    void push_text(std::string text) {
        // Once done, nothing is queued, so frames for a cut or ended socket are dropped silently.
        if (done) {
            return;
        }
        outbox.push_back(std::move(text));
        // Cancelling the timer wakes write_loop from its wait.
        wake.cancel();
    }

    void cut() {
        ws.cut();
        // Marked done at once, so write_loop stops and no later push is queued.
        done = true;
        wake.cancel();
    }

    // Recorded only once handled, so that a test that saw the frame also
    // sees what it did.
    void handle(std::string_view text) {
        act_on(text);
        {
            std::lock_guard lock(ep->mutex);
            ep->frames.push_back(RealtimeFrame{id, std::string(text)});
        }
        ep->changed.notify_all();
    }

    void act_on(std::string_view text) {
        boost::system::error_code ec;
        json::value msg = json::parse(text, ec);
        // Unparsable text or a non-object is ignored here, though handle still records it.
        if (ec || !msg.is_object()) {
            return;
        }
        auto topic = text_of(member(msg, "topic"));
        auto event = text_of(member(msg, "event"));
        if (!topic || !event) {
            return;
        }
        const json::value& ref = member(msg, "ref");
        const json::value& payload = member(msg, "payload");

        // On "phoenix" only heartbeats are answered, and only while heartbeats are on; any other
        // event there gets nothing.
        if (*topic == "phoenix") {
            bool answer = false;
            {
                std::lock_guard lock(ep->mutex);
                answer = ep->heartbeats;
            }
            if (*event == "heartbeat" && answer) {
                push(reply(*topic, ref, true, {}));
            }
            return;
        }
        if (*event == "phx_join") {
            join(*topic, msg, ref, payload);
            return;
        }
        auto it = joins.find(*topic);
        // Any event other than a join, on a topic this socket hasn't joined, gets an error reply.
        if (it == joins.end()) {
            push(reply(*topic, ref, false, {{"reason", "unmatched topic"}}));
            return;
        }
        if (*event == "phx_leave") {
            push(reply(*topic, ref, true, {}));
            // The close carries the join's own join_ref, not the ref of the leave.
            push(frame(*topic, "phx_close", json::object(), json::value(it->second.join_ref)));
            joins.erase(it);
        } else if (*event == "access_token") {
            const std::string token = text_of(member(payload, "access_token")).value_or("");
            // A rejected token ends the join: a system error frame goes out, then phx_close, and
            // then the join is forgotten.
            if (!ep->token_ok(token)) {
                json::object error;
                error["extension"] = "system";
                error["message"] = "Invalid token";
                error["status"] = "error";
                push(frame(*topic, "system", std::move(error), nullptr));
                push(frame(*topic, "phx_close", json::object(), json::value(it->second.join_ref)));
                joins.erase(it);
                return;
            }
            // A good token replaces the join's stored token; other events on joined topics are
            // ignored.
            it->second.token = token;
        }
    }

    void join(const std::string& topic, const json::value& msg, const json::value& ref,
              const json::value& payload) {
        if (auto it = joins.find(topic); it != joins.end()) {
            // A topic is joined once per socket: the earlier join ends.
            push(frame(topic, "phx_close", json::object(), json::value(it->second.join_ref)));
            joins.erase(it);
        }
        const std::string join_ref =
            text_of(member(msg, "join_ref")).value_or(text_of(ref).value_or(""));
        const std::string name =
            topic.starts_with(wire_prefix) ? topic.substr(wire_prefix.size()) : std::string(topic);
        const std::string token = text_of(member(payload, "access_token")).value_or("");

        // A configured refusal is checked, and used up, before the token, so a refused join never
        // reaches token_ok.
        auto refusal = ep->take_refusal(name);
        if (!refusal && !ep->token_ok(token)) {
            refusal = "Invalid token";
        }
        if (refusal) {
            // A refused join is not recorded, so the topic stays unjoined on this socket.
            push(reply(topic, ref, false, {{"reason", *refusal}}));
            return;
        }

        bool mismatch = false;
        bool hold = false;
        std::chrono::milliseconds delay{};
        json::array bindings;
        {
            // The settings are copied under the lock once, so a test changing them meanwhile can't
            // split this join between old and new settings.
            std::lock_guard lock(ep->mutex);
            mismatch = ep->mismatch;
            hold = ep->hold;
            delay = ep->subscribed_delay;
            // Each requested postgres_changes entry becomes a binding with a fresh id. Missing
            // fields become empty strings, and filter is copied only when it is a string.
            if (const auto* wanted =
                    member(member(payload, "config"), "postgres_changes").if_array()) {
                for (const auto& w : *wanted) {
                    json::object b;
                    b["id"] = ep->next_binding_id++;
                    b["event"] = text_of(member(w, "event")).value_or("");
                    b["schema"] = text_of(member(w, "schema")).value_or("");
                    b["table"] = text_of(member(w, "table")).value_or("");
                    if (auto filter = text_of(member(w, "filter"))) {
                        b["filter"] = *filter;
                    }
                    bindings.emplace_back(std::move(b));
                }
            }
        }
        if (mismatch && !bindings.empty()) {
            auto& first = bindings.front().as_object();
            // The first binding's table gains "_elsewhere", so "tickets" becomes
            // "tickets_elsewhere" and the reply no longer matches what was asked for.
            first["table"] = std::string(first["table"].as_string()) + "_elsewhere";
        }
        const std::uint64_t gen = ++generation;
        joins[topic] = Join{join_ref, bindings, token, false, gen};
        // With hold on, the join is stored but gets no reply and never streams, since streaming
        // stays false.
        if (hold) {
            return;
        }
        push(reply(topic, ref, true, {{"postgres_changes", bindings}}));
        // With no bindings there is nothing to subscribe to, so no system message follows.
        if (!bindings.empty()) {
            asio::co_spawn(ws.get_executor(), subscribed_later(weak_from_this(), topic, gen, delay),
                           asio::detached);
        }
    }

    static asio::awaitable<void> subscribed_later(std::weak_ptr<Session> weak, std::string topic,
                                                  std::uint64_t gen,
                                                  std::chrono::milliseconds delay) {
        // The weak pointer lets the session end during the delay. The timer's error is ignored, so
        // even a cancelled wait goes on to the checks below.
        asio::steady_timer timer(co_await asio::this_coro::executor, delay);
        co_await timer.async_wait(ws_use_tuple);
        auto s = weak.lock();
        if (!s || s->done) {
            co_return;
        }
        auto it = s->joins.find(topic);
        // The join must still exist and must be the same join; a leave or rejoin in the meantime
        // stops the message.
        if (it == s->joins.end() || it->second.generation != gen) {
            co_return;
        }
        it->second.streaming = true;
        json::object payload;
        // The channel is the topic without "realtime:", such as "board:42".
        payload["channel"] = topic.substr(wire_prefix.size());
        payload["extension"] = "postgres_changes";
        payload["message"] = "Subscribed to PostgreSQL";
        payload["status"] = "ok";
        s->push(frame(topic, "system", std::move(payload), nullptr));
    }

    void on_change(const RowChange& change) {
        const std::string topic = std::string(wire_prefix) + "board:" + change.board_id;
        auto it = joins.find(topic);
        // Changes reach only the board's topic, and only once that join has been sent its
        // "Subscribed" message.
        if (it == joins.end() || !it->second.streaming) {
            return;
        }
        const std::string_view kind = change_kind_name(change.kind);
        const json::object& row =
            change.kind == ChangeKind::Delete ? change.old_record : change.record;
        json::array ids;
        for (const auto& b : it->second.bindings) {
            const auto& o = b.as_object();
            const auto& event = o.at("event").as_string();
            // A binding matches by table, by event ("*" or the change kind) and by its filter. The
            // ids of all matching bindings go out together in one frame.
            if (o.at("table").as_string() == change.table && (event == "*" || event == kind) &&
                filter_matches(member(b, "filter"), row)) {
                ids.push_back(o.at("id"));
            }
        }
        if (ids.empty()) {
            return;
        }
        json::object data;
        data["columns"] = json::array();
        data["commit_timestamp"] = utc_now();
        data["errors"] = nullptr;
        // Inserts carry no old_record, and deletes carry no record.
        if (change.kind != ChangeKind::Insert) {
            data["old_record"] = change.old_record;
        }
        if (change.kind != ChangeKind::Delete) {
            data["record"] = change.record;
        }
        data["schema"] = "public";
        data["table"] = change.table;
        data["type"] = kind;
        json::object payload;
        payload["data"] = std::move(data);
        payload["ids"] = std::move(ids);
        push(frame(topic, "postgres_changes", std::move(payload), nullptr));
    }
};

asio::awaitable<void> read_loop(std::shared_ptr<Session> s) {
    for (;;) {
        auto read = s->ws.read_text();
        auto text = co_await std::move(read);
        if (!text) {
            // When reading ends, the session is marked done and the writer is woken, so both loops
            // finish.
            s->closed_by_peer = s->ws.closed_by_peer();
            s->done = true;
            s->wake.cancel();
            co_return;
        }
        // Frames are handled one at a time, in arrival order, on this coroutine.
        s->handle(*text);
    }
}

asio::awaitable<void> write_loop(std::shared_ptr<Session> s) {
    for (;;) {
        // One write at a time: the next text is taken only after the previous write has finished.
        while (!s->outbox.empty() && !s->done) {
            std::string text = std::move(s->outbox.front());
            s->outbox.pop_front();
            auto write = s->ws.write_text(std::move(text));
            if (!co_await std::move(write)) {
                // A failed write cuts the socket, which also marks it done.
                s->cut();
                co_return;
            }
        }
        if (s->done) {
            co_return;
        }
        // Set never to expire, so the wait ends only when push, cut or the reader cancels it.
        s->wake.expires_at(asio::steady_timer::time_point::max());
        co_await s->wake.async_wait(ws_use_tuple);
    }
}

// Keeps a session in the endpoint's list for as long as it is served, also
// when its coroutine is destroyed unfinished.
class Registration {
  public:
    Registration(std::shared_ptr<RealtimeEndpoint::Impl> ep, const std::shared_ptr<Session>& s)
        : ep_(std::move(ep)) {
        {
            std::lock_guard lock(ep_->mutex);
            // Ids start at 1 and are never reused, since connections only grows.
            id_ = ++ep_->connections;
            ep_->open[id_] = {s, s->ws.get_executor()};
        }
        s->id = id_;
        // Notified outside the lock, so waiters on the open list or the connection count see the
        // new session.
        ep_->changed.notify_all();
    }
    ~Registration() {
        {
            std::lock_guard lock(ep_->mutex);
            // Erasing the id here is what brings open_connections back down when a socket ends.
            ep_->open.erase(id_);
        }
        ep_->changed.notify_all();
    }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

  private:
    std::shared_ptr<RealtimeEndpoint::Impl> ep_;
    std::size_t id_ = 0;
};

asio::awaitable<void> refuse(ServerStream& stream, const HttpResponse& answer) {
    auto write = write_response(stream, answer, false);
    // The write's result is ignored; the stream is cut either way.
    co_await std::move(write);
    stream.cut();
}

}  // namespace

void RealtimeEndpoint::Impl::each_session(std::function<void(Session&)> fn) {
    std::lock_guard lock(mutex);
    // Once stopped, nothing more is posted.
    if (stopped) {
        return;
    }
    for (const auto& [id, o] : open) {
        // Posted while the mutex is held. Each post carries its own copy of fn and a weak
        // reference, so a session gone by the time the post runs is skipped.
        asio::post(o.executor, [weak = o.session, fn] {
            if (auto s = weak.lock()) {
                fn(*s);
            }
        });
    }
}

void RealtimeEndpoint::Impl::on_change(const RowChange& change) {
    // With renumbering off, renumbered rows are dropped before any session sees them.
    if (change.renumbered) {
        std::lock_guard lock(mutex);
        if (!renumbering) {
            return;
        }
    }
    // The change is copied into the task, since the hook may run on another thread and the post
    // runs later.
    each_session([change](Session& s) { s.on_change(change); });
}

std::optional<std::string> RealtimeEndpoint::Impl::take_refusal(std::string_view topic) {
    std::lock_guard lock(mutex);
    for (auto it = refusals.begin(); it != refusals.end(); ++it) {
        // Refusals are tried in the order added, and one without a topic matches any name.
        if (it->topic && *it->topic != topic) {
            continue;
        }
        // The reason is copied first because erase would invalidate the entry it lives in.
        std::string reason = it->reason;
        // The count goes down with each use. With times 2, the second refused join erases the
        // entry and the third goes through.
        if (it->remaining && --*it->remaining == 0) {
            refusals.erase(it);
        }
        return reason;
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// RealtimeEndpoint

RealtimeEndpoint::RealtimeEndpoint(Store& store, TokenCheck token_ok,
                                   std::optional<std::string> api_key)
    : impl_(std::make_shared<Impl>(store, std::move(token_ok))) {
    // An empty key is treated the same as none.
    if (api_key && !api_key->empty()) {
        impl_->api_key = std::move(api_key);
    }
    // The hook runs on whichever thread changed the store; it only posts.
    // It is removed before the Impl goes (the subscription is its last member).
    Impl* impl = impl_.get();
    impl_->subscription = store.on_change([impl](const RowChange& c) { impl->on_change(c); });
}

RealtimeEndpoint::~RealtimeEndpoint() = default;

void RealtimeEndpoint::require_api_key(std::optional<std::string> key) {
    std::lock_guard lock(impl_->mutex);
    impl_->api_key = std::move(key);
}

void RealtimeEndpoint::refuse_joins(std::string reason, std::optional<std::string> topic,
                                    std::optional<std::size_t> times) {
    // A count of zero adds nothing.
    if (times && *times == 0) {
        return;
    }
    std::lock_guard lock(impl_->mutex);
    impl_->refusals.push_back(Refusal{std::move(reason), std::move(topic), times});
}

void RealtimeEndpoint::mismatch_bindings(bool on) {
    std::lock_guard lock(impl_->mutex);
    impl_->mismatch = on;
}

void RealtimeEndpoint::tell_renumbering(bool on) {
    std::lock_guard lock(impl_->mutex);
    impl_->renumbering = on;
}

void RealtimeEndpoint::hold_join_replies(bool on) {
    std::lock_guard lock(impl_->mutex);
    impl_->hold = on;
}

void RealtimeEndpoint::answer_heartbeats(bool on) {
    std::lock_guard lock(impl_->mutex);
    impl_->heartbeats = on;
}

void RealtimeEndpoint::set_subscribed_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(impl_->mutex);
    impl_->subscribed_delay = delay;
}

// Resets the join and heartbeat faults and the delay; the API key and the renumbering setting stay
// as they are.
void RealtimeEndpoint::clear_faults() {
    std::lock_guard lock(impl_->mutex);
    impl_->refusals.clear();
    impl_->mismatch = false;
    impl_->hold = false;
    impl_->heartbeats = true;
    impl_->subscribed_delay = std::chrono::milliseconds(20);
}

void RealtimeEndpoint::drop_connections() {
    impl_->each_session([](Session& s) { s.cut(); });
}

void RealtimeEndpoint::send_to_all(std::string text) {
    impl_->each_session([text = std::move(text)](Session& s) { s.push_text(text); });
}

// Counts every session ever registered, closed ones included.
std::size_t RealtimeEndpoint::connection_count() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->connections;
}

std::size_t RealtimeEndpoint::open_connections() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->open.size();
}

std::size_t RealtimeEndpoint::closed_by_client() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->client_closes;
}

std::vector<RealtimeFrame> RealtimeEndpoint::frames() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->frames;
}

void RealtimeEndpoint::clear_frames() {
    std::lock_guard lock(impl_->mutex);
    impl_->frames.clear();
}

bool RealtimeEndpoint::wait_for_frames(
    const std::function<bool(const std::vector<RealtimeFrame>&)>& pred,
    std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    // pred is called under the mutex at the start and on each notify. A false result means it
    // still failed when the timeout ran out.
    return impl_->changed.wait_for(lock, timeout, [&] { return pred(impl_->frames); });
}

bool RealtimeEndpoint::wait_for_open_connections(std::size_t count,
                                                 std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    // This waits for exactly count open sessions, while the two waits below accept at least count.
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->open.size() == count; });
}

bool RealtimeEndpoint::wait_for_connection_count(std::size_t count,
                                                 std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->connections >= count; });
}

bool RealtimeEndpoint::wait_for_closed_by_client(std::size_t count,
                                                 std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->client_closes >= count; });
}

void RealtimeEndpoint::stop() {
    std::vector<std::shared_ptr<Session>> sessions;
    {
        std::lock_guard lock(impl_->mutex);
        // Set first, so each_session posts nothing more while the sessions are being cut.
        impl_->stopped = true;
        for (const auto& [id, o] : impl_->open) {
            if (auto s = o.session.lock()) {
                sessions.push_back(std::move(s));
            }
        }
    }
    // The service thread has stopped: nothing else touches the sockets now.
    for (const auto& s : sessions) {
        // Cut outside the lock, through the shared pointers taken above.
        s->cut();
    }
}

// ---------------------------------------------------------------------------
// The socket

asio::awaitable<void> serve_realtime(RealtimeEndpoint& endpoint, ServerStream stream,
                                     const RequestMessage& request) {
    using namespace asio::experimental::awaitable_operators;
    // A shared reference keeps the Impl alive for as long as this socket is served.
    auto ep = endpoint.impl().shared_from_this();
    // The checks run in order: no upgrade gives 400, a missing key 401, a wrong key 401, and a vsn
    // other than "1.0.0" 400. Each refusal writes its answer and then cuts the stream.
    if (!websocket::is_upgrade(request)) {
        auto answer = error_response(400, "Expected a WebSocket upgrade");
        co_await refuse(stream, answer);
        co_return;
    }
    const auto query = query_pairs(request.target());
    std::optional<std::string> required;
    {
        std::lock_guard lock(ep->mutex);
        required = ep->api_key;
    }
    const auto apikey = query.find("apikey");
    if (apikey == query.end() || apikey->second.empty()) {
        auto answer = error_response(401, "No API key found in request");
        co_await refuse(stream, answer);
        co_return;
    }
    // When no key is required, any non-empty apikey is accepted.
    if (required && apikey->second != *required) {
        auto answer = error_response(401, "Invalid API key");
        co_await refuse(stream, answer);
        co_return;
    }
    const auto vsn = query.find("vsn");
    if (vsn == query.end() || vsn->second != "1.0.0") {
        auto answer = error_response(400, "Unsupported protocol version (vsn)");
        co_await refuse(stream, answer);
        co_return;
    }

    auto accept = ServerWebSocket::accept(std::move(stream), request, "mirl-fake-service");
    auto socket = co_await std::move(accept);
    if (!socket) {
        co_return;
    }
    auto session = std::make_shared<Session>(ep, std::move(*socket));
    Registration registered(ep, session);
    // Both loops run at once, and this waits for both. When read_loop ends, it stops write_loop
    // through done and the wake timer.
    auto both = read_loop(session) && write_loop(session);
    co_await std::move(both);
    // Only a close frame from the client counts here; a cut or a dropped connection does not.
    if (session->closed_by_peer) {
        {
            std::lock_guard lock(ep->mutex);
            ++ep->client_closes;
        }
        ep->changed.notify_all();
    }
}

}  // namespace mirl_fake
