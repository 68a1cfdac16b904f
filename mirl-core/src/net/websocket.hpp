// The core's one WebSocket client connection (ws or wss), for the realtime
// channel. Connecting goes through net/dial (plain ws only to this computer,
// TLS with SNI and the host-name check); the Beast stream behind it is
// compiled in ws_stream.cpp alone.
//
// A WebSocket is a shared handle: copies use the same connection. At most one
// read and one write may be under way at a time, and every operation runs on
// the executor given to connect() (a strand), as do the connection's own
// timers. Pings are answered by the connection itself; binary messages are
// skipped. Failures are values; nothing throws but an aborted wait
// (operation_aborted, as everywhere in the core).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "net/error.hpp"
#include "rt/async.hpp"

namespace mirl_core::net {

struct WebSocketOptions {
    // PEM certificates trusted in addition to the built-in roots; for tests
    // that run their own TLS server.
    std::string extra_roots_pem;
    std::string user_agent = "Mirl";
    // How long close() waits for the server's part of the close handshake
    // before the connection is cut.
    std::chrono::steady_clock::duration close_limit = std::chrono::seconds(1);
};

class WebSocket {
  public:
    struct Target;
    struct Impl;

    // Reads a ws or wss address and prepares what every connection to it
    // needs (the TLS set-up); the error says why it can't be used, plain ws
    // off this computer included. Done once, connected to many times.
    static Result<std::shared_ptr<const Target>> prepare(std::string_view url,
                                                         WebSocketOptions options);

    // Dials the target and completes the upgrade. The connection's operations
    // and timers run on `executor`.
    static rt::Awaitable<Result<WebSocket>> connect(std::shared_ptr<const Target> target,
                                                    rt::Executor executor);

    // The next text message. Any failure, the server's close included, ends
    // the connection for good.
    rt::Awaitable<Result<std::string>> read_text();
    // Sends one text message, waiting until it is written.
    rt::Awaitable<Result<void>> write_text(std::string text);
    // Starts the close handshake and waits for it at most close_limit; then
    // the connection is cut either way.
    rt::Awaitable<void> close();
    // Ends the connection at once, without a close handshake; pending
    // operations fail.
    void cut();

  private:
    explicit WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

}  // namespace mirl_core::net
