#include "driver/saver.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

namespace mirl_core::driver {

std::chrono::milliseconds backoff_at(std::uint64_t failures) {
    constexpr std::uint64_t last = std::size(retry_backoff) - 1;
    return retry_backoff[std::min(failures, last)];
}

RestoredBoard Saver::restore(std::optional<sync::SavedBoard> board, std::optional<SavedRows> rows) {
    RestoredBoard restored = restore_board(std::move(board), std::move(rows));
    next_generation_ = generation_after(restored.generation);
    stored_generation_ = restored.board ? restored.board->generation : 0;
    rows_ = RowSet{};
    rows_.add(restored.rows);
    return restored;
}

void Saver::loaded(const Slot& slot) {
    stored_board_ = slot.engine.has_snapshot && stored_generation_ > 0;
}

sync::BaseChanges Saver::arm(Slot& slot, Now now, bool outbox_writable) {
    sync::BaseChanges changes = slot.engine.take_base_changes();
    if (deadline_) {
        return changes;
    }
    const bool something =
        (slot.outbox_dirty && outbox_writable) || (slot.board_changed && slot.engine.has_snapshot);
    if (!something) {
        return changes;
    }
    if (failures_ > 0) {
        // After a failed save the next attempt backs off: a full or read-only
        // disk fails every save, and trying every 300 ms helps nobody.
        deadline_ = now.at + rt::Duration(backoff_at(failures_ - 1));
        return changes;
    }
    // The delay counts from the first unsaved edit, not from when the driver
    // got round to it. A wall clock set back counts as no time passed; one
    // set forward at most makes the save come early.
    std::int64_t waited = 0;
    if (slot.unsaved_edit_at) {
        waited =
            std::clamp<std::int64_t>(now.wall_ms - *slot.unsaved_edit_at, 0, save_delay.count());
    }
    deadline_ = now.at + rt::Duration(save_delay - std::chrono::milliseconds(waited));
    return changes;
}

void Saver::note(const sync::BaseChanges& changes) {
    if (changes.empty()) {
        return;
    }
    rows_.add(changes);
    rows_incomplete_ |= changes.whole;
    if (job_) {
        job_->rows.add(changes);
        job_->incomplete |= changes.whole;
    }
}

std::optional<rt::Instant> Saver::deadline() const {
    // A save that comes due while another is written starts when that one ends.
    return writing_ ? std::nullopt : deadline_;
}

bool Saver::due(rt::Instant now) const {
    return !writing_ && deadline_ && *deadline_ <= now;
}

bool Saver::early(const Slot& slot, bool outbox_writable) const {
    return !writing_ && failures_ == 0 && outbox_writable && slot.unsaved_edit_at.has_value();
}

std::size_t Saver::rows_limit(std::size_t board_rows) const {
    const std::size_t share = rules_.board_divisor > 0 ? board_rows / rules_.board_divisor : 0;
    return std::max(rules_.rows_floor, share);
}

bool Saver::whole_board_due(rt::Instant now, std::size_t board_rows) const {
    if (!stored_board_) {
        return true;
    }
    if (!rows_incomplete_ && rows_.size() <= rows_limit(board_rows)) {
        return false;
    }
    return !board_taken_at_ || now - *board_taken_at_ >= rules_.board_spacing;
}

SaveTaken Saver::take(Slot& slot, Now now, bool last, bool outbox_writable) {
    deadline_.reset();
    SaveTaken out;
    SaveParts& parts = out.parts;
    bool whole = false;
    // Whatever of the edits can be saved is taken now.
    slot.unsaved_edit_at.reset();
    note(slot.engine.take_base_changes());
    take_outbox_part(slot, parts, now.wall_ms, outbox_writable);
    [&] {
        if (!slot.engine.has_snapshot) {
            return;
        }
        if (job_ && job_->text) {
            // The prepared board goes with the rows changed since it was taken.
            slot.board_changed = false;
            parts.board = BoardPart{job_->generation, job_->text};
            parts.rows = rows_record(slot.engine, job_->rows, job_->generation, now.wall_ms);
            whole = !job_->incomplete;
            return;
        }
        if (last && (!stored_board_ || rows_incomplete_)) {
            // No time to prepare a board beside: this save writes it.
            slot.board_changed = false;
            const std::uint64_t generation =
                std::exchange(next_generation_, generation_after(next_generation_));
            board_taken_at_ = now.at;
            parts.board = BoardPart{generation, board_record(slot.engine, generation, now.wall_ms)};
            parts.rows = rows_record(slot.engine, RowSet{}, generation, now.wall_ms);
            whole = true;
            return;
        }
        if (slot.board_changed) {
            slot.board_changed = false;
            // With no board to lay them over, the whole board being prepared
            // (or prepared below) holds them.
            if (stored_board_) {
                parts.rows = rows_record(slot.engine, rows_, stored_generation_, now.wall_ms);
            }
        }
        whole = stored_board_ && !rows_incomplete_;
        const std::size_t board_rows =
            slot.engine.base.lists.size() + slot.engine.base.tickets.size();
        if (!last && !job_ && whole_board_due(now.at, board_rows)) {
            const std::uint64_t generation =
                std::exchange(next_generation_, generation_after(next_generation_));
            board_taken_at_ = now.at;
            job_ = BoardJob{generation, {}, false, nullptr};
            out.prepare =
                BoardToPrepare{generation, board_record(slot.engine, generation, now.wall_ms)};
        }
    }();
    if (!parts.empty()) {
        Writing w;
        w.outbox = parts.outbox.has_value();
        w.board = parts.rows.has_value() || parts.board.has_value();
        if (parts.board) {
            w.generation = parts.board->generation;
        }
        w.whole = whole;
        writing_ = w;
    }
    return out;
}

bool Saver::finished(Slot& slot, bool ok) {
    if (!writing_) {
        return false;
    }
    const Writing w = *std::exchange(writing_, std::nullopt);
    const bool job = w.generation && job_ && job_->generation == *w.generation;
    if (!ok) {
        reflag_save_parts(slot, w.outbox, w.board);
        ++failures_;
        if (job) {
            // Taken again when the board is next saved; its rows are still in
            // `rows_`, over the board that stays stored.
            job_.reset();
        }
        return true;
    }
    failures_ = 0;
    if (w.generation) {
        stored_board_ = true;
        stored_generation_ = *w.generation;
        if (job) {
            rows_ = std::move(job_->rows);
            rows_incomplete_ = job_->incomplete;
            job_.reset();
        } else {
            rows_ = RowSet{};
            rows_incomplete_ = false;
        }
    }
    return true;
}

bool Saver::prepared(Slot& slot, std::uint64_t generation,
                     std::shared_ptr<const std::string> text) {
    if (!job_ || job_->generation != generation || job_->text) {
        return false;
    }
    if (!text) {
        // Taken again at the next save, which this arms.
        job_.reset();
        slot.board_changed = true;
        return false;
    }
    job_->text = std::move(text);
    return true;
}

}  // namespace mirl_core::driver
