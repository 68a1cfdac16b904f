// g++ 12 reports the frames of coroutines that it inlines into the spawning
// one as a mismatched new and delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "net/websocket.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <utility>

#include "net/dial.hpp"
#include "net/tls.hpp"
#include "net/ws_stream.hpp"
#include "rt/clock.hpp"
#include "rt/select.hpp"
#include "rt/task.hpp"
#include "rt/time.hpp"

namespace mirl_core::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;

// Everything that can be built once per address: the parsed address, the TLS context and the
// options. It is shared as const, so many connects can use one Target at the same time.
struct WebSocket::Target {
    Address address;
    std::shared_ptr<asio::ssl::context> tls;  // null for plain ws
    WebSocketOptions options;
};

// One open connection. It is shared by every WebSocket copy and by the coroutines running its
// operations, so the stream outlives a dropped handle while an operation is under way.
struct WebSocket::Impl {
    Impl(Stream stream, rt::Executor ex, std::chrono::steady_clock::duration limit)
        : ws(std::move(stream)), executor(ex), close_limit(limit), close_timer(ex) {}

    WsStream ws;
    rt::Executor executor;
    // Bounds both close() and the time a server gets to end the connection after it sends its own
    // close message.
    std::chrono::steady_clock::duration close_limit;
    // Measured in real time: it bounds network I/O, not a protocol timer.
    asio::steady_timer close_timer;
};

namespace {

mirl_core::unexpected<Error> ws_fail(ErrorKind kind, std::string message) {
    return mirl_core::unexpected(Error{kind, std::move(message)});
}

Error io_failure(const error_code& ec) {
    // Beast's `closed` means the server's close message arrived, so it gets its own wording; any
    // other code is reported with its system message.
    if (ec == websocket::error::closed) {
        return Error{ErrorKind::Io, "the server closed the connection"};
    }
    return Error{ErrorKind::Io, "the connection failed (" + ec.message() + ")"};
}

rt::Awaitable<Result<void>> upgrade(std::shared_ptr<WebSocket::Impl> impl,
                                    std::shared_ptr<const WebSocket::Target> target) {
    // Filled in by handshake(), so a declined upgrade can name the answer, e.g. "the server
    // refused the WebSocket upgrade (401)".
    unsigned status = 0;
    auto handshake = impl->ws.handshake(target->address.authority, target->address.target,
                                        target->options.user_agent, status);
    auto ec = co_await std::move(handshake);
    if (ec) {
        if (ec == websocket::error::upgrade_declined) {
            co_return ws_fail(ErrorKind::BadResponse, "the server refused the WebSocket upgrade (" +
                                                          std::to_string(status) + ")");
        }
        co_return ws_fail(ErrorKind::Io, "the WebSocket upgrade failed (" + ec.message() + ")");
    }
    // A server's close message starts the close handshake inside a read,
    // which then waits for the end of the connection with no limit of its
    // own while holding the socket's writes. A server that never ends the
    // connection is cut after close_limit.
    impl->ws.on_peer_close([weak = std::weak_ptr<WebSocket::Impl>(impl)] {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        self->close_timer.expires_after(self->close_limit);
        // The handler also holds only a weak_ptr; an aborted wait (ec set) or an Impl already
        // destroyed leaves the stream alone.
        self->close_timer.async_wait([weak](error_code ec) {
            if (auto late = weak.lock(); late && !ec) {
                late->ws.next_layer().cut();
            }
        });
    });
    co_return Result<void>{};
}

rt::Awaitable<Result<std::shared_ptr<WebSocket::Impl>>> open_socket(
    std::shared_ptr<const WebSocket::Target> target, rt::Executor ex) {
    Dialer dialer(ex);
    // target->tls is null for ws; the raw pointer stays valid because this coroutine holds
    // `target` until the dial completes.
    auto dial = dialer.open(target->address, target->tls.get(), ex, "ws", "wss");
    auto opened = co_await std::move(dial);
    if (!opened) {
        co_return mirl_core::unexpected(std::move(opened.error()));
    }
    auto impl =
        std::make_shared<WebSocket::Impl>(std::move(**opened), ex, target->options.close_limit);
    auto step = upgrade(impl, target);
    auto upgraded = co_await std::move(step);
    if (!upgraded) {
        // No close handshake is tried after a failed upgrade, since none was agreed; the socket is
        // simply ended.
        impl->ws.next_layer().cut();
        co_return mirl_core::unexpected(std::move(upgraded.error()));
    }
    co_return impl;
}

rt::Awaitable<Result<std::string>> read_from(std::shared_ptr<WebSocket::Impl> impl) {
    beast::flat_buffer buffer;
    for (;;) {
        // Clearing drops a skipped binary message, so the returned string holds only the text
        // message. A server that sends only binary messages keeps this read waiting.
        buffer.clear();
        auto read = impl->ws.read(buffer);
        auto ec = co_await std::move(read);
        if (ec) {
            co_return mirl_core::unexpected(io_failure(ec));
        }
        if (impl->ws.got_text()) {
            co_return beast::buffers_to_string(buffer.data());
        }
    }
}

rt::Awaitable<Result<void>> write_to(std::shared_ptr<WebSocket::Impl> impl, std::string text) {
    // `text` lives in this coroutine's frame, which meets WsStream::write's rule that the bytes
    // outlive the write.
    auto write = impl->ws.write(text);
    auto ec = co_await std::move(write);
    if (ec) {
        co_return mirl_core::unexpected(io_failure(ec));
    }
    co_return Result<void>{};
}

rt::Awaitable<void> close_handshake(std::shared_ptr<WebSocket::Impl> impl) {
    auto close = impl->ws.close(static_cast<unsigned short>(websocket::close_code::normal));
    (void)co_await std::move(close);
}

rt::Awaitable<void> close_within(std::shared_ptr<WebSocket::Impl> impl) {
    // Runs the handshake as its own task so that the race below can give it up. The select
    // completes when the handshake ends or close_limit passes; with the default, a silent server
    // delays close() by about one second.
    auto closing = rt::spawn(impl->executor, close_handshake(impl));
    // Measured in real time: it bounds network I/O, not a protocol timer.
    auto wait = rt::select(closing.wait(), rt::sleep(rt::Clock(), impl->close_limit));
    co_await std::move(wait);
    // The cut comes before abort(), so a handshake still waiting on the socket fails out of its
    // I/O before its task is stopped.
    impl->ws.next_layer().cut();
    closing.abort();
}

}  // namespace

Result<std::shared_ptr<const WebSocket::Target>> WebSocket::prepare(std::string_view url,
                                                                    WebSocketOptions options) {
    auto address = dial_address(url, "wss", "ws");
    if (!address) {
        return mirl_core::unexpected(std::move(address.error()));
    }
    auto target = std::make_shared<Target>();
    target->address = std::move(*address);
    // Only wss builds a TLS context; doing it here makes a bad extra_roots_pem fail once, at
    // prepare(), instead of at every connect.
    if (target->address.secure) {
        auto tls = make_tls_client_context(options.extra_roots_pem);
        if (!tls) {
            return ws_fail(ErrorKind::Tls, "couldn't set up TLS: " + tls.error());
        }
        target->tls = std::move(*tls);
    }
    target->options = std::move(options);
    return std::shared_ptr<const Target>(std::move(target));
}

rt::Awaitable<Result<WebSocket>> WebSocket::connect(std::shared_ptr<const Target> target,
                                                    rt::Executor executor) {
    auto step = open_socket(std::move(target), std::move(executor));
    auto impl = co_await std::move(step);
    if (!impl) {
        co_return mirl_core::unexpected(std::move(impl.error()));
    }
    co_return WebSocket(std::move(*impl));
}

rt::Awaitable<Result<std::string>> WebSocket::read_text() {
    // Each operation hands a copy of impl_ to a free coroutine, so the connection stays alive
    // until the operation ends, even if this handle is destroyed meanwhile.
    return read_from(impl_);
}

rt::Awaitable<Result<void>> WebSocket::write_text(std::string text) {
    return write_to(impl_, std::move(text));
}

rt::Awaitable<void> WebSocket::close() {
    return close_within(impl_);
}

void WebSocket::cut() {
    impl_->ws.next_layer().cut();
}

}  // namespace mirl_core::net
