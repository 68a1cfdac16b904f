/*
 * Tests of the realtime wire protocol in both directions. The builders for join, leave,
 * access-token and heartbeat frames are checked against exact text through frame_text, so key
 * order and escaping count as well as content. parse_incoming turns one text frame into one of
 * Reply, ChannelError, Subscribed or Change, or into nothing when the frame is malformed or of no
 * interest. Outbound topics gain a "realtime:" prefix and inbound ones lose it. The reply_of
 * helper lets reply tests read fields directly, and the tests share no state.
 */
#include "realtime/protocol.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <string>
#include <vector>

namespace mirl_core::realtime {
namespace {

namespace bj = boost::json;

// ---------------------------------------------------------------------------
// Outbound frames, byte for byte

TEST(OutboundFrames, JoinFrameIsWrittenExactly) {
    // Two entries have no filter; the expected text drops their "filter" key, and every entry is
    // written with schema "public".
    const std::vector<PgChange> changes = {
        {"*", "lists", "board_id=eq.b1"},
        {"DELETE", "lists", std::nullopt},
        {"*", "tickets", std::nullopt},
    };
    // The topic gains "realtime:", and the ref "7" is written again as join_ref. Comparing text
    // rather than parsed JSON also pins the order of the keys.
    EXPECT_EQ(frame_text(join_message("board:b1", "7", changes, "tok")),
              R"({"topic":"realtime:board:b1","event":"phx_join","ref":"7","join_ref":"7",)"
              R"("payload":{"config":{"broadcast":{"ack":false,"self":false},)"
              R"("presence":{"enabled":false},"postgres_changes":[)"
              R"({"event":"*","schema":"public","table":"lists","filter":"board_id=eq.b1"},)"
              R"({"event":"DELETE","schema":"public","table":"lists"},)"
              R"({"event":"*","schema":"public","table":"tickets"}],"private":false},)"
              R"("access_token":"tok"}})");
}

TEST(OutboundFrames, JoinFrameKeepsAnEmptyFilterAndAnEmptyToken) {
    // An empty filter is not the same as none: "" is written as "filter":"" while nullopt leaves
    // the key out.
    const std::vector<PgChange> changes = {{"INSERT", "t", std::nullopt}, {"*", "u", ""}};
    // An empty topic still gets the prefix, giving "realtime:", and an empty token is still sent.
    EXPECT_EQ(frame_text(join_message("", "1", changes, "")),
              R"({"topic":"realtime:","event":"phx_join","ref":"1","join_ref":"1",)"
              R"("payload":{"config":{"broadcast":{"ack":false,"self":false},)"
              R"("presence":{"enabled":false},"postgres_changes":[)"
              R"({"event":"INSERT","schema":"public","table":"t"},)"
              R"({"event":"*","schema":"public","table":"u","filter":""}],"private":false},)"
              R"("access_token":""}})");
    // With no changes the list is written as [] rather than left out.
    EXPECT_EQ(frame_text(join_message("x", "2", {}, "t")),
              R"({"topic":"realtime:x","event":"phx_join","ref":"2","join_ref":"2",)"
              R"("payload":{"config":{"broadcast":{"ack":false,"self":false},)"
              R"("presence":{"enabled":false},"postgres_changes":[],"private":false},)"
              R"("access_token":"t"}})");
}

TEST(OutboundFrames, LeaveTokenAndHeartbeatFramesAreWrittenExactly) {
    // The arguments are topic, ref and join_ref, so "12" becomes ref and "9" join_ref.
    EXPECT_EQ(frame_text(leave_message("board:b1", "12", "9")),
              R"({"topic":"realtime:board:b1","event":"phx_leave","ref":"12","join_ref":"9",)"
              R"("payload":{}})");
    // The token goes last, after topic, ref "13" and join_ref "9", and sits inside the payload.
    EXPECT_EQ(frame_text(access_token_message("board:b1", "13", "9", "new")),
              R"({"topic":"realtime:board:b1","event":"access_token","ref":"13","join_ref":"9",)"
              R"("payload":{"access_token":"new"}})");
    // Payload before ref, and no join_ref.
    EXPECT_EQ(frame_text(heartbeat_message("4")),
              R"({"topic":"phoenix","event":"heartbeat","payload":{},"ref":"4"})");
}

TEST(OutboundFrames, TextsAreEscaped) {
    // The raw strings hold a literal backslash: the quote in the topic and the newline in the
    // token must come out as \" and \n.
    EXPECT_EQ(frame_text(access_token_message("a\"b", "1", "1", "x\ny")),
              R"({"topic":"realtime:a\"b","event":"access_token","ref":"1","join_ref":"1",)"
              R"("payload":{"access_token":"x\ny"}})");
}

// ---------------------------------------------------------------------------
// Inbound frames

incoming::Reply reply_of(const std::string& text) {
    // Both failures below are non-fatal, so a default Reply comes back and the caller's own checks
    // then fail against its default fields instead of crashing.
    auto got = parse_incoming(text);
    EXPECT_TRUE(got.has_value()) << text;
    // A frame that parses to a different alternative counts as a failure as well.
    if (!got || !std::holds_alternative<incoming::Reply>(*got)) {
        ADD_FAILURE() << "not a reply: " << text;
        return {};
    }
    return std::get<incoming::Reply>(*got);
}

TEST(InboundFrames, AcceptedJoinReply) {
    // The event comes first here; the parser does not depend on key order.
    auto r = reply_of(R"({"event":"phx_reply","payload":{"response":{"postgres_changes":[]},)"
                      R"("status":"ok"},"ref":"3","topic":"realtime:board:b1"})");
    EXPECT_EQ(r.topic, "board:b1");
    EXPECT_EQ(r.ref, "3");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.reason, std::nullopt);
    // An empty postgres_changes list gives bindings that are present but empty.
    ASSERT_TRUE(r.bindings.has_value());
    EXPECT_TRUE(r.bindings->empty());
}

// A join counts as accepted only when the status is exactly the string "ok". The reason is taken
// only when response.reason is a string; otherwise it becomes "join refused". So uppercase "OK", a
// numeric status and a missing payload all refuse.
TEST(InboundFrames, RefusedRepliesGetAReason) {
    struct Case {
        const char* text;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {R"({"topic":"realtime:a","event":"phx_reply","ref":"1",)"
         R"("payload":{"status":"error","response":{"reason":"Invalid JWT"}}})",
         "Invalid JWT"},
        {R"({"topic":"realtime:a","event":"phx_reply","ref":"1",)"
         R"("payload":{"status":"error","response":{}}})",
         "join refused"},
        {R"({"topic":"realtime:a","event":"phx_reply","ref":"1"})", "join refused"},
        {R"({"topic":"realtime:a","event":"phx_reply","ref":"1","payload":{"status":1}})",
         "join refused"},
        {R"({"topic":"realtime:a","event":"phx_reply","ref":"1",)"
         R"("payload":{"status":"OK","response":{"reason":5}}})",
         "join refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = reply_of(c.text);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.reason, c.reason);
    }
}

TEST(InboundFrames, ReplyRefsAndBindings) {
    auto numeric = reply_of(R"({"topic":"realtime:a","event":"phx_reply","ref":3,)"
                            R"("payload":{"status":"ok","response":{}}})");
    // A numeric ref such as 3 is not turned into "3"; it is dropped.
    EXPECT_EQ(numeric.ref, std::nullopt);
    // No list: absent, not empty.
    EXPECT_EQ(numeric.bindings, std::nullopt);

    // The element 7 is not an object, and the last entry has a non-string event, schema and
    // filter. Wrong-typed fields become empty strings, or no filter. A missing schema stays empty
    // instead of turning into "public", and "id" is ignored.
    auto r =
        reply_of(R"({"topic":"realtime:a","event":"phx_reply","ref":"1","payload":{"status":"ok",)"
                 R"("response":{"postgres_changes":[{"id":1,"event":"*","schema":"public",)"
                 R"("table":"lists","filter":"board_id=eq.b"},{"event":"DELETE","table":"lists"},)"
                 R"(7,{"event":1,"schema":null,"table":"t","filter":2}]}}})");
    ASSERT_TRUE(r.bindings.has_value());
    const std::vector<ServerBinding> expected = {
        {"*", "public", "lists", "board_id=eq.b"},
        {"DELETE", "", "lists", std::nullopt},
        {"", "", "", std::nullopt},
        {"", "", "t", std::nullopt},
    };
    EXPECT_EQ(*r.bindings, expected);
}

// join_ref names the join when it is a string. Otherwise ref is used, so a numeric join_ref 4 with
// ref "5" gives "5". A null ref gives no join at all. A system frame's message is used when it is
// a string; otherwise the text is "channel error".
TEST(InboundFrames, ChannelErrorsNameTheJoinTheyEnd) {
    struct Case {
        const char* text;
        incoming::ChannelError expected;
    };
    const std::vector<Case> cases = {
        {R"({"topic":"realtime:a","event":"phx_close","payload":{},"join_ref":"4","ref":"9"})",
         {"a", "4", "channel closed"}},
        {R"({"topic":"realtime:a","event":"phx_error","payload":{},"join_ref":"4"})",
         {"a", "4", "channel error"}},
        // The hosted server's V1 frames name the join in "ref".
        {R"({"event":"phx_close","payload":{},"ref":"4","topic":"realtime:a"})",
         {"a", "4", "channel closed"}},
        {R"({"event":"phx_error","payload":{},"ref":"6","topic":"realtime:a"})",
         {"a", "6", "channel error"}},
        {R"({"topic":"realtime:a","event":"phx_close","join_ref":4,"ref":"5"})",
         {"a", "5", "channel closed"}},
        {R"({"topic":"realtime:a","event":"phx_error","ref":null})",
         {"a", std::nullopt, "channel error"}},
        {R"({"topic":"realtime:a","event":"system","ref":null,)"
         R"("payload":{"status":"error","message":"Too many channels"}})",
         {"a", std::nullopt, "Too many channels"}},
        {R"({"topic":"realtime:a","event":"system","payload":{"status":"error"}})",
         {"a", std::nullopt, "channel error"}},
        // The failing part is named for system errors only.
        {R"({"event":"system","payload":{"channel":"a","extension":"postgres_changes",)"
         R"("message":"Unable to subscribe","status":"error"},"ref":null,"topic":"realtime:a"})",
         {"a", std::nullopt, "Unable to subscribe", "postgres_changes"}},
        {R"({"event":"system","payload":{"extension":7,"status":"error"},"topic":"realtime:a"})",
         {"a", std::nullopt, "channel error", std::nullopt}},
        {R"({"topic":"realtime:a","event":"phx_error","payload":{"extension":"x"}})",
         {"a", std::nullopt, "channel error", std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = parse_incoming(c.text);
        ASSERT_TRUE(got.has_value());
        ASSERT_TRUE(std::holds_alternative<incoming::ChannelError>(*got));
        EXPECT_EQ(std::get<incoming::ChannelError>(*got), c.expected);
    }
}

// The topic loses its prefix and the Subscribed holds "board:b", which is also the payload's
// channel.
TEST(InboundFrames, SubscribedFrameOfTheChangesExtension) {
    auto got = parse_incoming(
        R"({"event":"system","payload":{"channel":"board:b","extension":"postgres_changes",)"
        R"("message":"Subscribed to PostgreSQL","status":"ok"},"ref":null,)"
        R"("topic":"realtime:board:b"})");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(std::get<incoming::Subscribed>(*got), incoming::Subscribed{"board:b"});

    // Other "ok" system frames are of no interest.
    EXPECT_FALSE(parse_incoming(R"({"event":"system","payload":{"status":"ok"},)"
                                R"("topic":"realtime:b"})"));
    EXPECT_FALSE(parse_incoming(R"({"event":"system","payload":{"status":"ok",)"
                                R"("extension":"presence"},"topic":"realtime:b"})"));
}

// The upper-case type selects the ChangeKind, and record and old_record keep their JSON values
// unchanged.
TEST(InboundFrames, RowChanges) {
    auto got = parse_incoming(
        R"({"event":"postgres_changes","payload":{"data":{"table":"tickets","type":"UPDATE",)"
        R"("record":{"id":"t1","title":"new"},"old_record":{"id":"t1"},"schema":"public"},)"
        R"("ids":[1]},"ref":null,"topic":"realtime:board:b"})");
    ASSERT_TRUE(got.has_value());
    const auto& change = std::get<incoming::Change>(*got);
    EXPECT_EQ(change.topic, "board:b");
    EXPECT_EQ(change.change.table, "tickets");
    EXPECT_EQ(change.change.kind, ChangeKind::Update);
    EXPECT_EQ(change.change.record, bj::parse(R"({"id":"t1","title":"new"})"));
    EXPECT_EQ(change.change.old_record, bj::parse(R"({"id":"t1"})"));

    // Missing rows are null; rows of any JSON type pass as they are.
    auto insert = parse_incoming(R"({"topic":"realtime:x","event":"postgres_changes",)"
                                 R"("payload":{"data":{"table":"lists","type":"INSERT",)"
                                 R"("record":[1,"a"]}}})");
    ASSERT_TRUE(insert.has_value());
    const auto& ins = std::get<incoming::Change>(*insert).change;
    EXPECT_EQ(ins.kind, ChangeKind::Insert);
    EXPECT_EQ(ins.record, bj::parse(R"([1,"a"])"));
    EXPECT_TRUE(ins.old_record.is_null());

    // The topic "x" has no prefix and is accepted as it stands.
    auto del = parse_incoming(R"({"topic":"x","event":"postgres_changes",)"
                              R"("payload":{"data":{"table":"lists","type":"DELETE",)"
                              R"("old_record":"gone"}}})");
    ASSERT_TRUE(del.has_value());
    EXPECT_EQ(std::get<incoming::Change>(*del).change.kind, ChangeKind::Delete);
    EXPECT_TRUE(std::get<incoming::Change>(*del).change.record.is_null());
    EXPECT_EQ(std::get<incoming::Change>(*del).change.old_record, bj::value("gone"));
}

// Only the exact lowercase "realtime:" is removed, and only once, so "realtime:realtime:x" keeps
// one prefix. phx_close yields a ChannelError for any topic, which exposes the stripped topic.
TEST(InboundFrames, TopicPrefixIsRemovedExactly) {
    struct Case {
        const char* topic;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"realtime:board:b", "board:b"}, {"realtime:", ""},
        {"phoenix", "phoenix"},          {"Realtime:board:b", "Realtime:board:b"},
        {"realtime", "realtime"},        {"realtime:realtime:x", "realtime:x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.topic);
        // The frame is built as an object and then serialized, so each topic is written as valid
        // JSON.
        bj::object frame{{"topic", c.topic}, {"event", "phx_close"}};
        auto got = parse_incoming(bj::serialize(frame));
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(std::get<incoming::ChannelError>(*got).topic, c.expected);
    }
}

TEST(InboundFrames, MalformedOrUninterestingFramesYieldNothing) {
    // Each text fails in a different way: bad or trailing JSON, a non-object, a missing or
    // non-string topic or event, an event not handled, "PHX_REPLY" in the wrong case, a lowercase
    // or unknown change type, a missing or non-string table, or a payload that is an array. A
    // phx_reply without a topic gives nothing, while one without a payload is still a refused
    // reply.
    const std::vector<std::string> texts = {
        "",
        "not json",
        "[1,2]",
        "\"phx_reply\"",
        R"({"topic":"realtime:a","event":"phx_reply","ref":"1")",
        R"({"event":"phx_reply","payload":{"status":"ok"}})",
        R"({"topic":5,"event":"phx_reply"})",
        R"({"topic":"realtime:a"})",
        R"({"topic":"realtime:a","event":null})",
        R"({"topic":"realtime:a","event":"broadcast","payload":{}})",
        R"({"topic":"realtime:a","event":"presence_state","payload":{}})",
        R"({"topic":"realtime:a","event":"PHX_REPLY","payload":{"status":"ok"}})",
        R"({"topic":"realtime:a","event":"postgres_changes","payload":{"data":{"table":"t",)"
        R"("type":"insert"}}})",
        R"({"topic":"realtime:a","event":"postgres_changes","payload":{"data":{"table":"t",)"
        R"("type":"TRUNCATE"}}})",
        R"({"topic":"realtime:a","event":"postgres_changes","payload":{"data":{"table":1,)"
        R"("type":"INSERT"}}})",
        R"({"topic":"realtime:a","event":"postgres_changes","payload":{"data":{"type":"INSERT"}}})",
        R"({"topic":"realtime:a","event":"postgres_changes","payload":[]})",
        R"({"topic":"realtime:a","event":"phx_reply"} trailing)",
    };
    for (const auto& t : texts) {
        EXPECT_FALSE(parse_incoming(t).has_value()) << t;
    }
}

TEST(InboundFrames, ExtraKeysAreIgnored) {
    // Unknown keys, both at the top and inside response, do not stop the reply from parsing.
    auto r = reply_of(R"({"topic":"realtime:a","event":"phx_reply","ref":"2","x":[1],)"
                      R"("payload":{"status":"ok","response":{"postgres_changes":[],"y":{}}}})");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.ref, "2");
}

TEST(InboundFrames, DeepOrHugeNumbersDoNotCrash) {
    // Parsing must refuse 100000 open brackets and return nothing.
    std::string deep(100000, '[');
    EXPECT_FALSE(parse_incoming(deep).has_value());
    // A numeric ref alone gives a Reply with no ref, but 1e400 is out of range as a number, so the
    // whole frame yields nothing.
    EXPECT_FALSE(parse_incoming(R"({"topic":"a","event":"phx_reply","ref":1e400})").has_value());
}

}  // namespace
}  // namespace mirl_core::realtime
