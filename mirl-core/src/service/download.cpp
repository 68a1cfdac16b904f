/*
 * Performs one bounded GET and reports it as a Result, holding either the body or a DownloadError.
 * The process-wide client is built once from client_options(). download sends a request that
 * follows redirects under max_body, and maps transport failures and non-2xx answers onto the error
 * variant. spawn_download runs either download overload as a task whose abnormal end becomes
 * Network. display_text and operator<< render the errors for users and for logs, and allow_request
 * is the separate gate that admits only GET with an https scheme.
 */
#include "service/download_client.hpp"

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <boost/url/parse.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <utility>

#include "net/address.hpp"
#include "rt/future_await.hpp"

namespace mirl_core::download {

namespace {

// Cancelled is rethrown as operation_aborted rather than mapped, so an aborted task never produces
// a Result; only BodyTooLarge is told apart from every other failure.
DownloadError from_client_error(const net::Error& e) {
    if (e.kind == net::ErrorKind::Cancelled) {
        // Only an abort of the awaiting task cancels a request; let it unwind.
        throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
    if (e.kind == net::ErrorKind::BodyTooLarge) {
        return TooLarge{};
    }
    // Too many redirects, a redirect to plain http, a timeout, a broken answer:
    // the file can't be had from this address, whatever the reason.
    return Network{};
}

}  // namespace

// std::visit needs an overload of Text for every alternative, so a new DownloadError kind won't
// compile until it gets a text here and in Print below.
std::string display_text(const DownloadError& e) {
    struct Text {
        std::string operator()(const Network&) const { return "the file couldn't be downloaded"; }
        std::string operator()(const Status& s) const {
            return "the server answered " + std::to_string(s.status);
        }
        std::string operator()(const TooLarge&) const { return "the file is too large"; }
    };
    return std::visit(Text{}, e);
}

std::ostream& operator<<(std::ostream& os, const DownloadError& e) {
    struct Print {
        std::ostream& os;
        void operator()(const Network&) const { os << "Network"; }
        void operator()(const Status& s) const { os << "Status(" << s.status << ")"; }
        void operator()(const TooLarge&) const { os << "TooLarge"; }
    };
    std::visit(Print{os}, e);
    return os;
}

net::ClientOptions client_options() {
    net::ClientOptions options;
    options.timeout = std::chrono::seconds(30);
    options.body_limit = max_body;
    options.max_redirects = 5;
    return options;
}

// A function-local static is initialised once even when first calls race; later callers wait for
// the lambda, and if it aborts the process ends before any of them returns.
const net::Client& client() {
    static const net::Client shared = [] {
        auto built = net::Client::create(client_options());
        if (!built) {
            std::fprintf(stderr, "the HTTP client builds with its default TLS setup: %s\n",
                         built.error().message.c_str());
            std::abort();
        }
        return std::move(*built);
    }();
    return shared;
}

rt::Awaitable<Result> download(net::Client client, std::string url) {
    net::Request request;
    request.method = net::Method::Get;
    request.url = std::move(url);
    request.follow_redirects = true;
    request.body_limit = max_body;
    // A refused answer is reported by its status alone, so its body, of any
    // size, is never read.
    request.read_error_body = false;
    auto sending = client.send(std::move(request));
    net::Result<net::Response> got = co_await std::move(sending);
    if (!got) {
        co_return unexpected(from_client_error(got.error()));
    }
    // Any status outside 200-299 becomes Status; the clamp keeps the cast to uint16_t from
    // wrapping, e.g. 70000 is reported as 65535, not 4464.
    if (got->status < 200 || got->status > 299) {
        co_return unexpected(Status{static_cast<std::uint16_t>(std::min(got->status, 65535u))});
    }
    co_return std::move(got->body);
}

rt::Awaitable<Result> download(std::string url) {
    // A coroutine, so that the first download builds the client on the
    // runtime, not on the thread that asked (the UI's).
    auto fetching = download(client(), std::move(url));
    co_return co_await std::move(fetching);
}

rt::Future<Result> spawn_download(const rt::Executor& executor, net::Client client,
                                  std::string url) {
    return rt::spawn_future(executor, download(std::move(client), std::move(url)),
                            [](const rt::TaskError&) -> Result { return unexpected(Network{}); });
}

rt::Future<Result> spawn_download(const rt::Executor& executor, std::string url) {
    return rt::spawn_future(executor, download(std::move(url)),
                            [](const rt::TaskError&) -> Result { return unexpected(Network{}); });
}

std::string_view display_text(NotAllowed) {
    return "only HTTPS GET requests are allowed";
}

std::ostream& operator<<(std::ostream& os, NotAllowed) {
    return os << "NotAllowed";
}

// Only the method and the scheme are checked; host, port and path pass as they are.
expected<void, NotAllowed> allow_request(std::string_view method, std::string_view url) {
    if (method != "GET") {
        return unexpected(NotAllowed{});
    }
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed || !net::iequals(parsed->scheme(), "https")) {
        return unexpected(NotAllowed{});
    }
    return {};
}

}  // namespace mirl_core::download
