// Records of a board replica and their JSON forms.
//
// The JSON forms are stored formats (the saved board and outbox) and the
// service's row format: key names, key order and JSON types are fixed.
#pragma once

#include <atomic>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "util/expected.hpp"

namespace mirl_core::sync {

// The columns of a row that the core does not name: an insertion-ordered JSON
// object that every copy of the row shares until one of them changes it. Moving
// a card renumbers hundreds of rows; their copies then copy no columns.
//
// A value: a change made through the members below is seen by this row alone,
// and an object that other rows share is copied first.
//
// The object's compact JSON text is written once, when first asked for (the row
// readers ask while the parsed value is still at hand), and kept beside it:
// telling whether two rows are written alike is then one string comparison
// instead of a walk through two nests of small objects, and writing a row out
// copies the text.
class Columns {
  public:
    Columns() noexcept = default;
    Columns(boost::json::object columns);  // implicit: rows are built from objects
    Columns(const Columns& other) noexcept : node_(other.node_) { retain(); }
    Columns(Columns&& other) noexcept : node_(std::exchange(other.node_, nullptr)) {}
    Columns& operator=(const Columns& other) noexcept;
    Columns& operator=(Columns&& other) noexcept;
    ~Columns() { release(); }

    const boost::json::object& object() const noexcept;
    operator const boost::json::object&() const noexcept { return object(); }

    boost::json::object::const_iterator begin() const noexcept { return object().begin(); }
    boost::json::object::const_iterator end() const noexcept { return object().end(); }
    std::size_t size() const noexcept { return node_ ? node_->columns.size() : 0; }
    bool empty() const noexcept { return size() == 0; }
    const boost::json::value* if_contains(std::string_view key) const noexcept {
        return node_ ? node_->columns.if_contains(json_key(key)) : nullptr;
    }
    bool contains(std::string_view key) const noexcept { return if_contains(key) != nullptr; }

    // The object as compact JSON text ("{}" when empty), byte for byte as the
    // row writers write it. Safe to call from several threads at once.
    std::string_view text() const;

    template <class V>
    void emplace(std::string_view key, V&& value) {
        edit().emplace(json_key(key), std::forward<V>(value));
    }
    template <class V>
    void insert_or_assign(std::string_view key, V&& value) {
        edit().insert_or_assign(json_key(key), std::forward<V>(value));
    }
    void reserve(std::size_t n) { edit().reserve(n); }

    // True when both hold the very same object (so they are equal).
    bool shares_with(const Columns& other) const noexcept { return node_ == other.node_; }

    // Cache hints for a walk that is about to compare many rows' texts: the
    // node, then, once the node is at hand, the text if it is written. Neither
    // writes anything.
    void prefetch_node() const noexcept {
        if (node_)
            __builtin_prefetch(node_);
    }
    void prefetch_text() const noexcept {
        if (node_ && node_->state.load(std::memory_order_acquire) == written) {
            const std::string& text = node_->text;
            for (std::size_t at = 0; at < text.size(); at += 64)
                __builtin_prefetch(text.data() + at);
        }
    }

    // The same keys with equal values; the order of the keys does not count.
    friend bool operator==(const Columns& a, const Columns& b);

  private:
    static boost::json::string_view json_key(std::string_view key) noexcept {
        return {key.data(), key.size()};
    }

    enum TextState : int { unwritten, writing, written };
    struct Node {
        std::atomic<std::size_t> holders{1};
        boost::json::object columns;
        // `text` is set once, by the caller that moves `state` from unwritten to
        // writing; others wait for written.
        std::atomic<int> state{unwritten};
        std::string text;
    };

    // This row's own object, ready to change: copied first when other rows share
    // it, and moved to a node of its own once its text was written.
    boost::json::object& edit();

    void retain() const noexcept {
        if (node_)
            node_->holders.fetch_add(1, std::memory_order_relaxed);
    }
    void release() noexcept;

    Node* node_ = nullptr;
};

// A ticket row. `extra` holds every column not named here, in first-insertion
// order, and never a key that names a field of this type.
struct SyncTicket {
    std::string id;
    std::string list_id;
    std::string title;
    std::int64_t position = 0;
    std::optional<std::string> updated_at;
    Columns extra;

    // Key order of `extra` does not count.
    friend bool operator==(const SyncTicket&, const SyncTicket&) = default;
};

// A list row: like a ticket with `board_id` in the place of `list_id`.
struct SyncList {
    std::string id;
    std::string board_id;
    std::string title;
    std::int64_t position = 0;
    std::optional<std::string> updated_at;
    Columns extra;

    friend bool operator==(const SyncList&, const SyncList&) = default;
};

inline const boost::json::object& Columns::object() const noexcept {
    static const boost::json::object none;
    return node_ ? node_->columns : none;
}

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

// Written alike: the same JSON text, so equal and with the keys of `extra` in
// the same order at every depth. Equal rows may differ in their text (another
// key order); identical ones never do.
bool identical(const SyncTicket& a, const SyncTicket& b);
bool identical(const SyncList& a, const SyncList& b);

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

// What a mutation names, reads and places, kind by kind. Every rule of the
// engine and the driver that depends on a mutation's kind is read from here.
struct Footprint {
    // The row it creates, changes, moves or deletes (points into the mutation).
    SyncTable table = SyncTable::Tickets;
    const std::string* row = nullptr;
    // The list a ticket is placed in (made or moved there): its tickets are
    // numbered again by their order, which is all it reads of them; it reads
    // of the list only that it exists. Null for other kinds.
    const std::string* places_in = nullptr;
    bool creates = false;  // the named row is made (a ticket or a list)
    bool deletes = false;  // the named row goes (a list takes its tickets with it)
    // The board's lists are numbered again (a list made or moved).
    bool places_lists = false;
    // A ticket update whose patch writes the ticket's list, position or id:
    // it reads and writes a place as plain columns.
    bool patch_places = false;
};
Footprint footprint(const Mutation& m);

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
// The same, moving the value's columns into a table of their own size instead
// of copying them (a fetched page's tickets are not needed once they are rows,
// and a board of 200,000 of them would keep the named keys' slots).
ReadResult<SyncTicket> read_ticket(boost::json::value&& v);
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
