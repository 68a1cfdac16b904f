// The server's end of a WebSocket, and the hand-over of an HTTP connection to
// the realtime socket, for the fake service's HTTP server and the core's
// scripted test servers. Kept apart from realtime.hpp so that tests using the
// endpoint's controls don't compile Asio and Beast.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "fake_service/http_socket.hpp"
#include "fake_service/realtime.hpp"

namespace mirl_fake {

// One accepted WebSocket, plain or over TLS: a shared handle, so a reader and
// a writer may each hold one. At most one read and one write at a time, all
// on the connection's executor. Pings are answered by the socket itself;
// binary messages are skipped.
class ServerWebSocket {
  public:
    struct Impl;

    // Upgrades a connection whose request was read already (the Server field
    // of the answer names `server`); none when the upgrade fails.
    static boost::asio::awaitable<std::optional<ServerWebSocket>> accept(
        ServerStream stream, const RequestMessage& request, std::string server);
    // Reads the upgrade request first.
    static boost::asio::awaitable<std::optional<ServerWebSocket>> accept(ServerStream stream);

    // The next text message; none once the connection has ended.
    boost::asio::awaitable<std::optional<std::string>> read_text();
    // True when written.
    boost::asio::awaitable<bool> write_text(std::string text);
    // The close handshake, with `code` ("going away" unless given).
    boost::asio::awaitable<void> close(unsigned short code = 1001);
    // Writes bytes as they are, past the WebSocket layer: for a server that
    // misbehaves on purpose. True when written.
    boost::asio::awaitable<bool> write_raw(std::string bytes);
    // Ends the connection at once, without a close handshake.
    void cut();

    // The connection's socket handle, for looking at it from outside.
    int native_handle() const;
    // Whether the connection ended with the client's close message.
    bool closed_by_peer() const;
    ServerStream::executor_type get_executor() const;

  private:
    explicit ServerWebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

// Serves one request for realtime_path on its connection: refuses it with an
// HTTP answer, or upgrades it and serves the socket until it closes.
boost::asio::awaitable<void> serve_realtime(RealtimeEndpoint& endpoint, ServerStream stream,
                                            const RequestMessage& request);

}  // namespace mirl_fake
