/*
 * Edits reach a board's engine here: mutate applies one under the board's mutex, flags the outbox
 * for saving, stamps the first unsaved edit's time, then wakes the driver outside the lock. Ids
 * are random UUIDs and times are wall-clock ms, 0 before 1970.
 */
#include "driver/shared.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <chrono>

namespace mirl_core::sync::driver {

std::string new_id() {
    // Seeding a generator reads the system's random source; one per thread
    // keeps that to once per thread.
    thread_local boost::uuids::random_generator generate;
    return boost::uuids::to_string(generate());
}

std::int64_t unix_ms_now() {
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

BoardShared::BoardShared(std::string board_id, rt::QueueSender<DriverCmd> commands)
    : board_id_(std::move(board_id)), commands_(std::move(commands)) {
    slot_.engine = BoardEngine(board_id_);
}

std::string BoardShared::mutate(Mutation mutation) {
    return mutate(std::move(mutation), unix_ms_now(), [] { return new_id(); });
}

std::string BoardShared::mutate(Mutation mutation, std::int64_t now_ms, const IdSource& ids) {
    std::string id;
    {
        std::lock_guard lock(mutex_);
        // A closed slot takes no edit and answers an empty id.
        if (slot_.closed) {
            return {};
        }
        BoardEngine& engine = slot_.engine;
        // When the last pending entry is the one restored last, it poses as in flight for this
        // edit only, so the engine adds a new entry instead of folding into it.
        const bool keep_apart = slot_.restored_last && !engine.pending.empty() &&
                                engine.pending.back().id == *slot_.restored_last;
        if (keep_apart) {
            // The engine folds into no entry that is in flight.
            auto in_flight = std::exchange(engine.in_flight, slot_.restored_last);
            id = engine.mutate(std::move(mutation), now_ms, ids);
            engine.in_flight = std::move(in_flight);
        } else {
            id = engine.mutate(std::move(mutation), now_ms, ids);
        }
        slot_.outbox_dirty = true;
        // Only the first edit since a save sets this, so the save delay counts from it.
        if (!slot_.unsaved_edit_at) {
            slot_.unsaved_edit_at = now_ms;
        }
    }
    (void)commands_.send(cmd::Wake{});
    return id;
}

Unsent BoardShared::unsent() const {
    std::lock_guard lock(mutex_);
    return {slot_.engine.pending.size(), slot_.loaded, slot_.stored_outbox_kept};
}

bool BoardShared::send(DriverCmd command) const {
    return commands_.send(std::move(command));
}

}  // namespace mirl_core::sync::driver
