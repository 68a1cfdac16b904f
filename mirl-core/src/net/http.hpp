// The core's one HTTP/1.1 client, used for sign-in, the application API and
// downloads.
//
// Every request runs under one deadline from name lookup to the last body
// byte, and stops promptly when the task awaiting it is aborted. Failures come
// back as values; no exception leaves `Client::send`. Error messages never
// carry the address, a header value or a body, so they are safe to show and to
// log.
//
// Plain http is accepted only for this computer (127.0.0.0/8, ::1,
// "localhost") so that tokens never cross a network in clear; everything else
// must be https, verified against the roots compiled into the program.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/error.hpp"
#include "util/expected.hpp"

namespace mirl_core::net {

enum class Method { Get, Head, Post, Put, Patch, Delete };

struct Header {
    std::string name;
    std::string value;

    friend bool operator==(const Header&, const Header&) = default;
};

// Header fields in the order they were given or received. Lookup ignores
// ASCII case, as HTTP field names do.
struct Headers {
    std::vector<Header> entries;

    void add(std::string name, std::string value);
    // The first field of that name.
    std::optional<std::string_view> get(std::string_view name) const;
};

struct Request {
    Method method = Method::Get;
    std::string url;
    Headers headers;
    std::string body;
    // Redirects are answers like any other unless this is set; then up to
    // `ClientOptions::max_redirects` are followed, to https addresses only
    // (plain http only from plain http on this computer to this computer). A
    // redirect to another origin drops every header set here and refuses to
    // carry a body there (Insecure).
    bool follow_redirects = false;
    // Overrides the client's body limit for this request.
    std::optional<std::size_t> body_limit;
    // When false, an answer outside 200-299 comes back without reading its
    // body (it may be of any size) and its connection is not kept.
    bool read_error_body = true;
};

struct Response {
    unsigned status = 0;
    Headers headers;
    std::string body;  // the bytes as received; not necessarily UTF-8
    // An answer outside 200-299 whose body broke off (the connection closed
    // early, or the framing was broken): it comes back by its status and
    // headers, with an empty body. A success cut short is an error instead.
    bool body_cut_short = false;
};

struct ClientOptions {
    // One deadline per request, from name lookup to the last body byte of
    // the last redirect.
    std::chrono::steady_clock::duration timeout = std::chrono::seconds(30);
    // Largest body accepted (a body of exactly this size is); a request may
    // set its own, as bounded downloads do.
    std::size_t body_limit = 32 * 1024 * 1024;
    std::size_t header_limit = 64 * 1024;
    std::size_t max_redirects = 5;
    // Idle connections kept per origin for reuse; 0 closes every connection
    // after its answer.
    std::size_t max_idle_per_origin = 4;
    std::string user_agent = "Mirl";
    // PEM certificates trusted in addition to the built-in roots. Meant for
    // tests that run their own TLS server.
    std::string extra_roots_pem;
};

// The standard reason phrase of a status ("Service Unavailable" for 503), or
// "Unknown Status" for codes that have none.
std::string_view reason_phrase(unsigned status);

// A shared handle: copies use the same TLS setup and connection pool. Any
// number of requests may run at once, from any threads.
class Client {
  public:
    // Fails only when the TLS setup can't be built.
    static Result<Client> create(ClientOptions options = {});

    // Completes with the answer of any status, or an error. Awaited from a
    // coroutine on a strand (as every task of the core is), the request runs
    // in that coroutine, with no task or thread hand-over of its own; from
    // any other coroutine it runs on a new strand of the same executor.
    boost::asio::awaitable<Result<Response>> send(Request request) const;

    struct Impl;

  private:
    explicit Client(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<const Impl> impl_;
};

}  // namespace mirl_core::net
