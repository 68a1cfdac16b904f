// The realtime topic hub: with a recording link on a hand-driven io_context,
// and once end to end with the realtime client against the fake service.
#include "driver/hub.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "fake_service/service.hpp"
#include "realtime/client.hpp"
#include "realtime/protocol.hpp"
#include "rt/future.hpp"
#include "rt/future_await.hpp"
#include "rt/oneshot.hpp"
#include "rt/queue.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "rt/test_support.hpp"

namespace mirl_core::driver::hub_tests {
namespace {

namespace bj = boost::json;
namespace ev = realtime::realtime_event;
using namespace std::chrono_literals;
using realtime::ChangeEvent;
using realtime::ChangeKind;
using realtime::PgChange;
using realtime::RealtimeEvent;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// What the hub asked of its link, in order; "dropped" when the hub let it go.
struct LinkCall {
    std::string op;
    std::string arg;
    std::vector<PgChange> changes;

    friend bool operator==(const LinkCall&, const LinkCall&) = default;
};

void PrintTo(const LinkCall& c, std::ostream* os) {
    *os << c.op << '(' << c.arg;
    for (const auto& ch : c.changes) {
        *os << ", " << ch.event << ' ' << ch.table << ' ' << ch.filter.value_or("-");
    }
    *os << ')';
}

LinkCall sub(std::string topic, std::vector<PgChange> changes) {
    return {"subscribe", std::move(topic), std::move(changes)};
}
LinkCall unsub(std::string topic) {
    return {"unsubscribe", std::move(topic), {}};
}
LinkCall token(std::string t) {
    return {"set_access_token", std::move(t), {}};
}
const LinkCall dropped{"dropped", "", {}};

struct Record {
    std::mutex mutex;
    std::vector<LinkCall> calls;
    std::vector<std::string> connects;                  // the tokens Connector::realtime got
    std::vector<bool> connected_on_hub_executor;        // per connect
    std::vector<rt::QueueSender<RealtimeEvent>> feeds;  // per connect

    void add(LinkCall c) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(c));
    }
    std::vector<LinkCall> take_calls() {
        std::lock_guard lock(mutex);
        return std::exchange(calls, {});
    }
};

class RecordingLink final : public RealtimeLink {
  public:
    explicit RecordingLink(std::shared_ptr<Record> record) : record_(std::move(record)) {}
    ~RecordingLink() override { record_->add(dropped); }

    void subscribe(std::string topic, std::vector<PgChange> changes) override {
        record_->add(sub(std::move(topic), std::move(changes)));
    }
    void unsubscribe(std::string topic) override { record_->add(unsub(std::move(topic))); }
    void set_access_token(std::string t) override { record_->add(token(std::move(t))); }

  private:
    std::shared_ptr<Record> record_;
};

class RecordingConnector final : public Connector {
  public:
    RecordingConnector(std::shared_ptr<Record> record, rt::Executor hub_executor,
                       std::size_t capacity)
        : record_(std::move(record)), hub_executor_(std::move(hub_executor)), capacity_(capacity) {}

    std::shared_ptr<api::Transport> transport(std::shared_ptr<api::TokenSource>) override {
        ADD_FAILURE() << "the hub never asks for a transport";
        return nullptr;
    }

    LinkStart realtime(rt::Executor executor, std::string access_token) override {
        auto [tx, rx] = rt::make_queue<RealtimeEvent>(capacity_);
        std::lock_guard lock(record_->mutex);
        record_->connects.push_back(std::move(access_token));
        record_->connected_on_hub_executor.push_back(executor == hub_executor_);
        record_->feeds.push_back(std::move(tx));
        return {std::make_unique<RecordingLink>(record_), std::move(rx)};
    }

  private:
    std::shared_ptr<Record> record_;
    rt::Executor hub_executor_;
    std::size_t capacity_;
};

// A driver's end of its realtime channel.
struct Driver {
    rt::QueueReceiver<RtEvent> rx;
    std::optional<RtSender> own;  // a driver keeps a sender of its own

    // Everything delivered so far, and whether the channel has ended.
    std::pair<std::vector<RtEvent>, bool> received() {
        std::vector<RtEvent> got;
        for (;;) {
            auto next = rx.try_recv();
            if (!next) {
                return {std::move(got), next.error() == rt::TryRecvError::Closed};
            }
            got.push_back(std::move(*next));
        }
    }
    std::vector<RtEvent> events() { return received().first; }
    bool closed() { return received().second; }
};

const std::vector<PgChange> changes_a{{"*", "lists", "board_id=eq.a"}, {"DELETE", "lists", {}}};
const std::vector<PgChange> changes_b{{"*", "tickets", ""}};

ChangeEvent row(std::string id) {
    return {"tickets", bj::object{{"id", std::move(id)}}, nullptr, ChangeKind::Update};
}

rt::Awaitable<void> feed_all(rt::QueueSender<RealtimeEvent> tx, std::vector<RealtimeEvent> events) {
    for (auto& e : events) {
        auto send = tx.send_wait(std::move(e));
        if (!co_await std::move(send)) {
            co_return;
        }
    }
}

class HubTest : public ::testing::Test {
  protected:
    explicit HubTest(std::size_t capacity = realtime::event_capacity)
        : connector_(std::make_shared<RecordingConnector>(record_, driven_.ex, capacity)),
          hub_(Hub::create(connector_, rt::Handle{driven_.ex, driven_.ex})) {}

    // Subscribes the topic with a channel whose only sender is the hub's.
    Driver subscribe(std::string topic, std::vector<PgChange> changes) {
        auto [tx, rx] = rt::make_queue<RtEvent>();
        hub_->subscribe(std::move(topic), std::move(changes), std::move(tx));
        return Driver{std::move(rx), std::nullopt};
    }
    // As a board driver does: it keeps a sender, so its channel never ends.
    Driver subscribe_keeping(std::string topic, std::vector<PgChange> changes) {
        auto [tx, rx] = rt::make_queue<RtEvent>();
        hub_->subscribe(std::move(topic), std::move(changes), tx);
        return Driver{std::move(rx), std::move(tx)};
    }

    std::vector<std::string> connects() {
        std::lock_guard lock(record_->mutex);
        return record_->connects;
    }
    rt::QueueSender<RealtimeEvent> feed_channel() {
        std::lock_guard lock(record_->mutex);
        return record_->feeds.at(0);
    }
    // Puts the events on the link's channel and lets the pump route them.
    void feed(std::vector<RealtimeEvent> events) {
        auto task = rt::spawn(driven_.ex, feed_all(feed_channel(), std::move(events)));
        driven_.poll();
        ASSERT_TRUE(task.is_finished());
    }

    rt::testing::Driven driven_;
    std::shared_ptr<Record> record_ = std::make_shared<Record>();
    std::shared_ptr<RecordingConnector> connector_;
    std::shared_ptr<Hub> hub_;
};

TEST_F(HubTest, TheFirstNonEmptyTokenLinksAndSubscribesEveryRecordedRoute) {
    auto a = subscribe("board:a", changes_a);
    auto b = subscribe("board:b", changes_b);
    hub_->set_token("");
    EXPECT_THAT(connects(), IsEmpty());
    EXPECT_THAT(record_->take_calls(), IsEmpty());

    hub_->set_token("t1");
    EXPECT_THAT(connects(), ElementsAre("t1"));
    EXPECT_THAT(record_->take_calls(),
                UnorderedElementsAre(sub("board:a", changes_a), sub("board:b", changes_b)));
    {
        std::lock_guard lock(record_->mutex);
        EXPECT_THAT(record_->connected_on_hub_executor, ElementsAre(true));
    }

    // Later tokens only reach the link; an empty one is still ignored.
    hub_->set_token("t2");
    hub_->set_token("");
    hub_->set_token("t3");
    EXPECT_THAT(connects(), ElementsAre("t1"));
    EXPECT_THAT(record_->take_calls(), ElementsAre(token("t2"), token("t3")));

    // Once linked, a new route goes to the link at once.
    auto c = subscribe("board:c", changes_b);
    EXPECT_THAT(record_->take_calls(), ElementsAre(sub("board:c", changes_b)));

    // The pump holds the hub only while it routes.
    driven_.poll();
    EXPECT_EQ(hub_.use_count(), 1);
    EXPECT_FALSE(a.closed());
    EXPECT_FALSE(b.closed());
    EXPECT_FALSE(c.closed());
}

class HubResubscribe : public HubTest, public ::testing::WithParamInterface<bool> {};

TEST_P(HubResubscribe, KeepsOnlyTheSecondRoute) {
    const bool linked_first = GetParam();
    if (linked_first) {
        hub_->set_token("t1");
    }
    auto first = subscribe("board:a", changes_a);
    auto second = subscribe("board:a", changes_b);
    EXPECT_TRUE(first.closed()) << "the replaced route's sender is dropped";
    EXPECT_FALSE(second.closed());
    if (linked_first) {
        // Both reach the link, which replaces the first itself.
        EXPECT_THAT(record_->take_calls(),
                    ElementsAre(sub("board:a", changes_a), sub("board:a", changes_b)));
    } else {
        hub_->set_token("t1");
        EXPECT_THAT(record_->take_calls(), ElementsAre(sub("board:a", changes_b)));
    }
    driven_.poll();
    feed({ev::Joined{"board:a"}});
    EXPECT_THAT(second.events(), ElementsAre(RtEvent(rt_event::Joined{})));
}

INSTANTIATE_TEST_SUITE_P(Hub, HubResubscribe, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Linked" : "Unlinked"; });

TEST_F(HubTest, UnsubscribeReachesTheLinkOnlyForARecordedTopic) {
    // Unlinked: the route is gone before the link comes, so the link never
    // hears of it.
    auto gone = subscribe("board:gone", changes_a);
    hub_->unsubscribe("board:gone");
    EXPECT_TRUE(gone.closed());
    hub_->set_token("t1");
    EXPECT_THAT(record_->take_calls(), IsEmpty());

    hub_->unsubscribe("board:never");
    EXPECT_THAT(record_->take_calls(), IsEmpty());

    auto a = subscribe("board:a", changes_a);
    hub_->unsubscribe("board:a");
    hub_->unsubscribe("board:a");
    EXPECT_TRUE(a.closed());
    EXPECT_THAT(record_->take_calls(), ElementsAre(sub("board:a", changes_a), unsub("board:a")));

    driven_.poll();
    feed({ev::Joined{"board:a"}, ev::Disconnected{}});  // no route left: dropped
}

TEST_F(HubTest, EventsReachTheirTopicAndDisconnectedReachesEveryRoute) {
    auto a = subscribe("board:a", changes_a);
    auto b = subscribe("board:b", changes_b);
    auto never_joined = subscribe("board:c", changes_b);
    auto closed = subscribe("board:d", changes_b);
    closed.rx.close();  // a driver that has stopped listening
    hub_->set_token("t1");
    driven_.poll();

    feed({ev::Joined{"board:a"}, ev::Change{"board:a", row("1")},
          ev::Failed{"board:b", "the server's tables do not match the request"},
          ev::Joined{"board:d"}, ev::Joined{"board:unknown"}, ev::Change{"board:unknown", row("x")},
          ev::Failed{"board:unknown", "join refused"}, ev::Disconnected{},
          ev::Change{"board:a", row("2")}});

    EXPECT_THAT(
        a.events(),
        ElementsAre(RtEvent(rt_event::Joined{}), RtEvent(rt_event::Change{row("1")}),
                    RtEvent(rt_event::Disconnected{}), RtEvent(rt_event::Change{row("2")})));
    EXPECT_THAT(b.events(),
                ElementsAre(RtEvent(rt_event::Failed{}), RtEvent(rt_event::Disconnected{})));
    EXPECT_THAT(never_joined.events(), ElementsAre(RtEvent(rt_event::Disconnected{})));
    EXPECT_THAT(closed.events(), IsEmpty());
}

class HubSmallChannel : public HubTest {
  protected:
    HubSmallChannel() : HubTest(2) {}
};

TEST_F(HubSmallChannel, EachDriverGetsItsEventsInTheOrderThePumpReceivedThem) {
    // With two places on the link's channel, the feeder and the pump take
    // turns many times.
    auto a = subscribe("board:a", changes_a);
    auto b = subscribe("board:b", changes_b);
    hub_->set_token("t1");
    driven_.poll();

    std::vector<RealtimeEvent> in;
    std::vector<RtEvent> want_a;
    std::vector<RtEvent> want_b;
    for (int i = 0; i < 40; ++i) {
        const std::string topic = i % 3 == 0 ? "board:b" : "board:a";
        in.push_back(ev::Change{topic, row(std::to_string(i))});
        (topic == "board:a" ? want_a : want_b).push_back(rt_event::Change{row(std::to_string(i))});
        if (i % 10 == 9) {
            in.push_back(ev::Disconnected{});
            want_a.push_back(rt_event::Disconnected{});
            want_b.push_back(rt_event::Disconnected{});
        }
    }
    feed(std::move(in));
    EXPECT_EQ(a.events(), want_a);
    EXPECT_EQ(b.events(), want_b);
}

TEST_F(HubTest, StopEndsEverythingWithoutEvents) {
    auto a = subscribe("board:a", changes_a);
    auto b = subscribe_keeping("board:b", changes_b);
    hub_->set_token("t1");
    driven_.poll();  // the pump waits
    record_->take_calls();

    // Events already on their way when the hub stops go nowhere.
    auto tx = feed_channel();
    auto late = rt::spawn(driven_.ex, feed_all(tx, {ev::Joined{"board:a"}, ev::Disconnected{}}));
    hub_->stop();
    EXPECT_THAT(record_->take_calls(), ElementsAre(dropped));
    driven_.poll();
    EXPECT_TRUE(late.is_finished());
    EXPECT_TRUE(tx.is_closed()) << "the pump has ended and let go of the link's channel";

    EXPECT_EQ(a.received(), (std::pair<std::vector<RtEvent>, bool>{{}, true}));
    EXPECT_EQ(b.received(), (std::pair<std::vector<RtEvent>, bool>{{}, false}));

    // A stopped hub stays stopped.
    auto c = subscribe("board:c", changes_a);
    EXPECT_TRUE(c.closed()) << "the sender is dropped at once";
    hub_->set_token("t2");
    hub_->unsubscribe("board:b");
    hub_->route(ev::Disconnected{});
    hub_->stop();
    EXPECT_THAT(connects(), ElementsAre("t1"));
    EXPECT_THAT(record_->take_calls(), IsEmpty());
    EXPECT_THAT(b.events(), IsEmpty());
}

TEST_F(HubTest, StopOnAHubThatNeverLinkedOnlyDropsTheRoutes) {
    auto a = subscribe("board:a", changes_a);
    hub_->stop();
    EXPECT_TRUE(a.closed());
    hub_->set_token("t1");
    auto b = subscribe("board:b", changes_b);
    EXPECT_TRUE(b.closed());
    EXPECT_THAT(connects(), IsEmpty());
    EXPECT_THAT(record_->take_calls(), IsEmpty());
    driven_.poll();
}

TEST_F(HubTest, ThePumpEndsAtItsNextWakeUpOnceTheHubIsGone) {
    auto a = subscribe_keeping("board:a", changes_a);
    hub_->set_token("t1");
    driven_.poll();
    record_->take_calls();
    auto tx = feed_channel();

    hub_.reset();
    EXPECT_THAT(record_->take_calls(), ElementsAre(dropped));
    EXPECT_FALSE(tx.is_closed());

    auto late = rt::spawn(driven_.ex, feed_all(tx, {ev::Joined{"board:a"}}));
    driven_.poll();
    EXPECT_TRUE(tx.is_closed());
    EXPECT_THAT(a.events(), IsEmpty());
}

TEST_F(HubTest, AnEndedLinkChannelEndsOnlyThePump) {
    auto a = subscribe("board:a", changes_a);
    hub_->set_token("t1");
    driven_.poll();
    {
        std::lock_guard lock(record_->mutex);
        record_->feeds.clear();  // the client has ended
    }
    driven_.poll();

    // The hub itself goes on: no second link, routes still reach the first.
    hub_->set_token("t2");
    hub_->route(ev::Joined{"board:a"});
    EXPECT_THAT(connects(), ElementsAre("t1"));
    EXPECT_THAT(a.events(), ElementsAre(RtEvent(rt_event::Joined{})));
    EXPECT_EQ(hub_.use_count(), 1);
}

// A driver that falls too far behind would hold ever more memory: its waiting
// changes are dropped, it hears Failed, and the topic joins again so that
// the driver's next Joined fetches what it missed. Other routes go on.
TEST_F(HubTest, ADriverTooFarBehindLosesItsChangesAndItsTopicJoinsAgain) {
    auto a = subscribe_keeping("board:a", changes_a);
    auto b = subscribe("board:b", changes_b);
    hub_->set_token("t1");
    driven_.poll();
    record_->take_calls();

    std::vector<RealtimeEvent> in{ev::Joined{"board:a"}};
    const int count = static_cast<int>(route_capacity) + 10;
    for (int i = 0; i < count; ++i) {
        in.push_back(ev::Change{"board:a", row(std::to_string(i))});
    }
    in.push_back(ev::Change{"board:b", row("b")});
    feed(std::move(in));

    std::vector<RtEvent> want{rt_event::Joined{}, rt_event::Failed{}};
    for (int i = static_cast<int>(route_capacity); i < count; ++i) {
        want.push_back(rt_event::Change{row(std::to_string(i))});
    }
    EXPECT_EQ(a.events(), want);
    EXPECT_THAT(record_->take_calls(), ElementsAre(sub("board:a", changes_a)));
    EXPECT_THAT(b.events(), ElementsAre(RtEvent(rt_event::Change{row("b")})));
}

// Refreshes on request; each answer is given by the test.
class FakeTokens final : public api::TokenSource {
  public:
    rt::Future<api::TokenResult> access_token() override {
        ADD_FAILURE() << "the hub only asks for fresh tokens";
        return refresh();
    }
    rt::Future<api::TokenResult> refresh() override {
        auto [tx, rx] = rt::make_oneshot<api::TokenResult>();
        answers.push_back(std::move(tx));
        return rt::future_of(std::move(rx), [](expected<api::TokenResult, rt::Closed> got) {
            return got ? std::move(*got)
                       : api::TokenResult(unexpected(api::AuthError(api::auth_error::Cancelled{})));
        });
    }

    std::vector<rt::OnceSender<api::TokenResult>> answers;  // one per refresh asked for
};

// The client says the server refused the access token: the hub asks for a
// fresh one (once at a time) and hands it to the link, which joins the
// refused topics with it. The drivers hear nothing of it.
TEST_F(HubTest, ARefusedTokenAsksForAFreshOne) {
    auto tokens = std::make_shared<FakeTokens>();
    hub_ = Hub::create(connector_, rt::Handle{driven_.ex, driven_.ex}, tokens);
    auto a = subscribe("board:a", changes_a);
    hub_->set_token("t1");
    driven_.poll();
    record_->take_calls();

    feed({ev::TokenRefused{}, ev::TokenRefused{}});
    ASSERT_EQ(tokens->answers.size(), 1u) << "one refresh at a time";
    tokens->answers[0].send(api::TokenResult("t2"));
    driven_.poll();
    EXPECT_THAT(record_->take_calls(), ElementsAre(token("t2")));

    // A failed refresh hands nothing over; the next refusal asks again.
    feed({ev::TokenRefused{}});
    ASSERT_EQ(tokens->answers.size(), 2u);
    tokens->answers[1].send(
        api::TokenResult(unexpected(api::AuthError(api::auth_error::Cancelled{}))));
    driven_.poll();
    feed({ev::TokenRefused{}});
    EXPECT_EQ(tokens->answers.size(), 3u);
    EXPECT_THAT(record_->take_calls(), IsEmpty());
    EXPECT_THAT(a.events(), IsEmpty());

    // A stopped hub asks for nothing.
    hub_->stop();
    hub_->route(ev::TokenRefused{});
    EXPECT_EQ(tokens->answers.size(), 3u);
}

// ---------------------------------------------------------------------------
// End to end: the hub over the realtime client, against the fake service.

class ClientConnector final : public Connector {
  public:
    explicit ClientConnector(std::string base_url) : base_url_(std::move(base_url)) {}

    std::shared_ptr<api::Transport> transport(std::shared_ptr<api::TokenSource>) override {
        return nullptr;
    }
    LinkStart realtime(rt::Executor executor, std::string access_token) override {
        // Nothing happens on its own while the test runs, however loaded the
        // machine: no heartbeat comes due, no join times out.
        realtime::RealtimeOptions options;
        options.backoff = {50ms, 100ms};
        options.heartbeat = 600s;
        options.reply_timeout = 600s;
        auto [client, events] = realtime::Realtime::connect_with(
            std::move(executor), base_url_, mirl_fake::default_publishable_key,
            std::move(access_token), std::move(options));
        return {std::make_unique<RealtimeClientLink>(std::move(client)), std::move(events)};
    }

  private:
    std::string base_url_;
};

// The next event within the limit, or nothing.
std::optional<RtEvent> next_within(rt::QueueReceiver<RtEvent>& rx,
                                   std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (auto got = rx.try_recv()) {
            return std::move(*got);
        }
        auto ready = std::make_shared<std::promise<void>>();
        auto fired = ready->get_future();
        rx.when_ready(rt::inline_scheduler(), [ready] { ready->set_value(); });
        if (fired.wait_until(until) != std::future_status::ready) {
            return std::nullopt;
        }
    }
}

// Skips events until one of the wanted kind arrives.
template <class E>
std::optional<E> await_kind(rt::QueueReceiver<RtEvent>& rx, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left <= 0ms) {
            return std::nullopt;
        }
        auto next = next_within(rx, left);
        if (!next) {
            return std::nullopt;
        }
        if (auto* e = std::get_if<E>(&*next)) {
            return std::move(*e);
        }
    }
}

std::vector<PgChange> board_changes(const std::string& board) {
    return {{"*", "lists", "board_id=eq." + board},
            {"DELETE", "lists", std::nullopt},
            {"*", "tickets", std::nullopt}};
}

TEST(HubOverClient, RoutesRowChangesToTheSubscribedBoardOnly) {
    auto service = mirl_fake::FakeService::start();
    ASSERT_TRUE(service) << service.error();
    auto& store = service->store();
    ASSERT_TRUE(store.add_workspace(mirl_fake::Workspace{"w1", "Work", std::nullopt}));
    for (const char* board : {"a", "b"}) {
        ASSERT_TRUE(store.add_board(bj::object{{"id", board}, {"workspace_id", "w1"}}));
    }
    auto runtime = rt::Runtime::start();
    ASSERT_TRUE(runtime) << runtime.error();

    auto hub =
        Hub::create(std::make_shared<ClientConnector>(service->base_url()), (*runtime)->handle());
    auto [tx_a, rx_a] = rt::make_queue<RtEvent>();
    auto [tx_b, rx_b] = rt::make_queue<RtEvent>();
    hub->subscribe("board:a", board_changes("a"), tx_a);
    hub->subscribe("board:b", board_changes("b"), tx_b);
    hub->set_token("T1");
    // Row changes flow once the server says so, which the second Joined
    // reports; a change before it may be missed, which the driver's refetch
    // after Joined covers.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(await_kind<rt_event::Joined>(rx_a, 10s));
        ASSERT_TRUE(await_kind<rt_event::Joined>(rx_b, 10s));
    }

    ASSERT_TRUE(store.add_list(bj::object{{"id", "la"}, {"board_id", "a"}}));
    auto change = await_kind<rt_event::Change>(rx_a, 10s);
    ASSERT_TRUE(change) << "no row change reached board a";
    EXPECT_EQ(change->change.table, "lists");
    EXPECT_EQ(change->change.kind, ChangeKind::Insert);
    EXPECT_EQ(change->change.record.as_object().at("board_id"), bj::value("a"));
    EXPECT_FALSE(await_kind<rt_event::Change>(rx_b, 300ms)) << "board b heard of board a's rows";

    // Stopping closes the connection and tells the drivers nothing.
    hub->stop();
    EXPECT_TRUE(service->realtime().wait_for_closed_by_client(1, 10000ms));
    EXPECT_FALSE(next_within(rx_a, 300ms));
    EXPECT_FALSE(next_within(rx_b, 0ms));
    (*runtime)->shutdown();
}

}  // namespace
}  // namespace mirl_core::driver::hub_tests
