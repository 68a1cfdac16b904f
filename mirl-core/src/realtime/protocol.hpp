// The frames of the realtime channel to the hosted backend: what the client
// sends (join, leave, access token, heartbeat), the reader of what it
// receives, and the values the channel client, the topic hub and the board
// drivers share.
//
// Every frame is one JSON object in one WebSocket text message. Outbound
// frames are compact, with their keys in the order written here; the server's
// channel protocol is Phoenix's V1 format, so inbound frames name their join
// in "ref" where newer servers would use "join_ref".
//
// Pure: no socket, no clock, no state. Frames carry the access token, so
// nothing here (nor any caller) writes them to a log.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace mirl_core::realtime {

// One requested row-change subscription of a topic; the schema is always "public".
struct PgChange {
    std::string event;  // "*", "INSERT", "UPDATE" or "DELETE"
    std::string table;
    std::optional<std::string> filter;  // e.g. "board_id=eq.<id>"

    friend bool operator==(const PgChange&, const PgChange&) = default;
};

// One binding as the server echoes it in a join reply. Missing or non-text
// members read as the empty text (and no filter).
struct ServerBinding {
    std::string event;
    std::string schema;
    std::string table;
    std::optional<std::string> filter;

    friend bool operator==(const ServerBinding&, const ServerBinding&) = default;
};

enum class ChangeKind { Insert, Update, Delete };

// One row change as received.
struct ChangeEvent {
    std::string table;
    boost::json::value record;      // the new row; null when the frame has none
    boost::json::value old_record;  // the old row; null when the frame has none
    ChangeKind kind = ChangeKind::Insert;

    friend bool operator==(const ChangeEvent&, const ChangeEvent&) = default;
};

// What the reader makes of an inbound frame of interest. Topics are given
// without the wire prefix "realtime:".
namespace incoming {

struct Reply {
    std::string topic;
    std::optional<std::string> ref;
    bool ok = false;
    std::optional<std::string> reason;  // set exactly when !ok
    // Absent when the reply carries no list (not the same as an empty list).
    std::optional<std::vector<ServerBinding>> bindings;

    friend bool operator==(const Reply&, const Reply&) = default;
};

// The channel was closed or failed on the server ("phx_close", "phx_error",
// or a "system" frame with status "error").
struct ChannelError {
    std::string topic;
    std::optional<std::string> join_ref;  // the join it ends, when named
    std::string message;
    // The server part that failed, as a "system" frame names it: "system"
    // for the channel itself, "postgres_changes" when row changes stopped
    // flowing while the channel stays joined.
    std::optional<std::string> extension{};

    friend bool operator==(const ChannelError&, const ChannelError&) = default;
};

struct Change {
    std::string topic;
    ChangeEvent change;

    friend bool operator==(const Change&, const Change&) = default;
};

// The server's row changes now flow for the topic: the "system" frame with
// status "ok" of the "postgres_changes" extension, which follows the join
// reply. A change committed between the reply and this frame is not sent.
struct Subscribed {
    std::string topic;

    friend bool operator==(const Subscribed&, const Subscribed&) = default;
};

}  // namespace incoming

using Incoming =
    std::variant<incoming::Reply, incoming::ChannelError, incoming::Change, incoming::Subscribed>;

// What the channel client reports to its consumer.
namespace realtime_event {

struct Joined {
    std::string topic;
    friend bool operator==(const Joined&, const Joined&) = default;
};
struct Change {
    std::string topic;
    ChangeEvent change;
    friend bool operator==(const Change&, const Change&) = default;
};
struct Failed {
    std::string topic;
    std::string reason;
    friend bool operator==(const Failed&, const Failed&) = default;
};
struct Disconnected {
    friend bool operator==(const Disconnected&, const Disconnected&) = default;
};
// The server refused the access token (expired or invalid): the topics it
// refused wait for a fresh token and join with it at once. Repeated on the
// back-off of reconnects for as long as no other token comes, so that a
// fresh one asked for in vain is asked for again.
struct TokenRefused {
    friend bool operator==(const TokenRefused&, const TokenRefused&) = default;
};

}  // namespace realtime_event

using RealtimeEvent =
    std::variant<realtime_event::Joined, realtime_event::Change, realtime_event::Failed,
                 realtime_event::Disconnected, realtime_event::TokenRefused>;

// The prefix of every channel topic on the wire.
inline constexpr std::string_view topic_prefix = "realtime:";

// {"topic","event":"phx_join","ref","join_ref","payload":{"config":{...},"access_token"}};
// the token is written even when it is empty.
boost::json::object join_message(std::string_view topic, std::string_view ref,
                                 const std::vector<PgChange>& changes,
                                 std::string_view access_token);

// {"topic","event":"phx_leave","ref","join_ref","payload":{}}.
boost::json::object leave_message(std::string_view topic, std::string_view ref,
                                  std::string_view join_ref);

// {"topic","event":"access_token","ref","join_ref","payload":{"access_token"}}.
boost::json::object access_token_message(std::string_view topic, std::string_view ref,
                                         std::string_view join_ref, std::string_view access_token);

// {"topic":"phoenix","event":"heartbeat","payload":{},"ref"}: payload before ref.
boost::json::object heartbeat_message(std::string_view ref);

// The frame's text as sent: compact, keys in insertion order.
std::string frame_text(const boost::json::object& frame);

// The frame of interest in one inbound text message, or nothing for text that
// is not JSON, is malformed or is of no interest. Never throws.
std::optional<Incoming> parse_incoming(std::string_view text);

std::string_view change_kind_name(ChangeKind kind);  // "INSERT", "UPDATE", "DELETE"

}  // namespace mirl_core::realtime
