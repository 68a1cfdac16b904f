// The realtime socket of the fake service: "/realtime/v1/websocket", speaking
// the channel protocol as the hosted server does (Phoenix's V1 frames).
//
//   - The upgrade needs a non-empty "apikey" (or the one required) and
//     "vsn" = "1.0.0"; otherwise it is answered 401 or 400.
//   - A join ("phx_join") is answered with its bindings echoed, each with an
//     integer "id"; it is refused with a reason when told to, or when its
//     access token is one the service does not take. Shortly after the reply
//     comes the "system" frame "Subscribed to PostgreSQL", and only from then
//     on do row changes flow on that join.
//   - Joining a topic that is joined already first closes the earlier join
//     ("phx_close" naming it in "ref").
//   - Nothing the server sends carries "join_ref"; "phx_close" and
//     "phx_error" name the join they end in "ref".
//   - Heartbeats on "phoenix" are answered; "access_token" frames replace a
//     join's token; "phx_leave" is answered and followed by "phx_close".
//   - Every list or ticket row that changes in the store (tool calls and
//     seeding alike) goes as a "postgres_changes" event to the joins of topic
//     "board:<board id>" whose bindings ask for it: INSERT with "record",
//     UPDATE with both, DELETE with "old_record"; the renumbered siblings of
//     a placement too, unless told otherwise. Rows go out as the change is
//     committed, before the call that made it is answered.
//
// Tests can make it drop sockets, ignore heartbeats, refuse or withhold join
// replies, or send any text; every text message received is recorded.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fake_service/store.hpp"

namespace mirl_fake {

inline constexpr std::string_view realtime_path = "/realtime/v1/websocket";

// One text message a client sent, with the number of its connection (from 1,
// in the order the sockets were opened).
struct RealtimeFrame {
    std::size_t connection = 0;
    std::string text;
};

// Whether the service takes this access token.
using TokenCheck = std::function<bool(std::string_view)>;

class RealtimeEndpoint {
  public:
    // `api_key`: the "apikey" every socket must present; unset or empty: any
    // non-empty one.
    RealtimeEndpoint(Store& store, TokenCheck token_ok,
                     std::optional<std::string> api_key = std::nullopt);
    ~RealtimeEndpoint();
    RealtimeEndpoint(const RealtimeEndpoint&) = delete;
    RealtimeEndpoint& operator=(const RealtimeEndpoint&) = delete;

    // Replaces the "apikey" the sockets must present.
    void require_api_key(std::optional<std::string> key);

    // Refuses joins with `reason`: of `topic` only (as the client names it,
    // e.g. "board:<id>") or of every topic, the next `times` ones or all.
    void refuse_joins(std::string reason, std::optional<std::string> topic = std::nullopt,
                      std::optional<std::size_t> times = std::nullopt);
    // While set, join replies echo a table other than the one asked for.
    void mismatch_bindings(bool on);
    // While set, joins get no reply at all.
    void hold_join_replies(bool on);
    // While unset, heartbeats go unanswered.
    void answer_heartbeats(bool on);
    // How long after a join reply "Subscribed to PostgreSQL" follows (20 ms
    // unless changed).
    void set_subscribed_delay(std::chrono::milliseconds delay);
    // While unset, rows a placement only renumbered are not told (the placed
    // row and every other change still are). Set unless changed.
    void tell_renumbering(bool on);
    // Undoes the four above and the refusals (renumbering stays as set).
    void clear_faults();

    // Cuts every open socket without a close frame.
    void drop_connections();
    // Sends this text as one message on every open socket.
    void send_to_all(std::string text);

    std::size_t connection_count() const;  // sockets opened so far
    std::size_t open_connections() const;
    // Connections that ended with the client's close frame.
    std::size_t closed_by_client() const;
    std::vector<RealtimeFrame> frames() const;
    void clear_frames();

    // Wait up to `timeout` for the condition; true when it holds.
    bool wait_for_frames(const std::function<bool(const std::vector<RealtimeFrame>&)>& pred,
                         std::chrono::milliseconds timeout) const;
    bool wait_for_open_connections(std::size_t count, std::chrono::milliseconds timeout) const;
    bool wait_for_connection_count(std::size_t count, std::chrono::milliseconds timeout) const;
    bool wait_for_closed_by_client(std::size_t count, std::chrono::milliseconds timeout) const;

    // Sends nothing more and cuts every socket. The service calls it once
    // its thread has stopped.
    void stop();

    struct Impl;
    Impl& impl() { return *impl_; }

  private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace mirl_fake
