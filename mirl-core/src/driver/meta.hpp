// A board's meta as the UI reads it: a plain value, with no networking behind it.
#pragma once

#include <boost/json/value.hpp>
#include <optional>
#include <string>

namespace mirl_core::driver {

// What the client knows of the board beyond its lists and tickets; kept as
// the engine's meta value.
struct BoardMeta {
    std::optional<std::string> workspace_id;
    boost::json::value board;  // the board as "boards_get" gave it, without "lists"

    friend bool operator==(const BoardMeta&, const BoardMeta&) = default;
};

// {"workspaceId": text or null, "board": ...}.
boost::json::value to_value(const BoardMeta& meta);
// The object form ("board" required, "workspaceId" missing or null for none,
// other keys ignored) or the array [workspace id or null, board]. Nothing when
// the value is neither.
std::optional<BoardMeta> read_board_meta(const boost::json::value& v);

}  // namespace mirl_core::driver
