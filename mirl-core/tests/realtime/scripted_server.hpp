// A WebSocket server on 127.0.0.1 (plain or TLS) for the realtime client's
// socket tests: the n-th connection gets the n-th step of a script (the last
// step repeats). Built on the fake service's server sockets.
#pragma once

// g++ 12 reports the frames of coroutines that it inlines into the spawning
// one as a mismatched new and delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <sys/ioctl.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fake_service/realtime_socket.hpp"

namespace mirl_test {

// What the server does with one accepted connection.
enum class Act {
    Hang,         // never answers
    Greet,        // upgrades, sends one text message, closes
    AnswerJoins,  // upgrades and answers every join and heartbeat
    // Upgrades, answers joins and the first heartbeat, then sends a close
    // message and neither answers nor reads anything, nor closes the TCP
    // connection.
    CloseWithoutEnd,
    // Upgrades, then reads nothing at all.
    Mute,
};

class ScriptedServer {
  public:
    explicit ScriptedServer(std::vector<Act> script,
                            std::shared_ptr<boost::asio::ssl::context> tls = nullptr)
        : script_(std::move(script)),
          tls_(std::move(tls)),
          acceptor_(io_, Tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
        boost::asio::co_spawn(io_, accept_loop(), boost::asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~ScriptedServer() {
        io_.stop();
        thread_.join();
    }
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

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
    bool wait_for_accepted(std::size_t n, std::chrono::milliseconds limit) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return accepted_ >= n; });
    }

    // Waits until a muted connection has at least `bytes` unread: the client
    // is in the middle of a write that can't finish.
    bool wait_for_unread(std::size_t bytes, std::chrono::milliseconds limit) const {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            {
                std::lock_guard lock(mutex_);
                for (const int fd : muted_) {
                    int unread = 0;
                    if (::ioctl(fd, FIONREAD, &unread) == 0 &&
                        static_cast<std::size_t>(unread) >= bytes) {
                        return true;
                    }
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

  private:
    using Tcp = boost::asio::ip::tcp;
    static constexpr auto tok = boost::asio::as_tuple(boost::asio::use_awaitable);

    boost::asio::awaitable<void> accept_loop() {
        for (;;) {
            auto accept = acceptor_.async_accept(tok);
            auto [ec, socket] = co_await std::move(accept);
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
            } else {
                boost::asio::co_spawn(io_, serve(std::move(socket), act), boost::asio::detached);
            }
        }
    }

    boost::asio::awaitable<void> serve(Tcp::socket socket, Act act) {
        std::optional<mirl_fake::ServerStream> stream;
        if (tls_) {
            auto handshake = mirl_fake::accept_tls(std::move(socket), *tls_);
            stream = co_await std::move(handshake);
            if (!stream) {
                co_return;
            }
        } else {
            stream.emplace(std::move(socket));
        }
        auto accept = mirl_fake::ServerWebSocket::accept(std::move(*stream));
        auto ws = co_await std::move(accept);
        if (!ws) {
            co_return;
        }
        {
            std::lock_guard lock(mutex_);
            ++upgraded_;
        }
        if (act == Act::Mute) {
            {
                std::lock_guard lock(mutex_);
                muted_.push_back(ws->native_handle());
            }
            held_ws_.push_back(std::move(*ws));
            co_return;
        }
        if (act == Act::Greet) {
            auto hello = ws->write_text(R"({"event":"hello"})");
            co_await std::move(hello);
            auto close = ws->close();
            co_await std::move(close);
            co_return;
        }
        for (;;) {
            auto read = ws->read_text();
            auto text = co_await std::move(read);
            if (!text) {
                break;
            }
            boost::system::error_code pec;
            auto msg = boost::json::parse(*text, pec);
            if (pec || !msg.is_object()) {
                continue;
            }
            const auto& o = msg.as_object();
            const auto event = o.at("event").as_string();
            if (event != "phx_join" && event != "heartbeat") {
                continue;
            }
            boost::json::object reply{
                {"event", "phx_reply"},
                {"payload",
                 boost::json::object{{"response", boost::json::object{}}, {"status", "ok"}}},
                {"ref", o.at("ref")},
                {"topic", o.at("topic")}};
            auto write = ws->write_text(boost::json::serialize(reply));
            if (!co_await std::move(write)) {
                break;
            }
            if (event == "heartbeat" && act == Act::CloseWithoutEnd) {
                // A close message (1000, unmasked as a server sends it),
                // past the WebSocket layer, then silence with the TCP
                // connection kept open until the server goes.
                auto close = ws->write_raw(std::string("\x88\x02\x03\xe8", 4));
                co_await std::move(close);
                held_ws_.push_back(std::move(*ws));
                co_return;
            }
        }
    }

    std::vector<Act> script_;
    std::shared_ptr<boost::asio::ssl::context> tls_;
    boost::asio::io_context io_;
    Tcp::acceptor acceptor_;
    std::vector<Tcp::socket> held_;
    std::vector<mirl_fake::ServerWebSocket> held_ws_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::size_t accepted_ = 0;
    std::size_t upgraded_ = 0;
    std::vector<int> muted_;
    std::thread thread_;
};

}  // namespace mirl_test
