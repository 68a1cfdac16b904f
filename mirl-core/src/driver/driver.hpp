// A board's sync driver: one task per board that restores the board from the
// user's store, pushes its outbox to the service one mutation at a time,
// fetches snapshots and takes realtime changes while the board is open, saves
// the board and outbox, and reports to the UI.
//
// The decisions are DriverMachine's (machine.hpp); the task is a thin shell
// that waits for the first of its sources (commands, realtime events, the
// request in flight, the running fetch, the machine's next deadline on the
// injectable clock), steps the machine and carries its actions out. A save
// that has ended is heard before anything else; after it, when the store's
// log has grown, a checkpoint writes it back beside the saves.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "api/seams.hpp"
#include "driver/event_channel.hpp"
#include "driver/hub.hpp"
#include "driver/shared.hpp"
#include "driver/snapshot.hpp"
#include "rt/clock.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "store/store.hpp"

namespace mirl_core::driver {

// What a driver is given, each shared with the user context.
struct DriverDeps {
    std::shared_ptr<api::Transport> transport;
    std::shared_ptr<store::Store> store;
    // May be empty: the board then never hears realtime changes.
    std::shared_ptr<driver::Hub> hub;
    driver::EventSender events;
    // A "can't save" warning was already sent in this user context. The
    // transport and the store are required; the hub may be empty.
    std::shared_ptr<std::atomic<bool>> warned;
    // Deadlines: back-off, the save throttle, the fetch spacing.
    rt::Clock clock = {};
    // Stamps of what is stored or sent: wall-clock Unix ms, 0 before 1970.
    std::function<std::int64_t()> wall_clock = unix_ms_now;
    // How much one snapshot fetch takes in before the board is refused.
    SnapshotLimits fetch_limits = {};
};

struct SpawnedDriver {
    std::shared_ptr<BoardShared> shared;
    rt::JoinHandle<void> task;
};

// Creates the board's shared record with an empty engine and starts the
// driver's task on the runtime; the task loads the board first. The task ends
// after Stop has been answered; aborted from outside, it ends without a final
// save. Either way no request of it is left running.
SpawnedDriver spawn_driver(const rt::Handle& runtime, std::string board_id, DriverDeps deps);

}  // namespace mirl_core::driver
