// The realtime client's I/O shell against the fake service's realtime
// socket, on the core runtime, with short timings. What the channel decides
// is tested without a socket in channel_test.cpp.
#include "realtime/client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fake_service/service.hpp"
#include "realtime/support.hpp"
#include "rt/clock.hpp"
#include "rt/runtime.hpp"

namespace mirl_core::realtime {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;
using namespace testing_support;
using Clock = std::chrono::steady_clock;

struct Client {
    Realtime link;
    EventReceiver events;
};

class RealtimeClient : public ::testing::Test {
  protected:
    void SetUp() override {
        auto service = mirl_fake::FakeService::start();
        ASSERT_TRUE(service) << service.error();
        service_.emplace(std::move(*service));
        auto runtime = rt::Runtime::start();
        ASSERT_TRUE(runtime) << runtime.error();
        runtime_ = std::move(*runtime);

        auto& store = service_->store();
        ASSERT_TRUE(store.add_workspace(mirl_fake::Workspace{"w1", "Work", std::nullopt}));
        for (const char* board : {"a", "b", "c"}) {
            ASSERT_TRUE(store.add_board(bj::object{{"id", board}, {"workspace_id", "w1"}}));
            const std::string list = std::string("l") + board;
            ASSERT_TRUE(store.add_list(bj::object{{"id", list}, {"board_id", board}}));
            ASSERT_TRUE(
                store.add_ticket(bj::object{{"id", std::string("t") + board}, {"list_id", list}}));
        }
    }

    // Timings under which nothing happens on its own during a test, so that
    // refs are predictable and a loaded machine sends no heartbeat late:
    // only reconnects and rejoins run, on the real clock, after short waits.
    static RealtimeOptions quiet() {
        RealtimeOptions o;
        o.backoff = {50ms, 100ms};
        o.heartbeat = 600s;
        o.reply_timeout = 600s;
        return o;
    }

    // Every wait on a clock that moves only when the test says.
    static RealtimeOptions on(const rt::FakeClock& fake) {
        RealtimeOptions o = quiet();
        o.heartbeat = 25s;
        o.reply_timeout = 10s;
        o.clock = fake.clock();
        return o;
    }

    Client start(RealtimeOptions options = quiet(), std::string token = "T1") {
        auto [link, events] = Realtime::connect_with(
            runtime_->handle().executor, service_->base_url(), mirl_fake::default_publishable_key,
            std::move(token), std::move(options));
        return Client{std::move(link), std::move(events)};
    }

    mirl_fake::RealtimeEndpoint& server() { return service_->realtime(); }

    // The frames the server received on a connection, parsed.
    std::vector<bj::object> frames(std::size_t connection = 0) {
        std::vector<bj::object> out;
        for (const auto& f : server().frames()) {
            if (connection == 0 || f.connection == connection) {
                out.push_back(bj::parse(f.text).as_object());
            }
        }
        return out;
    }

    static bool is(const bj::object& frame, std::string_view topic, std::string_view event) {
        return frame.at("topic").as_string() == topic && frame.at("event").as_string() == event;
    }

    bool wait_for_frame(std::string_view topic, std::string_view event, std::size_t count = 1) {
        return server().wait_for_frames(
            [&](const std::vector<mirl_fake::RealtimeFrame>& all) {
                std::size_t n = 0;
                for (const auto& f : all) {
                    auto v = bj::parse(f.text).as_object();
                    n += is(v, topic, event) ? 1 : 0;
                }
                return n >= count;
            },
            kLimit);
    }

    // Waits until the topic's join was answered and its changes flow (the
    // second Joined, after "Subscribed to PostgreSQL").
    static void await_streaming(Client& c, const std::string& topic) {
        ASSERT_TRUE(await_event(c.events, joined(topic)));
        ASSERT_TRUE(await_event(c.events, joined(topic)));
    }

    // Declared first: it outlives the runtime, whose shutdown ends the clients.
    std::optional<mirl_fake::FakeService> service_;
    std::unique_ptr<rt::Runtime> runtime_;
};

// ---------------------------------------------------------------------------

TEST_F(RealtimeClient, OpensTheKeyedSocketAndJoinsInNameOrderWithFiltersAndToken) {
    // The socket opens only after both subscriptions are queued.
    auto upgrade = std::make_shared<mirl_fake::Gate>();
    service_->fail_next(mirl_fake::Fault::held(upgrade));
    rt::FakeClock fake;
    auto c = start(on(fake));
    c.link.subscribe("board:b", board_changes("b"));
    c.link.subscribe("board:a", board_changes("a"));
    upgrade->open();

    // Both joined: nothing is being sent, so the one sleep is the heartbeat's.
    ASSERT_TRUE(await_event(c.events, joined("board:a")));
    ASSERT_TRUE(await_event(c.events, joined("board:b")));
    ASSERT_TRUE(fake.wait_for_sleepers(1, kLimit));
    fake.advance(25s);
    ASSERT_TRUE(server().wait_for_frames([](const auto& f) { return f.size() >= 3; }, kLimit));
    const auto got = server().frames();
    EXPECT_EQ(got[0].text,
              R"({"topic":"realtime:board:a","event":"phx_join","ref":"1","join_ref":"1",)"
              R"("payload":{"config":{"broadcast":{"ack":false,"self":false},)"
              R"("presence":{"enabled":false},"postgres_changes":[)"
              R"({"event":"*","schema":"public","table":"lists","filter":"board_id=eq.a"},)"
              R"({"event":"DELETE","schema":"public","table":"lists"},)"
              R"({"event":"*","schema":"public","table":"tickets"}],"private":false},)"
              R"("access_token":"T1"}})");
    EXPECT_EQ(got[1].text,
              R"({"topic":"realtime:board:b","event":"phx_join","ref":"2","join_ref":"2",)"
              R"("payload":{"config":{"broadcast":{"ack":false,"self":false},)"
              R"("presence":{"enabled":false},"postgres_changes":[)"
              R"({"event":"*","schema":"public","table":"lists","filter":"board_id=eq.b"},)"
              R"({"event":"DELETE","schema":"public","table":"lists"},)"
              R"({"event":"*","schema":"public","table":"tickets"}],"private":false},)"
              R"("access_token":"T1"}})");
    // Heartbeats take their refs from the same counter.
    EXPECT_EQ(got[2].text, R"({"topic":"phoenix","event":"heartbeat","payload":{},"ref":"3"})");

    bool upgraded = false;
    for (const auto& r : service_->requests()) {
        if (r.target.starts_with("/realtime/")) {
            EXPECT_EQ(r.target, "/realtime/v1/websocket?apikey=fake-publishable-key&vsn=1.0.0");
            upgraded = true;
        }
    }
    EXPECT_TRUE(upgraded);
}

TEST_F(RealtimeClient, RowChangesReachTheTopicOfTheirBoard) {
    auto c = start();
    c.link.subscribe("board:a", board_changes("a"));
    c.link.subscribe("board:b", board_changes("b"));
    std::vector<RealtimeEvent> seen;
    for (int i = 0; i < 4; ++i) {
        auto next = next_event(c.events);
        ASSERT_TRUE(next.event);
        ASSERT_TRUE(std::holds_alternative<realtime_event::Joined>(*next.event))
            << describe(*next.event);
    }

    auto& store = service_->store();
    ASSERT_TRUE(store.add_list(bj::object{{"id", "la2"}, {"board_id", "a"}, {"title", "New"}}));
    // Board c is not subscribed: nothing of it arrives.
    ASSERT_TRUE(store.add_list(bj::object{{"id", "lc2"}, {"board_id", "c"}}));
    ASSERT_TRUE(store.call("tickets_update", bj::object{{"ticket_id", "tb"}, {"title", "Renamed"}},
                           std::nullopt));
    ASSERT_TRUE(store.call("lists_delete", bj::object{{"list_id", "la2"}}, std::nullopt));

    auto first = next_event(c.events);
    ASSERT_TRUE(first.event);
    auto* insert = std::get_if<realtime_event::Change>(&*first.event);
    ASSERT_NE(insert, nullptr) << describe(*first.event);
    EXPECT_EQ(insert->topic, "board:a");
    EXPECT_EQ(insert->change.kind, ChangeKind::Insert);
    EXPECT_EQ(insert->change.table, "lists");
    EXPECT_EQ(insert->change.record.at("title"), "New");
    EXPECT_TRUE(insert->change.old_record.is_null());

    auto second = next_event(c.events);
    ASSERT_TRUE(second.event);
    auto* update = std::get_if<realtime_event::Change>(&*second.event);
    ASSERT_NE(update, nullptr) << describe(*second.event);
    EXPECT_EQ(update->topic, "board:b");
    EXPECT_EQ(update->change.kind, ChangeKind::Update);
    EXPECT_EQ(update->change.table, "tickets");
    EXPECT_EQ(update->change.record.at("title"), "Renamed");
    EXPECT_EQ(update->change.old_record.at("id"), "tb");

    auto third = next_event(c.events);
    ASSERT_TRUE(third.event);
    auto* removal = std::get_if<realtime_event::Change>(&*third.event);
    ASSERT_NE(removal, nullptr) << describe(*third.event);
    EXPECT_EQ(removal->topic, "board:a");
    EXPECT_EQ(removal->change.kind, ChangeKind::Delete);
    EXPECT_EQ(removal->change.table, "lists");
    EXPECT_TRUE(removal->change.record.is_null());
    EXPECT_EQ(removal->change.old_record.at("id"), "la2");

    for (const auto& e : drain(c.events, 300ms)) {
        ADD_FAILURE() << "unexpected " << describe(e);
    }
}

// Up to event_capacity events arrive complete and in order when the
// consumer reads only afterwards.
TEST_F(RealtimeClient, ASlowConsumerLosesNothingUpToTheCapacity) {
    auto c = start(quiet());
    c.link.subscribe("board:a", board_changes("a"));
    await_streaming(c, "board:a");
    const int count = static_cast<int>(event_capacity);
    for (int i = 0; i < count; ++i) {
        ASSERT_TRUE(service_->store().add_list(
            bj::object{{"id", "n" + std::to_string(i)}, {"board_id", "a"}}));
    }
    for (int i = 0; i < count; ++i) {
        auto next = next_event(c.events);
        ASSERT_TRUE(next.event) << "event " << i;
        auto* change = std::get_if<realtime_event::Change>(&*next.event);
        ASSERT_NE(change, nullptr) << describe(*next.event);
        ASSERT_EQ(change->change.record.at("id"), bj::value("n" + std::to_string(i)));
    }
}

// A consumer further behind than that would hold ever more memory: the
// waiting changes are dropped, and it hears Failed for the topic, which joins
// again (so the consumer fetches what it missed).
TEST_F(RealtimeClient, AConsumerTooFarBehindLosesTheChangesAndHearsFailed) {
    auto c = start(quiet());
    c.link.subscribe("board:a", board_changes("a"));
    await_streaming(c, "board:a");
    constexpr int count = 600;
    for (int i = 0; i < count; ++i) {
        ASSERT_TRUE(service_->store().add_list(
            bj::object{{"id", "n" + std::to_string(i)}, {"board_id", "a"}}));
    }
    // The client takes the burst in and joins again meanwhile.
    ASSERT_TRUE(wait_for_frame("realtime:board:a", "phx_join", 2));
    EXPECT_LE(c.events.size(), event_capacity);
    std::vector<RealtimeEvent> before;
    ASSERT_TRUE(
        await_event(c.events, failed("board:a", std::string(consumer_behind_reason)), &before));
    EXPECT_LT(before.size(), event_capacity);
    ASSERT_TRUE(await_event(c.events, joined("board:a")));
}

TEST_F(RealtimeClient, AnUnansweredHeartbeatDropsTheConnectionAndItReconnects) {
    rt::FakeClock fake;
    auto c = start(on(fake));
    c.link.subscribe("board:a", board_changes("a"));
    await_streaming(c, "board:a");

    server().answer_heartbeats(false);
    ASSERT_TRUE(fake.wait_for_sleepers(1, kLimit));
    fake.advance(25s);
    ASSERT_TRUE(wait_for_frame("phoenix", "heartbeat"));
    ASSERT_TRUE(fake.wait_for_sleepers(1, kLimit));
    fake.advance(25s);  // the next is due, the last still unanswered
    std::vector<RealtimeEvent> before;
    ASSERT_TRUE(await_event(c.events, realtime_event::Disconnected{}, &before));
    EXPECT_TRUE(before.empty());
    EXPECT_TRUE(server().wait_for_open_connections(0, kLimit));

    server().answer_heartbeats(true);
    ASSERT_TRUE(fake.wait_for_sleepers(1, kLimit));
    fake.advance(100ms);  // the back-off
    ASSERT_TRUE(await_event(c.events, joined("board:a")));
    EXPECT_EQ(server().connection_count(), 2u);
}

TEST_F(RealtimeClient, AfterADropEveryTopicRejoinsInNameOrder) {
    auto c = start(quiet());
    c.link.subscribe("board:c", board_changes("c"));
    c.link.subscribe("board:a", board_changes("a"));
    c.link.subscribe("board:b", board_changes("b"));
    for (const char* t : {"board:a", "board:b", "board:c"}) {
        ASSERT_TRUE(wait_for_frame(std::string("realtime:") + t, "phx_join"));
    }
    std::vector<RealtimeEvent> skipped;
    server().drop_connections();
    ASSERT_TRUE(await_event(c.events, realtime_event::Disconnected{}, &skipped));
    for (const char* t : {"board:a", "board:b", "board:c"}) {
        ASSERT_TRUE(await_event(c.events, joined(t)));
    }

    const auto second = frames(2);
    ASSERT_GE(second.size(), 3u);
    const std::vector<std::string> order = {"realtime:board:a", "realtime:board:b",
                                            "realtime:board:c"};
    long previous = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(is(second[i], order[i], "phx_join")) << bj::serialize(second[i]);
        const long ref = std::stol(std::string(second[i].at("ref").as_string()));
        if (i > 0) {
            EXPECT_EQ(ref, previous + 1);
        } else {
            // The counter goes on across connections.
            EXPECT_GT(ref, 3);
        }
        previous = ref;
    }
}

// Refused at the upgrade (401): the boards hear Disconnected once, while the
// client keeps trying; once the server takes it, the topic joins.
TEST_F(RealtimeClient, ARefusedUpgradeIsReportedOnce) {
    server().require_api_key("another-key");
    auto c = start(quiet());
    c.link.subscribe("board:a", board_changes("a"));
    ASSERT_TRUE(await_event(c.events, realtime_event::Disconnected{}));
    // Only the socket's upgrades reach the service here.
    ASSERT_TRUE(service_->wait_for_requests(4, kLimit)) << "it keeps trying";
    server().require_api_key(std::nullopt);
    std::vector<RealtimeEvent> before;
    ASSERT_TRUE(await_event(c.events, joined("board:a"), &before));
    for (const auto& e : before) {
        ADD_FAILURE() << "unexpected " << describe(e);
    }
}

TEST_F(RealtimeClient, AnInvalidTokenIsRefusedByTheServer) {
    service_->tokens().refuse("stale");
    auto c = start(quiet(), "stale");
    c.link.subscribe("board:a", board_changes("a"));
    EXPECT_TRUE(await_event(c.events, failed("board:a", "Invalid token")));
}

// Against the fake service: one join tries the refused token, no other join
// does, the client asks again for a fresh token when none has come after the
// first back-off step, and a fresh token joins every topic.
TEST_F(RealtimeClient, ARefusedTokenWaitsForAFreshOne) {
    service_->tokens().refuse("stale");
    rt::FakeClock fake;
    auto c = start(on(fake), "stale");
    c.link.subscribe("board:a", board_changes("a"));
    c.link.subscribe("board:b", board_changes("b"));
    ASSERT_TRUE(await_event(c.events, realtime_event::TokenRefused{}));
    ASSERT_TRUE(fake.wait_for_sleepers(1, kLimit));
    fake.advance(50ms);
    std::vector<RealtimeEvent> between;
    ASSERT_TRUE(await_event(c.events, realtime_event::TokenRefused{}, &between));
    EXPECT_TRUE(between.empty());
    c.link.set_access_token("fresh");
    ASSERT_TRUE(await_event(c.events, joined("board:a")));
    ASSERT_TRUE(await_event(c.events, joined("board:b")));
    std::size_t stale_joins = 0;
    for (const auto& f : frames()) {
        if (f.at("event") == "phx_join" && f.at("payload").at("access_token") == "stale") {
            ++stale_joins;
        }
    }
    EXPECT_EQ(stale_joins, 1u);
}

TEST_F(RealtimeClient, TheSubscribedFrameReportsTheJoinAgain) {
    server().set_subscribed_delay(400ms);
    auto c = start(quiet());
    c.link.subscribe("board:a", board_changes("a"));
    ASSERT_TRUE(await_event(c.events, joined("board:a")));
    const auto replied = Clock::now();
    // A change committed before the server subscribed is never sent.
    ASSERT_TRUE(service_->store().add_list(bj::object{{"id", "early"}, {"board_id", "a"}}));
    ASSERT_TRUE(await_event(c.events, joined("board:a")));
    EXPECT_GE(Clock::now() - replied, 300ms);
    ASSERT_TRUE(service_->store().add_list(bj::object{{"id", "late"}, {"board_id", "a"}}));
    auto next = next_event(c.events);
    ASSERT_TRUE(next.event);
    auto* change = std::get_if<realtime_event::Change>(&*next.event);
    ASSERT_NE(change, nullptr) << describe(*next.event);
    EXPECT_EQ(change->change.record.at("id"), "late");
}

TEST_F(RealtimeClient, DroppingTheHandleClosesTheSocketWithoutAnEvent) {
    auto c = start();
    c.link.subscribe("board:a", board_changes("a"));
    await_streaming(c, "board:a");
    { Realtime gone = std::move(c.link); }
    auto next = next_event(c.events);
    EXPECT_TRUE(next.closed) << (next.event ? describe(*next.event) : "timed out");
    EXPECT_TRUE(server().wait_for_closed_by_client(1, kLimit));
    EXPECT_TRUE(server().wait_for_open_connections(0, kLimit));
}

TEST_F(RealtimeClient, DroppingTheEventsEndsTheClient) {
    auto c = start();
    c.link.subscribe("board:a", board_changes("a"));
    ASSERT_TRUE(await_event(c.events, joined("board:a")));
    { EventReceiver gone = std::move(c.events); }
    EXPECT_TRUE(server().wait_for_closed_by_client(1, kLimit));
    // Requests to the ended client are dropped quietly.
    c.link.subscribe("board:b", board_changes("b"));
    c.link.set_access_token("T3");
}

TEST_F(RealtimeClient, DroppingTheHandleWhileOfflineEndsTheClient) {
    service_->stop();
    auto c = start();
    c.link.subscribe("board:a", board_changes("a"));
    // The first refused connect reports the outage.
    ASSERT_TRUE(await_event(c.events, realtime_event::Disconnected{}));
    { Realtime gone = std::move(c.link); }
    auto next = next_event(c.events);
    EXPECT_TRUE(next.closed) << (next.event ? describe(*next.event) : "timed out");
}

}  // namespace
}  // namespace mirl_core::realtime
