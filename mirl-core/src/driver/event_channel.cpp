/*
 * Makes a fresh event queue, wrapping its sender in an EventSender and returning the receiver
 * unchanged.
 */
#include "driver/event_channel.hpp"

namespace mirl_core::driver {

std::pair<EventSender, EventReceiver> event_channel() {
    auto [tx, rx] = rt::make_queue<CoreEvent>();
    return {EventSender(std::move(tx)), std::move(rx)};
}

}  // namespace mirl_core::driver
