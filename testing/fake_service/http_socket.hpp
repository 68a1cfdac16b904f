// The Asio face of http.hpp: a server's end of one connection (plain or TLS)
// and the reading and writing of HTTP/1.1 on it. The fake service's server
// and the core's scripted test servers share it, so that the server side of
// a test is compiled once, here.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "fake_service/http.hpp"

namespace mirl_fake {

// One accepted connection, plain TCP or TLS over TCP, behind one stream type.
class ServerStream {
  public:
    using executor_type = boost::asio::any_io_executor;
    using Socket = boost::asio::ip::tcp::socket;

    explicit ServerStream(Socket socket);
    // Completes the server's TLS handshake; none when it fails.
    static boost::asio::awaitable<std::optional<ServerStream>> accept_tls(
        Socket socket, boost::asio::ssl::context& tls);

    Socket& socket() { return tls_ ? tls_->next_layer() : *plain_; }
    boost::asio::ssl::stream<Socket>* tls() { return tls_ ? &*tls_ : nullptr; }
    // The name the client sent in SNI; empty without TLS or SNI.
    std::string server_name();
    executor_type get_executor() { return socket().get_executor(); }

    // Ends the connection at once; pending operations fail.
    void cut();

    using IoHandler =
        boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
    using WriteBuffers = std::array<boost::asio::const_buffer, 8>;

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](IoHandler handler, boost::asio::mutable_buffer into) {
                start_read(into, std::move(handler));
            },
            token, first_buffer(buffers));
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        WriteBuffers out{};
        std::size_t n = 0;
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             it != boost::asio::buffer_sequence_end(buffers) && n < out.size(); ++it) {
            if (boost::asio::const_buffer b(*it); b.size() > 0) {
                out[n++] = b;
            }
        }
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](IoHandler handler, const WriteBuffers& from) {
                start_write(from, std::move(handler));
            },
            token, out);
    }

  private:
    explicit ServerStream(boost::asio::ssl::stream<Socket> tls);

    template <class MutableBuffers>
    static boost::asio::mutable_buffer first_buffer(const MutableBuffers& buffers) {
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             it != boost::asio::buffer_sequence_end(buffers); ++it) {
            if (boost::asio::mutable_buffer b(*it); b.size() > 0) {
                return b;
            }
        }
        return {};
    }

    void start_read(boost::asio::mutable_buffer into, IoHandler handler);
    void start_write(const WriteBuffers& from, IoHandler handler);

    std::optional<Socket> plain_;
    std::optional<boost::asio::ssl::stream<Socket>> tls_;
};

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
