// Records of a board replica and their JSON forms.
//
// The JSON forms are stored formats (the saved board and outbox) and the
// service's row format: key names, key order and JSON types are fixed.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "util/expected.hpp"

namespace mirl_core::sync {

// A ticket row. `extra` holds every column not named here, in first-insertion
// order, and never a key that names a field of this type.
struct SyncTicket {
    std::string id;
    std::string list_id;
    std::string title;
    std::int64_t position = 0;
    std::optional<std::string> updated_at;
    boost::json::object extra;

    // Key order of `extra` does not count (boost::json::object compares that way).
    friend bool operator==(const SyncTicket&, const SyncTicket&) = default;
};

// A list row: like a ticket with `board_id` in the place of `list_id`.
struct SyncList {
    std::string id;
    std::string board_id;
    std::string title;
    std::int64_t position = 0;
    std::optional<std::string> updated_at;
    boost::json::object extra;

    friend bool operator==(const SyncList&, const SyncList&) = default;
};

// Rows are immutable once stored in a state and shared between copies of it, so a
// copy of a board of thousands of tickets copies only the maps. A change stores a
// new row; nobody ever writes through these pointers.
using ListRef = std::shared_ptr<const SyncList>;
using TicketRef = std::shared_ptr<const SyncTicket>;
using ListMap = std::map<std::string, ListRef>;      // bytewise id order
using TicketMap = std::map<std::string, TicketRef>;  // bytewise id order

// One board's replica. Value semantics: a copy never sees a later change of the original.
struct BoardState {
    ListMap lists;
    TicketMap tickets;
};

// Same ids holding equal rows (compares the rows, not the pointers).
bool same_rows(const ListMap& a, const ListMap& b);
bool same_rows(const TicketMap& a, const TicketMap& b);
bool operator==(const BoardState& a, const BoardState& b);

template <class Row>
std::shared_ptr<const Row> share(Row row) {
    return std::make_shared<const Row>(std::move(row));
}

enum class SyncTable { Lists = 0, Tickets = 1 };

// The eight kinds of local change.
struct TicketCreate {
    SyncTicket ticket;
    std::int64_t index = 0;
    friend bool operator==(const TicketCreate&, const TicketCreate&) = default;
};
struct TicketUpdate {
    std::string id;
    boost::json::object patch;
    std::optional<std::map<std::string, bool>> labels;  // name -> add (true) / remove (false)
    friend bool operator==(const TicketUpdate&, const TicketUpdate&) = default;
};
struct TicketMove {
    std::string id;
    std::string listId;  // written as "listId"
    std::int64_t index = 0;
    friend bool operator==(const TicketMove&, const TicketMove&) = default;
};
struct TicketDelete {
    std::string id;
    friend bool operator==(const TicketDelete&, const TicketDelete&) = default;
};
struct ListCreate {
    SyncList list;
    std::int64_t index = 0;
    friend bool operator==(const ListCreate&, const ListCreate&) = default;
};
struct ListUpdate {
    std::string id;
    boost::json::object patch;
    friend bool operator==(const ListUpdate&, const ListUpdate&) = default;
};
struct ListMove {
    std::string id;
    std::int64_t index = 0;
    friend bool operator==(const ListMove&, const ListMove&) = default;
};
struct ListDelete {
    std::string id;
    friend bool operator==(const ListDelete&, const ListDelete&) = default;
};

using Mutation = std::variant<TicketCreate, TicketUpdate, TicketMove, TicketDelete, ListCreate,
                              ListUpdate, ListMove, ListDelete>;

// The "type" tag of a mutation, e.g. "ticket.create".
std::string_view mutation_type(const Mutation& m);

// Readers fail with a text in the JSON reader's forms ("missing field `id`", ...).
// Nobody shows these texts; a failed read means the record is absent or unusable.
template <class T>
using ReadResult = expected<T, std::string>;

// Repeated keys seen by a traced parse (json::TracedValue::duplicates), keyed by
// the JSON pointer of the object they occurred in. Readers given one fail on a
// repeated named field of the object at `at` (and of the rows nested in it).
using Duplicates = std::map<std::string, std::set<std::string>>;
struct DuplicateCheck {
    const Duplicates* duplicates = nullptr;
    std::string at;  // JSON pointer of the object being read
};

// Value forms (an insertion-ordered object in memory), keys in the fixed order.
boost::json::object to_value(const SyncTicket& row);
boost::json::object to_value(const SyncList& row);
boost::json::object to_value(const BoardState& state);

// Compact text forms, appended to `out`. Writers cannot fail.
void append_json(std::string& out, const SyncTicket& row);
void append_json(std::string& out, const SyncList& row);
void append_json(std::string& out, const BoardState& state);
void append_json(std::string& out, const Mutation& m);
std::string to_json_text(const BoardState& state);
std::string to_json_text(const Mutation& m);

// Readers from a JSON value. They never change their input and never throw.
ReadResult<SyncTicket> read_ticket(const boost::json::value& v, const DuplicateCheck& dup = {});
ReadResult<SyncList> read_list(const boost::json::value& v, const DuplicateCheck& dup = {});
ReadResult<BoardState> read_board_state(const boost::json::value& v);
// The same, moving the rows' columns out of a value the caller gives up (the
// saved board is large and its parsed text is not needed afterwards).
ReadResult<BoardState> read_board_state(boost::json::value&& v);
ReadResult<Mutation> read_mutation(const boost::json::value& v, const DuplicateCheck& dup = {});

// Reads a mutation straight from text: a field or "type" that occurs twice fails,
// and a repeated `extra` key of its row keeps the last value at the first place.
ReadResult<Mutation> read_mutation_text(std::string_view text);

}  // namespace mirl_core::sync
