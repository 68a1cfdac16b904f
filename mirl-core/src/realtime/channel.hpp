// The realtime channel's logic, without I/O: what to send, what to report and
// when to connect, for one input at one instant. It covers the connection's
// life (connecting with a time limit, backing off, a session with
// heartbeats) and every subscribed topic's (joining, joined, retrying).
//
// The channel owns no socket, no timer and no thread; it never reads a
// clock. Its shell (realtime/client.cpp) owns the socket, waits for the
// first of {a frame, a command, the connection's news, next_deadline()},
// calls step() with the time of that moment, and carries out the actions in
// order:
//   - Send: write the text as one message (a failed write is ConnectionLost);
//   - Emit: hand the event to the consumer;
//   - Connect: start a connection attempt, reported back as Connected or
//     ConnectFailed;
//   - Drop: end the current connection or attempt at once, without a close
//     handshake; the channel expects no news of it afterwards.
//
// Frames are never logged here or by the shell: joins carry the access token.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "realtime/protocol.hpp"

namespace mirl_core::realtime {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

struct ChannelTiming {
    // Waits before reconnects and rejoins: the n-th failure in a row waits the
    // n-th step (from 0), later ones the last step; 1 s when empty.
    std::vector<Duration> backoff{std::chrono::seconds(1), std::chrono::seconds(2),
                                  std::chrono::seconds(5), std::chrono::seconds(10),
                                  std::chrono::seconds(30)};
    Duration heartbeat = std::chrono::seconds(25);
    // How long a join may wait for its reply.
    Duration reply_timeout = std::chrono::seconds(10);
    // How long a connection attempt (lookup, TCP, TLS, upgrade) may take.
    Duration connect_limit = std::chrono::seconds(10);
};

// What happened.
namespace channel_input {

struct Tick {};            // time passed; `now` says how far
struct Connected {};       // the attempt asked for opened the connection
struct ConnectFailed {};   // ... or failed
struct ConnectionLost {};  // the open connection ended (close, error, a failed write)
struct Frame {             // a text message received
    std::string text;
};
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
// The consumer fell so far behind that the shell dropped the topic's waiting
// row changes: it fails (its consumer then fetches what it missed) and joins
// again.
struct ConsumerBehind {
    std::string topic;
};

}  // namespace channel_input

using ChannelInput =
    std::variant<channel_input::Tick, channel_input::Connected, channel_input::ConnectFailed,
                 channel_input::ConnectionLost, channel_input::Frame, channel_input::Subscribe,
                 channel_input::Unsubscribe, channel_input::SetAccessToken,
                 channel_input::ConsumerBehind>;

// The reason of the Failed that ConsumerBehind emits.
inline constexpr std::string_view consumer_behind_reason = "the consumer fell behind";

// What to do, in order.
namespace channel_action {

struct Send {
    std::string text;
    friend bool operator==(const Send&, const Send&) = default;
};
struct Emit {
    RealtimeEvent event;
    friend bool operator==(const Emit&, const Emit&) = default;
};
struct Connect {
    friend bool operator==(const Connect&, const Connect&) = default;
};
struct Drop {
    friend bool operator==(const Drop&, const Drop&) = default;
};

}  // namespace channel_action

using ChannelAction = std::variant<channel_action::Send, channel_action::Emit,
                                   channel_action::Connect, channel_action::Drop>;

// The wait before retry number `n` (from 0).
Duration backoff_delay(const std::vector<Duration>& backoff, std::uint64_t n);

// Whether a refusal or a channel's end names the access token as the reason
// ("Token has expired", "invalid JWT", ...): trying again with the same token
// is of no use then.
bool refuses_token(std::string_view reason);

// Whether the bindings a join reply echoes match the requested changes, in
// order: same event, schema "public", same table, and the same filter (an
// absent or empty filter matches only an absent or empty one). Bindings past
// the requested ones are not looked at.
bool bindings_match(const std::vector<PgChange>& requested,
                    const std::vector<ServerBinding>& bindings);

class Channel {
  public:
    Channel(ChannelTiming timing, std::string access_token);

    // The first connection attempt, at once.
    std::vector<ChannelAction> start(Instant now);

    // Everything the channel decides for one input at `now`. Times passed
    // in must not go backwards.
    std::vector<ChannelAction> step(ChannelInput input, Instant now);

    // When step(Tick) is due next, if nothing else comes first.
    std::optional<Instant> next_deadline() const;

    // How long a write may take: until the next heartbeat is due. A write
    // still under way then will not be answered in time either; the shell
    // cuts the connection and reports ConnectionLost.
    std::optional<Instant> send_deadline() const;

    bool online() const { return std::holds_alternative<Online>(phase_); }

  private:
    struct Topic {
        std::vector<PgChange> changes;
        std::string token;  // the access token last sent on this topic
        std::optional<std::string> join_ref;
        std::optional<Instant> deadline;  // of the join's reply
        std::optional<Instant> retry_at;
        // Failures since the topic's changes last flowed (or, for a topic
        // that asks for none, since its last join).
        std::uint64_t attempts = 0;
        bool joined = false;
        // The changes extension failed on the joined channel; the server
        // subscribes again by itself.
        bool changes_failed = false;
        // Waits for its turn to join (see pump()).
        bool queued = false;
        // When it began to wait: the topic that has waited longest joins first.
        std::uint64_t turn = 0;
    };

    struct Idle {};  // before start()
    struct Connecting {
        Instant deadline;
    };
    struct BackingOff {
        Instant until;
    };
    struct Online {
        Instant heartbeat_due;
        std::optional<std::string> pending_heartbeat;
    };
    using Phase = std::variant<Idle, Connecting, BackingOff, Online>;

    using Out = std::vector<ChannelAction>;

    void send(Out& out, const boost::json::object& frame);
    void emit(Out& out, RealtimeEvent event);
    std::string new_ref();

    void connect(Out& out, Instant now);
    void back_off(Instant now);
    void attempt_failed(Out& out, Instant now);
    void session_start(Out& out, Instant now);
    void lose(Out& out, Instant now);
    void tick(Out& out, Instant now);
    void heartbeat(Out& out, Instant now);
    void on_frame(Out& out, const std::string& text, Instant now);
    void apply(Out& out, ChannelInput& command, Instant now);
    void join_topic(Out& out, const std::string& name, Instant now);
    void leave(Out& out, const std::string& name, const std::optional<std::string>& join_ref);
    void token_frame(Out& out, const std::string& name);
    void due(Out& out, Instant now);
    void fail(Out& out, const std::string& name, std::string reason, bool leave, Instant now);
    void refuse_token(Out& out, const std::string& name, std::string reason);
    bool waits_for_token() const;
    void ask_for_token(Out& out, Instant now);
    void release(const std::string& name);
    void pump(Out& out, Instant now);
    void queue(Topic& topic);
    void on_reply(Out& out, const incoming::Reply& reply, Instant now);
    void on_lost(Out& out, const incoming::ChannelError& error, Instant now);
    void dropped();

    ChannelTiming timing_;
    std::string token_;
    std::map<std::string, Topic> topics_;  // byte order of the names
    std::uint64_t next_ref_ = 0;
    std::uint64_t next_turn_ = 0;
    std::uint64_t connect_attempts_ = 0;  // in a row; any text message resets it
    // Disconnected was emitted since the last session started.
    bool outage_reported_ = false;
    // The topic whose join is under way; the others wait their turn.
    std::optional<std::string> joining_;
    // The access token the server refused; nothing joins with it.
    std::optional<std::string> refused_token_;
    // While topics wait for a token other than the refused one, TokenRefused
    // goes out again at these instants, on the back-off of reconnects:
    // whoever fetches tokens may have failed. The count of asks starts over
    // only once a join has taken a token, so tokens refused one after another
    // are not asked for in a loop either.
    std::optional<Instant> token_ask_at_;
    std::uint64_t token_asks_ = 0;
    Phase phase_;
};

}  // namespace mirl_core::realtime
