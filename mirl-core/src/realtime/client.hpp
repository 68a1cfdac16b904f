// The realtime channel client: one WebSocket connection to the hosted
// backend's realtime endpoint for the signed-in user, one channel topic per
// subscribed board, heartbeats, rejoins of failed topics and reconnects with
// back-off. Row changes and topic states reach the one consumer (the core's
// topic hub) as RealtimeEvents on a queue; a consumer that falls too far
// behind loses the row changes waiting for it and hears Failed for their
// topics, which join again.
//
// What to do when is decided by the channel (realtime/channel.hpp); one task
// owns the socket (net/websocket.hpp) and feeds the channel, and the
// `Realtime` handle only queues commands to it. Dropping the last handle, or
// the event receiver, ends the task (closing the connection when there is
// one) without a further event.
//
// Only wss is used off this computer; plain ws is accepted for loopback
// addresses only (net/dial.hpp), so that the access token never crosses a
// network in clear. Frames are never logged: joins carry the access token.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "realtime/channel.hpp"
#include "realtime/protocol.hpp"
#include "rt/async.hpp"
#include "rt/clock.hpp"
#include "rt/queue.hpp"

namespace mirl_core::realtime {

struct RealtimeOptions {
    // Waits before reconnects and rejoins: the n-th failure in a row waits the
    // n-th step (from 0), later ones the last step.
    std::vector<rt::Duration> backoff{std::chrono::seconds(1), std::chrono::seconds(2),
                                      std::chrono::seconds(5), std::chrono::seconds(10),
                                      std::chrono::seconds(30)};
    rt::Duration heartbeat = std::chrono::seconds(25);
    // How long a join may wait for its reply.
    rt::Duration reply_timeout = std::chrono::seconds(10);
    // Deadlines, back-off and heartbeats are measured on this clock.
    rt::Clock clock;
    // PEM certificates trusted in addition to the built-in roots; for tests
    // that run their own TLS server.
    std::string extra_roots_pem;
};

// Opening a connection (name lookup, TCP, TLS and the WebSocket handshake)
// may take this long before the attempt counts as failed.
inline constexpr auto connect_limit = std::chrono::seconds(10);

// How long ending a session waits for the server to answer the close
// handshake before the connection is simply cut.
inline constexpr auto close_limit = std::chrono::seconds(1);

// Events that may wait for the consumer before row changes are dropped (and
// their topics fail and join again); the client itself never waits for it.
inline constexpr std::size_t event_capacity = 256;

using EventReceiver = rt::QueueReceiver<RealtimeEvent>;

namespace detail {
struct Inbox;
}

// The handle; copies control the same client. Never waits, never fails: once
// the client has ended, requests are dropped.
class Realtime {
  public:
    // Starts a client with the default options; its two tasks run on
    // `executor`.
    static std::pair<Realtime, EventReceiver> connect(rt::Executor executor,
                                                      std::string_view supabase_url,
                                                      std::string_view publishable_key,
                                                      std::string access_token);
    static std::pair<Realtime, EventReceiver> connect_with(rt::Executor executor,
                                                           std::string_view supabase_url,
                                                           std::string_view publishable_key,
                                                           std::string access_token,
                                                           RealtimeOptions options);

    // Joins the topic with these row-change subscriptions, replacing an
    // earlier subscription of the same topic.
    void subscribe(std::string topic, std::vector<PgChange> changes) const;
    void unsubscribe(std::string topic) const;
    // Uses this access token from now on, on every joined topic too.
    void set_access_token(std::string token) const;

  private:
    explicit Realtime(std::shared_ptr<detail::Inbox> inbox) : inbox_(std::move(inbox)) {}
    std::shared_ptr<detail::Inbox> inbox_;
};

// The WebSocket address for a backend address: "https://" becomes "wss://"
// and "http://" "ws://", then "/realtime/v1/websocket" with the query pairs
// "apikey" and "vsn". Text that does not parse as an address is kept without
// the query (connecting to it then keeps failing).
std::string websocket_url(std::string_view supabase_url, std::string_view publishable_key);

}  // namespace mirl_core::realtime
