// The WebSocket protocol over a Stream, for either end of a connection: the
// core's client (net/websocket) and the test servers' end (the fake service)
// share it, so that Beast's WebSocket stream, the slowest code of the build
// to compile, is compiled once, in ws_stream.cpp, for one stream type.
//
// Messages are sent as text. At most one read and one write at a time, all
// on the stream's executor; pings are answered inside reads. Operations give
// Beast's error codes (boost::beast::websocket::error::closed after the
// peer's close message).
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/error_code.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "net/dial.hpp"
#include "rt/async.hpp"

namespace mirl_core::net {

class WsStream {
  public:
    using UpgradeRequest = boost::beast::http::request<boost::beast::http::string_body>;

    explicit WsStream(Stream stream);
    ~WsStream();
    WsStream(const WsStream&) = delete;
    WsStream& operator=(const WsStream&) = delete;

    Stream& next_layer();
    Stream::executor_type get_executor();

    // The client's end: the upgrade request, with a User-Agent field. A
    // refused upgrade (websocket::error::upgrade_declined) leaves the
    // answer's status code in `status`.
    rt::Awaitable<boost::system::error_code> handshake(std::string host, std::string target,
                                                       std::string user_agent, unsigned& status);
    // The server's end, for an upgrade request read already; the answer's
    // Server field names `server`.
    rt::Awaitable<boost::system::error_code> accept(const UpgradeRequest& request,
                                                    std::string server);
    // The server's end, reading the upgrade request first.
    rt::Awaitable<boost::system::error_code> accept();

    // The next message, into `buffer`; got_text() tells its kind.
    rt::Awaitable<boost::system::error_code> read(boost::beast::flat_buffer& buffer);
    bool got_text() const;
    // Sends `text` (which must live until done) as one message.
    rt::Awaitable<boost::system::error_code> write(std::string_view text);
    // The close handshake with `code`.
    rt::Awaitable<boost::system::error_code> close(unsigned short code);

    // Called, inside a read, when the peer's close message arrives.
    void on_peer_close(std::function<void()> callback);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace mirl_core::net
