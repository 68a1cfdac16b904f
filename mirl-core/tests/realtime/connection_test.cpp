// Connecting: the back-off between attempts (on a fake clock), the time
// limit of an attempt, TLS with the certificate check, and the addresses
// the client builds and accepts.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "net/test_server.hpp"
#include "realtime/client.hpp"
#include "realtime/support.hpp"
#include "rt/clock.hpp"
#include "rt/runtime.hpp"

namespace mirl_core::realtime {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
namespace bj = boost::json;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using namespace testing_support;

constexpr auto tok = asio::as_tuple(asio::use_awaitable);

// What a scripted server does with one accepted connection.
enum class Act {
    Hang,         // never answers
    Greet,        // upgrades, sends one text message, closes
    AnswerJoins,  // upgrades and answers every join and heartbeat
};

// A WebSocket server on 127.0.0.1 (plain or TLS) that treats the n-th
// connection as the n-th step of its script (the last step repeats).
class ScriptedServer {
  public:
    explicit ScriptedServer(std::vector<Act> script, std::shared_ptr<ssl::context> tls = nullptr)
        : script_(std::move(script)),
          tls_(std::move(tls)),
          acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        asio::co_spawn(io_, accept_loop(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~ScriptedServer() {
        io_.stop();
        thread_.join();
    }

    std::string url(std::string_view host = "127.0.0.1") const {
        return std::string(tls_ ? "https://" : "http://") + std::string(host) + ":" +
               std::to_string(acceptor_.local_endpoint().port());
    }

    std::size_t accepted() const {
        std::lock_guard lock(mutex_);
        return accepted_;
    }
    std::size_t upgraded() const {
        std::lock_guard lock(mutex_);
        return upgraded_;
    }
    bool wait_for_accepted(std::size_t n) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kLimit, [&] { return accepted_ >= n; });
    }

  private:
    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor_.async_accept(tok);
            if (ec) {
                co_return;
            }
            Act act;
            {
                std::lock_guard lock(mutex_);
                act = script_[std::min(accepted_, script_.size() - 1)];
                ++accepted_;
            }
            changed_.notify_all();
            if (act == Act::Hang) {
                held_.push_back(std::move(socket));
            } else if (tls_) {
                asio::co_spawn(io_, serve_tls(std::move(socket), act), asio::detached);
            } else {
                asio::co_spawn(io_, serve_plain(std::move(socket), act), asio::detached);
            }
        }
    }

    asio::awaitable<void> serve_plain(tcp::socket socket, Act act) {
        websocket::stream<tcp::socket> ws(std::move(socket));
        auto serving = serve(ws, act);
        co_await std::move(serving);
    }

    asio::awaitable<void> serve_tls(tcp::socket socket, Act act) {
        websocket::stream<ssl::stream<tcp::socket>> ws(std::move(socket), *tls_);
        auto [ec] = co_await ws.next_layer().async_handshake(ssl::stream_base::server, tok);
        if (ec) {
            co_return;
        }
        auto serving = serve(ws, act);
        co_await std::move(serving);
    }

    template <class Socket>
    asio::awaitable<void> serve(Socket& ws, Act act) {
        auto [aec] = co_await ws.async_accept(tok);
        if (aec) {
            co_return;
        }
        {
            std::lock_guard lock(mutex_);
            ++upgraded_;
        }
        ws.text(true);
        if (act == Act::Greet) {
            std::string hello = R"({"event":"hello"})";
            co_await ws.async_write(asio::buffer(hello), tok);
            co_await ws.async_close(websocket::close_code::going_away, tok);
            co_return;
        }
        beast::flat_buffer buffer;
        for (;;) {
            buffer.clear();
            auto [ec, n] = co_await ws.async_read(buffer, tok);
            if (ec) {
                co_return;
            }
            boost::system::error_code pec;
            auto msg = bj::parse(beast::buffers_to_string(buffer.data()), pec);
            if (pec || !msg.is_object()) {
                continue;
            }
            const auto& o = msg.as_object();
            const auto event = o.at("event").as_string();
            if (event != "phx_join" && event != "heartbeat") {
                continue;
            }
            bj::object reply{{"event", "phx_reply"},
                             {"payload", bj::object{{"response", bj::object{}}, {"status", "ok"}}},
                             {"ref", o.at("ref")},
                             {"topic", o.at("topic")}};
            std::string text = bj::serialize(reply);
            auto [wec, wn] = co_await ws.async_write(asio::buffer(text), tok);
            if (wec) {
                co_return;
            }
        }
    }

    std::vector<Act> script_;
    std::shared_ptr<ssl::context> tls_;
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::vector<tcp::socket> held_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::size_t accepted_ = 0;
    std::size_t upgraded_ = 0;
    std::thread thread_;
};

class RealtimeConnecting : public ::testing::Test {
  protected:
    void SetUp() override {
        auto runtime = rt::Runtime::start();
        ASSERT_TRUE(runtime) << runtime.error();
        runtime_ = std::move(*runtime);
    }

    std::pair<Realtime, EventReceiver> start(const std::string& url, RealtimeOptions options) {
        rt::EnterGuard enter(runtime_->handle());
        return Realtime::connect_with(url, "key", "T", std::move(options));
    }

    std::unique_ptr<rt::Runtime> runtime_;
};

// Failed attempts wait 1, 2, 5, 10 and then 30 s; an attempt that is not
// through within 10 s fails; a session that received anything starts the
// sequence again.
TEST_F(RealtimeConnecting, BacksOffBetweenAttemptsAndStartsOverAfterASession) {
    ScriptedServer server(
        {Act::Hang, Act::Hang, Act::Hang, Act::Hang, Act::Hang, Act::Hang, Act::Greet, Act::Hang});
    rt::FakeClock fake;
    RealtimeOptions options;
    options.clock = fake.clock();
    auto [link, events] = start(server.url(), options);

    // The back-off sleep is due `wait` after the failure: not a moment before.
    const auto expect_wait = [&](std::size_t attempt, std::chrono::milliseconds wait) {
        SCOPED_TRACE("before attempt " + std::to_string(attempt + 1));
        ASSERT_TRUE(fake.wait_for_sleepers(1, kLimit));
        fake.advance(wait - 1ms);
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(server.accepted(), attempt);
        fake.advance(1ms);
        ASSERT_TRUE(server.wait_for_accepted(attempt + 1));
    };

    const std::vector<std::chrono::milliseconds> waits = {1s, 2s, 5s, 10s, 30s, 30s};
    for (std::size_t i = 0; i < waits.size(); ++i) {
        ASSERT_TRUE(server.wait_for_accepted(i + 1));
        // The attempt's own time limit.
        ASSERT_TRUE(fake.wait_for_sleepers(1, kLimit));
        fake.advance(10s - 1ms);
        std::this_thread::sleep_for(20ms);
        fake.advance(1ms);
        expect_wait(i + 1, waits[i]);
    }
    // The seventh attempt gets through, hears something and is closed.
    ASSERT_TRUE(await_event(events, realtime_event::Disconnected{}));
    expect_wait(7, 1s);
    EXPECT_EQ(server.upgraded(), 1u);
    // No event for the failed attempts.
    EXPECT_TRUE(drain(events, 50ms).empty());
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
            ASSERT_TRUE(server.wait_for_accepted(2));  // it keeps trying
            EXPECT_TRUE(drain(events, 100ms).empty());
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

TEST(RealtimeAddresses, SocketAddresses) {
    auto wss = socket_address("wss://abc.supabase.co/realtime/v1/websocket?apikey=k&vsn=1.0.0");
    ASSERT_TRUE(wss) << wss.error();
    EXPECT_EQ(*wss, (SocketAddress{true, "abc.supabase.co", false, false, 443, "abc.supabase.co",
                                   "/realtime/v1/websocket?apikey=k&vsn=1.0.0"}));

    auto local = socket_address("ws://127.0.0.1:8080/x");
    ASSERT_TRUE(local) << local.error();
    EXPECT_EQ(*local,
              (SocketAddress{false, "127.0.0.1", true, true, 8080, "127.0.0.1:8080", "/x"}));

    auto v6 = socket_address("ws://[::1]:9/");
    ASSERT_TRUE(v6) << v6.error();
    EXPECT_EQ(v6->host, "::1");
    EXPECT_EQ(v6->host_field, "[::1]:9");
    EXPECT_TRUE(socket_address("ws://localhost/"));

    for (const char* refused : {
             "ws://10.0.0.1/",
             "ws://example.com/",
             "http://127.0.0.1/",
             "https://x.test/",
             "ws://127.0.0.1.example.com/",
             "wss://user@x.test/",
             "wss://x.test:70000/",
             "wss://x.test:0/",
             "not an address",
             "/realtime/v1/websocket",
             "wss://bad host/",
         }) {
        EXPECT_FALSE(socket_address(refused)) << refused;
    }
}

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
