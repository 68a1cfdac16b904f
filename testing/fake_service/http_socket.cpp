// g++ 12 takes Asio's recycling allocator for coroutine frames, inlined into
// the spawning coroutine, for a mismatched new and delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "fake_service/http_socket.hpp"

#include <openssl/ssl.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <cctype>
#include <limits>

namespace mirl_fake {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using boost::system::error_code;

namespace {
// This completion token hands back the error code inside a tuple instead of throwing it, so each
// await below checks it by hand.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
}  // namespace

asio::awaitable<std::optional<ServerStream>> accept_tls(asio::ip::tcp::socket socket,
                                                        ssl::context& tls) {
    ssl::stream<asio::ip::tcp::socket> stream(std::move(socket), tls);
    auto handshake = stream.async_handshake(ssl::stream_base::server, use_tuple);
    // On a failed handshake the stream, and the socket inside it, is destroyed on return.
    auto [ec] = co_await std::move(handshake);
    if (ec) {
        co_return std::nullopt;
    }
    co_return ServerStream(std::move(stream));
}

std::string server_name(ServerStream& stream) {
    auto* tls = stream.tls();
    if (tls == nullptr) {
        return {};
    }
    // SSL_get_servername gives null when the client sent no SNI, and that null becomes an empty
    // name.
    const char* name = SSL_get_servername(tls->native_handle(), TLSEXT_NAMETYPE_host_name);
    return name ? name : "";
}

asio::awaitable<ReadRequest> read_request(ServerStream& stream, beast::flat_buffer& buffer,
                                          ReadLimits limits) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(limits.body);
    // header_limit takes 32 bits, so a larger limit is clamped to the 32-bit maximum rather than
    // wrapped.
    parser.header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(limits.header, std::numeric_limits<std::uint32_t>::max())));
    ReadRequest out;
    // The header is read on its own first, so that an Expect header can be answered before the
    // client sends the body.
    auto header = http::async_read_header(stream, buffer, parser, use_tuple);
    std::tie(out.error, std::ignore) = co_await std::move(header);
    // curl holds back bodies over 1 KiB until it is told to go on.
    if (!out.error && beast::iequals(parser.get()[http::field::expect], "100-continue")) {
        http::response<http::empty_body> go_on(http::status::continue_, 11);
        auto write = http::async_write(stream, go_on, use_tuple);
        std::tie(out.error, std::ignore) = co_await std::move(write);
    }
    // A request without a body is complete after its header, so the second read is skipped.
    if (!out.error && !parser.is_done()) {
        auto body = http::async_read(stream, buffer, parser, use_tuple);
        std::tie(out.error, std::ignore) = co_await std::move(body);
    }
    if (!out.error) {
        // The message is released only on success; on any error out.message stays empty.
        out.message = parser.release();
    }
    co_return out;
}

HttpRequest to_request(const RequestMessage& msg) {
    HttpRequest r;
    r.method = std::string(msg.method_string());
    r.target = std::string(msg.target());
    // Without a "?", find gives npos and substr takes the whole target.
    r.path = r.target.substr(0, r.target.find('?'));
    for (const auto& field : msg) {
        std::string name(field.name_string());
        // Names are lowered here, so "Content-Type" is stored as "content-type".
        for (char& c : name) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        r.headers.emplace_back(std::move(name), std::string(field.value()));
    }
    r.body = msg.body();
    return r;
}

asio::awaitable<bool> write_response(ServerStream& stream, const HttpResponse& r, bool keep_alive) {
    http::response<http::string_body> msg;
    msg.version(11);
    // Beast refuses codes above 999; a test asking for one gets a plain 500.
    msg.result(r.status >= 100 && r.status <= 999 ? r.status : 500u);
    msg.set(http::field::content_type, r.content_type);
    for (const auto& [name, value] : r.headers) {
        // insert, not set, so a name given twice in r.headers goes out twice.
        msg.insert(name, value);
    }
    msg.body() = r.body;
    msg.keep_alive(keep_alive);
    // prepare_payload sets Content-Length from the size of the string body.
    msg.prepare_payload();
    auto write = http::async_write(stream, msg, use_tuple);
    auto [ec, n] = co_await std::move(write);
    co_return !ec;
}

asio::awaitable<bool> write_bytes(ServerStream& stream, std::string_view bytes) {
    // No HTTP framing is added: the bytes go out exactly as given, and the count written is
    // discarded.
    auto write = asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()), use_tuple);
    auto [ec, n] = co_await std::move(write);
    co_return !ec;
}

}  // namespace mirl_fake
