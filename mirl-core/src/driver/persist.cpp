/*
 * Reads a board's three stored records (board, outbox, rows), turns them back into an engine, and
 * builds and writes the parts of a save. On hydrate, read_saved_records fetches the raw values,
 * read_saved_rows parses the rows record, restore_board lays those rows over the saved board when
 * both carry the same generation, and hydrated_engine joins the saved outbox with what is already
 * pending. On save, rows_record, board_record and take_outbox_part fill SaveParts, which
 * write_save_parts stores in one write_all. The rows record's "over" ties it to the board
 * generation it was written against, and generation_after advances that number.
 */
#include "driver/persist.hpp"

#include <algorithm>
#include <limits>
#include <unordered_set>
#include <utility>

#include "driver/records.hpp"
#include "util/json.hpp"

namespace mirl_core::driver {

namespace bj = boost::json;

// Nothing is parsed here: the three values go back as the store gave them, and the caller reads
// each one.
SavedRecords read_saved_records(store::Store& store, std::string_view board_id) {
    auto board = store.get<bj::value>(board_key(board_id));
    auto outbox = store.get<bj::value>(outbox_key(board_id));
    auto rows = store.get<bj::value>(rows_key(board_id));
    return SavedRecords{std::move(board), std::move(outbox), std::move(rows)};
}

// An outbox that can't be read is kept under a key made from the board and the time, apart from
// the outbox key, so the outbox key can be used again.
expected<void, store::StoreError> set_aside_outbox(store::Store& store, std::string_view board_id,
                                                   std::int64_t now_ms, const bj::value& outbox) {
    return store.set(unreadable_outbox_key(board_id, now_ms), outbox);
}

sync::BoardEngine hydrated_engine(sync::BoardEngine current, std::optional<sync::SavedBoard> board,
                                  std::optional<sync::SavedOutbox> outbox) {
    // With no saved outbox, the merge starts from an empty outbox at the current format version.
    sync::SavedOutbox merged =
        outbox ? std::move(*outbox) : sync::SavedOutbox{sync::saved_format_version, {}, 0};
    std::unordered_set<std::string> restored;
    restored.reserve(merged.pending.size());
    for (const auto& entry : merged.pending) {
        restored.insert(entry.id);
    }
    // Entries already pending in the running engine whose id the saved outbox lacks are appended
    // after the saved ones; on a shared id the saved entry wins. Saved [a,b] with current [b,c]
    // gives [a,b,c], where b is the saved b.
    for (auto& entry : current.pending) {
        if (!restored.contains(entry.id)) {
            merged.pending.push_back(std::move(entry));
        }
    }
    // Only the board id is taken from `current`; its other state is replaced by what from_saved
    // builds.
    return sync::BoardEngine::from_saved(std::move(current.board_id), std::move(board),
                                         std::move(merged));
}

// ---- the rows record ----

namespace {

template <class Ref>
bool same_rows(const std::vector<std::pair<std::string, Ref>>& a,
               const std::vector<std::pair<std::string, Ref>>& b) {
    // Rows match when their ids match and they are the same pointer or equal values; a null row (a
    // deletion) never equals a present one. Order counts.
    return std::ranges::equal(a, b, [](const auto& x, const auto& y) {
        return x.first == y.first &&
               (x.second == y.second || (x.second && y.second && *x.second == *y.second));
    });
}

template <class Ref>
void append_rows(std::string& out, const std::vector<std::pair<std::string, Ref>>& rows) {
    // Writes [[id,row],...], with null standing for a row deleted since the stored board.
    out.push_back('[');
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i) {
            out.push_back(',');
        }
        out.push_back('[');
        json::append_quoted(out, rows[i].first);
        out.push_back(',');
        if (rows[i].second) {
            sync::append_json(out, *rows[i].second);
        } else {
            out.append("null");
        }
        out.push_back(']');
    }
    out.push_back(']');
}

// [[id, row or null], ...]; a row stored under another id than its own fails.
template <class Row, class Read>
sync::ReadResult<std::vector<std::pair<std::string, std::shared_ptr<const Row>>>> read_rows(
    const bj::value& v, Read read) {
    std::vector<std::pair<std::string, std::shared_ptr<const Row>>> out;
    if (!v.is_array()) {
        return unexpected(json::invalid_type(v, "a sequence"));
    }
    for (const auto& item : v.get_array()) {
        const auto* pair = item.if_array();
        if (pair == nullptr || pair->size() != 2 || !(*pair)[0].is_string()) {
            return unexpected(json::invalid_value(item, "an id and a row"));
        }
        std::string id((*pair)[0].get_string());
        // A null row is kept as a deletion and is not given to `read`.
        if ((*pair)[1].is_null()) {
            out.emplace_back(std::move(id), nullptr);
            continue;
        }
        auto row = read((*pair)[1]);
        if (!row) {
            return unexpected(std::move(row).error());
        }
        // The stored id must be the row's own id, so a misplaced row fails the whole record.
        if (row->id != id) {
            return unexpected(json::invalid_value((*pair)[0], "the id of its row"));
        }
        out.emplace_back(std::move(id), sync::share(std::move(*row)));
    }
    return out;
}

}  // namespace

// Rows are compared by value through same_rows, not by shared pointer.
bool operator==(const SavedRows& a, const SavedRows& b) {
    return a.version == b.version && a.over == b.over && a.serverTime == b.serverTime &&
           a.meta == b.meta && a.savedAt == b.savedAt && same_rows(a.lists, b.lists) &&
           same_rows(a.tickets, b.tickets);
}

std::string saved_rows_text(const SavedRows& rows) {
    std::string out;
    out.append("{\"version\":");
    json::append_int(out, rows.version);
    out.append(",\"over\":");
    json::append_int(out, static_cast<std::int64_t>(rows.over));
    out.append(",\"serverTime\":");
    json::append_int(out, rows.serverTime);
    // "meta" is left out when empty; read_saved_rows treats a missing "meta" and a null one alike.
    if (rows.meta) {
        out.append(",\"meta\":");
        json::append_value(out, *rows.meta);
    }
    out.append(",\"savedAt\":");
    json::append_int(out, rows.savedAt);
    out.append(",\"lists\":");
    append_rows(out, rows.lists);
    out.append(",\"tickets\":");
    append_rows(out, rows.tickets);
    out.push_back('}');
    return out;
}

sync::ReadResult<SavedRows> read_saved_rows(const bj::value& v) {
    const auto* o = v.if_object();
    if (o == nullptr) {
        return unexpected(json::invalid_type(v, "struct SavedRows"));
    }
    SavedRows out;
    // Every required key is checked before any is read, so a missing field is reported ahead of a
    // bad type.
    for (const char* key : {"version", "over", "serverTime", "savedAt", "lists", "tickets"}) {
        if (!o->contains(key)) {
            return unexpected(json::missing_field(key));
        }
    }
    auto version = json::read_u32(o->at("version"));
    auto over = json::read_i64(o->at("over"));
    auto server_time = json::read_i64(o->at("serverTime"));
    auto saved_at = json::read_i64(o->at("savedAt"));
    // over, serverTime and savedAt are checked before version, so with several bad fields the
    // first of these is the one reported.
    for (const auto* r : {&over, &server_time, &saved_at}) {
        if (!*r) {
            return unexpected(r->error());
        }
    }
    if (!version) {
        return unexpected(version.error());
    }
    // "over" is written as a signed 64-bit number and kept unsigned, so a negative value can't be
    // a generation.
    if (*over < 0) {
        return unexpected(json::invalid_value(o->at("over"), "a generation"));
    }
    auto lists = read_rows<sync::SyncList>(o->at("lists"),
                                           [](const bj::value& r) { return sync::read_list(r); });
    if (!lists) {
        return unexpected(std::move(lists).error());
    }
    auto tickets = read_rows<sync::SyncTicket>(
        o->at("tickets"), [](const bj::value& r) { return sync::read_ticket(r); });
    if (!tickets) {
        return unexpected(std::move(tickets).error());
    }
    out.version = *version;
    out.over = static_cast<std::uint64_t>(*over);
    out.serverTime = *server_time;
    if (const auto* meta = o->if_contains("meta"); meta != nullptr && !meta->is_null()) {
        out.meta = *meta;
    }
    out.savedAt = *saved_at;
    out.lists = std::move(*lists);
    out.tickets = std::move(*tickets);
    return out;
}

// A board is unusable when its format version differs or its serverTime isn't positive, that is,
// it wasn't taken from a fetch.
std::optional<std::string> unusable_board(const sync::SavedBoard& board) {
    if (board.version != sync::saved_format_version) {
        return json::invalid_value(bj::value(board.version), "version 2");
    }
    if (board.serverTime <= 0) {
        return json::invalid_value(bj::value(board.serverTime), "the time of a fetch");
    }
    return std::nullopt;
}

// The generation reported is the larger of the board's and the rows' "over", so the next
// generation moves past both.
RestoredBoard restore_board(std::optional<sync::SavedBoard> board, std::optional<SavedRows> rows) {
    RestoredBoard out;
    if (board) {
        out.generation = board->generation;
    }
    if (rows) {
        out.generation = std::max(out.generation, rows->over);
        if (rows->version != sync::saved_format_version) {
            out.rows_left_out = json::invalid_value(bj::value(rows->version), "version 2");
        } else if (!board) {
            out.rows_left_out = "there is no saved board to lay them over";
        } else if (board->generation > 0 && rows->over != board->generation) {
            out.rows_left_out = "they lie over board generation " + std::to_string(rows->over) +
                                ", the saved board is generation " +
                                std::to_string(board->generation);
        }
    }
    const bool lies_over = board && rows && rows->version == sync::saved_format_version &&
                           rows->over == board->generation;
    if (lies_over) {
        // Each non-null row is inserted or replaces the base row, and each null erases it; every
        // id is noted in out.rows as changed since the stored board. Base lists {a,b} with rows
        // [[b,b'],[c,null]] give {a,b'}, with ids [b,c].
        auto lay = [](auto& map, auto& changed, std::vector<std::string>& ids) {
            for (auto& [id, row] : changed) {
                ids.push_back(id);
                if (row) {
                    map.insert_or_assign(id, std::move(row));
                } else {
                    map.erase(id);
                }
            }
        };
        lay(board->base.lists, rows->lists, out.rows.lists);
        lay(board->base.tickets, rows->tickets, out.rows.tickets);
        // The rows record was written after the board, so its server time, meta and save time
        // replace the board's.
        board->serverTime = rows->serverTime;
        board->meta = std::move(rows->meta);
        board->savedAt = rows->savedAt;
    }
    out.board = std::move(board);
    return out;
}

// Generations stay within the signed 64-bit range that "over" is read back in, and wrap to 1, not
// 0: 5 becomes 6, and the largest signed value becomes 1.
std::uint64_t generation_after(std::uint64_t g) {
    constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return g >= largest ? 1 : g + 1;
}

// Ids are gathered in sets, so a row changed many times is written once.
void RowSet::add(const sync::BaseChanges& changes) {
    lists.insert(changes.lists.begin(), changes.lists.end());
    tickets.insert(changes.tickets.begin(), changes.tickets.end());
}

void RowSet::add(const sync::reduce::RowIds& ids) {
    lists.insert(ids.lists.begin(), ids.lists.end());
    tickets.insert(ids.tickets.begin(), ids.tickets.end());
}

// ---- saving ----

SavedRows rows_record(const sync::BoardEngine& engine, const RowSet& rows, std::uint64_t over,
                      std::int64_t now_ms) {
    // Each noted id takes its current base row, or null when the row is gone; the std::set keeps
    // ids sorted, so the text is the same for the same state. Ids {t1,t2} with only t1 in the base
    // give [[t1,row],[t2,null]].
    SavedRows out;
    out.over = over;
    out.serverTime = engine.server_time;
    out.meta = engine.meta;
    out.savedAt = now_ms;
    auto take = [](const auto& map, const std::set<std::string>& ids, auto& into) {
        into.reserve(ids.size());
        for (const auto& id : ids) {
            auto it = map.find(id);
            into.emplace_back(id, it == map.end() ? nullptr : it->second);
        }
    };
    take(engine.base.lists, rows.lists, out.lists);
    take(engine.base.tickets, rows.tickets, out.tickets);
    return out;
}

// The whole confirmed base, stamped with the generation that later rows records must name in
// "over".
sync::SavedBoard board_record(const sync::BoardEngine& engine, std::uint64_t generation,
                              std::int64_t now_ms) {
    return sync::SavedBoard{sync::saved_format_version,
                            engine.base,
                            engine.server_time,
                            engine.meta,
                            now_ms,
                            generation};
}

// The dirty flag is cleared only when the part is taken; while the outbox isn't writable it stays
// set, so a later save takes it. No pending entries gives a DeleteOutbox.
void take_outbox_part(Slot& slot, SaveParts& parts, std::int64_t now_ms, bool outbox_writable) {
    if (!slot.outbox_dirty || !outbox_writable) {
        return;
    }
    slot.outbox_dirty = false;
    if (slot.engine.pending.empty()) {
        parts.outbox = DeleteOutbox{};
    } else {
        parts.outbox = sync::SavedOutbox{sync::saved_format_version, slot.engine.pending, now_ms};
    }
}

// The flags are ORed in, so marking parts again after a failed save doesn't clear a change flagged
// meanwhile.
void reflag_save_parts(Slot& slot, bool outbox, bool board) {
    slot.outbox_dirty |= outbox;
    slot.board_changed |= board;
}

std::string board_text(const sync::SavedBoard& board) {
    return sync::saved_board_text(board);
}

expected<void, store::StoreError> write_save_parts(store::Store& store, std::string_view board_id,
                                                   const SaveParts& parts) {
    // The texts are made before the store is taken: other boards' saves wait
    // only for the database itself.
    std::vector<store::KeyWrite> writes;
    if (parts.outbox) {
        if (const auto* saved = std::get_if<sync::SavedOutbox>(&*parts.outbox)) {
            writes.push_back({outbox_key(board_id), sync::saved_outbox_text(*saved)});
        } else {
            // A DeleteOutbox becomes a write with no value for the outbox key.
            writes.push_back({outbox_key(board_id), std::nullopt});
        }
    }
    if (parts.rows) {
        writes.push_back({rows_key(board_id), saved_rows_text(*parts.rows)});
    }
    if (parts.board) {
        // A board already made into text by PrepareBoard is written as it is; otherwise its text
        // is built here.
        if (const auto* text =
                std::get_if<std::shared_ptr<const std::string>>(&parts.board->board)) {
            writes.push_back({board_key(board_id), *text});
        } else {
            writes.push_back(
                {board_key(board_id), board_text(std::get<sync::SavedBoard>(parts.board->board))});
        }
    }
    // With no parts, the store isn't touched and the save succeeds.
    if (writes.empty()) {
        return {};
    }
    // All parts go in one write_all call, so the outbox, rows and board are written together.
    return store.write_all(writes);
}

}  // namespace mirl_core::driver
