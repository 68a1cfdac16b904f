#include "driver/persist.hpp"

#include <unordered_set>
#include <utility>

#include "driver/records.hpp"

namespace mirl_core::driver {

SavedRecords read_saved_records(store::Store& store, std::string_view board_id) {
    auto board = store.get<boost::json::value>(board_key(board_id));
    auto outbox = store.get<boost::json::value>(outbox_key(board_id));
    return SavedRecords{std::move(board), std::move(outbox)};
}

expected<void, store::StoreError> set_aside_outbox(store::Store& store, std::string_view board_id,
                                                   std::int64_t now_ms,
                                                   const boost::json::value& outbox) {
    return store.set(unreadable_outbox_key(board_id, now_ms), outbox);
}

sync::BoardEngine hydrated_engine(sync::BoardEngine current, std::optional<sync::SavedBoard> board,
                                  std::optional<sync::SavedOutbox> outbox) {
    sync::SavedOutbox merged =
        outbox ? std::move(*outbox) : sync::SavedOutbox{sync::saved_format_version, {}, 0};
    std::unordered_set<std::string> restored;
    restored.reserve(merged.pending.size());
    for (const auto& entry : merged.pending) {
        restored.insert(entry.id);
    }
    for (auto& entry : current.pending) {
        if (!restored.contains(entry.id)) {
            merged.pending.push_back(std::move(entry));
        }
    }
    return sync::BoardEngine::from_saved(std::move(current.board_id), std::move(board),
                                         std::move(merged));
}

SaveParts take_save_parts(Slot& slot, std::int64_t now_ms, bool outbox_writable) {
    SaveParts parts;
    sync::BoardEngine& engine = slot.engine;
    // Whatever of the edits can be saved is taken now.
    slot.unsaved_edit_at.reset();
    if (slot.board_changed && engine.has_snapshot) {
        slot.board_changed = false;
        engine.saved_at = now_ms;
        parts.board = sync::SavedBoard{sync::saved_format_version, engine.base, engine.server_time,
                                       engine.meta, engine.saved_at};
    }
    if (slot.outbox_dirty && outbox_writable) {
        slot.outbox_dirty = false;
        if (engine.pending.empty()) {
            parts.outbox = DeleteOutbox{};
        } else {
            parts.outbox = sync::SavedOutbox{sync::saved_format_version, engine.pending, now_ms};
        }
    }
    return parts;
}

void reflag_save_parts(Slot& slot, bool outbox, bool board) {
    slot.outbox_dirty |= outbox;
    slot.board_changed |= board;
}

expected<void, store::StoreError> write_save_parts(store::Store& store, std::string_view board_id,
                                                   const SaveParts& parts) {
    if (parts.outbox) {
        const auto key = outbox_key(board_id);
        expected<void, store::StoreError> written;
        if (const auto* saved = std::get_if<sync::SavedOutbox>(&*parts.outbox)) {
            written = store.set(key, *saved);
        } else {
            written = store.delete_key(key);
        }
        if (!written) {
            return written;
        }
    }
    if (parts.board) {
        return store.set(board_key(board_id), *parts.board);
    }
    return {};
}

}  // namespace mirl_core::driver
