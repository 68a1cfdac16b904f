// A board's place in the user's store: what is read when its driver starts,
// what a save takes out of the slot and writes, and how restored and new
// outbox entries come together.
//
// The functions that touch the store block; the driver runs them on the
// blocking pool. The others run under the board's mutex and never wait.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "driver/shared.hpp"
#include "store/store.hpp"
#include "sync/engine.hpp"
#include "util/expected.hpp"

namespace mirl_core::driver {

// What a store read answered: the value, nothing stored, or the store's error.
using StoreRead = expected<std::optional<boost::json::value>, store::StoreError>;

// The two records of a board as free JSON values, read one after the other.
struct SavedRecords {
    StoreRead board;
    StoreRead outbox;
};

// Blocking: reads "board:{}" and then "outbox:{}:desktop".
SavedRecords read_saved_records(store::Store& store, std::string_view board_id);

// Blocking: keeps an outbox that could not be used under
// "unreadable-outbox:{}:{}", exactly as it was read.
expected<void, store::StoreError> set_aside_outbox(store::Store& store, std::string_view board_id,
                                                   std::int64_t now_ms,
                                                   const boost::json::value& outbox);

// The engine that replaces the one a driver held while it loaded: the saved
// outbox's entries, then every entry made meanwhile whose id is not among
// them, restored by BoardEngine::from_saved (which orders them by creation
// time and judges the records' versions).
sync::BoardEngine hydrated_engine(sync::BoardEngine current, std::optional<sync::SavedBoard> board,
                                  std::optional<sync::SavedOutbox> outbox);

// An empty outbox is saved by deleting its key.
struct DeleteOutbox {
    friend bool operator==(const DeleteOutbox&, const DeleteOutbox&) = default;
};

// What one save writes: the outbox part first, then the board part.
struct SaveParts {
    std::optional<std::variant<sync::SavedOutbox, DeleteOutbox>> outbox;
    std::optional<sync::SavedBoard> board;

    bool empty() const { return !outbox && !board; }
};

// Under the board's mutex: takes the flagged parts (clearing their flags) and
// stamps the engine's saved_at and the records' "savedAt" with `now_ms`. The
// board part only once the engine has a snapshot; the outbox part only while
// the stored outbox may be written.
SaveParts take_save_parts(Slot& slot, std::int64_t now_ms, bool outbox_writable);

// Under the board's mutex: flags again the parts a failed save had taken.
void reflag_save_parts(Slot& slot, bool outbox, bool board);

// Blocking: writes the outbox part, then the board part, stopping at the
// first error (a part written before it stays written).
expected<void, store::StoreError> write_save_parts(store::Store& store, std::string_view board_id,
                                                   const SaveParts& parts);

}  // namespace mirl_core::driver
