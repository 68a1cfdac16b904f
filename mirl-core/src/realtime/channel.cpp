#include "realtime/channel.hpp"

#include <utility>

namespace mirl_core::realtime {

namespace {

namespace in = channel_input;
namespace act = channel_action;

// A heartbeat taken later than this moves the following ones: the next comes
// a full period after the late one, so a shell that fell behind sends no
// burst of heartbeats to catch up.
constexpr auto heartbeat_slack = std::chrono::milliseconds(5);

}  // namespace

Duration backoff_delay(const std::vector<Duration>& backoff, std::uint64_t n) {
    if (backoff.empty()) {
        return std::chrono::seconds(1);
    }
    return n < backoff.size() ? backoff[n] : backoff.back();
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

bool refuses_token(std::string_view reason) {
    std::string lower(reason);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    const auto has = [&](std::string_view word) { return lower.find(word) != std::string::npos; };
    return (has("token") || has("jwt")) && (has("expired") || has("invalid"));
}

Channel::Channel(ChannelTiming timing, std::string access_token)
    : timing_(std::move(timing)), token_(std::move(access_token)) {}

std::vector<ChannelAction> Channel::start(Instant now) {
    Out out;
    if (std::holds_alternative<Idle>(phase_)) {
        connect(out, now);
    }
    return out;
}

std::vector<ChannelAction> Channel::step(ChannelInput input, Instant now) {
    Out out;
    if (std::holds_alternative<Idle>(phase_)) {
        // Before start() only commands count.
        apply(out, input, now);
        return out;
    }
    if (std::holds_alternative<in::Tick>(input)) {
        tick(out, now);
    } else if (std::holds_alternative<in::Connected>(input)) {
        if (std::holds_alternative<Connecting>(phase_)) {
            session_start(out, now);
        }
    } else if (std::holds_alternative<in::ConnectFailed>(input)) {
        if (std::holds_alternative<Connecting>(phase_)) {
            attempt_failed(out, now);
        }
    } else if (std::holds_alternative<in::ConnectionLost>(input)) {
        if (online()) {
            lose(out, now);
        }
    } else if (auto* frame = std::get_if<in::Frame>(&input)) {
        if (online()) {
            on_frame(out, frame->text, now);
        }
    } else if (auto* behind = std::get_if<in::ConsumerBehind>(&input)) {
        auto it = topics_.find(behind->topic);
        if (online() && it != topics_.end() && it->second.join_ref) {
            fail(out, behind->topic, std::string(consumer_behind_reason), true, now);
        }
    } else {
        apply(out, input, now);
    }
    pump(out, now);
    ask_for_token(out, now);
    return out;
}

std::optional<Instant> Channel::next_deadline() const {
    std::optional<Instant> next;
    const auto consider = [&next](std::optional<Instant> at) {
        if (at && (!next || *at < *next)) {
            next = at;
        }
    };
    if (std::holds_alternative<Idle>(phase_)) {
        return std::nullopt;
    }
    if (const auto* c = std::get_if<Connecting>(&phase_)) {
        consider(c->deadline);
    } else if (const auto* b = std::get_if<BackingOff>(&phase_)) {
        consider(b->until);
    } else {
        consider(std::get<Online>(phase_).heartbeat_due);
        for (const auto& [name, topic] : topics_) {
            consider(topic.deadline);
            consider(topic.retry_at);
        }
    }
    if (waits_for_token()) {
        consider(token_ask_at_);
    }
    return next;
}

std::optional<Instant> Channel::send_deadline() const {
    if (const auto* o = std::get_if<Online>(&phase_)) {
        return o->heartbeat_due;
    }
    return std::nullopt;
}

void Channel::send(Out& out, const boost::json::object& frame) {
    out.emplace_back(act::Send{frame_text(frame)});
}

void Channel::emit(Out& out, RealtimeEvent event) {
    out.emplace_back(act::Emit{std::move(event)});
}

std::string Channel::new_ref() {
    return std::to_string(++next_ref_);
}

// ---------------------------------------------------------------------------
// The connection

void Channel::connect(Out& out, Instant now) {
    phase_ = Connecting{now + timing_.connect_limit};
    out.emplace_back(act::Connect{});
}

void Channel::back_off(Instant now) {
    phase_ = BackingOff{now + backoff_delay(timing_.backoff, connect_attempts_++)};
}

void Channel::attempt_failed(Out& out, Instant now) {
    // Live boards must not look saved while the connection can't be made
    // (refused for good, say): they hear of the outage once, at its first
    // failed attempt, and stay waiting until a join succeeds.
    if (!outage_reported_ && !topics_.empty()) {
        outage_reported_ = true;
        emit(out, realtime_event::Disconnected{});
    }
    back_off(now);
}

void Channel::session_start(Out&, Instant now) {
    outage_reported_ = false;
    phase_ = Online{now + timing_.heartbeat, std::nullopt};
    for (auto& [name, topic] : topics_) {
        queue(topic);
    }
}

// Joins go out one at a time, the next once the previous is answered, has
// failed or has timed out: a server that takes its time over a join (the
// hosted one answers a refusal only after seconds, stalling the socket
// meanwhile) then gets no pile of joins that time out behind it. They go in
// the order the topics began to wait, so while joins are refused every topic
// gets its turn, not only the first names whose retries come due again while
// the others wait. Nothing joins with a token the server refused.
void Channel::pump(Out& out, Instant now) {
    if (!online() || joining_ || (refused_token_ && *refused_token_ == token_)) {
        return;
    }
    const std::string* next = nullptr;
    std::uint64_t first = 0;
    for (const auto& [name, topic] : topics_) {
        if (topic.queued && (next == nullptr || topic.turn < first)) {
            next = &name;
            first = topic.turn;
        }
    }
    if (next != nullptr) {
        join_topic(out, *next, now);
    }
}

void Channel::queue(Topic& topic) {
    if (!topic.queued) {
        topic.queued = true;
        topic.turn = ++next_turn_;
    }
}

void Channel::release(const std::string& name) {
    if (joining_ && *joining_ == name) {
        joining_.reset();
    }
}

void Channel::lose(Out& out, Instant now) {
    out.emplace_back(act::Drop{});
    dropped();
    outage_reported_ = true;
    emit(out, realtime_event::Disconnected{});
    back_off(now);
}

void Channel::tick(Out& out, Instant now) {
    if (auto* c = std::get_if<Connecting>(&phase_)) {
        if (now >= c->deadline) {
            // The attempt took too long: it counts as failed.
            out.emplace_back(act::Drop{});
            attempt_failed(out, now);
        }
        return;
    }
    if (auto* b = std::get_if<BackingOff>(&phase_)) {
        if (now >= b->until) {
            connect(out, now);
        }
        return;
    }
    auto* o = std::get_if<Online>(&phase_);
    if (o == nullptr) {
        return;
    }
    if (now >= o->heartbeat_due && o->pending_heartbeat) {
        // The last heartbeat went unanswered for a whole period.
        lose(out, now);
        return;
    }
    due(out, now);
    heartbeat(out, now);
}

void Channel::heartbeat(Out& out, Instant now) {
    auto& o = std::get<Online>(phase_);
    if (now < o.heartbeat_due) {
        return;
    }
    o.heartbeat_due = now - o.heartbeat_due > heartbeat_slack ? now + timing_.heartbeat
                                                              : o.heartbeat_due + timing_.heartbeat;
    o.pending_heartbeat = new_ref();
    send(out, heartbeat_message(*o.pending_heartbeat));
}

void Channel::dropped() {
    joining_.reset();
    for (auto& [name, topic] : topics_) {
        topic.queued = false;
        topic.join_ref.reset();
        topic.joined = false;
        topic.deadline.reset();
        topic.retry_at.reset();
        topic.attempts = 0;
    }
}

// ---------------------------------------------------------------------------
// Frames received

void Channel::on_frame(Out& out, const std::string& text, Instant now) {
    // Whatever the server sends shows the connection works.
    connect_attempts_ = 0;
    auto parsed = parse_incoming(text);
    if (!parsed) {
        return;
    }
    if (auto* reply = std::get_if<incoming::Reply>(&*parsed)) {
        if (reply->topic == "phoenix") {
            auto& o = std::get<Online>(phase_);
            if (reply->ref && reply->ref == o.pending_heartbeat) {
                o.pending_heartbeat.reset();
            }
            return;
        }
        on_reply(out, *reply, now);
    } else if (auto* error = std::get_if<incoming::ChannelError>(&*parsed)) {
        on_lost(out, *error, now);
    } else if (auto* change = std::get_if<incoming::Change>(&*parsed)) {
        if (auto it = topics_.find(change->topic); it != topics_.end() && it->second.joined) {
            emit(out, realtime_event::Change{std::move(change->topic), std::move(change->change)});
        }
    } else if (auto* subscribed = std::get_if<incoming::Subscribed>(&*parsed)) {
        // Row changes flow only from this frame on; a change committed
        // between the join reply and now was never sent. Reporting the join
        // again lets the consumer fetch what it may have missed.
        if (auto it = topics_.find(subscribed->topic); it != topics_.end() && it->second.joined) {
            it->second.attempts = 0;
            it->second.changes_failed = false;
            emit(out, realtime_event::Joined{std::move(subscribed->topic)});
        }
    }
}

void Channel::on_reply(Out& out, const incoming::Reply& reply, Instant now) {
    auto it = topics_.find(reply.topic);
    if (it == topics_.end()) {
        return;
    }
    Topic& t = it->second;
    // Replies to leaves and access tokens, late replies and replies to an
    // earlier join all land here.
    if (t.joined || !t.join_ref || !reply.ref || *reply.ref != *t.join_ref) {
        return;
    }
    release(reply.topic);
    if (!reply.ok) {
        std::string reason = reply.reason.value_or("join refused");
        if (refuses_token(reason)) {
            refuse_token(out, reply.topic, std::move(reason));
        } else {
            fail(out, reply.topic, std::move(reason), false, now);
        }
        return;
    }
    if (reply.bindings && !bindings_match(t.changes, *reply.bindings)) {
        fail(out, reply.topic, "the server's tables do not match the request", true, now);
        return;
    }
    t.joined = true;
    t.deadline.reset();
    if (!refused_token_ || *refused_token_ != t.token) {
        // The server took the token: a later refusal asks at once again.
        token_asks_ = 0;
        token_ask_at_.reset();
    }
    if (t.changes.empty()) {
        // Nothing more to confirm; otherwise the server's "Subscribed" does.
        t.attempts = 0;
    }
    emit(out, realtime_event::Joined{reply.topic});
    if (t.token != token_) {
        // A new token came while the join was under way.
        token_frame(out, reply.topic);
    }
}

void Channel::on_lost(Out& out, const incoming::ChannelError& error, Instant now) {
    auto it = topics_.find(error.topic);
    if (it == topics_.end() || !it->second.join_ref) {
        return;
    }
    // An error for an earlier join of the topic is of no concern.
    if (error.join_ref && *error.join_ref != *it->second.join_ref) {
        return;
    }
    if (error.extension == "postgres_changes") {
        // Row changes stopped flowing, but the channel stays joined and the
        // server retries the subscription itself; its success comes as
        // "Subscribed" again. Rejoining would only start the same failure
        // over, as often as the back-off allows.
        if (!it->second.changes_failed) {
            it->second.changes_failed = true;
            emit(out, realtime_event::Failed{error.topic, error.message});
        }
        return;
    }
    if (refuses_token(error.message)) {
        refuse_token(out, error.topic, error.message);
        return;
    }
    fail(out, error.topic, error.message, false, now);
}

// ---------------------------------------------------------------------------
// Commands

void Channel::apply(Out& out, ChannelInput& command, Instant) {
    const bool live = online();
    if (auto* set = std::get_if<in::SetAccessToken>(&command)) {
        token_ = std::move(set->token);
        if (refused_token_ && *refused_token_ != token_) {
            // The topics waiting for it join at once (pump()).
            refused_token_.reset();
        }
        if (live) {
            for (const auto& [name, topic] : topics_) {
                if (topic.joined) {
                    token_frame(out, name);
                }
            }
        }
    } else if (auto* un = std::get_if<in::Unsubscribe>(&command)) {
        if (auto it = topics_.find(un->topic); it != topics_.end()) {
            release(un->topic);
            auto join_ref = std::move(it->second.join_ref);
            topics_.erase(it);
            if (live) {
                leave(out, un->topic, join_ref);
            }
        }
    } else if (auto* sub = std::get_if<in::Subscribe>(&command)) {
        if (auto it = topics_.find(sub->topic); it != topics_.end()) {
            release(sub->topic);
            auto join_ref = std::move(it->second.join_ref);
            topics_.erase(it);
            if (live) {
                leave(out, sub->topic, join_ref);
            }
        }
        Topic topic;
        topic.changes = std::move(sub->changes);
        topic.token = token_;
        if (live) {
            queue(topic);
        }
        topics_.emplace(sub->topic, std::move(topic));
    }
}

void Channel::join_topic(Out& out, const std::string& name, Instant now) {
    const std::string ref = new_ref();
    auto it = topics_.find(name);
    if (it == topics_.end()) {
        return;
    }
    Topic& t = it->second;
    t.join_ref = ref;
    t.token = token_;
    t.joined = false;
    t.changes_failed = false;
    t.queued = false;
    joining_ = name;
    t.retry_at.reset();
    t.deadline = now + timing_.reply_timeout;
    send(out, join_message(name, ref, t.changes, t.token));
}

void Channel::leave(Out& out, const std::string& name, const std::optional<std::string>& join_ref) {
    if (!join_ref) {
        return;
    }
    send(out, leave_message(name, new_ref(), *join_ref));
}

void Channel::token_frame(Out& out, const std::string& name) {
    const std::string ref = new_ref();
    auto it = topics_.find(name);
    if (it == topics_.end() || !it->second.join_ref) {
        return;
    }
    it->second.token = token_;
    send(out, access_token_message(name, ref, *it->second.join_ref, it->second.token));
}

// ---------------------------------------------------------------------------
// Topic deadlines

void Channel::due(Out& out, Instant now) {
    // fail() changes only the topic it is given; joins wait for pump().
    for (auto& [name, topic] : topics_) {
        if (topic.retry_at && now >= *topic.retry_at) {
            topic.retry_at.reset();
            queue(topic);
        } else if (topic.deadline && now >= *topic.deadline) {
            fail(out, name, "join timed out", false, now);
        }
    }
}

void Channel::fail(Out& out, const std::string& name, std::string reason, bool leave_it,
                   Instant now) {
    auto it = topics_.find(name);
    if (it == topics_.end()) {
        return;
    }
    Topic& t = it->second;
    release(name);
    auto join_ref = std::exchange(t.join_ref, std::nullopt);
    t.joined = false;
    t.deadline.reset();
    t.retry_at = now + backoff_delay(timing_.backoff, t.attempts);
    ++t.attempts;
    emit(out, realtime_event::Failed{name, std::move(reason)});
    if (leave_it) {
        leave(out, name, join_ref);
    }
}

void Channel::refuse_token(Out& out, const std::string& name, std::string reason) {
    auto it = topics_.find(name);
    if (it == topics_.end()) {
        return;
    }
    Topic& t = it->second;
    release(name);
    t.join_ref.reset();
    t.joined = false;
    t.deadline.reset();
    t.retry_at.reset();
    // Joins again as soon as there is a token the server did not refuse:
    // at once when a newer one came meanwhile.
    queue(t);
    emit(out, realtime_event::Failed{name, std::move(reason)});
    if (t.token == token_) {
        // step() asks for a fresh one (ask_for_token()).
        refused_token_ = token_;
    }
}

bool Channel::waits_for_token() const {
    return refused_token_ && *refused_token_ == token_ && !topics_.empty();
}

// Asks for a token in place of the refused one, and again after each step of
// the back-off for as long as none comes: the first ask may fail (the backend
// is down, or the token is refused by the server while the client's clock
// still counts it valid) and nothing else would ask again.
void Channel::ask_for_token(Out& out, Instant now) {
    if (!waits_for_token() || (token_ask_at_ && now < *token_ask_at_)) {
        return;
    }
    token_ask_at_ = now + backoff_delay(timing_.backoff, token_asks_++);
    emit(out, realtime_event::TokenRefused{});
}

}  // namespace mirl_core::realtime
