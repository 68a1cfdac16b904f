// The Asio face of http.hpp: a server's end of one connection (plain or TLS)
// and the reading and writing of HTTP/1.1 on it. The fake service's server
// and the core's scripted test servers share it, so that the server side of
// a test is compiled once, here.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "fake_service/http.hpp"
#include "net/dial.hpp"

namespace mirl_fake {

// One accepted connection, plain TCP or TLS over TCP, behind one stream
// type: the core's own, so that the WebSocket code over it is shared with the
// core's client (net/ws_stream).
using ServerStream = mirl_core::net::Stream;

// Completes the server's TLS handshake; none when it fails.
boost::asio::awaitable<std::optional<ServerStream>> accept_tls(boost::asio::ip::tcp::socket socket,
                                                               boost::asio::ssl::context& tls);
// The name the client sent in SNI; empty without TLS or SNI.
std::string server_name(ServerStream& stream);

using RequestMessage = boost::beast::http::request<boost::beast::http::string_body>;

struct ReadLimits {
    std::size_t header = 64 * 1024;
    std::size_t body = std::size_t{8} << 20;
};

// One request, or why none could be read (the peer closed, it isn't HTTP, or
// a limit: boost::beast::http::error::header_limit and body_limit). A client
// that asks for "100 Continue" gets it.
struct ReadRequest {
    boost::system::error_code error;
    RequestMessage message;
};
boost::asio::awaitable<ReadRequest> read_request(ServerStream& stream,
                                                 boost::beast::flat_buffer& buffer,
                                                 ReadLimits limits = {});

// The record of a request, header names in lower case.
HttpRequest to_request(const RequestMessage& message);

// Writes the answer with Content-Type and Content-Length; true when written.
boost::asio::awaitable<bool> write_response(ServerStream& stream, const HttpResponse& response,
                                            bool keep_alive);
// Writes bytes as they are (malformed or partial answers); true when written.
boost::asio::awaitable<bool> write_bytes(ServerStream& stream, std::string_view bytes);

}  // namespace mirl_fake
