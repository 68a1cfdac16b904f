// A board's saves as decisions without I/O: what the stored records hold, when
// the next save is due, and what it takes out of the board's slot to write.
// The rules it keeps are those of persist.hpp; the driver carries out what it
// answers (writes the parts, prepares the board beside the saves) and tells it
// how that ended.
//
// When a save is due: a save delay after the first edit no save has taken,
// whatever the driver was doing meanwhile; after failed saves, after the
// back-off instead. A save takes what it writes under one short hold of the
// board's mutex (the changed rows by their ids, the outbox as it is), and the
// driver takes it between steps, or before a step that may be long, never
// behind one.
//
// What a save writes: the outbox when it changed, and the rows record when the
// confirmed state changed. The rows record is rewritten in full by every save,
// so it may hold only so many rows (a share of the board, at least a floor);
// past that, or after a snapshot that changed too many rows to list, the whole
// board is stored again, at most once every so often: at the top of a long
// list every confirmation renumbers the list, so the record stays large
// however often the board is written, and storing it again each time would
// only make each save write the whole board.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "driver/persist.hpp"
#include "driver/shared.hpp"
#include "rt/types.hpp"
#include "sync/engine.hpp"

namespace mirl_core::driver {

// When a step happens: the monotonic instant that deadlines are measured on,
// and the wall-clock Unix ms (0 before 1970) that stamps what is stored or sent.
struct Now {
    rt::Instant at;
    std::int64_t wall_ms = 0;
};

// Waits between failed snapshot fetches, by failure count (the last repeats);
// also between failed saves.
inline constexpr std::chrono::milliseconds retry_backoff[] = {
    std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(5),
    std::chrono::seconds(10), std::chrono::seconds(30)};
// Saves are throttled: the first unsaved change arms a save this far ahead.
inline constexpr std::chrono::milliseconds save_delay{300};

std::chrono::milliseconds backoff_at(std::uint64_t failures);

// How large the rows record may grow and how often the whole board is stored.
struct SaveRules {
    // The rows record may hold this many rows whatever the board's size,
    std::size_t rows_floor = 2000;
    // or the board's rows divided by this (0: the floor alone).
    std::size_t board_divisor = 2;
    // Once a board is stored, the next is taken no sooner than this after it;
    // meanwhile the rows record holds what changed.
    rt::Duration board_spacing = std::chrono::seconds(30);
};

// A whole board to turn into text beside the saves.
struct BoardToPrepare {
    std::uint64_t generation = 0;
    sync::SavedBoard board;
};

// What one save takes: the parts to write (none: nothing to write), and a
// board to prepare beside it.
struct SaveTaken {
    SaveParts parts;
    std::optional<BoardToPrepare> prepare;
};

class Saver {
  public:
    explicit Saver(SaveRules rules = {}) : rules_(rules) {}

    void set_rules(SaveRules rules) { rules_ = rules; }

    // ---- hydrate ----

    // The stored board with its rows laid on (and why rows were left out,
    // if they were); notes what is stored.
    RestoredBoard restore(std::optional<sync::SavedBoard> board, std::optional<SavedRows> rows);
    // Under the board's mutex, once the engine took the restored records:
    // rows are laid only over a board the engine took and that names its
    // generation, so a board from a program that kept no rows record is
    // stored whole once before rows are stored over it.
    void loaded(const Slot& slot);

    // ---- when ----

    // Under the board's mutex, after each step: arms the next save when the
    // slot holds something unsaved, and takes what the step changed in the
    // confirmed state, to be noted (outside the mutex) with `note`.
    sync::BaseChanges arm(Slot& slot, Now now, bool outbox_writable);
    void note(const sync::BaseChanges& changes);

    // The instant the next save is due; none while one is being written.
    std::optional<rt::Instant> deadline() const;
    bool due(rt::Instant now) const;
    // Under the board's mutex: an edit waits to be saved, and a save may be
    // taken for it before its time, as the driver does before a step that
    // may be long. Never while a save is written nor during a back-off.
    bool early(const Slot& slot, bool outbox_writable) const;
    // The armed deadline, even while a save is being written.
    std::optional<rt::Instant> armed_at() const { return deadline_; }

    // ---- taking and the answers ----

    // Under the board's mutex: what the save writes, taken from the slot (its
    // flags cleared) and the engine. `last`: the driver's final save, which
    // stores the whole board itself when one is due, as nothing can be
    // prepared any more. Disarms; a save with parts is being written until
    // `finished`.
    SaveTaken take(Slot& slot, Now now, bool last, bool outbox_writable);
    // Under the board's mutex: the save being written ended; a failed one
    // flags its parts again and backs off. False when none was being written.
    bool finished(Slot& slot, bool ok);
    // Under the board's mutex: a prepared board (none when the job failed,
    // which flags the board to be taken again). True when it is ready to be
    // stored by the next save.
    bool prepared(Slot& slot, std::uint64_t generation, std::shared_ptr<const std::string> text);
    // A prepared board waits for the next save.
    bool board_ready() const { return job_ && job_->text; }

    // ---- state ----

    // A save is being written.
    bool writing() const { return writing_.has_value(); }
    // The save being written leaves the stored board and rows holding the
    // whole confirmed state as it was taken (no snapshot left out).
    bool writing_whole_state() const { return writing_ && writing_->whole; }
    // The whole board is being turned into text.
    bool preparing_board() const { return job_ && !job_->text; }
    std::uint64_t failures() const { return failures_; }
    // The rows the next rows record holds over the stored board.
    std::size_t rows() const { return rows_.size(); }
    // The rows record may hold this many rows on a board of this many.
    std::size_t rows_limit(std::size_t board_rows) const;

  private:
    struct Writing {
        bool outbox = false;
        bool board = false;                       // its rows, or the whole board
        std::optional<std::uint64_t> generation;  // the whole board it stores
        bool whole = false;
    };
    // A whole board taken to be stored: turned into text, then stored by the
    // next save with the rows changed since it was taken.
    struct BoardJob {
        std::uint64_t generation = 0;
        RowSet rows;
        bool incomplete = false;
        std::shared_ptr<const std::string> text;  // once prepared
    };

    bool whole_board_due(rt::Instant now, std::size_t board_rows) const;

    SaveRules rules_;
    std::optional<rt::Instant> deadline_;
    std::uint64_t failures_ = 0;
    std::optional<Writing> writing_;

    // The stored records (persist.hpp). `stored_board_`: a board is stored
    // that this driver may lay rows over, of generation `stored_generation_`.
    bool stored_board_ = false;
    std::uint64_t stored_generation_ = 0;
    std::uint64_t next_generation_ = 1;
    // The rows of the confirmed state changed since the stored board was taken.
    RowSet rows_;
    // The confirmed state changed since then in ways `rows_` does not hold.
    bool rows_incomplete_ = false;
    std::optional<BoardJob> job_;
    // When the last whole board was taken.
    std::optional<rt::Instant> board_taken_at_;
};

}  // namespace mirl_core::driver
