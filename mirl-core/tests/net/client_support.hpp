// Requests from a fresh client, for the HTTP and TLS tests.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

#include "net/http.hpp"
#include "net/test_server.hpp"

namespace mirl_test::client {

inline mirl_core::net::Request get(std::string url) {
    mirl_core::net::Request r;
    r.url = std::move(url);
    return r;
}

inline std::string describe(const mirl_core::net::Result<mirl_core::net::Response>& r) {
    if (r) {
        return "status " + std::to_string(r->status);
    }
    return std::string(mirl_core::net::name(r.error().kind)) + ": " + r.error().message;
}

// Sends one request from a fresh client and returns its outcome.
inline mirl_core::net::Result<mirl_core::net::Response> send(
    asio::io_context& ctx, mirl_core::net::Request request,
    mirl_core::net::ClientOptions options = {}) {
    auto client = mirl_core::net::Client::create(std::move(options));
    if (!client) {
        throw std::runtime_error(client.error().message);
    }
    auto out = run(ctx, client->send(std::move(request)));
    if (!out) {
        throw std::runtime_error("the request did not complete");
    }
    return std::move(*out);
}

}  // namespace mirl_test::client
