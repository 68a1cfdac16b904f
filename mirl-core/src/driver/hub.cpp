#include "driver/hub.hpp"

#include <ostream>
#include <type_traits>

#include "rt/async.hpp"

namespace mirl_core::driver {

void RealtimeClientLink::subscribe(std::string topic, std::vector<realtime::PgChange> changes) {
    client_.subscribe(std::move(topic), std::move(changes));
}

void RealtimeClientLink::unsubscribe(std::string topic) {
    client_.unsubscribe(std::move(topic));
}

void RealtimeClientLink::set_access_token(std::string token) {
    client_.set_access_token(std::move(token));
}

namespace rt_event {

std::ostream& operator<<(std::ostream& os, const Joined&) {
    return os << "Joined";
}

std::ostream& operator<<(std::ostream& os, const Change& e) {
    return os << "Change(" << e.change.table << ' ' << realtime::change_kind_name(e.change.kind)
              << ')';
}

std::ostream& operator<<(std::ostream& os, const Failed&) {
    return os << "Failed";
}

std::ostream& operator<<(std::ostream& os, const Disconnected&) {
    return os << "Disconnected";
}

}  // namespace rt_event

namespace {

// Holds the hub only while it routes one event, so the hub's lifetime stays
// with the user context and its drivers. Ending drops the receiver, which in
// turn ends the realtime client's event forwarding.
rt::Awaitable<void> pump(std::weak_ptr<Hub> weak, realtime::EventReceiver events) {
    for (;;) {
        auto next = co_await events.recv();
        if (!next) {
            co_return;
        }
        auto hub = weak.lock();
        if (!hub) {
            co_return;
        }
        hub->route(std::move(*next));
    }
}

}  // namespace

std::shared_ptr<Hub> Hub::create(std::shared_ptr<Connector> connector, rt::Handle runtime,
                                 std::shared_ptr<api::TokenSource> tokens) {
    return std::make_shared<Hub>(Private{}, std::move(connector), std::move(runtime),
                                 std::move(tokens));
}

Hub::Hub(Private, std::shared_ptr<Connector> connector, rt::Handle runtime,
         std::shared_ptr<api::TokenSource> tokens)
    : connector_(std::move(connector)), runtime_(std::move(runtime)), tokens_(std::move(tokens)) {}

Hub::~Hub() = default;

void Hub::subscribe(std::string topic, std::vector<realtime::PgChange> changes, RtSender sender) {
    // A replaced route is let go after the lock, like everything the hub drops.
    std::optional<Route> replaced;
    {
        std::lock_guard lock(mutex_);
        if (inner_.stopped) {
            return;  // the sender is dropped on the way out
        }
        if (inner_.link) {
            inner_.link->subscribe(topic, changes);
        }
        Route fresh{std::move(changes), std::move(sender)};
        auto it = inner_.routes.find(topic);
        if (it != inner_.routes.end()) {
            replaced.emplace(std::exchange(it->second, std::move(fresh)));
        } else {
            inner_.routes.emplace(std::move(topic), std::move(fresh));
        }
    }
}

void Hub::unsubscribe(const std::string& topic) {
    std::optional<Route> removed;
    {
        std::lock_guard lock(mutex_);
        auto it = inner_.routes.find(topic);
        if (it == inner_.routes.end()) {
            return;
        }
        removed.emplace(std::move(it->second));
        inner_.routes.erase(it);
        if (inner_.link) {
            inner_.link->unsubscribe(topic);
        }
    }
}

void Hub::set_token(std::string token) {
    std::lock_guard lock(mutex_);
    if (token.empty() || inner_.stopped) {
        return;
    }
    if (inner_.link) {
        inner_.link->set_access_token(std::move(token));
        return;
    }
    // The link's own tasks belong on the hub's runtime, whichever thread
    // hands over the token.
    LinkStart start = connector_->realtime(runtime_.executor, std::move(token));
    for (const auto& [topic, route] : inner_.routes) {
        start.link->subscribe(topic, route.changes);
    }
    inner_.link = std::move(start.link);
    inner_.pump.emplace(
        rt::spawn(runtime_.executor, pump(weak_from_this(), std::move(start.events))));
}

void Hub::route(realtime::RealtimeEvent event) {
    if (std::holds_alternative<realtime::realtime_event::TokenRefused>(event)) {
        refresh_token();
        return;
    }
    std::lock_guard lock(mutex_);
    auto send_to = [&](const std::string& topic, RtEvent out) {
        auto it = inner_.routes.find(topic);
        if (it != inner_.routes.end()) {
            // A driver whose channel has closed simply stops hearing.
            (void)it->second.sender.send(std::move(out));
        }
    };
    std::visit(
        [&](auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, realtime::realtime_event::Joined>) {
                send_to(e.topic, rt_event::Joined{});
            } else if constexpr (std::is_same_v<E, realtime::realtime_event::Change>) {
                auto it = inner_.routes.find(e.topic);
                if (it == inner_.routes.end()) {
                    return;
                }
                Route& r = it->second;
                if (r.sender.size() < route_capacity) {
                    (void)r.sender.send(rt_event::Change{std::move(e.change)});
                    return;
                }
                // The driver would take longer to catch up change by change
                // than to fetch the board again.
                (void)r.sender.take_if([](const RtEvent& waiting) {
                    return std::holds_alternative<rt_event::Change>(waiting);
                });
                (void)r.sender.send(rt_event::Failed{});
                if (inner_.link) {
                    // Joining again brings the Joined that makes it fetch.
                    inner_.link->subscribe(e.topic, r.changes);
                }
            } else if constexpr (std::is_same_v<E, realtime::realtime_event::Failed>) {
                send_to(e.topic, rt_event::Failed{});
            } else if constexpr (std::is_same_v<E, realtime::realtime_event::TokenRefused>) {
                // Handled above.
            } else {
                static_assert(std::is_same_v<E, realtime::realtime_event::Disconnected>);
                for (const auto& [topic, route] : inner_.routes) {
                    (void)route.sender.send(rt_event::Disconnected{});
                }
            }
        },
        event);
}

void Hub::refresh_token() {
    {
        std::lock_guard lock(mutex_);
        if (!tokens_ || inner_.stopped || inner_.refreshing) {
            return;
        }
        inner_.refreshing = true;
    }
    auto fresh = tokens_->refresh();
    std::move(fresh).then(rt::on(runtime_.executor),
                          [weak = weak_from_this()](api::TokenResult token) {
                              auto hub = weak.lock();
                              if (!hub) {
                                  return;
                              }
                              {
                                  std::lock_guard lock(hub->mutex_);
                                  hub->inner_.refreshing = false;
                              }
                              // A failed refresh changes nothing: the keeper
                              // clears a refused session itself, and the next
                              // token it publishes comes through set_token.
                              if (token) {
                                  hub->set_token(std::move(*token));
                              }
                          });
}

void Hub::stop() {
    // Let go of the link and the routes after the lock: their ends may wake
    // other tasks, and none of that needs the hub.
    std::unique_ptr<RealtimeLink> link;
    std::optional<rt::JoinHandle<void>> pump;
    std::unordered_map<std::string, Route> routes;
    {
        std::lock_guard lock(mutex_);
        inner_.stopped = true;
        if (inner_.pump) {
            inner_.pump->abort();
        }
        pump = std::exchange(inner_.pump, std::nullopt);
        link = std::move(inner_.link);
        routes = std::move(inner_.routes);
        inner_.routes.clear();
    }
}

}  // namespace mirl_core::driver
