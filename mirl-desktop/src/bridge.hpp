// The bridge from the core's event stream to AppState: it takes the events
// one at a time, in the order the core sent them, and for each applies it to
// the state, re-emits it to the subscribers and notifies the observers before
// it looks at the next. The only desktop file that sees the core's runtime.
#pragma once

#include <memory>

#include "app.hpp"

namespace mirl_desktop::bridge {

class Listener {
  public:
    struct State;
    explicit Listener(std::shared_ptr<State> state);
    // Stops listening; events still queued are dropped.
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // The core closed the stream (or the state went); nothing more comes.
    bool ended() const;

  private:
    std::shared_ptr<State> state_;
};

// Starts the bridge on the main thread's dispatcher.
std::unique_ptr<Listener> listen(app::EventReceiver&& events, app::AppState& state);

}  // namespace mirl_desktop::bridge
