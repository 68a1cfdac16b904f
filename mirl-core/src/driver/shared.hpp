// What a board's sync driver shares with the board's handles: the engine
// behind the board's mutex, the driver's command queue and the count of open
// handles.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "rt/oneshot.hpp"
#include "rt/queue.hpp"
#include "sync/engine.hpp"

namespace mirl_core::sync::driver {

// A random UUID version 4, hyphenated, in lower case: the id of a new outbox entry.
std::string new_id();

// Wall-clock Unix milliseconds; 0 when the clock reads before 1970.
std::int64_t unix_ms_now();

// The commands a driver takes.
namespace cmd {

// A local mutation was queued: try to send.
struct Wake {};
// A handle opened the board: go live, in this workspace unless one is fixed.
struct Open {
    std::optional<std::string> workspace_id;
};
// A handle was dropped: stop being live when no handle is left.
struct Close {};
// Forget the send back-off and try to send now.
struct Kick {};
// Leave the topic, save, answer and end.
struct Stop {
    rt::OnceSender<std::monostate> reply;
};

}  // namespace cmd

using DriverCmd = std::variant<cmd::Wake, cmd::Open, cmd::Close, cmd::Kick, cmd::Stop>;

// What the board's mutex guards.
struct Slot {
    BoardEngine engine;
    // The outbox changed since it was last written to the store.
    bool outbox_dirty = false;
    // Wall-clock Unix ms of the first edit that no save has taken yet. Its
    // save is due a save delay after the edit, however late the driver hears
    // of it (it may be busy with a store job when the edit is made).
    std::optional<std::int64_t> unsaved_edit_at;
    // The confirmed state changed since it was last written.
    bool board_changed = false;
    // The saved state has been restored.
    bool loaded = false;
    // The stored outbox could not be read when the board was restored, so it
    // was left in the store as it was and is not in the engine's outbox.
    bool stored_outbox_kept = false;
    // The driver's final save has taken its copy: an edit made now would be
    // neither saved nor sent, so none is taken.
    bool closed = false;
    // The last entry of the restored outbox, until this driver sends it. It
    // may have reached the service before the last driver ended, its answer
    // lost; no later change folds into it, or a creation would go out again
    // under its idempotency key with other arguments and be refused.
    std::optional<std::string> restored_last;
};

struct Unsent {
    std::size_t count = 0;
    bool loaded = false;
    // The stored outbox was left unread at restore: its entries are not in `count`.
    bool stored_outbox_kept = false;

    friend bool operator==(const Unsent&, const Unsent&) = default;
};

// Shared by the driver, the user context's driver table and every handle of
// the board. The mutex is held only for short sections that never wait.
class BoardShared {
  public:
    BoardShared(std::string board_id, rt::QueueSender<DriverCmd> commands);
    BoardShared(const BoardShared&) = delete;
    BoardShared& operator=(const BoardShared&) = delete;

    const std::string& board_id() const { return board_id_; }

    // Records the mutation in the outbox, stamped with the wall clock, and
    // wakes the driver. Answers the outbox entry's id; empty, recording
    // nothing, once the driver has stopped (then no BoardChanged is due).
    std::string mutate(Mutation mutation);
    // The same with the time and the entry ids given (a simulation's own).
    std::string mutate(Mutation mutation, std::int64_t now_ms, const IdSource& ids);

    // The number of outbox entries, whether the saved state was restored, and
    // whether its stored outbox was left unread.
    Unsent unsent() const;

    // Runs `f` with the slot under the board's mutex; `f` must not wait.
    template <class F>
    decltype(auto) with_slot(F&& f) {
        std::lock_guard lock(mutex_);
        return std::forward<F>(f)(slot_);
    }
    template <class F>
    decltype(auto) with_slot(F&& f) const {
        std::lock_guard lock(mutex_);
        return std::forward<F>(f)(std::as_const(slot_));
    }

    // Puts a command on the driver's queue; false when the driver has gone.
    bool send(DriverCmd command) const;

    // Open handles of the board; kept by the handles, read by the driver when
    // Close arrives.
    std::atomic<std::uint32_t> handles{0};

  private:
    const std::string board_id_;
    mutable std::mutex mutex_;
    Slot slot_;
    rt::QueueSender<DriverCmd> commands_;
};

}  // namespace mirl_core::sync::driver
