// Where a board's records are kept in the user's store: the three it keeps
// (the confirmed board, its outbox and the rows changed since that board was
// stored) and where an outbox that could not be read is set aside.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "store/store.hpp"
#include "sync/engine.hpp"
#include "util/expected.hpp"
#include "util/json.hpp"

namespace mirl_core::driver {

// "board:{board id}": the confirmed board (SavedBoard).
inline std::string board_key(std::string_view board_id) {
    return "board:" + std::string(board_id);
}

// "outbox:{board id}:desktop": the pending changes (SavedOutbox).
inline std::string outbox_key(std::string_view board_id) {
    return "outbox:" + std::string(board_id) + ":desktop";
}

// "board-rows:{board id}": the rows changed since the stored board (SavedRows).
inline std::string rows_key(std::string_view board_id) {
    return "board-rows:" + std::string(board_id);
}

// "unreadable-outbox:{board id}:{Unix ms}": an outbox set aside as it was read.
inline std::string unreadable_outbox_key(std::string_view board_id, std::int64_t unix_ms) {
    return "unreadable-outbox:" + std::string(board_id) + ":" + std::to_string(unix_ms);
}

}  // namespace mirl_core::driver

namespace mirl_core::store {

template <>
struct Codec<sync::SavedBoard> {
    static expected<sync::SavedBoard, std::string> read(std::string_view text) {
        auto v = json::parse(text);
        if (!v)
            return unexpected(std::move(v).error());
        return sync::read_saved_board(std::move(*v));
    }
    static expected<std::string, std::string> write(const sync::SavedBoard& b) {
        return sync::saved_board_text(b);
    }
};

template <>
struct Codec<sync::SavedOutbox> {
    // From text, so that a field written twice is refused.
    static expected<sync::SavedOutbox, std::string> read(std::string_view text) {
        return sync::read_saved_outbox_text(text);
    }
    static expected<std::string, std::string> write(const sync::SavedOutbox& o) {
        return sync::saved_outbox_text(o);
    }
};

}  // namespace mirl_core::store
