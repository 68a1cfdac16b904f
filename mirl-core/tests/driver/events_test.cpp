/*
 * Tests the core event types, the event channel and the workspace JSON readers and writers. The
 * first tests check the variant indices and enum values, that printing never shows session tokens,
 * and that events hold their own copies of JSON payloads. The channel tests use `drain` to empty a
 * receiver without blocking. They check that events keep their order, that the stream ends only
 * when the last sender is gone, and that sends after the receiver is gone are dropped. They also
 * check that per-sender order holds across threads and that a coroutine on another executor can
 * await the receiver. The workspace tests cover single-entry reading in object or array form, the
 * list reader that skips bad entries, the all-or-nothing list reader, and the fixed written form.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "auth/auth.hpp"
#include "driver/event_channel.hpp"

namespace {

namespace json = boost::json;
using mirl_core::api::Session;
using mirl_core::driver::CoreEvent;
using mirl_core::driver::SyncStatus;
using mirl_core::driver::Workspace;
namespace driver = mirl_core::driver;
namespace api = mirl_core::api;
namespace event = mirl_core::driver::event;

// Streams the value through its `operator<<`, so the tests can inspect the exact text form; `T`
// must have a stream operator.
template <class T>
std::string printed(const T& v) {
    std::ostringstream os;
    os << v;
    return os.str();
}

// Pins each alternative's index in `CoreEvent` and each `SyncStatus` integer value; reordering or
// inserting alternatives fails here.
TEST(CoreEvents, VariantsAndStatusesKeepTheirNumbers) {
    EXPECT_EQ(CoreEvent(event::SignedIn{}).index(), 0u);
    EXPECT_EQ(CoreEvent(event::SignedOut{}).index(), 1u);
    EXPECT_EQ(CoreEvent(event::Workspaces{}).index(), 2u);
    EXPECT_EQ(CoreEvent(event::Boards{}).index(), 3u);
    EXPECT_EQ(CoreEvent(event::BoardChanged{}).index(), 4u);
    EXPECT_EQ(CoreEvent(event::SyncChanged{}).index(), 5u);
    EXPECT_EQ(CoreEvent(event::Refused{}).index(), 6u);
    EXPECT_EQ(CoreEvent(event::Warning{}).index(), 7u);

    // A compile-time check: giving `SyncStatus` a wider underlying type stops the build rather
    // than failing a test.
    static_assert(sizeof(SyncStatus) == 1);
    EXPECT_EQ(static_cast<int>(SyncStatus::Synced), 0);
    EXPECT_EQ(static_cast<int>(SyncStatus::Sending), 1);
    EXPECT_EQ(static_cast<int>(SyncStatus::Waiting), 2);
}

TEST(CoreEvents, SessionsNeverPrintTheirTokens) {
    api::Session s{"acc-SECRET-1", "ref-SECRET-2", "user-7", "a@example.com", 1700000000};
    // Three print paths are checked: `Session`'s own operator, the `SignedIn` event's, and gtest's
    // printer for the whole variant. Each must show the user id and "<redacted>" but no token
    // text.
    for (const std::string& out : {printed(s), printed(event::SignedIn{s}),
                                   ::testing::PrintToString(CoreEvent(event::SignedIn{s}))}) {
        SCOPED_TRACE(out);
        EXPECT_EQ(out.find("SECRET"), std::string::npos);
        EXPECT_NE(out.find("user-7"), std::string::npos);
        EXPECT_NE(out.find("<redacted>"), std::string::npos);
    }
    // With an empty access token the printer writes "<empty>" instead of "<redacted>", while the
    // refresh token stays hidden.
    api::Session restored{"", "ref-SECRET-2", "user-7", std::nullopt, 0};
    std::string out = printed(restored);
    EXPECT_EQ(out.find("SECRET"), std::string::npos);
    EXPECT_NE(out.find("access_token: <empty>"), std::string::npos) << out;
}

TEST(CoreEvents, EventsOwnTheirPayloads) {
    json::value board = json::parse(R"({"id":"b1","name":"Roadmap"})");
    // Changing the original `board` afterwards must not reach the event, which shows that `Boards`
    // keeps its own copy of the JSON.
    CoreEvent e = event::Boards{"w1", {board}};
    board.as_object()["name"] = "changed";
    EXPECT_EQ(std::get<event::Boards>(e).boards[0].at("name"), "Roadmap");
    // Equality is by value: an event built from freshly parsed, identical JSON compares equal.
    EXPECT_EQ(e, CoreEvent(event::Boards{"w1", {json::parse(R"({"id":"b1","name":"Roadmap"})")}}));
    // Ids are printed quoted, JSON is serialized compactly and `SyncStatus` is printed by name.
    EXPECT_EQ(printed(std::get<event::Boards>(e)),
              R"(Boards("w1", [{"id":"b1","name":"Roadmap"}]))");
    EXPECT_EQ(printed(event::SyncChanged{"b1", SyncStatus::Waiting}),
              R"(SyncChanged("b1", Waiting))");
}

// Takes everything queued so far; nullopt once the stream has ended and is empty.
std::optional<std::vector<CoreEvent>> drain(driver::EventReceiver& rx) {
    std::vector<CoreEvent> out;
    for (;;) {
        // Never blocks; the error tells an empty but open channel apart from a closed one.
        auto e = rx.try_recv();
        if (e) {
            out.push_back(std::move(*e));
        } else if (e.error() == mirl_core::rt::TryRecvError::Closed && out.empty()) {
            return std::nullopt;
        } else {
            return out;
        }
    }
}

TEST(EventChannel, EventsArriveInOrderAndTheStreamEndsWithTheLastSender) {
    auto [tx, rx] = driver::event_channel();
    // The copy is a second sender, so the channel stays open until both are gone.
    auto copy = tx;
    tx.send(event::SignedOut{});
    copy.send(event::BoardChanged{"b1"});
    tx.send(event::SyncChanged{"b1", SyncStatus::Sending});
    {
        // `moved` is destroyed at the end of the block, dropping a sender; what it sent stays
        // queued.
        auto moved = std::move(tx);
        moved.send(event::Warning{std::string(driver::cannot_save_warning)});
    }
    auto got = drain(rx);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got,
              (std::vector<CoreEvent>{event::SignedOut{}, event::BoardChanged{"b1"},
                                      event::SyncChanged{"b1", SyncStatus::Sending},
                                      event::Warning{std::string(driver::cannot_save_warning)}}));
    // One sending end is left: the stream is open but empty.
    got = drain(rx);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->empty());

    // After this send the last sender is dropped. The first drain returns the one event, and only
    // the second returns nullopt.
    copy.send(event::SignedOut{});
    { auto last = std::move(copy); }
    got = drain(rx);
    ASSERT_TRUE(got) << "what was sent before the end is still delivered";
    EXPECT_EQ(got->size(), 1u);
    EXPECT_FALSE(drain(rx));
}

TEST(EventChannel, SendingAfterTheReceiverHasGoneIsQuietlyDropped) {
    auto channel = driver::event_channel();
    // The receiver is destroyed at the end of the next block; the later sends must neither throw
    // nor block.
    driver::EventSender tx = std::move(channel.first);
    { auto rx = std::move(channel.second); }
    // The payload is released without a trace (the leak checker would see it).
    tx.send(event::Boards{"w1", {json::parse(R"({"id":"b1","big":[1,2,3]})")}});
    tx.send(event::SignedIn{api::Session{"a", "r", "u", std::nullopt, 0}});
    SUCCEED();
}

TEST(EventChannel, ConcurrentSendersKeepTheirOwnOrder) {
    auto [tx, rx] = driver::event_channel();
    // 4 threads of 200 sends each, so 800 events in all.
    constexpr int senders = 4, per_sender = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < senders; ++t) {
        // Each thread holds its own copy of `tx`, so the stream ends only after every thread has
        // finished and the original below is dropped.
        threads.emplace_back([tx = tx, t] {
            for (int i = 0; i < per_sender; ++i) {
                // `Refused`'s fields carry test data here: `board_id` is the sender number and
                // `message` is its sequence index.
                tx.send(event::Refused{std::to_string(t), std::to_string(i)});
            }
        });
    }
    { auto gone = std::move(tx); }

    // The UI side waits outside any runtime: it is told when events are there.
    std::mutex m;
    std::condition_variable cv;
    std::vector<CoreEvent> seen;
    bool ended = false;
    // Registers a one-shot readiness callback that drains and then re-registers, so reception goes
    // on until `drain` reports the end. It is a `std::function` so that the lambda can name
    // itself.
    std::function<void()> arm = [&] {
        // The inline scheduler runs the callback wherever readiness is signalled, which may be a
        // sender's thread, so `seen` and `ended` are only touched under `m`.
        rx.when_ready(mirl_core::rt::inline_scheduler(), [&] {
            auto got = drain(rx);
            {
                std::lock_guard lock(m);
                if (!got) {
                    ended = true;
                    cv.notify_all();
                    return;
                }
                for (auto& e : *got)
                    seen.push_back(std::move(e));
            }
            arm();  // may run the next round at once, on this thread
        });
    };
    arm();
    for (auto& th : threads)
        th.join();
    std::unique_lock lock(m);
    // Waits up to 10 seconds for the end of the stream; the predicate guards against spurious
    // wakeups and against the end arriving before the wait.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return ended; }));
    ASSERT_EQ(seen.size(), std::size_t{senders * per_sender});
    // `next[t]` is the index expected next from sender t. Senders may interleave freely, but each
    // one's messages must appear as 0, 1, 2, and so on up to 199.
    std::vector<int> next(senders, 0);
    for (const auto& e : seen) {
        const auto& r = std::get<event::Refused>(e);
        int t = std::stoi(r.board_id);
        EXPECT_EQ(std::stoi(r.message), next[t]++) << "sender " << t;
    }
}

TEST(EventChannel, TheReceiverIsAwaitableOnAnotherExecutor) {
    auto [tx, rx] = driver::event_channel();
    // Stands in for a UI executor; the spawned coroutine does not start until `ui.run()`.
    boost::asio::io_context ui;
    std::vector<CoreEvent> seen;
    bool closed = false;
    boost::asio::co_spawn(
        ui,
        [&]() -> mirl_core::rt::Awaitable<void> {
            for (;;) {
                // An empty optional means the channel is closed and drained.
                auto e = co_await rx.recv();
                if (!e) {
                    closed = true;
                    co_return;
                }
                seen.push_back(std::move(*e));
            }
        },
        boost::asio::detached);
    // `tx` lives only in this thread's lambda, so once the thread finishes, the channel holds both
    // events and is closed. `ui.run()` then returns after the coroutine sees the end.
    std::thread core([tx = std::move(tx)] {
        tx.send(event::Workspaces{{Workspace{"w1", "Acme", std::nullopt, "owner"}}});
        tx.send(event::SignedOut{});
    });
    core.join();
    ui.run();
    EXPECT_TRUE(closed);
    EXPECT_EQ(seen, (std::vector<CoreEvent>{
                        event::Workspaces{{Workspace{"w1", "Acme", std::nullopt, "owner"}}},
                        event::SignedOut{}}));
}

TEST(Workspaces, ReadingOneWorkspace) {
    // `want` is nullopt where `read_workspace` must reject the input.
    struct Case {
        const char* text;
        std::optional<Workspace> want;
    };
    const Workspace full{"w1", "Acme", "acme", "owner"};
    const Workspace no_slug{"w1", "Acme", std::nullopt, "owner"};
    // Accepted forms: an object with string id, name and role, a slug that is a string, missing or
    // null, and extra keys in any order; or an array of exactly four in the order id, name, slug,
    // role. Wrong types, a missing role, a wrong length and bare scalars are rejected.
    const Case cases[] = {
        {R"({"id":"w1","name":"Acme","slug":"acme","role":"owner"})", full},
        {R"({"role":"owner","extra":[1],"slug":"acme","name":"Acme","id":"w1"})", full},
        {R"({"id":"w1","name":"Acme","role":"owner"})", no_slug},
        {R"({"id":"w1","name":"Acme","slug":null,"role":"owner"})", no_slug},
        {R"(["w1","Acme","acme","owner"])", full},
        {R"(["w1","Acme",null,"owner"])", no_slug},
        // Unreadable.
        {R"({"id":"w1","name":"Acme","slug":"acme"})", std::nullopt},
        {R"({"id":7,"name":"Acme","role":"owner"})", std::nullopt},
        {R"({"id":"w1","name":null,"role":"owner"})", std::nullopt},
        {R"({"id":"w1","name":"Acme","slug":5,"role":"owner"})", std::nullopt},
        {R"({"id":"w1","name":"Acme","slug":{},"role":"owner"})", std::nullopt},
        {R"({"id":"w1","name":"Acme","role":true})", std::nullopt},
        {R"(["w1","Acme","owner"])", std::nullopt},
        {R"(["w1","Acme","acme","owner","x"])", std::nullopt},
        {R"(["w1","Acme",3,"owner"])", std::nullopt},
        {R"("w1")", std::nullopt},
        {R"(null)", std::nullopt},
        {R"(42)", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(driver::read_workspace(json::parse(c.text)), c.want);
    }
}

TEST(Workspaces, WrittenFormHasFixedKeysAndOrder) {
    auto from_service = json::parse(R"([
        {"role":"member","name":"Acme","id":"w1","slug":"acme","plan":"pro"},
        {"name":"Beta","id":"w2","role":"owner"},
        {"slug":null,"id":"w3","role":"owner","name":"Gamma"}
    ])");
    // Extra service keys such as "plan" are not kept.
    auto list = driver::read_workspaces_each(from_service.as_array());
    ASSERT_EQ(list.size(), 3u);
    // `to_value` writes the keys in a fixed order, id, name, slug, role, and writes an absent slug
    // as null rather than leaving it out.
    EXPECT_EQ(json::serialize(driver::to_value(list)),
              R"([{"id":"w1","name":"Acme","slug":"acme","role":"member"},)"
              R"({"id":"w2","name":"Beta","slug":null,"role":"owner"},)"
              R"({"id":"w3","name":"Gamma","slug":null,"role":"owner"}])");
    // What is written reads back whole.
    EXPECT_EQ(driver::read_workspaces_all(driver::to_value(list)), list);
}

TEST(Workspaces, ServiceListSkipsUnreadableEntries) {
    auto items = json::parse(R"([
        {"id":1,"name":"Numbered","role":"owner"},
        {"id":"w1","name":"Acme","role":"owner"},
        "junk",
        {"id":"w2","name":"Beta","slug":"b","role":"member"}
    ])");
    // The entry with a numeric id and the bare string are skipped; readable entries keep their
    // order.
    auto list = driver::read_workspaces_each(items.as_array());
    EXPECT_EQ(list, (std::vector<Workspace>{{"w1", "Acme", std::nullopt, "owner"},
                                            {"w2", "Beta", "b", "member"}}));
    // An empty array gives an empty list, not an error.
    EXPECT_TRUE(driver::read_workspaces_each({}).empty());
}

TEST(Workspaces, CachedListIsAllOrNothing) {
    struct Case {
        const char* text;
        std::optional<std::size_t> size;
    };
    // `read_workspaces_all` fails the whole list if any entry is unreadable (w2 lacks a name) or
    // if the input is not an array. An empty array is valid with size 0, and object and array
    // entries may be mixed.
    const Case cases[] = {
        {R"([])", 0},
        {R"([{"id":"w1","name":"A","slug":null,"role":"r"},["w2","B",null,"r"]])", 2},
        {R"([{"id":"w1","name":"A","role":"r"},{"id":"w2","role":"r"},)"
         R"({"id":"w3","name":"C","role":"r"}])",
         std::nullopt},
        {R"({"items":[]})", std::nullopt},
        {R"("workspaces")", std::nullopt},
        {R"(null)", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = driver::read_workspaces_all(json::parse(c.text));
        // Presence is compared first, so `*c.size` is only read when both sides hold a value.
        ASSERT_EQ(got.has_value(), c.size.has_value());
        if (got) {
            EXPECT_EQ(got->size(), *c.size);
        }
    }
}

}  // namespace
