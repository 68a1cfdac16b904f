/*
 * Wraps the core's event receiver in an opaque EventStream and, through listen, moves that
 * receiver into a shared State that drains it on the main thread. Each wake-up delivers every
 * queued event in order to the callback, stopping for good once the stream is closed or the
 * receiving QObject is gone. The Listener is the State's only owner; the dispatcher's wake-ups
 * hold only a weak pointer, so once the Listener is destroyed a pending wake-up finds nothing to
 * drain.
 */
#include "state/bridge.hpp"

#include <QPointer>
#include <utility>

#include "platform/dispatcher.hpp"
#include "rt/queue.hpp"

namespace mirl_desktop::state::bridge {

using mirl_core::service::EventReceiver;

struct EventStream::Impl {
    EventReceiver receiver;
};

EventStream::EventStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
EventStream::EventStream(EventStream&&) noexcept = default;
EventStream& EventStream::operator=(EventStream&&) noexcept = default;
EventStream::~EventStream() = default;

EventStream EventStream::of(EventReceiver&& receiver) {
    return EventStream(std::make_unique<Impl>(Impl{std::move(receiver)}));
}

std::pair<mirl_core::service::Core, EventStream> start_core(mirl_core::util::Config config) {
    auto [core, events] = mirl_core::service::Core::start(std::move(config));
    return {std::move(core), EventStream::of(std::move(events))};
}

using Deliver = std::function<void(const mirl_core::service::CoreEvent&)>;

struct Listener::State : std::enable_shared_from_this<Listener::State> {
    State(EventReceiver&& rx, QObject& r, Deliver d)
        : events(std::move(rx)), receiver(&r), deliver(std::move(d)) {}

    EventReceiver events;
    QPointer<QObject> receiver;
    Deliver deliver;
    bool ended = false;
    bool draining = false;

    void arm() {
        // A weak pointer: a wake-up that arrives after the Listener, the State's only owner, is
        // destroyed does nothing.
        std::weak_ptr<State> weak = weak_from_this();
        events.when_ready(platform::main_thread(), [weak] {
            // The locked pointer keeps the State alive for the whole drain, even if a delivery
            // destroys the receiver and, with it, the Listener.
            if (auto self = weak.lock()) {
                self->drain();
            }
        });
    }

    void drain() {
        // A subscriber that somehow got back here must not see the next event
        // before the current one is done.
        if (draining || ended) {
            return;
        }
        draining = true;
        // Takes events until try_recv has none; an empty but open queue only breaks out, so the
        // loop arms again below.
        for (;;) {
            auto next = events.try_recv();
            if (!next) {
                if (next.error() == mirl_core::rt::TryRecvError::Closed) {
                    ended = true;
                }
                break;
            }
            // The QPointer turns null once the receiver is destroyed, which a previous delivery
            // may have done; no event is handed to a dead receiver.
            if (!receiver) {
                ended = true;
                break;
            }
            deliver(*next);
            if (!receiver) {
                ended = true;
                break;
            }
        }
        draining = false;
        if (!ended) {
            arm();
        }
    }
};

Listener::Listener(std::shared_ptr<State> state) : state_(std::move(state)) {}

Listener::~Listener() {
    // Set before closing, so a drain that is running or already queued stops at its next check
    // instead of delivering.
    state_->ended = true;
    state_->events.close();
}

bool Listener::ended() const {
    return state_->ended;
}

std::unique_ptr<Listener> listen(EventStream&& events, QObject& receiver, Deliver deliver) {
    auto s = std::make_shared<Listener::State>(std::move(events.impl_->receiver), receiver,
                                               std::move(deliver));
    s->arm();
    return std::make_unique<Listener>(std::move(s));
}

}  // namespace mirl_desktop::state::bridge
