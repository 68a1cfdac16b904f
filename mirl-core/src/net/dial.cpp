/*
 * Turns an address into an open connection. dial_address parses the text and applies the rule that
 * plain schemes reach only this computer. Dialer::open checks that rule again, resolves the name
 * or uses the literal IP, connects, and for a secure address sets the TLS peer and runs the
 * handshake. Stream holds either a plain socket or a TLS stream, and its reads and writes go
 * through start_read and start_write, which wrap the handler in Continued. Dialer shares two
 * pieces of state with stop(): opening_ (the stream being connected) and stopped_, which is
 * checked after every await so a stop turns any later outcome into Cancelled.
 */
#include "net/dial.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <string>
#include <vector>

#include "net/tls.hpp"

namespace mirl_core::net {

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Errors arrive as the first value of a tuple instead of being thrown, so each await below tests
// its error_code itself.
constexpr auto dial_use_tuple = asio::as_tuple(asio::use_awaitable);

mirl_core::unexpected<Error> dial_fail(ErrorKind kind, std::string message) {
    return mirl_core::unexpected(Error{kind, std::move(message)});
}

// A read or write of a stream continues the exchange that awaits it: when it
// completes at once (a write that fits the socket's buffer, a read of bytes
// already there), its handler runs next on the same thread instead of waking
// another of the context's threads to run it.
struct Continued {
    // Type-erased, so one compiled start_read and start_write serve every caller's completion
    // token.
    Stream::IoHandler handler;

    void operator()(error_code ec, std::size_t n) { std::move(handler)(ec, n); }

    // Asio looks this hook up by argument-dependent lookup; it answers true for every Continued,
    // whatever the operation.
    friend bool asio_handler_is_continuation(Continued*) { return true; }
};

}  // namespace

}  // namespace mirl_core::net

// The handler's executor, cancellation slot and allocator are those it wraps.
template <template <typename, typename> class Associator, typename DefaultCandidate>
struct boost::asio::associator<Associator, mirl_core::net::Continued, DefaultCandidate>
    : Associator<mirl_core::net::Stream::IoHandler, DefaultCandidate> {
    static typename Associator<mirl_core::net::Stream::IoHandler, DefaultCandidate>::type get(
        const mirl_core::net::Continued& h) noexcept {
        return Associator<mirl_core::net::Stream::IoHandler, DefaultCandidate>::get(h.handler);
    }

    // With a default candidate `c`, this returns the wrapped handler's associated value, or `c`
    // when the wrapped handler has none.
    static auto get(const mirl_core::net::Continued& h, const DefaultCandidate& c) noexcept
        -> decltype(Associator<mirl_core::net::Stream::IoHandler, DefaultCandidate>::get(h.handler,
                                                                                         c)) {
        return Associator<mirl_core::net::Stream::IoHandler, DefaultCandidate>::get(h.handler, c);
    }
};

namespace mirl_core::net {

Result<void> check_plain_allowed(const Address& address, std::string_view plain_scheme,
                                 std::string_view secure_scheme) {
    if (!address.secure && !address.loopback) {
        return dial_fail(ErrorKind::Insecure, "plain " + std::string(plain_scheme) +
                                                  " is only allowed to this computer; use " +
                                                  std::string(secure_scheme));
    }
    return {};
}

Result<Address> dial_address(std::string_view url, std::string_view secure_scheme,
                             std::string_view plain_scheme) {
    auto a = parse_address(url, secure_scheme, plain_scheme);
    if (!a) {
        // The parser's reason becomes the message as it is, tagged BadRequest.
        return dial_fail(ErrorKind::BadRequest, std::move(a.error()));
    }
    if (auto allowed = check_plain_allowed(*a, plain_scheme, secure_scheme); !allowed) {
        return mirl_core::unexpected(std::move(allowed.error()));
    }
    return std::move(*a);
}

// ---------------------------------------------------------------------------
// Stream

Stream::Stream(const executor_type& executor) : plain_(std::in_place, executor) {}

Stream::Stream(const executor_type& executor, ssl::context& tls_context)
    : tls_(std::in_place, executor, tls_context) {}

Stream::Stream(tcp::socket socket) : plain_(std::move(socket)) {}

Stream::Stream(ssl::stream<tcp::socket> tls) : tls_(std::move(tls)) {}

void Stream::cut() {
    // Both steps ignore errors, so cut() never throws. Closing the socket makes the pending reads,
    // writes and connects complete with an error.
    error_code ignored;
    socket().shutdown(tcp::socket::shutdown_both, ignored);
    socket().close(ignored);
}

void Stream::start_read(asio::mutable_buffer into, IoHandler handler) {
    // Each constructor fills exactly one of tls_ and plain_, so the branch not taken always holds
    // nothing.
    if (tls_) {
        tls_->async_read_some(into, Continued{std::move(handler)});
    } else {
        plain_->async_read_some(into, Continued{std::move(handler)});
    }
}

void Stream::start_write(const WriteBuffers& from, IoHandler handler) {
    if (tls_) {
        tls_->async_write_some(from, Continued{std::move(handler)});
    } else {
        plain_->async_write_some(from, Continued{std::move(handler)});
    }
}

// ---------------------------------------------------------------------------
// Dialer

Dialer::Dialer(const rt::Executor& executor) : resolver_(executor) {}

void Dialer::stop() {
    // The flag is set before cancelling, so the coroutine in open() sees it as soon as it resumes.
    stopped_ = true;
    resolver_.cancel();
    // This is non-null only while open() is between creating the stream and returning it, so only
    // a connect or handshake under way is cut.
    if (opening_ != nullptr) {
        opening_->cut();
    }
}

asio::awaitable<Result<std::unique_ptr<Stream>>> Dialer::open(const Address& a,
                                                              ssl::context* tls_context,
                                                              rt::Executor stream_executor,
                                                              std::string_view plain_scheme,
                                                              std::string_view secure_scheme) {
    const auto stopped = [] {
        return dial_fail(ErrorKind::Cancelled, "the connection attempt was stopped");
    };
    if (stopped_) {
        co_return stopped();
    }
    if (auto allowed = check_plain_allowed(a, plain_scheme, secure_scheme); !allowed) {
        co_return mirl_core::unexpected(std::move(allowed.error()));
    }
    // A secure address with no TLS context cannot be served, so it fails before any lookup.
    if (a.secure && tls_context == nullptr) {
        co_return dial_fail(ErrorKind::Tls, "the secure connection failed: no TLS set-up");
    }
    std::vector<tcp::endpoint> endpoints;
    if (a.host_is_ip) {
        // The host is kept without brackets, so an IPv6 literal parses here as it is.
        endpoints.emplace_back(asio::ip::make_address(a.host), a.port);
    } else {
        const std::string port = std::to_string(a.port);
        auto lookup = resolver_.async_resolve(a.host, port, dial_use_tuple);
        auto [ec, results] = co_await std::move(lookup);
        // A stop that happened during the lookup wins over whatever the lookup returned.
        if (stopped_) {
            co_return stopped();
        }
        if (ec) {
            co_return dial_fail(ErrorKind::Resolve,
                                "couldn't find the server (" + ec.message() + ")");
        }
        for (const auto& entry : results) {
            // "localhost" is only trusted without TLS while it really means
            // this computer.
            if (a.secure || entry.endpoint().address().is_loopback()) {
                endpoints.push_back(entry.endpoint());
            }
        }
        if (endpoints.empty()) {
            co_return dial_fail(ErrorKind::Insecure, "plain " + std::string(plain_scheme) +
                                                         " is only allowed to this computer; use " +
                                                         std::string(secure_scheme));
        }
    }

    // The stream is created on `stream_executor`, not the dialer's, because its later I/O runs
    // there.
    auto stream = a.secure ? std::make_unique<Stream>(stream_executor, *tls_context)
                           : std::make_unique<Stream>(stream_executor);
    opening_ = stream.get();
    // Forget's destructor clears opening_ on every co_return, so a later stop() never cuts a
    // stream that has been handed over or freed.
    struct Forget {
        Stream*& opening;
        ~Forget() { opening = nullptr; }
    } forget{opening_};

    // The endpoints are tried in order, and the first one that accepts is used.
    auto connect = asio::async_connect(stream->socket(), endpoints, dial_use_tuple);
    auto [cec, endpoint] = co_await std::move(connect);
    if (stopped_) {
        co_return stopped();
    }
    if (cec) {
        co_return dial_fail(ErrorKind::Connect,
                            "couldn't connect to the server (" + cec.message() + ")");
    }
    error_code ignored;
    // A failure here only leaves Nagle's algorithm on, so the error is ignored.
    stream->socket().set_option(tcp::no_delay(true), ignored);
    if (auto* tls = stream->tls()) {
        // The peer name must be set before the handshake so that it carries SNI and the
        // certificate is checked against a.host.
        if (auto peer = set_tls_peer(tls->native_handle(), a.host); !peer) {
            co_return dial_fail(ErrorKind::Tls, "the secure connection failed: " + peer.error());
        }
        auto handshake = tls->async_handshake(ssl::stream_base::client, dial_use_tuple);
        auto [hec] = co_await std::move(handshake);
        if (stopped_) {
            co_return stopped();
        }
        if (hec) {
            // tls_failure_text gets both the native handle and the Asio message to build the text.
            co_return dial_fail(ErrorKind::Tls,
                                "the secure connection failed: " +
                                    tls_failure_text(tls->native_handle(), hec.message()));
        }
    }
    co_return std::move(stream);
}

std::string_view name(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::BadRequest:
            return "BadRequest";
        case ErrorKind::Insecure:
            return "Insecure";
        case ErrorKind::Resolve:
            return "Resolve";
        case ErrorKind::Connect:
            return "Connect";
        case ErrorKind::Tls:
            return "Tls";
        case ErrorKind::Timeout:
            return "Timeout";
        case ErrorKind::Cancelled:
            return "Cancelled";
        case ErrorKind::Io:
            return "Io";
        case ErrorKind::BadResponse:
            return "BadResponse";
        case ErrorKind::HeaderTooLarge:
            return "HeaderTooLarge";
        case ErrorKind::BodyTooLarge:
            return "BodyTooLarge";
        case ErrorKind::TooManyRedirects:
            return "TooManyRedirects";
    }
    // Only reached for a value outside the listed enumerators, such as one made by casting an
    // integer.
    return "Unknown";
}

}  // namespace mirl_core::net
