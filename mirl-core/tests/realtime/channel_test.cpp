// The realtime channel's state machine, with no socket and no clock: inputs
// go in at chosen instants, and the frames, events and socket actions that
// come out are compared whole.
#include "realtime/channel.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "realtime/support.hpp"

namespace mirl_core::realtime {
namespace {

namespace bj = boost::json;
namespace in = channel_input;
namespace act = channel_action;
using namespace std::chrono_literals;
using namespace testing_support;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Actions = std::vector<ChannelAction>;

const Instant t0 = Instant{} + 24h;

std::vector<std::string> sent(const Actions& actions) {
    std::vector<std::string> out;
    for (const auto& a : actions) {
        if (const auto* s = std::get_if<act::Send>(&a)) {
            out.push_back(s->text);
        }
    }
    return out;
}

std::vector<RealtimeEvent> emitted(const Actions& actions) {
    std::vector<RealtimeEvent> out;
    for (const auto& a : actions) {
        if (const auto* e = std::get_if<act::Emit>(&a)) {
            out.push_back(e->event);
        }
    }
    return out;
}

template <class A>
bool has(const Actions& actions) {
    for (const auto& a : actions) {
        if (std::holds_alternative<A>(a)) {
            return true;
        }
    }
    return false;
}

std::string show_actions(const Actions& actions);
std::string show_actions(const ChannelAction& action) {
    return show_actions(Actions{action});
}

std::string show_actions(const Actions& actions) {
    std::string out;
    for (const auto& a : actions) {
        if (const auto* s = std::get_if<act::Send>(&a)) {
            out += "Send " + s->text + "\n";
        } else if (const auto* e = std::get_if<act::Emit>(&a)) {
            out += "Emit " + realtime::describe(e->event) + "\n";
        } else if (std::holds_alternative<act::Connect>(a)) {
            out += "Connect\n";
        } else {
            out += "Drop\n";
        }
    }
    return out.empty() ? "nothing" : out;
}

}  // namespace
namespace channel_action {
void PrintTo(const ChannelAction& action, std::ostream* os) {
    *os << show_actions(ChannelAction(action));
}
}  // namespace channel_action
namespace {

// ---------------------------------------------------------------------------
// Frames as the hosted server writes them.

std::string reply(std::string_view topic, std::string_view ref, bool ok = true,
                  std::optional<std::string> reason = std::nullopt,
                  std::optional<bj::array> bindings = std::nullopt) {
    bj::object response;
    if (reason) {
        response["reason"] = *reason;
    }
    if (bindings) {
        response["postgres_changes"] = *bindings;
    }
    return bj::serialize(
        bj::object{{"event", "phx_reply"},
                   {"payload", bj::object{{"response", response}, {"status", ok ? "ok" : "error"}}},
                   {"ref", ref},
                   {"topic", "realtime:" + std::string(topic)}});
}

std::string heartbeat_reply(std::string_view ref) {
    return bj::serialize(
        bj::object{{"event", "phx_reply"},
                   {"payload", bj::object{{"response", bj::object{}}, {"status", "ok"}}},
                   {"ref", ref},
                   {"topic", "phoenix"}});
}

std::string channel_event(std::string_view topic, std::string_view event, std::string_view ref) {
    return bj::serialize(bj::object{{"event", event},
                                    {"payload", bj::object{}},
                                    {"ref", ref},
                                    {"topic", "realtime:" + std::string(topic)}});
}

std::string subscribed(std::string_view topic) {
    return bj::serialize(bj::object{{"event", "system"},
                                    {"payload", bj::object{{"channel", topic},
                                                           {"extension", "postgres_changes"},
                                                           {"message", "Subscribed to PostgreSQL"},
                                                           {"status", "ok"}}},
                                    {"ref", nullptr},
                                    {"topic", "realtime:" + std::string(topic)}});
}

std::string changes_error(std::string_view topic, std::string_view message) {
    return bj::serialize(bj::object{{"event", "system"},
                                    {"payload", bj::object{{"channel", topic},
                                                           {"extension", "postgres_changes"},
                                                           {"message", message},
                                                           {"status", "error"}}},
                                    {"ref", nullptr},
                                    {"topic", "realtime:" + std::string(topic)}});
}

std::string row_change(std::string_view topic, std::string_view id) {
    return bj::serialize(bj::object{
        {"event", "postgres_changes"},
        {"payload", bj::object{{"data", bj::object{{"table", "lists"},
                                                   {"type", "INSERT"},
                                                   {"record", bj::object{{"id", id}}}}}}},
        {"ref", nullptr},
        {"topic", "realtime:" + std::string(topic)}});
}

std::string join_text(std::string_view board, std::string_view ref, std::string_view token) {
    return frame_text(
        join_message("board:" + std::string(board), ref, board_changes(std::string(board)), token));
}

realtime_event::Change change_event(std::string topic, std::string id) {
    return {std::move(topic),
            ChangeEvent{"lists", bj::object{{"id", std::move(id)}}, nullptr, ChangeKind::Insert}};
}

// A channel driven by hand: every input at an instant the test picks.
class ChannelTest : public ::testing::Test {
  protected:
    explicit ChannelTest(ChannelTiming timing = {}) : timing_(timing), ch_(timing, "T1") {}

    Actions at(Duration since_t0, ChannelInput input) {
        now_ = t0 + since_t0;
        return ch_.step(std::move(input), now_);
    }
    Actions later(Duration step, ChannelInput input) {
        return at(now_ - t0 + step, std::move(input));
    }
    Actions tick_at(Duration since_t0) { return at(since_t0, in::Tick{}); }
    Actions frame(std::string text) { return later(0s, in::Frame{std::move(text)}); }
    Actions subscribe(std::string_view board) {
        return later(
            0s, in::Subscribe{"board:" + std::string(board), board_changes(std::string(board))});
    }

    // Starts and opens the connection at t0.
    Actions go_online() {
        now_ = t0;
        const auto started = ch_.start(now_);
        EXPECT_THAT(started, ElementsAre(ChannelAction(act::Connect{})));
        return ch_.step(in::Connected{}, now_);
    }

    ChannelTiming timing_;
    Channel ch_;
    Instant now_ = t0;
};

// ---------------------------------------------------------------------------
// Joining

TEST_F(ChannelTest, JoinsOnConnectInNameOrderEachFrameWithItsFiltersAndToken) {
    // Subscriptions before the connection opens send nothing.
    EXPECT_THAT(subscribe("b"), IsEmpty());
    EXPECT_THAT(subscribe("a"), IsEmpty());
    EXPECT_EQ(ch_.next_deadline(), std::nullopt);

    // One join at a time: the next goes out once the previous is answered.
    const auto joins = go_online();
    EXPECT_THAT(sent(joins), ElementsAre(join_text("a", "1", "T1"))) << show_actions(joins);
    EXPECT_EQ(sent(joins)[0],
              R"({"topic":"realtime:board:a","event":"phx_join","ref":"1","join_ref":"1",)"
              R"("payload":{"config":{"broadcast":{"ack":false,"self":false},)"
              R"("presence":{"enabled":false},"postgres_changes":[)"
              R"({"event":"*","schema":"public","table":"lists","filter":"board_id=eq.a"},)"
              R"({"event":"DELETE","schema":"public","table":"lists"},)"
              R"({"event":"*","schema":"public","table":"tickets"}],"private":false},)"
              R"("access_token":"T1"}})");

    const auto a_joined = frame(reply("board:a", "1"));
    EXPECT_THAT(a_joined, ElementsAre(ChannelAction(act::Emit{joined("board:a")}),
                                      ChannelAction(act::Send{join_text("b", "2", "T1")})));
    EXPECT_THAT(emitted(frame(reply("board:b", "2"))),
                ElementsAre(RealtimeEvent(joined("board:b"))));

    // Heartbeats take their refs from the same counter.
    EXPECT_THAT(tick_at(25s - 1ms), IsEmpty());
    EXPECT_THAT(sent(tick_at(25s)),
                ElementsAre(R"({"topic":"phoenix","event":"heartbeat","payload":{},"ref":"3"})"));
}

TEST_F(ChannelTest, AfterADropEveryTopicRejoinsInNameOrder) {
    subscribe("c");
    subscribe("a");
    subscribe("b");
    EXPECT_THAT(sent(go_online()), ElementsAre(join_text("a", "1", "T1")));
    EXPECT_THAT(sent(frame(reply("board:a", "1"))), ElementsAre(join_text("b", "2", "T1")));

    const auto lost = later(1s, in::ConnectionLost{});
    EXPECT_THAT(lost, ElementsAre(ChannelAction(act::Drop{}),
                                  ChannelAction(act::Emit{realtime_event::Disconnected{}})))
        << show_actions(lost);
    // The session received a text, so the next attempt waits the first step.
    EXPECT_EQ(ch_.next_deadline(), now_ + 1s);
    EXPECT_THAT(later(1s, in::Tick{}), ElementsAre(ChannelAction(act::Connect{})));
    // The counter goes on across connections; joins go one at a time again.
    EXPECT_THAT(sent(later(0s, in::Connected{})), ElementsAre(join_text("a", "3", "T1")));
    EXPECT_THAT(sent(frame(reply("board:a", "3"))), ElementsAre(join_text("b", "4", "T1")));
    EXPECT_THAT(sent(frame(reply("board:b", "4", false, "busy"))),
                ElementsAre(join_text("c", "5", "T1")))
        << "a refusal frees the way as a reply does";
}

// A join without reply holds the next one up to its time limit; joins of
// topics that come due meanwhile wait their turn, behind the topics that have
// waited longer.
TEST_F(ChannelTest, JoinsGoOutOneAtATime) {
    subscribe("a");
    subscribe("b");
    subscribe("c");
    EXPECT_THAT(sent(go_online()), ElementsAre(join_text("a", "1", "T1")));
    EXPECT_THAT(tick_at(10s - 1ms), IsEmpty());
    const auto timed_out = tick_at(10s);
    EXPECT_THAT(timed_out,
                ElementsAre(ChannelAction(act::Emit{failed("board:a", "join timed out")}),
                            ChannelAction(act::Send{join_text("b", "2", "T1")})));
    // a's retry comes due while b's join is under way: it waits, behind c.
    EXPECT_THAT(sent(tick_at(11s)), IsEmpty());
    EXPECT_THAT(sent(frame(reply("board:b", "2"))), ElementsAre(join_text("c", "3", "T1")));
    EXPECT_THAT(sent(frame(reply("board:c", "3"))), ElementsAre(join_text("a", "4", "T1")));
    // A topic subscribed while a join is under way waits as well.
    subscribe("d");
    EXPECT_THAT(sent(frame(channel_event("board:a", "phx_error", "4"))),
                ElementsAre(join_text("d", "5", "T1")));
    // Leaving a topic whose join is under way frees the way too.
    EXPECT_THAT(sent(later(0s, in::Unsubscribe{"board:d"})),
                ElementsAre(frame_text(leave_message("board:d", "6", "5"))));
    EXPECT_THAT(sent(later(2s, in::Tick{})), ElementsAre(join_text("a", "7", "T1")));
}

// A join refused for the token is not tried again with the same token: the
// consumer hears that a fresh token is needed, the other topics don't join
// with the refused one either, and a new token joins them at once.
TEST_F(ChannelTest, AJoinRefusedForTheTokenWaitsForANewOne) {
    subscribe("a");
    subscribe("b");
    go_online();
    const auto refused = frame(reply("board:a", "1", false, "Token has expired"));
    EXPECT_THAT(refused,
                ElementsAre(ChannelAction(act::Emit{failed("board:a", "Token has expired")}),
                            ChannelAction(act::Emit{realtime_event::TokenRefused{}})))
        << show_actions(refused);
    // Nothing joins with that token, for as long as it takes.
    for (int beat = 1; beat <= 3; ++beat) {
        const std::string ref = std::to_string(beat + 1);
        EXPECT_THAT(sent(tick_at(beat * 25s)), ElementsAre(frame_text(heartbeat_message(ref))));
        frame(heartbeat_reply(ref));
    }
    // Not after a reconnect either.
    later(1s, in::ConnectionLost{});
    later(1s, in::Tick{});
    EXPECT_THAT(sent(later(0s, in::Connected{})), IsEmpty());
    EXPECT_THAT(later(0s, in::SetAccessToken{"T1"}), IsEmpty()) << "the same token again";

    EXPECT_THAT(sent(later(1s, in::SetAccessToken{"T2"})), ElementsAre(join_text("a", "5", "T2")));
    EXPECT_THAT(sent(frame(reply("board:a", "5"))), ElementsAre(join_text("b", "6", "T2")));
}

// The hosted server ends a joined channel whose token expires with a system
// error, then closes it.
TEST_F(ChannelTest, AChannelEndedForTheTokenWaitsForANewOne) {
    subscribe("a");
    go_online();
    frame(reply("board:a", "1"));
    const std::string expired =
        R"({"event":"system","payload":{"channel":"board:a","extension":"system",)"
        R"("message":"Token has expired 12 seconds ago","status":"error"},"ref":null,)"
        R"("topic":"realtime:board:a"})";
    EXPECT_THAT(emitted(frame(expired)),
                ElementsAre(RealtimeEvent(failed("board:a", "Token has expired 12 seconds ago")),
                            RealtimeEvent(realtime_event::TokenRefused{})));
    EXPECT_THAT(frame(channel_event("board:a", "phx_close", "1")), IsEmpty());
    EXPECT_THAT(sent(tick_at(25s)), ElementsAre(frame_text(heartbeat_message("2"))));
    EXPECT_THAT(sent(later(0s, in::SetAccessToken{"T2"})), ElementsAre(join_text("a", "3", "T2")));
}

// The fresh token asked for may not come: the backend that grants it is
// down, while the server ends tokens that the client's clock still counts
// valid (so nothing else would refresh them soon). The channel asks again on
// the back-off of its reconnects, online or not, until a token comes; the
// topics then join within one step of the grant coming back.
TEST_F(ChannelTest, ARefusedTokenIsAskedForAgainUntilAFreshOneComes) {
    // The world around the channel: the server refuses joins with T1 and
    // takes T2; the connection drops at 60 s and can be made again from
    // 100 s; the hub's refreshes fail until 120 s.
    const Duration dropped_at = 60s;
    const Duration reachable_from = 100s;
    const Duration grant_back = 120s;
    std::vector<Duration> asks;
    std::vector<std::pair<Duration, std::string>> fresh_joins;  // joins with T2
    auto respond = [&](const Actions& out) {
        std::vector<ChannelInput> next;
        const Duration now = now_ - t0;
        for (const auto& a : out) {
            if (const auto* send = std::get_if<act::Send>(&a)) {
                const bj::object f = bj::parse(send->text).as_object();
                const std::string ref(f.at("ref").as_string());
                const std::string topic(f.at("topic").as_string());
                if (topic == "phoenix") {
                    next.emplace_back(in::Frame{heartbeat_reply(ref)});
                } else if (f.at("event") == "phx_join") {
                    const std::string board = topic.substr(std::string_view("realtime:").size());
                    if (f.at("payload").at("access_token") == "T2") {
                        fresh_joins.emplace_back(now, board);
                        next.emplace_back(in::Frame{reply(board, ref)});
                    } else {
                        next.emplace_back(in::Frame{reply(board, ref, false, "Token has expired")});
                    }
                }
            } else if (const auto* e = std::get_if<act::Emit>(&a)) {
                if (std::holds_alternative<realtime_event::TokenRefused>(e->event)) {
                    asks.push_back(now);
                    if (now >= grant_back) {
                        next.emplace_back(in::SetAccessToken{"T2"});
                    }
                }
            } else if (std::holds_alternative<act::Connect>(a)) {
                next.emplace_back(now >= reachable_from ? ChannelInput(in::Connected{})
                                                        : ChannelInput(in::ConnectFailed{}));
            }
        }
        return next;
    };

    subscribe("a");
    subscribe("b");
    std::vector<ChannelInput> pending = respond(go_online());
    bool dropped = false;
    for (int steps = 0; now_ - t0 < 200s || !pending.empty(); ++steps) {
        ASSERT_LT(steps, 1000);
        if (!pending.empty()) {
            ChannelInput input = std::move(pending.front());
            pending.erase(pending.begin());
            auto more = respond(later(0s, std::move(input)));
            pending.insert(pending.end(), more.begin(), more.end());
            continue;
        }
        const auto deadline = ch_.next_deadline();
        ASSERT_TRUE(deadline);
        if (!dropped && *deadline - t0 >= dropped_at) {
            dropped = true;
            pending = respond(at(dropped_at, in::ConnectionLost{}));
            continue;
        }
        pending = respond(at(*deadline - t0, in::Tick{}));
    }

    // Asked at once, then after 1, 2, 5, 10, 30, 30 ... s, offline too, and
    // no more once the fresh token is in use.
    EXPECT_THAT(asks, ElementsAre(0s, 1s, 3s, 8s, 18s, 48s, 78s, 108s, 138s));
    ASSERT_THAT(fresh_joins, ElementsAre(std::pair<Duration, std::string>(138s, "board:a"),
                                         std::pair<Duration, std::string>(138s, "board:b")));
    EXPECT_LE(fresh_joins[0].first - grant_back, 30s);

    // The server ends a channel for that token too: the count of asks has
    // started over, so the channel asks at once ...
    const std::string expired =
        R"({"event":"system","payload":{"channel":"board:a","extension":"system",)"
        R"("message":"Token has expired","status":"error"},"ref":null,)"
        R"("topic":"realtime:board:a"})";
    EXPECT_THAT(emitted(frame(expired)),
                ElementsAre(RealtimeEvent(failed("board:a", "Token has expired")),
                            RealtimeEvent(realtime_event::TokenRefused{})));
    // ... but a token refused right after the one before waits for the next
    // step: tokens refused one after another are not asked for in a loop.
    const auto joined_t3 = later(0s, in::SetAccessToken{"T3"});
    ASSERT_EQ(sent(joined_t3).size(), 2u) << show_actions(joined_t3);  // b's token, a's join
    const bj::object join = bj::parse(sent(joined_t3)[1]).as_object();
    const auto refused =
        frame(reply("board:a", join.at("ref").as_string(), false, "Token has expired"));
    EXPECT_THAT(emitted(refused),
                ElementsAre(RealtimeEvent(failed("board:a", "Token has expired"))));
    EXPECT_EQ(ch_.next_deadline(), now_ + 1s);
    EXPECT_THAT(emitted(later(1s, in::Tick{})),
                ElementsAre(RealtimeEvent(realtime_event::TokenRefused{})));
}

TEST_F(ChannelTest, WhatCountsAsARefusedToken) {
    struct Case {
        const char* reason;
        bool token;
    };
    const std::vector<Case> cases = {
        {"Token has expired", true},
        {"Invalid token", true},
        {"invalid JWT: unable to parse or verify signature", true},
        {"JWT expired", true},
        {"join refused", false},
        {"You may not see this board", false},
        {"channel closed", false},
    };
    for (const auto& c : cases) {
        Channel ch(ChannelTiming{}, "T1");
        ch.step(in::Subscribe{"board:a", board_changes("a")}, t0);
        ch.start(t0);
        ch.step(in::Connected{}, t0);
        const auto out = ch.step(in::Frame{reply("board:a", "1", false, c.reason)}, t0);
        EXPECT_EQ(has<act::Emit>(out) &&
                      emitted(out).back() == RealtimeEvent(realtime_event::TokenRefused{}),
                  c.token)
            << c.reason;
    }
}

// A refusal of a join sent with an older token says nothing about the new
// one: that topic joins again at once with it.
TEST_F(ChannelTest, ARefusalOfAnOlderTokenRejoinsWithTheNewOne) {
    subscribe("a");
    go_online();
    EXPECT_THAT(later(0s, in::SetAccessToken{"T2"}), IsEmpty()) << "a is still joining";
    const auto refused = frame(reply("board:a", "1", false, "Token has expired"));
    EXPECT_THAT(emitted(refused),
                ElementsAre(RealtimeEvent(failed("board:a", "Token has expired"))));
    EXPECT_THAT(sent(refused), ElementsAre(join_text("a", "2", "T2")));
}

TEST_F(ChannelTest, SubscribingAJoinedTopicAgainLeavesBeforeJoining) {
    subscribe("a");
    go_online();
    frame(reply("board:a", "1"));
    EXPECT_THAT(sent(subscribe("a")),
                ElementsAre(R"({"topic":"realtime:board:a","event":"phx_leave","ref":"2",)"
                            R"("join_ref":"1","payload":{}})",
                            join_text("a", "3", "T1")));
}

TEST_F(ChannelTest, ARowChangeReachesOnlyAJoinedTopic) {
    subscribe("a");
    subscribe("b");
    go_online();
    frame(reply("board:a", "1"));
    EXPECT_THAT(emitted(frame(row_change("board:b", "x"))), IsEmpty()) << "b is still joining";
    EXPECT_THAT(emitted(frame(row_change("board:c", "x"))), IsEmpty()) << "c is unknown";
    EXPECT_THAT(emitted(frame(row_change("board:a", "1"))),
                ElementsAre(RealtimeEvent(change_event("board:a", "1"))));
}

TEST_F(ChannelTest, TheSubscribedFrameReportsAJoinedTopicAgain) {
    subscribe("a");
    subscribe("b");
    go_online();
    frame(reply("board:a", "1"));
    EXPECT_THAT(emitted(frame(subscribed("board:a"))),
                ElementsAre(RealtimeEvent(joined("board:a"))));
    EXPECT_THAT(emitted(frame(subscribed("board:b"))), IsEmpty()) << "b is still joining";
}

// An error of the changes extension leaves the channel joined, and the
// server retries the subscription itself: the topic fails once and is not
// joined again; the server's next success reports the join again.
TEST_F(ChannelTest, AChangesErrorIsReportedOnceAndLeftToTheServer) {
    subscribe("a");
    go_online();
    frame(reply("board:a", "1"));
    frame(subscribed("board:a"));
    EXPECT_THAT(frame(changes_error("board:a", "Unable to subscribe")),
                ElementsAre(ChannelAction(act::Emit{failed("board:a", "Unable to subscribe")})));
    EXPECT_THAT(frame(changes_error("board:a", "Unable to subscribe")), IsEmpty())
        << "reported once";
    // The server retries every 5-10 s; the client only keeps the connection.
    for (int beat = 1; beat <= 3; ++beat) {
        const std::string ref = std::to_string(beat + 1);
        EXPECT_THAT(sent(tick_at(beat * 25s)), ElementsAre(frame_text(heartbeat_message(ref))));
        frame(heartbeat_reply(ref));
    }
    EXPECT_THAT(emitted(frame(subscribed("board:a"))),
                ElementsAre(RealtimeEvent(joined("board:a"))));
    EXPECT_THAT(emitted(frame(changes_error("board:a", "Unable to subscribe"))),
                ElementsAre(RealtimeEvent(failed("board:a", "Unable to subscribe"))))
        << "a new failure after the changes flowed again";
    // Other errors still end the join.
    EXPECT_THAT(emitted(frame(channel_event("board:a", "phx_error", "1"))),
                ElementsAre(RealtimeEvent(failed("board:a", "channel error"))));
    EXPECT_THAT(sent(later(1s, in::Tick{})), ElementsAre(join_text("a", "5", "T1")));
}

// A join reply alone does not show that changes flow; only the server's
// "Subscribed" does, and only then does the topic's back-off start over.
TEST_F(ChannelTest, ATopicsBackoffStartsOverOnlyOnceItsChangesFlow) {
    subscribe("a");
    go_online();
    frame(reply("board:a", "1", false, "busy"));
    EXPECT_THAT(sent(tick_at(1s)), ElementsAre(join_text("a", "2", "T1")));
    EXPECT_THAT(emitted(frame(reply("board:a", "2"))),
                ElementsAre(RealtimeEvent(joined("board:a"))));
    frame(channel_event("board:a", "phx_error", "2"));
    EXPECT_EQ(ch_.next_deadline(), now_ + 2s) << "the second step";

    EXPECT_THAT(sent(later(2s, in::Tick{})), ElementsAre(join_text("a", "3", "T1")));
    frame(reply("board:a", "3"));
    frame(subscribed("board:a"));
    frame(channel_event("board:a", "phx_error", "3"));
    EXPECT_EQ(ch_.next_deadline(), now_ + 1s) << "started over";
}

// The shell dropped row changes its consumer was too far behind to take:
// their topics fail (their consumers then fetch what they missed), leave and
// join again; a topic without a join is left alone.
TEST_F(ChannelTest, TopicsWhoseChangesWereDroppedFailAndJoinAgain) {
    subscribe("a");
    subscribe("b");
    go_online();
    frame(reply("board:a", "1"));
    frame(reply("board:b", "2"));
    later(0s, in::Unsubscribe{"board:b"});
    EXPECT_THAT(later(0s, in::ConsumerBehind{"board:b"}), IsEmpty());
    EXPECT_THAT(later(0s, in::ConsumerBehind{"board:zz"}), IsEmpty());
    const auto behind = later(0s, in::ConsumerBehind{"board:a"});
    EXPECT_THAT(
        behind,
        ElementsAre(
            ChannelAction(act::Emit{failed("board:a", std::string(consumer_behind_reason))}),
            ChannelAction(act::Send{frame_text(leave_message("board:a", "4", "1"))})))
        << show_actions(behind);
    EXPECT_THAT(frame(row_change("board:a", "x")), IsEmpty()) << "no longer joined";
    EXPECT_THAT(sent(later(1s, in::Tick{})), ElementsAre(join_text("a", "5", "T1")));
    EXPECT_THAT(emitted(frame(reply("board:a", "5"))),
                ElementsAre(RealtimeEvent(joined("board:a"))));
}

class ChannelBackoff : public ChannelTest {
  protected:
    ChannelBackoff() : ChannelTest(ChannelTiming{{150ms, 400ms}, 60s, 10s, 10s}) {}
};

TEST_F(ChannelBackoff, ARefusedJoinFailsWithTheReasonAndRetriesAfterTheTopicsBackoff) {
    subscribe("a");
    subscribe("b");
    go_online();
    EXPECT_THAT(emitted(frame(reply("board:a", "1", false, "You may not see this board"))),
                ElementsAre(RealtimeEvent(failed("board:a", "You may not see this board"))));
    // The other topic is not held up.
    EXPECT_THAT(emitted(frame(reply("board:b", "2"))),
                ElementsAre(RealtimeEvent(joined("board:b"))));

    EXPECT_EQ(ch_.next_deadline(), t0 + 150ms);
    EXPECT_THAT(tick_at(149ms), IsEmpty());
    EXPECT_THAT(sent(tick_at(150ms)), ElementsAre(join_text("a", "3", "T1")));
    EXPECT_THAT(emitted(frame(reply("board:a", "3", false, "You may not see this board"))),
                ElementsAre(RealtimeEvent(failed("board:a", "You may not see this board"))));
    EXPECT_THAT(tick_at(150ms + 399ms), IsEmpty());
    EXPECT_THAT(sent(tick_at(550ms)), ElementsAre(join_text("a", "4", "T1")));
    // A refusal without a reason.
    EXPECT_THAT(emitted(frame(reply("board:a", "4", false))),
                ElementsAre(RealtimeEvent(failed("board:a", "join refused"))));
    EXPECT_EQ(ch_.next_deadline(), t0 + 550ms + 400ms) << "the last step repeats";
    tick_at(950ms);
    EXPECT_THAT(emitted(frame(reply("board:a", "5"))),
                ElementsAre(RealtimeEvent(joined("board:a"))));

    // Once the topic's changes flow, the sequence starts again.
    frame(subscribed("board:a"));
    frame(channel_event("board:a", "phx_error", "5"));
    EXPECT_EQ(ch_.next_deadline(), now_ + 150ms);
}

// The server takes a second over each refusal, so a refused topic's retry is
// due again before the others have had their turn: still every topic takes
// its turn, not only the first names.
TEST_F(ChannelBackoff, WhileJoinsAreRefusedEveryTopicTakesItsTurn) {
    for (const char* board : {"a", "b", "c", "d"}) {
        subscribe(board);
    }
    auto out = go_online();
    std::vector<std::string> order;
    for (int turn = 0; turn < 8; ++turn) {
        const auto texts = sent(out);
        ASSERT_EQ(texts.size(), 1u) << show_actions(out);
        const bj::object join = bj::parse(texts[0]).as_object();
        std::string topic(join.at("topic").as_string());
        topic.erase(0, std::string_view("realtime:").size());
        order.push_back(topic);
        later(500ms, in::Tick{});  // earlier refusals come due meanwhile
        out = later(500ms, in::Frame{reply(topic, join.at("ref").as_string(), false, "busy")});
    }
    EXPECT_THAT(order, ElementsAre("board:a", "board:b", "board:c", "board:d", "board:a", "board:b",
                                   "board:c", "board:d"));
}

TEST_F(ChannelTest, MismatchedBindingsFailTheTopicAndSendTheLeave) {
    subscribe("a");
    go_online();
    bj::array wrong;
    for (const char* table : {"lists_elsewhere", "lists", "tickets"}) {
        wrong.push_back(bj::object{{"event", "*"}, {"schema", "public"}, {"table", table}});
    }
    const auto out = frame(reply("board:a", "1", true, std::nullopt, wrong));
    EXPECT_THAT(emitted(out), ElementsAre(RealtimeEvent(failed(
                                  "board:a", "the server's tables do not match the request"))));
    EXPECT_THAT(sent(out),
                ElementsAre(R"({"topic":"realtime:board:a","event":"phx_leave","ref":"2",)"
                            R"("join_ref":"1","payload":{}})"));
    EXPECT_THAT(sent(tick_at(1s)), ElementsAre(join_text("a", "3", "T1")));
    // A reply without a bindings list is taken without comparing.
    EXPECT_THAT(emitted(frame(reply("board:a", "3"))),
                ElementsAre(RealtimeEvent(joined("board:a"))));
}

class ChannelShortReplies : public ChannelTest {
  protected:
    ChannelShortReplies() : ChannelTest(ChannelTiming{{50ms, 100ms}, 60s, 300ms, 10s}) {}
};

TEST_F(ChannelShortReplies, AJoinWithoutReplyTimesOutWithoutLeaving) {
    subscribe("a");
    go_online();
    EXPECT_THAT(tick_at(299ms), IsEmpty());
    const auto timed_out = tick_at(300ms);
    EXPECT_THAT(timed_out,
                ElementsAre(ChannelAction(act::Emit{failed("board:a", "join timed out")})))
        << show_actions(timed_out);
    EXPECT_THAT(sent(tick_at(350ms)), ElementsAre(join_text("a", "2", "T1")));
    // The server closes the unanswered join when the topic joins again; that
    // close names the old join and does not fail the new one.
    EXPECT_THAT(frame(channel_event("board:a", "phx_close", "1")), IsEmpty());
    EXPECT_THAT(emitted(frame(reply("board:a", "2"))),
                ElementsAre(RealtimeEvent(joined("board:a"))));
}

TEST_F(ChannelTest, ANewAccessTokenReachesEveryJoinedTopic) {
    subscribe("a");
    subscribe("b");
    go_online();
    frame(reply("board:a", "1"));
    frame(reply("board:b", "2"));
    subscribe("c");  // join ref 3, unanswered for now

    EXPECT_THAT(sent(later(0s, in::SetAccessToken{"T2"})),
                ElementsAre(R"({"topic":"realtime:board:a","event":"access_token","ref":"4",)"
                            R"("join_ref":"1","payload":{"access_token":"T2"}})",
                            R"({"topic":"realtime:board:b","event":"access_token","ref":"5",)"
                            R"("join_ref":"2","payload":{"access_token":"T2"}})"));

    // The topic that was still joining gets the token once its join is
    // answered, after Joined.
    const auto answered = frame(reply("board:c", "3"));
    EXPECT_THAT(answered,
                ElementsAre(ChannelAction(act::Emit{joined("board:c")}),
                            ChannelAction(act::Send{
                                R"({"topic":"realtime:board:c","event":"access_token","ref":"6",)"
                                R"("join_ref":"3","payload":{"access_token":"T2"}})"})))
        << show_actions(answered);

    // Joins after the change carry the new token.
    EXPECT_THAT(sent(subscribe("a")).back(), join_text("a", "8", "T2"));
}

TEST_F(ChannelTest, OnlyErrorsOfTheCurrentJoinFailTheTopic) {
    subscribe("a");
    go_online();
    frame(reply("board:a", "1"));
    subscribe("a");  // leave 2, join 3
    frame(reply("board:a", "3"));

    for (const char* event : {"phx_close", "phx_error"}) {
        EXPECT_THAT(frame(channel_event("board:a", event, "1")), IsEmpty()) << event;
    }
    EXPECT_THAT(frame(channel_event("board:zz", "phx_error", "1")), IsEmpty());
    EXPECT_THAT(emitted(frame(channel_event("board:a", "phx_error", "3"))),
                ElementsAre(RealtimeEvent(failed("board:a", "channel error"))));
    EXPECT_THAT(sent(later(1s, in::Tick{})), ElementsAre(join_text("a", "4", "T1")));
}

TEST_F(ChannelTest, BadFramesAndChangesOfTopicsNotJoinedAreSkipped) {
    subscribe("b");
    subscribe("a");
    go_online();
    frame(reply("board:a", "1"));
    for (const std::string& text : {
             std::string("not json"),
             std::string(R"([1,2,3])"),
             std::string(R"({"topic":"realtime:board:a","event":"postgres_changes",)"
                         R"("payload":{"data":{"type":"TRUNCATE","table":"lists"}}})"),
             std::string(R"({"topic":"realtime:board:a","event":"phx_reply","ref":"99",)"
                         R"("payload":{"status":"error"}})"),
             std::string(R"({"topic":"realtime:board:zz","event":"phx_error","ref":"1"})"),
             row_change("board:b", "x"),
         }) {
        EXPECT_THAT(frame(text), IsEmpty()) << text;
    }
    EXPECT_THAT(emitted(frame(row_change("board:a", "after"))),
                ElementsAre(RealtimeEvent(change_event("board:a", "after"))));
}

class ChannelLongBackoff : public ChannelTest {
  protected:
    ChannelLongBackoff() : ChannelTest(ChannelTiming{{30s}, 60s, 10s, 10s}) {}
};

TEST_F(ChannelLongBackoff, UnsubscribingLeavesOnlyJoinedTopicsAndKeepsTheRefsTight) {
    subscribe("a");
    subscribe("b");
    go_online();
    frame(reply("board:a", "1"));
    frame(reply("board:b", "2", false, "no"));

    // b waits for its retry: no join to leave, and no ref used.
    EXPECT_THAT(later(0s, in::Unsubscribe{"board:b"}), IsEmpty());
    EXPECT_THAT(sent(later(0s, in::Unsubscribe{"board:a"})),
                ElementsAre(R"({"topic":"realtime:board:a","event":"phx_leave","ref":"3",)"
                            R"("join_ref":"1","payload":{}})"));
    EXPECT_THAT(later(0s, in::Unsubscribe{"board:never"}), IsEmpty());
    EXPECT_THAT(sent(subscribe("c")), ElementsAre(join_text("c", "4", "T1")));
    // Nothing more arrives for the topics that were left.
    EXPECT_THAT(frame(row_change("board:a", "gone")), IsEmpty());
    EXPECT_THAT(frame(reply("board:b", "2")), IsEmpty());
}

// ---------------------------------------------------------------------------
// The connection

TEST_F(ChannelTest, HeartbeatsKeepTheConnectionWhileAnswered) {
    // No topics: the connection is kept all the same.
    go_online();
    EXPECT_EQ(ch_.next_deadline(), t0 + 25s);
    EXPECT_THAT(sent(tick_at(25s)), ElementsAre(frame_text(heartbeat_message("1"))));
    // A reply to something else does not count.
    frame(heartbeat_reply("7"));
    frame(heartbeat_reply("1"));
    EXPECT_THAT(sent(tick_at(50s)), ElementsAre(frame_text(heartbeat_message("2"))));

    // Unanswered for a whole period: the connection is dropped.
    const auto lost = tick_at(75s);
    EXPECT_THAT(lost, ElementsAre(ChannelAction(act::Drop{}),
                                  ChannelAction(act::Emit{realtime_event::Disconnected{}})))
        << show_actions(lost);
    EXPECT_FALSE(ch_.online());
    EXPECT_THAT(later(1s, in::Tick{}), ElementsAre(ChannelAction(act::Connect{})));
}

TEST_F(ChannelTest, ALateHeartbeatMovesTheFollowingOnes) {
    go_online();
    EXPECT_THAT(sent(tick_at(25s + 3ms)), ElementsAre(frame_text(heartbeat_message("1"))));
    EXPECT_EQ(ch_.next_deadline(), t0 + 50s) << "a little late keeps the beat";
    frame(heartbeat_reply("1"));
    EXPECT_THAT(sent(tick_at(62s)), ElementsAre(frame_text(heartbeat_message("2"))));
    EXPECT_EQ(ch_.next_deadline(), t0 + 87s) << "no burst to catch up";
}

// Failed attempts wait 1, 2, 5, 10 and then 30 s; an attempt that is not
// through within 10 s fails; a session that received anything starts the
// sequence again, one that received nothing does not.
TEST_F(ChannelTest, BacksOffBetweenAttemptsAndStartsOverAfterASession) {
    EXPECT_THAT(ch_.start(t0), ElementsAre(ChannelAction(act::Connect{})));
    now_ = t0;
    EXPECT_EQ(ch_.next_deadline(), t0 + 10s);
    EXPECT_THAT(later(10s - 1ms, in::Tick{}), IsEmpty());
    EXPECT_THAT(later(1ms, in::Tick{}), ElementsAre(ChannelAction(act::Drop{})))
        << "the attempt's own time limit";

    const std::vector<Duration> waits = {1s, 2s, 5s, 10s, 30s, 30s};
    for (std::size_t i = 0; i < waits.size(); ++i) {
        SCOPED_TRACE("wait " + std::to_string(i));
        EXPECT_EQ(ch_.next_deadline(), now_ + waits[i]);
        EXPECT_THAT(later(waits[i] - 1ms, in::Tick{}), IsEmpty());
        EXPECT_THAT(later(1ms, in::Tick{}), ElementsAre(ChannelAction(act::Connect{})));
        // Failures report nothing.
        EXPECT_THAT(later(5ms, in::ConnectFailed{}), IsEmpty());
    }

    // A session that hears nothing does not start over...
    later(30s, in::Tick{});
    later(0s, in::Connected{});
    EXPECT_THAT(emitted(later(1s, in::ConnectionLost{})),
                ElementsAre(RealtimeEvent(realtime_event::Disconnected{})));
    EXPECT_EQ(ch_.next_deadline(), now_ + 30s);
    // ... one that hears anything does.
    later(30s, in::Tick{});
    later(0s, in::Connected{});
    frame(R"({"event":"hello"})");
    later(1s, in::ConnectionLost{});
    EXPECT_EQ(ch_.next_deadline(), now_ + 1s);
}

// A connection refused for good (a 401 on the upgrade, say) must not leave
// live boards looking saved: the first failed attempt of an outage reports
// Disconnected, the ones after it nothing more.
TEST_F(ChannelTest, FailedAttemptsReportTheOutageOnce) {
    subscribe("a");
    EXPECT_THAT(ch_.start(t0), ElementsAre(ChannelAction(act::Connect{})));
    now_ = t0;
    EXPECT_THAT(later(5ms, in::ConnectFailed{}),
                ElementsAre(ChannelAction(act::Emit{realtime_event::Disconnected{}})));
    later(1s, in::Tick{});
    EXPECT_THAT(later(5ms, in::ConnectFailed{}), IsEmpty());
    later(2s, in::Tick{});
    EXPECT_THAT(later(10s, in::Tick{}), ElementsAre(ChannelAction(act::Drop{})))
        << "an attempt that takes too long fails the same way";

    // A session ends the outage; losing it starts the next one.
    later(5s, in::Tick{});
    later(0s, in::Connected{});
    frame(reply("board:a", "1"));
    EXPECT_THAT(emitted(later(1s, in::ConnectionLost{})),
                ElementsAre(RealtimeEvent(realtime_event::Disconnected{})));
    later(1s, in::Tick{});
    EXPECT_THAT(later(5ms, in::ConnectFailed{}), IsEmpty()) << "reported with the loss";

    later(2s, in::Tick{});
    later(0s, in::Connected{});
    later(0s, in::ConnectionLost{});
    later(5s, in::Tick{});
    EXPECT_THAT(later(5ms, in::ConnectFailed{}), IsEmpty());
}

TEST_F(ChannelTest, WithoutTopicsAFailedAttemptReportsNothing) {
    ch_.start(t0);
    EXPECT_THAT(at(5ms, in::ConnectFailed{}), IsEmpty());
    // A topic subscribed during the outage hears of it at the next failure.
    subscribe("a");
    later(1s, in::Tick{});
    EXPECT_THAT(later(5ms, in::ConnectFailed{}),
                ElementsAre(ChannelAction(act::Emit{realtime_event::Disconnected{}})));
}

TEST_F(ChannelTest, NewsOfAConnectionItIsNotWaitingForIsIgnored) {
    subscribe("a");
    // Before start() nothing but commands counts.
    EXPECT_THAT(at(0s, in::Connected{}), IsEmpty());
    EXPECT_THAT(at(0s, in::Tick{}), IsEmpty());
    EXPECT_FALSE(ch_.online());
    go_online();
    EXPECT_THAT(later(0s, in::Connected{}), IsEmpty()) << "already online";
    EXPECT_THAT(later(0s, in::ConnectFailed{}), IsEmpty());
    later(0s, in::ConnectionLost{});
    EXPECT_THAT(later(0s, in::ConnectionLost{}), IsEmpty()) << "already lost";
    EXPECT_THAT(frame(reply("board:a", "1")), IsEmpty()) << "no session";
}

// ---------------------------------------------------------------------------
// Bindings

TEST(RealtimeBindings, MatchInOrderWithFilters) {
    const std::vector<PgChange> wanted = {
        {"*", "lists", "board_id=eq.b"}, {"DELETE", "lists", std::nullopt}, {"*", "tickets", ""}};
    const std::vector<ServerBinding> exact = {{"*", "public", "lists", "board_id=eq.b"},
                                              {"DELETE", "public", "lists", std::nullopt},
                                              {"*", "public", "tickets", std::nullopt}};
    EXPECT_TRUE(bindings_match(wanted, exact));
    EXPECT_TRUE(bindings_match({}, {}));
    EXPECT_TRUE(bindings_match({}, exact));

    auto extra = exact;
    extra.push_back({"x", "y", "z", "w"});
    EXPECT_TRUE(bindings_match(wanted, extra));

    auto empty_filters = exact;
    empty_filters[1].filter = "";
    EXPECT_TRUE(bindings_match(wanted, empty_filters));

    struct Case {
        const char* name;
        std::function<void(std::vector<ServerBinding>&)> change;
    };
    const std::vector<Case> cases = {
        {"fewer", [](auto& b) { b.pop_back(); }},
        {"schema", [](auto& b) { b[0].schema = "private"; }},
        {"event", [](auto& b) { b[1].event = "delete"; }},
        {"table", [](auto& b) { b[2].table = "lists"; }},
        {"filter differs", [](auto& b) { b[0].filter = "board_id=eq.c"; }},
        {"filter missing", [](auto& b) { b[0].filter.reset(); }},
        {"filter added", [](auto& b) { b[1].filter = "id=eq.1"; }},
        {"order", [](auto& b) { std::swap(b[0], b[1]); }},
    };
    for (const auto& c : cases) {
        auto changed = exact;
        c.change(changed);
        EXPECT_FALSE(bindings_match(wanted, changed)) << c.name;
    }
}

}  // namespace
}  // namespace mirl_core::realtime
