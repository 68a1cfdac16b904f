// The stream that carries CoreEvents from the core's tasks to the UI.
#pragma once

#include <utility>

#include "driver/events.hpp"
#include "rt/queue.hpp"

namespace mirl_core::driver {

// The sending end of the event stream, copied into every task that reports to
// the UI. Sending never waits; an event sent after the receiving end has gone
// is dropped and the sender carries on as if it had been delivered.
class EventSender {
  public:
    explicit EventSender(rt::QueueSender<CoreEvent> tx) : tx_(std::move(tx)) {}
    void send(CoreEvent event) const { (void)tx_.send(std::move(event)); }

  private:
    rt::QueueSender<CoreEvent> tx_;
};

// The UI's end: events in the order the stream accepted them, and Closed once
// every sending end has been dropped. Awaitable on any executor, or drained
// from another thread with when_ready() and try_recv().
using EventReceiver = rt::QueueReceiver<CoreEvent>;

// Unbounded and multi-producer.
std::pair<EventSender, EventReceiver> event_channel();

}  // namespace mirl_core::driver
