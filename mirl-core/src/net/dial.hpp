// Opening connections for the core's clients (HTTP in net/http, WebSocket in
// net/websocket): name lookup, TCP, and TLS with SNI and the host-name check,
// under the one rule that plain http and ws reach only this computer
// (127.0.0.0/8, ::1, "localhost"), so that tokens never cross a network in
// clear. Nothing else in the core resolves, connects or sets up TLS peers.
//
// Only net's own sources and the test servers include this header (it
// carries Asio's socket and TLS headers).
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "net/address.hpp"
#include "net/error.hpp"
#include "rt/async.hpp"

namespace mirl_core::net {

// Refuses a plain address off this computer (ErrorKind::Insecure), naming the
// schemes in the message: "plain http is only allowed to this computer; use
// https".
Result<void> check_plain_allowed(const Address& address, std::string_view plain_scheme,
                                 std::string_view secure_scheme);

// Reads an address of `secure_scheme` or `plain_scheme` (BadRequest when it
// doesn't parse) and applies check_plain_allowed.
Result<Address> dial_address(std::string_view url, std::string_view secure_scheme,
                             std::string_view plain_scheme);

// An open connection, plain TCP or TLS over TCP, behind one stream type so
// that what reads and writes it (HTTP, WebSocket) is compiled once rather
// than once per kind.
class Stream {
  public:
    using executor_type = boost::asio::any_io_executor;

    explicit Stream(const executor_type& executor);                                 // plain
    Stream(const executor_type& executor, boost::asio::ssl::context& tls_context);  // TLS
    // A server's end of an accepted connection, plain or past the TLS
    // handshake: the test servers use the same stream type as the clients,
    // so that the WebSocket code over it (net/ws_stream) is compiled once.
    explicit Stream(boost::asio::ip::tcp::socket socket);
    explicit Stream(boost::asio::ssl::stream<boost::asio::ip::tcp::socket> tls);

    boost::asio::ip::tcp::socket& socket() { return tls_ ? tls_->next_layer() : *plain_; }
    // Null for a plain connection.
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket>* tls() {
        return tls_ ? &*tls_ : nullptr;
    }
    executor_type get_executor() { return socket().get_executor(); }

    // Ends the connection at once, without any closing exchange; pending
    // operations fail.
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

    // Writing fewer bytes than offered is allowed; the rest goes in the next
    // call.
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

    std::optional<boost::asio::ip::tcp::socket> plain_;
    std::optional<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>> tls_;
};

// One connection attempt at a time. Everything runs on the awaiting
// coroutine's strand, stop() included.
class Dialer {
  public:
    explicit Dialer(const rt::Executor& executor);

    // Looks the host up (for a plain address keeping only this computer's
    // addresses), connects, and for a secure address completes the TLS
    // handshake with SNI and the host-name check against `tls_context`. The
    // stream's operations run on `stream_executor`. `plain_scheme` and
    // `secure_scheme` name the schemes in messages.
    boost::asio::awaitable<Result<std::unique_ptr<Stream>>> open(
        const Address& address, boost::asio::ssl::context* tls_context,
        rt::Executor stream_executor, std::string_view plain_scheme,
        std::string_view secure_scheme);

    // Ends the attempt under way promptly (a lookup can't always be
    // interrupted, so the attempt may finish a little later); later attempts
    // fail at once.
    void stop();

  private:
    boost::asio::ip::tcp::resolver resolver_;
    Stream* opening_ = nullptr;  // the stream being connected, owned by open()
    bool stopped_ = false;
};

}  // namespace mirl_core::net
