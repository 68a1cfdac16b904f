// The realtime topic hub of one user context: the board drivers subscribe
// their boards' topics here without knowing about the connection. The hub
// keeps the subscriptions, opens the realtime link when it first gets a usable
// access token (a login restored from the keychain starts with an empty one),
// hands the link every subscription and every new token, and routes the
// link's events back to the driver that subscribed the topic.
//
// The network side comes from a Connector, so that the core can run without a
// network (tests hand in a fake). When the server refuses the access token,
// the hub asks its token source (the session keeper) for a fresh one and
// hands that to the link.
//
// One plain mutex guards the hub's state and is never held across a wait:
// link calls only queue commands, and the drivers' channels are unbounded.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "api/seams.hpp"
#include "auth/keeper.hpp"
#include "realtime/client.hpp"
#include "realtime/protocol.hpp"
#include "rt/queue.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"

namespace mirl_core::driver {

// Control of one realtime connection. None of the calls waits or fails: each
// only queues the request, and a connection that has ended drops it.
class RealtimeLink {
  public:
    virtual ~RealtimeLink() = default;

    // Joins the topic with these row changes, replacing an earlier
    // subscription of the same topic.
    virtual void subscribe(std::string topic, std::vector<realtime::PgChange> changes) = 0;
    virtual void unsubscribe(std::string topic) = 0;
    // Uses this access token from now on.
    virtual void set_access_token(std::string token) = 0;

  protected:
    RealtimeLink() = default;
    RealtimeLink(const RealtimeLink&) = default;
    RealtimeLink& operator=(const RealtimeLink&) = default;
};

// The realtime channel client as a link. Dropping it drops the client's
// handle, which ends the client (closing its connection) without an event.
class RealtimeClientLink final : public RealtimeLink {
  public:
    explicit RealtimeClientLink(realtime::Realtime client) : client_(std::move(client)) {}

    void subscribe(std::string topic, std::vector<realtime::PgChange> changes) override;
    void unsubscribe(std::string topic) override;
    void set_access_token(std::string token) override;

  private:
    realtime::Realtime client_;
};

// A started link with the receiving end of its event channel.
struct LinkStart {
    std::unique_ptr<RealtimeLink> link;
    realtime::EventReceiver events;
};

// The network side of one user context.
class Connector {
  public:
    virtual ~Connector() = default;

    // The application API for one user context, with tokens from `tokens`
    // (the session keeper's, tied to that context's user).
    virtual std::shared_ptr<api::Transport> transport(std::shared_ptr<api::TokenSource> tokens) = 0;
    // Starts a realtime connection with this access token, its tasks on
    // `executor` (the hub's runtime). Does not fail.
    virtual LinkStart realtime(rt::Executor executor, std::string access_token) = 0;

  protected:
    Connector() = default;
    Connector(const Connector&) = default;
    Connector& operator=(const Connector&) = default;
};

// What a driver hears about its topic. No event names the topic: each
// driver's channel serves one.
namespace rt_event {

// The topic's join was acknowledged.
struct Joined {
    friend bool operator==(const Joined&, const Joined&) = default;
};
struct Change {
    realtime::ChangeEvent change;
    friend bool operator==(const Change&, const Change&) = default;
};
// The join failed or the channel reported an error; the driver needs no reason.
struct Failed {
    friend bool operator==(const Failed&, const Failed&) = default;
};
// The connection was lost.
struct Disconnected {
    friend bool operator==(const Disconnected&, const Disconnected&) = default;
};

std::ostream& operator<<(std::ostream& os, const Joined& e);
std::ostream& operator<<(std::ostream& os, const Change& e);
std::ostream& operator<<(std::ostream& os, const Failed& e);
std::ostream& operator<<(std::ostream& os, const Disconnected& e);

}  // namespace rt_event

using RtEvent =
    std::variant<rt_event::Joined, rt_event::Change, rt_event::Failed, rt_event::Disconnected>;
using RtSender = rt::QueueSender<RtEvent>;

// Events that may wait for a driver before its row changes are dropped (it
// hears Failed, and its topic joins again so that it fetches what it missed).
inline constexpr std::size_t route_capacity = 256;

// One subscription.
struct Route {
    std::vector<realtime::PgChange> changes;
    RtSender sender;
};

// Shared by the user context and its drivers; create() is the only way to
// make one.
class Hub : public std::enable_shared_from_this<Hub> {
    struct Private {};

  public:
    // No routes, no link, not stopped. The pump will run on `runtime`.
    // Without `tokens`, a refused token waits for the next set_token().
    static std::shared_ptr<Hub> create(std::shared_ptr<Connector> connector, rt::Handle runtime,
                                       std::shared_ptr<api::TokenSource> tokens = nullptr);

    Hub(Private, std::shared_ptr<Connector> connector, rt::Handle runtime,
        std::shared_ptr<api::TokenSource> tokens);
    Hub(const Hub&) = delete;
    Hub& operator=(const Hub&) = delete;
    // Drops the link (ending the realtime client); the pump ends at its next
    // wake-up. Nothing is sent to the drivers.
    ~Hub();

    // Registers the route, replacing (and dropping) an earlier route of the
    // same topic; passed to the link at once when there is one. On a stopped
    // hub the sender is dropped at once and nothing is recorded.
    void subscribe(std::string topic, std::vector<realtime::PgChange> changes, RtSender sender);
    // Drops the topic's route; the link hears of it only when there was one.
    void unsubscribe(const std::string& topic);
    // Hands the token to the link, starting the link (and subscribing every
    // route) with the first non-empty token. An empty token, or a stopped
    // hub: nothing.
    void set_token(std::string token);
    // Delivers one event of the link: a topic's event to that topic's route
    // only, Disconnected to every route. Events without a route, and sends to
    // closed channels, are dropped; so are a route's waiting row changes when
    // route_capacity events wait for its driver (see above). A refused token asks the token source
    // for a fresh one (one refresh at a time) and hands it to the link.
    void route(realtime::RealtimeEvent event);
    // Ends the realtime work for good: the pump is cancelled, the link and
    // every route dropped. Nothing is sent to the drivers.
    void stop();

  private:
    struct Inner {
        std::unordered_map<std::string, Route> routes;
        std::unique_ptr<RealtimeLink> link;
        std::optional<rt::JoinHandle<void>> pump;
        bool stopped = false;
        bool refreshing = false;  // a fresh token was asked for
    };

    void refresh_token();

    std::shared_ptr<Connector> connector_;
    rt::Handle runtime_;
    std::shared_ptr<api::TokenSource> tokens_;
    std::mutex mutex_;
    Inner inner_;
};

}  // namespace mirl_core::driver
