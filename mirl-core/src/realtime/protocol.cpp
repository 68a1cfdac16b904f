/*
 * Builds the outbound frames as Boost.JSON objects and reads one inbound text message into one of
 * the four Incoming alternatives. The reader looks up every key through member() and text_of(),
 * which turn a missing key or a value of the wrong type into null or nothing, so a malformed frame
 * ends as nullopt rather than an exception. Outbound builders only assemble objects; frame_text
 * turns one into the text sent. Topics are prefixed on the way out by wire_topic and stripped
 * again in parse_incoming.
 */
#include "realtime/protocol.hpp"

#include <boost/json/array.hpp>
#include <boost/json/string.hpp>

#include "util/json.hpp"

namespace mirl_core::realtime {

namespace bj = boost::json;

namespace {

// For example "board1" becomes "realtime:board1"; parse_incoming strips the same prefix from
// inbound topics.
std::string wire_topic(std::string_view topic) {
    std::string out(topic_prefix);
    out += topic;
    return out;
}

// A key of an object; null for a missing key or a value that is not an object.
const bj::value& member(const bj::value& v, std::string_view key) {
    // A static null is returned by reference, so lookups can be chained on missing keys
    // (member(member(f, "payload"), "status")) without copying and without a dangling reference.
    static const bj::value null_value;
    if (const auto* o = v.if_object()) {
        if (const auto* found = o->if_contains(key)) {
            return *found;
        }
    }
    return null_value;
}

// Only a JSON string counts: a number or bool under the key reads as absent, just like a missing
// key.
std::optional<std::string> text_of(const bj::value& v) {
    if (const auto* s = v.if_string()) {
        return std::string(*s);
    }
    return std::nullopt;
}

bool is_text(const bj::value& v, std::string_view expected) {
    const auto* s = v.if_string();
    return s != nullptr && *s == expected;
}

// Missing or non-text members fall back to the empty text; the filter stays absent instead.
ServerBinding read_binding(const bj::value& element) {
    ServerBinding b;
    b.event = text_of(member(element, "event")).value_or("");
    b.schema = text_of(member(element, "schema")).value_or("");
    b.table = text_of(member(element, "table")).value_or("");
    b.filter = text_of(member(element, "filter"));
    return b;
}

// The join a channel error ends. Servers of the V1 format never send
// "join_ref" and name the join in "ref" instead; without that fallback every
// close of an earlier join of a topic would be taken for a failure of the
// current one.
std::optional<std::string> ended_join(const bj::value& frame) {
    if (auto ref = text_of(member(frame, "join_ref"))) {
        return ref;
    }
    return text_of(member(frame, "ref"));
}

// Matching is exact and case-sensitive; any other text or a non-string gives nothing, and
// parse_incoming then drops the whole change frame.
std::optional<ChangeKind> change_kind(const bj::value& v) {
    if (is_text(v, "INSERT")) {
        return ChangeKind::Insert;
    }
    if (is_text(v, "UPDATE")) {
        return ChangeKind::Update;
    }
    if (is_text(v, "DELETE")) {
        return ChangeKind::Delete;
    }
    return std::nullopt;
}

}  // namespace

// Each change becomes one element with the schema fixed to "public"; the "filter" key is left out
// entirely when the change has none.
bj::object join_message(std::string_view topic, std::string_view ref,
                        const std::vector<PgChange>& changes, std::string_view access_token) {
    bj::array postgres_changes;
    postgres_changes.reserve(changes.size());
    for (const auto& c : changes) {
        bj::object element;
        element["event"] = c.event;
        element["schema"] = "public";
        element["table"] = c.table;
        if (c.filter) {
            element["filter"] = *c.filter;
        }
        postgres_changes.emplace_back(std::move(element));
    }

    // Broadcast and presence are turned off so the channel carries only row changes; keys are
    // inserted in the order they appear on the wire.
    bj::object broadcast;
    broadcast["ack"] = false;
    broadcast["self"] = false;
    bj::object presence;
    presence["enabled"] = false;
    bj::object config;
    config["broadcast"] = std::move(broadcast);
    config["presence"] = std::move(presence);
    config["postgres_changes"] = std::move(postgres_changes);
    config["private"] = false;

    bj::object payload;
    payload["config"] = std::move(config);
    payload["access_token"] = access_token;

    bj::object frame;
    frame["topic"] = wire_topic(topic);
    frame["event"] = "phx_join";
    // The join's own ref doubles as its join_ref, so a reply or a later close that names the join
    // in "ref" matches this join.
    frame["ref"] = ref;
    frame["join_ref"] = ref;
    frame["payload"] = std::move(payload);
    return frame;
}

bj::object leave_message(std::string_view topic, std::string_view ref, std::string_view join_ref) {
    bj::object frame;
    frame["topic"] = wire_topic(topic);
    frame["event"] = "phx_leave";
    frame["ref"] = ref;
    frame["join_ref"] = join_ref;
    // An empty object, not null, is sent as the payload.
    frame["payload"] = bj::object();
    return frame;
}

bj::object access_token_message(std::string_view topic, std::string_view ref,
                                std::string_view join_ref, std::string_view access_token) {
    bj::object payload;
    payload["access_token"] = access_token;
    bj::object frame;
    frame["topic"] = wire_topic(topic);
    frame["event"] = "access_token";
    frame["ref"] = ref;
    frame["join_ref"] = join_ref;
    frame["payload"] = std::move(payload);
    return frame;
}

bj::object heartbeat_message(std::string_view ref) {
    bj::object frame;
    // The heartbeat goes to the plain "phoenix" topic without the wire prefix and carries no
    // join_ref.
    frame["topic"] = "phoenix";
    frame["event"] = "heartbeat";
    frame["payload"] = bj::object();
    frame["ref"] = ref;
    return frame;
}

std::string frame_text(const bj::object& frame) {
    std::string out;
    json::append_object(out, frame);
    return out;
}

std::optional<Incoming> parse_incoming(std::string_view text) {
    // Text that does not parse as JSON ends here as nothing.
    auto parsed = json::parse(text);
    if (!parsed) {
        return std::nullopt;
    }
    const bj::value& frame = *parsed;

    auto topic = text_of(member(frame, "topic"));
    if (!topic) {
        return std::nullopt;
    }
    // A topic without the prefix is kept as it is, so a heartbeat reply comes back as a Reply for
    // topic "phoenix".
    if (topic->starts_with(topic_prefix)) {
        topic->erase(0, topic_prefix.size());
    }
    const auto* event = member(frame, "event").if_string();
    if (event == nullptr) {
        return std::nullopt;
    }
    // The payload may be null when missing; every lookup under it then reads as missing.
    const bj::value& payload = member(frame, "payload");

    if (*event == "phx_reply") {
        incoming::Reply reply;
        reply.topic = std::move(*topic);
        reply.ref = text_of(member(frame, "ref"));
        // Only a status of exactly "ok" counts; a missing or different status is treated as a
        // refusal.
        reply.ok = is_text(member(payload, "status"), "ok");
        const bj::value& response = member(payload, "response");
        if (!reply.ok) {
            // An ok reply leaves reason empty, so reason is set exactly when the reply is not ok.
            reply.reason = text_of(member(response, "reason")).value_or("join refused");
        }
        // A response without an array under "postgres_changes" leaves bindings absent, which
        // differs from an empty list.
        if (const auto* list = member(response, "postgres_changes").if_array()) {
            std::vector<ServerBinding> bindings;
            bindings.reserve(list->size());
            for (const auto& element : *list) {
                bindings.push_back(read_binding(element));
            }
            reply.bindings = std::move(bindings);
        }
        return reply;
    }
    if (*event == "phx_error" || *event == "phx_close") {
        return incoming::ChannelError{std::move(*topic), ended_join(frame),
                                      *event == "phx_error" ? "channel error" : "channel closed"};
    }
    if (*event == "system") {
        const bj::value& status = member(payload, "status");
        // A system error keeps the server's message (default "channel error") and the extension it
        // names, if any.
        if (is_text(status, "error")) {
            return incoming::ChannelError{
                std::move(*topic), ended_join(frame),
                text_of(member(payload, "message")).value_or("channel error"),
                text_of(member(payload, "extension"))};
        }
        // Any other system frame, such as an ok of another extension, is of no interest.
        if (is_text(status, "ok") && is_text(member(payload, "extension"), "postgres_changes")) {
            return incoming::Subscribed{std::move(*topic)};
        }
        return std::nullopt;
    }
    if (*event == "postgres_changes") {
        const bj::value& data = member(payload, "data");
        auto kind = change_kind(member(data, "type"));
        auto table = text_of(member(data, "table"));
        // Both a known change type and a text table are required; otherwise the frame is dropped.
        if (!kind || !table) {
            return std::nullopt;
        }
        ChangeEvent change;
        change.table = std::move(*table);
        // Missing records read as null through member().
        change.record = member(data, "record");
        change.old_record = member(data, "old_record");
        change.kind = *kind;
        return incoming::Change{std::move(*topic), std::move(change)};
    }
    // Every other event, including heartbeats' own topic events other than replies, is ignored.
    return std::nullopt;
}

std::string_view change_kind_name(ChangeKind kind) {
    switch (kind) {
        case ChangeKind::Insert:
            return "INSERT";
        case ChangeKind::Update:
            return "UPDATE";
        case ChangeKind::Delete:
            return "DELETE";
    }
    // A value outside the three enumerators falls through the switch and reads as "INSERT".
    return "INSERT";
}

}  // namespace mirl_core::realtime
