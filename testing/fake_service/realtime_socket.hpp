// The hand-over of an HTTP connection to the realtime socket, for the fake
// service's HTTP server. Kept apart from realtime.hpp so that tests using the
// endpoint's controls don't compile Asio and Beast.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "fake_service/realtime.hpp"

namespace mirl_fake {

// Serves one request for realtime_path on its connection: refuses it with an
// HTTP answer, or upgrades it and serves the socket until it closes.
boost::asio::awaitable<void> serve_realtime(
    RealtimeEndpoint& endpoint, boost::asio::ip::tcp::socket socket,
    const boost::beast::http::request<boost::beast::http::string_body>& request);

}  // namespace mirl_fake
