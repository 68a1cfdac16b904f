// g++ 12 reports the frames of coroutines that it inlines into the spawning
// one as a mismatched new and delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "net/ws_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <utility>

namespace mirl_core::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;

// Beast's hooks for a Stream under a WebSocket: cutting it when a timer runs
// out, and ending it after the close handshake (TLS's close_notify first,
// then TCP).
void beast_close_socket(Stream& stream) {
    stream.cut();
}

// Beast finds these hooks through argument-dependent lookup on Stream, which is why they live in
// this namespace. Each one picks the TLS or the plain TCP teardown by whether the Stream has a TLS
// layer.
void teardown(beast::role_type role, Stream& stream, error_code& ec) {
    if (auto* tls = stream.tls()) {
        beast::teardown(role, *tls, ec);
    } else {
        websocket::teardown(role, stream.socket(), ec);
    }
}

template <class Handler>
void async_teardown(beast::role_type role, Stream& stream, Handler&& handler) {
    // The asynchronous form, used when a close handshake ends; the handler is forwarded into
    // exactly one of the two branches.
    if (auto* tls = stream.tls()) {
        beast::async_teardown(role, *tls, std::forward<Handler>(handler));
    } else {
        websocket::async_teardown(role, stream.socket(), std::forward<Handler>(handler));
    }
}

struct WsStream::Impl {
    // text(true) makes every write go out as a text frame, so callers never choose the message
    // kind.
    explicit Impl(Stream stream) : ws(std::move(stream)) { ws.text(true); }

    websocket::stream<Stream> ws;
};

namespace {
// as_tuple turns failures into values: each awaited operation below yields its error_code (and
// byte count) instead of throwing, which is why every method returns `ec`.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable_t<rt::Executor>{});
}  // namespace

WsStream::WsStream(Stream stream) : impl_(std::make_unique<Impl>(std::move(stream))) {}

WsStream::~WsStream() = default;

Stream& WsStream::next_layer() {
    return impl_->ws.next_layer();
}

Stream::executor_type WsStream::get_executor() {
    return impl_->ws.get_executor();
}

rt::Awaitable<error_code> WsStream::handshake(std::string host, std::string target,
                                              std::string user_agent, unsigned& status) {
    auto& ws = impl_->ws;
    // The stream keeps the decorator and applies it to the upgrade request it sends; setting it
    // again replaces the earlier one.
    ws.set_option(websocket::stream_base::decorator(
        [agent = std::move(user_agent)](websocket::request_type& request) {
            request.set(beast::http::field::user_agent, agent);
        }));
    websocket::response_type response;
    auto handshake = ws.async_handshake(response, host, target, use_tuple);
    auto [ec] = co_await std::move(handshake);
    // Copied whether or not the handshake succeeded, so a declined upgrade can report the server's
    // status.
    status = response.result_int();
    co_return ec;
}

rt::Awaitable<error_code> WsStream::accept(const UpgradeRequest& request, std::string server) {
    auto& ws = impl_->ws;
    ws.set_option(websocket::stream_base::decorator(
        [server = std::move(server)](websocket::response_type& response) {
            response.set(beast::http::field::server, server);
        }));
    // The caller has already parsed the upgrade request, so Beast writes its answer without
    // reading from the socket first.
    auto accept = ws.async_accept(request, use_tuple);
    auto [ec] = co_await std::move(accept);
    co_return ec;
}

rt::Awaitable<error_code> WsStream::accept() {
    auto accept = impl_->ws.async_accept(use_tuple);
    auto [ec] = co_await std::move(accept);
    co_return ec;
}

rt::Awaitable<error_code> WsStream::read(beast::flat_buffer& buffer) {
    auto read = impl_->ws.async_read(buffer, use_tuple);
    // The byte count is dropped; the message's size is whatever `buffer` now holds.
    auto [ec, n] = co_await std::move(read);
    co_return ec;
}

bool WsStream::got_text() const {
    return impl_->ws.got_text();
}

rt::Awaitable<error_code> WsStream::write(std::string_view text) {
    // Wraps the caller's bytes without copying them, hence the rule that `text` outlives the
    // write.
    auto write = impl_->ws.async_write(asio::buffer(text.data(), text.size()), use_tuple);
    auto [ec, n] = co_await std::move(write);
    co_return ec;
}

rt::Awaitable<error_code> WsStream::close(unsigned short code) {
    // The code goes out in the close frame. The operation then reads until the peer's close
    // arrives and ends the stream through async_teardown above.
    auto close = impl_->ws.async_close(websocket::close_reason(code), use_tuple);
    auto [ec] = co_await std::move(close);
    co_return ec;
}

void WsStream::on_peer_close(std::function<void()> callback) {
    // Beast keeps one control callback, so a second call replaces the first; ping and pong frames
    // also arrive here and are ignored.
    impl_->ws.control_callback(
        [callback = std::move(callback)](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::close) {
                callback();
            }
        });
}

}  // namespace mirl_core::net
