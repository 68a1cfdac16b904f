// Connecting: the attempts' time limit and back-off on the client's clock,
// TLS with the certificate check, plain sockets to this computer, and the
// address the client builds.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "net/test_server.hpp"
#include "realtime/client.hpp"
#include "realtime/scripted_server.hpp"
#include "realtime/support.hpp"
#include "rt/clock.hpp"
#include "rt/runtime.hpp"

namespace mirl_core::realtime {
namespace {

using namespace std::chrono_literals;
using mirl_test::Act;
using mirl_test::ScriptedServer;
using namespace testing_support;

class RealtimeConnecting : public ::testing::Test {
  protected:
    void SetUp() override {
        auto runtime = rt::Runtime::start();
        ASSERT_TRUE(runtime) << runtime.error();
        runtime_ = std::move(*runtime);
    }

    std::pair<Realtime, EventReceiver> start(const std::string& url, RealtimeOptions options) {
        return Realtime::connect_with(runtime_->handle().executor, url, "key", "T",
                                      std::move(options));
    }

    std::unique_ptr<rt::Runtime> runtime_;
};

// The channel decides when to give up on an attempt and when to try again
// (channel_test.cpp); the shell measures that on the client's clock, drops
// the attempt it gave up on, and starts the sequence again after a session.
TEST_F(RealtimeConnecting, AttemptsRunOnTheClientsClock) {
    ScriptedServer server({Act::Hang, Act::Greet, Act::Hang});
    rt::FakeClock fake;
    RealtimeOptions options;
    options.clock = fake.clock();
    auto [link, events] = start(server.url(), options);

    // The first attempt hangs until its time limit.
    ASSERT_TRUE(server.wait_for_accepted(1, kLimit));
    ASSERT_TRUE(fake.wait_for_sleepers(1, kLimit));
    fake.advance(10s);
    // Then the first back-off step.
    ASSERT_TRUE(fake.wait_for_sleepers(1, kLimit));
    fake.advance(1s);
    // The second attempt gets through, hears something and is closed.
    ASSERT_TRUE(server.wait_for_accepted(2, kLimit));
    ASSERT_TRUE(await_event(events, realtime_event::Disconnected{}));
    // It heard something: the sequence starts again at its first step.
    ASSERT_TRUE(fake.wait_for_sleepers(1, kLimit));
    fake.advance(1s);
    ASSERT_TRUE(server.wait_for_accepted(3, kLimit));
    EXPECT_EQ(server.upgraded(), 1u);
    EXPECT_EQ(events.try_recv(), unexpected(rt::TryRecvError::Empty));
}

TEST_F(RealtimeConnecting, SecureSocketsCheckTheCertificate) {
    const mirl_test::TestAuthority authority;
    struct Case {
        const char* name;
        const char* san;
        bool trusted;
        bool joins;
    };
    const std::vector<Case> cases = {
        {"trusted", "DNS:localhost", true, true},
        {"unknown authority", "DNS:localhost", false, false},
        {"other name", "DNS:other.test", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server({Act::AnswerJoins}, mirl_test::server_tls(authority.issue(c.san)));
        RealtimeOptions options;
        options.backoff = {50ms};
        if (c.trusted) {
            options.extra_roots_pem = authority.pem();
        }
        auto [link, events] = start(server.url("localhost"), options);
        link.subscribe("board:a", board_changes("a"));
        if (c.joins) {
            EXPECT_TRUE(await_event(events, joined("board:a")));
            EXPECT_EQ(server.upgraded(), 1u);
        } else {
            ASSERT_TRUE(server.wait_for_accepted(3, kLimit));  // it keeps trying
            // The board hears of the outage once, not per attempt.
            EXPECT_EQ(drain(events, 100ms),
                      std::vector<RealtimeEvent>{realtime_event::Disconnected{}});
            EXPECT_EQ(server.upgraded(), 0u);
        }
    }
}

TEST_F(RealtimeConnecting, PlainSocketsOnlyToThisComputer) {
    ScriptedServer server({Act::AnswerJoins});
    RealtimeOptions options;
    options.backoff = {50ms};
    auto [link, events] = start(server.url("localhost"), options);
    link.subscribe("board:a", board_changes("a"));
    EXPECT_TRUE(await_event(events, joined("board:a")));
}

// ---------------------------------------------------------------------------
// Connections that stop working without ending

// The server sends a close message but neither closes the TCP connection nor
// reads: the close handshake can't finish, and the next write would wait for
// it for good. The connection is cut instead, and the client reconnects.
TEST_F(RealtimeConnecting, ACloseWithoutTheEndOfTheConnectionIsCutAndReconnected) {
    ScriptedServer server({Act::CloseWithoutEnd, Act::AnswerJoins});
    RealtimeOptions options;
    options.backoff = {50ms};
    options.heartbeat = 200ms;
    auto [link, events] = start(server.url(), options);
    link.subscribe("board:a", board_changes("a"));
    ASSERT_TRUE(await_event(events, joined("board:a")));
    const auto joined_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(await_event(events, realtime_event::Disconnected{}));
    ASSERT_TRUE(await_event(events, joined("board:a")));
    EXPECT_EQ(server.accepted(), 2u);
    // Measured generously: about two heartbeats, or the close limit.
    EXPECT_LT(std::chrono::steady_clock::now() - joined_at, 5s);
}

// With the heartbeats standing still, only the bound on the close handshake
// ends such a connection.
TEST_F(RealtimeConnecting, TheServersCloseHandshakeIsBounded) {
    ScriptedServer server({Act::CloseWithoutEnd, Act::Hang});
    rt::FakeClock fake;
    RealtimeOptions options;
    options.clock = fake.clock();
    auto [link, events] = start(server.url(), options);
    link.subscribe("board:a", board_changes("a"));
    ASSERT_TRUE(await_event(events, joined("board:a")));
    // The first heartbeat is answered, then the server closes.
    ASSERT_TRUE(fake.wait_for_sleepers(1, kLimit));
    fake.advance(25s);
    ASSERT_TRUE(await_event(events, realtime_event::Disconnected{}));
}

// A join frame far larger than the socket buffers, to a server that reads
// nothing: the write can't finish.
std::vector<PgChange> huge_changes() {
    return {{"*", "lists", std::string(std::size_t{24} << 20, 'x')}};
}

TEST_F(RealtimeConnecting, AStuckSendEndsAtTheHeartbeatDeadline) {
    ScriptedServer server({Act::Mute, Act::Hang});
    rt::FakeClock fake;
    RealtimeOptions options;
    options.clock = fake.clock();
    auto [link, events] = start(server.url(), options);
    link.subscribe("board:a", huge_changes());
    ASSERT_TRUE(server.wait_for_unread(32 << 10, kLimit));
    // The send waits for its deadline: the next heartbeat.
    ASSERT_TRUE(fake.wait_for_sleepers(1, kLimit));
    fake.advance(25s);
    ASSERT_TRUE(await_event(events, realtime_event::Disconnected{}));
    ASSERT_TRUE(fake.wait_for_sleepers(1, kLimit));
    fake.advance(1s);
    EXPECT_TRUE(server.wait_for_accepted(2, kLimit));
}

TEST_F(RealtimeConnecting, DroppingTheHandleEndsAClientWhoseSendIsStuck) {
    ScriptedServer server({Act::Mute});
    rt::FakeClock fake;
    RealtimeOptions options;
    options.clock = fake.clock();
    auto [link, events] = start(server.url(), options);
    link.subscribe("board:a", huge_changes());
    ASSERT_TRUE(server.wait_for_unread(32 << 10, kLimit));
    { Realtime gone = std::move(link); }
    auto next = next_event(events);
    EXPECT_TRUE(next.closed) << (next.event ? describe(*next.event) : "timed out");
}

// ---------------------------------------------------------------------------
// Addresses

TEST(RealtimeAddresses, WebSocketAddressFromTheBackendAddress) {
    struct Case {
        const char* backend;
        const char* key;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"https://abc.supabase.co/", "pk",
         "wss://abc.supabase.co/realtime/v1/websocket?apikey=pk&vsn=1.0.0"},
        {"https://abc.supabase.co///", "pk",
         "wss://abc.supabase.co/realtime/v1/websocket?apikey=pk&vsn=1.0.0"},
        {"http://127.0.0.1:54321", "pk",
         "ws://127.0.0.1:54321/realtime/v1/websocket?apikey=pk&vsn=1.0.0"},
        {"wss://x.test", "", "wss://x.test/realtime/v1/websocket?apikey=&vsn=1.0.0"},
        // Exact, case-sensitive prefixes; anything else keeps its scheme.
        {"HTTPS://x.test", "k", "https://x.test/realtime/v1/websocket?apikey=k&vsn=1.0.0"},
        {"https://x.test/base", "a b+c/=&",
         "wss://x.test/base/realtime/v1/websocket?apikey=a+b%2Bc%2F%3D%26&vsn=1.0.0"},
        {"not an address", "k", "not an address/realtime/v1/websocket"},
        {"", "k", "/realtime/v1/websocket"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(websocket_url(c.backend, c.key), c.expected) << c.backend;
    }
}

}  // namespace
}  // namespace mirl_core::realtime
