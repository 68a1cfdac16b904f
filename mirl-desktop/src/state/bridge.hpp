// The bridge from the core's event stream to the UI's state: it takes the
// events one at a time, in the order the core sent them, on the main thread,
// and hands each over (AppState applies it, re-emits it and notifies its
// observers) before it looks at the next. The only desktop file that sees the
// core's runtime; the rest of the desktop holds the stream as an opaque
// EventStream.
#pragma once

#include <QObject>
#include <functional>
#include <memory>
#include <utility>

#include "service/core.hpp"

namespace mirl_desktop::state::bridge {

// The receiving end of the core's events, on its way to AppState.
class EventStream {
  public:
    struct Impl;
    // From the core's receiver (tests make one from their own queue).
    static EventStream of(mirl_core::service::EventReceiver&& receiver);
    EventStream(EventStream&&) noexcept;
    EventStream& operator=(EventStream&&) noexcept;
    ~EventStream();

  private:
    explicit EventStream(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
    friend std::unique_ptr<class Listener> listen(
        EventStream&& events, QObject& receiver,
        std::function<void(const mirl_core::service::CoreEvent&)> deliver);
};

// Core::start, with the receiver wrapped for AppState.
std::pair<mirl_core::service::Core, EventStream> start_core(mirl_core::util::Config config);

class Listener {
  public:
    struct State;
    explicit Listener(std::shared_ptr<State> state);
    // Stops listening; events still queued are dropped.
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // The core closed the stream (or the receiver went); nothing more comes.
    bool ended() const;

  private:
    std::shared_ptr<State> state_;
};

// Starts the bridge on the main thread's dispatcher: `deliver` gets each event
// while `receiver` lives, and may destroy it.
std::unique_ptr<Listener> listen(EventStream&& events, QObject& receiver,
                                 std::function<void(const mirl_core::service::CoreEvent&)> deliver);

}  // namespace mirl_desktop::state::bridge
