// The shared state of a FakeClock. Not for use outside rt/.
#pragma once

#include <boost/asio/error.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "rt/async.hpp"
#include "rt/park.hpp"

namespace mirl_core::rt::detail {

struct FakeTime : std::enable_shared_from_this<FakeTime> {
    ~FakeTime() { fire_all(sleepers.take_all(), boost::asio::error::operation_aborted); }

    std::mutex mutex;
    Instant now{};
    WaitQueue sleepers;              // each waiter's deadline says when it is due
    std::condition_variable parked;  // notified whenever a sleep parks

    ParkSite site() { return {weak_from_this(), &mutex, &sleepers, &parked}; }
};

}  // namespace mirl_core::rt::detail
