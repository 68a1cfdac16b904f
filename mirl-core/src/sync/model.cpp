/*
 * Turns the sync model's rows, board states and mutations into JSON text or boost::json values,
 * and reads them back with an error text for the first bad field. Writing appends into one string:
 * a row writes its named fields first, then splices in the cached text of its other columns, and a
 * board reserves about its final size before it starts. Reading goes through read_row for tickets
 * and lists, which takes the named fields and gathers the rest into Columns, and through
 * FieldReader for the eight mutation kinds, chosen by the tag's index in `tags`. On the text path,
 * a DuplicateCheck carries the path of the object being read, so that keys the parser saw twice
 * are reported. Columns is a reference-counted node shared by copies of a row; its text is written
 * once, on first request, and edit() takes a node of its own when the node is shared or its text
 * is already written.
 */
#include "sync/model.hpp"

#include <array>
#include <boost/json/serialize.hpp>
#include <boost/json/serializer.hpp>
#include <charconv>
#include <exception>
#include <limits>
#include <memory>
#include <thread>
#include <utility>

#include "util/json.hpp"

namespace mirl_core::sync {
namespace {

namespace bj = boost::json;

// ---- writing ---------------------------------------------------------------

using json::append_int;
using json::append_quoted;
using json::append_value;

void append_key(std::string& out, std::string_view key) {
    append_quoted(out, key);
    out += ':';
}

// Writes id, the parent under parent_key, title and position in that order, then updated_at only
// when set (an unset one is left out, not written as null), then the other columns.
template <class Row>
void append_row(std::string& out, const Row& row, std::string_view parent_key,
                const std::string& parent) {
    out += "{\"id\":";
    append_quoted(out, row.id);
    out += ',';
    append_key(out, parent_key);
    append_quoted(out, parent);
    out += ",\"title\":";
    append_quoted(out, row.title);
    out += ",\"position\":";
    append_int(out, row.position);
    if (row.updated_at) {
        out += ",\"updated_at\":";
        append_quoted(out, *row.updated_at);
    }
    // The columns' text without its braces: the same bytes as writing each key.
    if (const std::string_view columns = row.extra.text(); columns.size() > 2) {
        // More than two bytes means the columns are not "{}": their members follow a comma, so a
        // row without columns ends right after its named fields.
        out += ',';
        out.append(columns.substr(1, columns.size() - 2));
    }
    out += '}';
}

// Builds the same row as an object, reserving room for the columns plus the five named keys. The
// named keys go in first; boost::json's emplace does not replace a key that is already there.
template <class Row>
bj::object row_value(const Row& row, std::string_view parent_key, const std::string& parent) {
    bj::object o;
    o.reserve(row.extra.size() + 5);
    o.emplace("id", row.id);
    o.emplace(parent_key, parent);
    o.emplace("title", row.title);
    o.emplace("position", row.position);
    if (row.updated_at)
        o.emplace("updated_at", *row.updated_at);
    for (const auto& e : row.extra)
        o.emplace(e.key(), e.value());
    return o;
}

// Writes the rows as one object keyed by map id, in the map's (sorted) order, each value through
// append_json for its row type.
template <class Map>
void append_map(std::string& out, const Map& map) {
    out += '{';
    bool first = true;
    for (const auto& [id, row] : map) {
        if (!first)
            out += ',';
        first = false;
        append_key(out, id);
        append_json(out, *row);
    }
    out += '}';
}

void append_patch(std::string& out, const bj::object& patch) {
    json::append_object(out, patch);
}

// ---- reading ---------------------------------------------------------------

using json::describe;
using json::invalid_type;
using json::read_i64;

std::string missing(std::string_view f) {
    return json::missing_field(f);
}
std::string duplicate(std::string_view f) {
    return json::duplicate_field(f);
}

// Any JSON type other than a string fails, and the error names "a string" as the type expected.
ReadResult<std::string> read_string(const bj::value& v) {
    if (const auto* s = v.if_string())
        return std::string(s->data(), s->size());
    return unexpected(invalid_type(v, "a string"));
}

// The keys that occurred more than once in the object at dup.at (text path only).
const std::set<std::string>* repeated_keys(const DuplicateCheck& dup) {
    // A null duplicates pointer means the value was not read from text, so no key can be reported
    // as repeated.
    if (dup.duplicates == nullptr)
        return nullptr;
    auto it = dup.duplicates->find(dup.at);
    return it == dup.duplicates->end() ? nullptr : &it->second;
}

// E.g. `at` "" and key "ticket" give "/ticket": the path under which the duplicates of the nested
// object are looked up.
std::string child(const DuplicateCheck& dup, std::string_view key) {
    return dup.at + "/" + std::string(key);  // only called with keys that need no escaping
}

// V is `const bj::value` or, when the caller gives its value up, `bj::value`: then
// the columns of `extra` are moved out instead of copied.
template <class Row, class V>
ReadResult<Row> read_row(V& v, const DuplicateCheck& dup, std::string_view parent_key,
                         std::string Row::*parent, std::string_view expected, bool pack = false) {
    // Each named field is taken wherever it occurs in the object, and every other key is a column.
    // The four required fields are checked only after the walk, so an object missing several
    // reports id first, then the parent key, then title, then position.
    auto* o = v.if_object();
    if (o == nullptr)
        return unexpected(invalid_type(v, expected));
    const auto* repeated = repeated_keys(dup);
    Row row;
    bool has_id = false, has_parent = false, has_title = false, has_position = false;
    bool has_updated_at = false;
    // Read from a value kept: the other columns are copied into a new object.
    // From a value given up: the row's own object becomes the columns, less
    // the named keys, with no key or value allocated again.
    bj::object extra;
    // Only the path reading a kept value copies columns during the walk, so only it reserves room
    // here; the given-up path builds `extra` after the walk.
    if constexpr (std::is_const_v<V>)
        extra.reserve(o->size());
    // Checks for a repeated key before reading the value, so a field given twice fails even when
    // both values are strings; a value that is not a string fails with its description.
    auto string_field = [&](std::string_view key, const bj::value& value, std::string& into,
                            bool& seen) -> std::optional<std::string> {
        if (repeated && repeated->count(std::string(key)))
            return duplicate(key);
        auto s = read_string(value);
        if (!s)
            return s.error();
        into = std::move(*s);
        seen = true;
        return std::nullopt;
    };
    for (auto& e : *o) {
        const std::string_view key(e.key().data(), e.key().size());
        std::optional<std::string> failure;
        if (key == "id") {
            failure = string_field(key, e.value(), row.id, has_id);
        } else if (key == parent_key) {
            failure = string_field(key, e.value(), row.*parent, has_parent);
        } else if (key == "title") {
            failure = string_field(key, e.value(), row.title, has_title);
        } else if (key == "position") {
            // The value is read as a 64-bit integer by read_i64, and its error is passed on as it
            // is.
            if (repeated && repeated->count("position"))
                return unexpected(duplicate(key));
            auto p = read_i64(e.value());
            if (!p)
                return unexpected(std::move(p.error()));
            row.position = *p;
            has_position = true;
        } else if (key == "updated_at") {
            if (repeated && repeated->count("updated_at"))
                return unexpected(duplicate(key));
            // A null updated_at leaves the field unset, just as an absent key does. has_updated_at
            // only records that the key was present, so that the steps below know it must be left
            // out of the columns.
            if (e.value().is_null()) {
                row.updated_at.reset();
            } else if (const auto* s = e.value().if_string()) {
                row.updated_at.emplace(s->data(), s->size());
            } else {
                return unexpected(invalid_type(e.value(), "a string"));
            }
            has_updated_at = true;
        } else if constexpr (std::is_const_v<V>) {
            extra.emplace(e.key(), e.value());
        }
        if (failure)
            return unexpected(std::move(*failure));
    }
    if (!has_id)
        return unexpected(missing("id"));
    if (!has_parent)
        return unexpected(missing(parent_key));
    if (!has_title)
        return unexpected(missing("title"));
    if (!has_position)
        return unexpected(missing("position"));
    if constexpr (!std::is_const_v<V>) {
        if (pack) {
            // The columns in a table of their own size: the row's object keeps
            // the slots of the named keys (and of any removed before), a
            // fifth of a row's memory when a board of 200,000 is fetched.
            extra.reserve(o->size() - (has_updated_at ? 5 : 4));
            for (auto& e : *o) {
                const std::string_view key(e.key().data(), e.key().size());
                if (key != "id" && key != parent_key && key != "title" && key != "position" &&
                    key != "updated_at")
                    extra.emplace(e.key(), std::move(e.value()));
            }
        } else {
            // Without packing, the row's own object becomes the columns. stable_erase removes the
            // named keys and keeps the rest in order, so the columns' text follows the order in
            // which the row was written.
            extra = std::move(*o);
            for (std::string_view key : {std::string_view("id"), parent_key,
                                         std::string_view("title"), std::string_view("position")})
                extra.stable_erase(bj::string_view(key.data(), key.size()));
            if (has_updated_at)
                extra.stable_erase("updated_at");
        }
    }
    // Columns built from an empty object hold no node (see the constructor), so a row without
    // columns allocates nothing more.
    row.extra = Columns(std::move(extra));
    (void)row.extra.text();  // written now, while the value is at hand
    return row;
}

// Reads each member with `read` into a map keyed by the member's key, not by the row's own id; the
// first row that fails ends the read. The hint just past the last insertion makes each insert
// cheap when keys arrive in ascending order, as append_map writes them.
template <class Row, class V, class Read>
ReadResult<std::map<std::string, std::shared_ptr<const Row>>> read_row_map(V& v, Read read) {
    auto* o = v.if_object();
    if (o == nullptr)
        return unexpected(invalid_type(v, "a map"));
    std::map<std::string, std::shared_ptr<const Row>> map;
    auto hint = map.end();
    for (auto& e : *o) {
        // With a given-up value e.value() is mutable, so read_row takes its given-up path and
        // moves the columns out of the member.
        auto row = read(e.value());
        if (!row)
            return unexpected(std::move(row.error()));
        hint = map.insert_or_assign(hint, std::string(e.key()), share(std::move(*row)));
        ++hint;
    }
    return map;
}

// Index i names Mutation alternative i: mutation_type returns tags[m.index()] and read_kind
// switches on the same index, so this order must follow the variant's.
constexpr std::array<std::string_view, 8> tags = {
    "ticket.create", "ticket.update", "ticket.move", "ticket.delete",
    "list.create",   "list.update",   "list.move",   "list.delete",
};

// E.g. for tag "x" the result starts "unknown variant `x`, expected one of `ticket.create`,
// `ticket.update`" and goes on through all eight tags, each in backticks.
std::string unknown_variant(std::string_view found) {
    std::string s = "unknown variant `" + std::string(found) + "`, expected one of ";
    for (std::size_t i = 0; i < tags.size(); ++i) {
        if (i)
            s += ", ";
        s += '`';
        s += tags[i];
        s += '`';
    }
    return s;
}

// Reads the fields of one mutation kind from its object.
class FieldReader {
  public:
    // Looks up the set of repeated keys once for this object. The reader keeps references, so the
    // object and the check must outlive it.
    FieldReader(const bj::object& o, const DuplicateCheck& dup) : o_(o), dup_(dup) {
        repeated_ = repeated_keys(dup);
    }

    // The field's value; a failure when it is absent or repeated.
    ReadResult<const bj::value*> get(std::string_view key) const {
        if (repeated_ && repeated_->count(std::string(key)))
            return unexpected(duplicate(key));
        const auto* v = o_.if_contains(bj::string_view(key.data(), key.size()));
        if (v == nullptr)
            return unexpected(missing(key));
        return v;
    }
    // Unlike get, this neither checks for repetition nor reports absence: it serves optional
    // fields, whose callers check repetition themselves.
    const bj::value* find(std::string_view key) const {
        return o_.if_contains(bj::string_view(key.data(), key.size()));
    }
    bool repeated(std::string_view key) const {
        return repeated_ && repeated_->count(std::string(key));
    }
    // Off the text path the child check is empty; on it, the same duplicates are searched under
    // the child's path.
    DuplicateCheck child(std::string_view key) const {
        if (dup_.duplicates == nullptr)
            return {};
        return DuplicateCheck{dup_.duplicates, sync::child(dup_, key)};
    }

  private:
    const bj::object& o_;
    const DuplicateCheck& dup_;
    const std::set<std::string>* repeated_ = nullptr;
};

// Fields are tested for presence in declared order before any is read, so a
// missing field is reported before a wrongly typed one that follows it.
ReadResult<bool> require(const FieldReader& f, std::initializer_list<std::string_view> keys) {
    for (auto k : keys) {
        auto v = f.get(k);
        if (!v)
            return unexpected(std::move(v.error()));
    }
    return true;
}

ReadResult<std::string> string_field(const FieldReader& f, std::string_view key) {
    auto v = f.get(key);
    if (!v)
        return unexpected(std::move(v.error()));
    return read_string(**v);
}

ReadResult<std::int64_t> index_field(const FieldReader& f, std::string_view key) {
    auto v = f.get(key);
    if (!v)
        return unexpected(std::move(v.error()));
    return read_i64(**v);
}

ReadResult<bj::object> patch_field(const FieldReader& f) {
    auto v = f.get("patch");
    if (!v)
        return unexpected(std::move(v.error()));
    if (const auto* o = (*v)->if_object())
        return *o;
    return unexpected(invalid_type(**v, "a map"));
}

// labels is optional: absent or null gives no labels, which differs from an empty object, which
// gives an empty map. Every value must be a boolean, else the read fails on that value.
ReadResult<std::optional<std::map<std::string, bool>>> labels_field(const FieldReader& f) {
    if (f.repeated("labels"))
        return unexpected(duplicate("labels"));
    const auto* v = f.find("labels");
    if (v == nullptr || v->is_null())
        return std::optional<std::map<std::string, bool>>{};
    const auto* o = v->if_object();
    if (o == nullptr)
        return unexpected(invalid_type(*v, "a map"));
    std::map<std::string, bool> labels;
    for (const auto& e : *o) {
        const auto* b = e.value().if_bool();
        if (b == nullptr)
            return unexpected(invalid_type(e.value(), "a boolean"));
        labels[std::string(e.key())] = *b;
    }
    return std::optional<std::map<std::string, bool>>(std::move(labels));
}

// Declares `var` from `expr` and returns its error from the enclosing function when it holds no
// value; afterwards `var` is used through `*`.
#define MIRL_TRY(var, expr) \
    auto var = (expr);      \
    if (!var)               \
    return unexpected(std::move(var.error()))

// `kind` is an index into `tags`. Kinds with several required fields check that each is present
// through require, then read them in the same order, so a missing field is reported before a
// mistyped one. Delete kinds read only id; `default` stands for list.delete, index 7, the one
// index left.
ReadResult<Mutation> read_kind(std::size_t kind, const FieldReader& f) {
    switch (kind) {
        case 0: {
            MIRL_TRY(ok, require(f, {"ticket", "index"}));
            // The nested ticket is read with the child check, so keys repeated inside the ticket's
            // own object are reported too.
            MIRL_TRY(ticket, read_ticket(**f.get("ticket"), f.child("ticket")));
            MIRL_TRY(index, index_field(f, "index"));
            return TicketCreate{std::move(*ticket), *index};
        }
        case 1: {
            MIRL_TRY(ok, require(f, {"id", "patch"}));
            MIRL_TRY(id, string_field(f, "id"));
            MIRL_TRY(patch, patch_field(f));
            // Read after patch, and optional, so a ticket update with a valid id and patch fails
            // here only on a repeated or malformed labels field.
            MIRL_TRY(labels, labels_field(f));
            return TicketUpdate{std::move(*id), std::move(*patch), std::move(*labels)};
        }
        case 2: {
            MIRL_TRY(ok, require(f, {"id", "listId", "index"}));
            MIRL_TRY(id, string_field(f, "id"));
            MIRL_TRY(list_id, string_field(f, "listId"));
            MIRL_TRY(index, index_field(f, "index"));
            return TicketMove{std::move(*id), std::move(*list_id), *index};
        }
        case 3: {
            MIRL_TRY(id, string_field(f, "id"));
            return TicketDelete{std::move(*id)};
        }
        case 4: {
            MIRL_TRY(ok, require(f, {"list", "index"}));
            MIRL_TRY(list, read_list(**f.get("list"), f.child("list")));
            MIRL_TRY(index, index_field(f, "index"));
            return ListCreate{std::move(*list), *index};
        }
        case 5: {
            MIRL_TRY(ok, require(f, {"id", "patch"}));
            MIRL_TRY(id, string_field(f, "id"));
            MIRL_TRY(patch, patch_field(f));
            return ListUpdate{std::move(*id), std::move(*patch)};
        }
        case 6: {
            MIRL_TRY(ok, require(f, {"id", "index"}));
            MIRL_TRY(id, string_field(f, "id"));
            MIRL_TRY(index, index_field(f, "index"));
            return ListMove{std::move(*id), *index};
        }
        default: {
            MIRL_TRY(id, string_field(f, "id"));
            return ListDelete{std::move(*id)};
        }
    }
}

#undef MIRL_TRY

// Declared ahead because same_object and same_value call each other.
bool same_value(const bj::value& a, const bj::value& b);

// Equality of two objects regardless of key order (as boost::json::object
// compares), walking both in order first: rows from one source write their
// columns in one order, so the key lookups are rarely needed.
bool same_object(const bj::object& a, const bj::object& b) {
    // The very same object is equal without a walk.
    if (&a == &b)
        return true;
    if (a.size() != b.size())
        return false;
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
        if (x->key() != y->key())
            return a == b;  // another order: compare by lookup
        if (!same_value(x->value(), y->value()))
            return false;  // keys are unique, so this key's values differ
    }
    return true;
}

// Objects go through same_object and arrays through same_value member by member, so nested objects
// also get the walk in key order first. Every other pair, including values of different kinds,
// falls to boost::json's ==.
bool same_value(const bj::value& a, const bj::value& b) {
    if (a.is_object() && b.is_object())
        return same_object(a.get_object(), b.get_object());
    if (a.is_array() && b.is_array()) {
        const auto& x = a.get_array();
        const auto& y = b.get_array();
        if (x.size() != y.size())
            return false;
        for (std::size_t i = 0; i < x.size(); ++i) {
            if (!same_value(x[i], y[i]))
                return false;
        }
        return true;
    }
    return a == b;
}

// Stricter than value equality on the columns: they count as equal only when shared or when their
// text matches byte for byte, so the same columns in another key order are not identical. Asking
// for text() may write it.
template <class Row>
bool identical_rows(const Row& a, const Row& b, std::string Row::*parent) {
    return a.position == b.position && a.id == b.id && a.*parent == b.*parent &&
           a.title == b.title && a.updated_at == b.updated_at &&
           (a.extra.shares_with(b.extra) || a.extra.text() == b.extra.text());
}

}  // namespace

bool identical(const SyncTicket& a, const SyncTicket& b) {
    return identical_rows(a, b, &SyncTicket::list_id);
}
bool identical(const SyncList& a, const SyncList& b) {
    return identical_rows(a, b, &SyncList::board_id);
}

// An empty object takes no node, so empty and default Columns alike hold null and read as "{}".
Columns::Columns(bj::object columns) {
    if (!columns.empty()) {
        auto node = std::make_unique<Node>();
        node->columns = std::move(columns);
        node_ = node.release();
    }
}

// Takes a hold on the other's node first, then drops this one's hold. When both already hold the
// same node, the counts stay as they are.
Columns& Columns::operator=(const Columns& other) noexcept {
    if (node_ != other.node_) {
        other.retain();
        release();
        node_ = other.node_;
    }
    return *this;
}

// The node and its hold move together and the source is left empty, so no count changes.
Columns& Columns::operator=(Columns&& other) noexcept {
    if (this != &other) {
        release();
        node_ = std::exchange(other.node_, nullptr);
    }
    return *this;
}

void Columns::release() noexcept {
    // The last holder frees the object; acq_rel orders every holder's reads of
    // it before that.
    if (node_ != nullptr && node_->holders.fetch_sub(1, std::memory_order_acq_rel) == 1)
        std::unique_ptr<Node> last(node_);
    node_ = nullptr;
}

// Hands out the object for a change. A node that no one else holds and whose text was never
// written is changed in place. Otherwise a fresh node is made: the columns are moved over when
// alone, since then only the written text goes stale, and copied when shared, so other holders
// keep their object and text. A null node gets a new empty one.
bj::object& Columns::edit() {
    if (node_ == nullptr) {
        node_ = std::make_unique<Node>().release();
        return node_->columns;
    }
    // The acquire pairs with the other holders' releases: a lone holder sees
    // everything they did and may change the object in place.
    const bool alone = node_->holders.load(std::memory_order_acquire) == 1;
    if (alone && node_->state.load(std::memory_order_relaxed) == unwritten)
        return node_->columns;
    auto fresh = std::make_unique<Node>();
    if (alone) {
        fresh->columns = std::move(node_->columns);
    } else {
        fresh->columns = node_->columns;
    }
    release();
    node_ = fresh.release();
    return node_->columns;
}

// Each node's text is written at most once and then returned from the node; the state goes from
// unwritten to writing to written.
std::string_view Columns::text() const {
    if (node_ == nullptr)
        return "{}";
    Node* node = node_;
    if (node->state.load(std::memory_order_acquire) == written)
        return node->text;
    // Rows cross threads (the board view copies the state), so two may ask at
    // once; the text takes microseconds, so the other one just waits.
    int expected = unwritten;
    // Only the thread that wins the exchange writes. If appending throws, it clears the partial
    // text and sets the state back to unwritten, so a later call writes again.
    if (node->state.compare_exchange_strong(expected, writing, std::memory_order_acquire)) {
        try {
            json::append_object(node->text, node->columns);
        } catch (...) {
            node->text.clear();
            node->state.store(unwritten, std::memory_order_release);
            throw;
        }
        node->state.store(written, std::memory_order_release);
    } else {
        // The others yield until the writer stores `written`; the acquire load pairs with that
        // release store, so the finished text is visible to them.
        while (node->state.load(std::memory_order_acquire) != written)
            std::this_thread::yield();
    }
    return node->text;
}

// Equality by value, regardless of key order, unlike identical_rows, which needs the same text.
// Shared nodes are equal without a look.
bool operator==(const Columns& a, const Columns& b) {
    return a.shares_with(b) || same_object(a.object(), b.object());
}

// Both maps are sorted by id, so a walk in step compares them. Rows held through the same pointer
// count as equal without their fields being compared.
bool same_rows(const ListMap& a, const ListMap& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) {
               return x.first == y.first && (x.second == y.second || *x.second == *y.second);
           });
}

bool same_rows(const TicketMap& a, const TicketMap& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) {
               return x.first == y.first && (x.second == y.second || *x.second == *y.second);
           });
}

bool operator==(const BoardState& a, const BoardState& b) {
    return same_rows(a.lists, b.lists) && same_rows(a.tickets, b.tickets);
}

std::string_view mutation_type(const Mutation& m) {
    return tags[m.index()];
}

// The footprint's pointers point into `m`, so it is valid only while `m` lives unchanged. A ticket
// update counts as placing when its patch names list_id, position or id; list creates and moves
// place among the board's lists.
Footprint footprint(const Mutation& m) {
    return std::visit(
        [](const auto& k) {
            using K = std::decay_t<decltype(k)>;
            Footprint f;
            if constexpr (std::is_same_v<K, TicketCreate>) {
                f.row = &k.ticket.id;
                f.places_in = &k.ticket.list_id;
                f.creates = true;
            } else if constexpr (std::is_same_v<K, TicketUpdate>) {
                f.row = &k.id;
                f.patch_places = k.patch.contains("list_id") || k.patch.contains("position") ||
                                 k.patch.contains("id");
            } else if constexpr (std::is_same_v<K, TicketMove>) {
                f.row = &k.id;
                f.places_in = &k.listId;
            } else if constexpr (std::is_same_v<K, TicketDelete>) {
                f.row = &k.id;
                f.deletes = true;
            } else if constexpr (std::is_same_v<K, ListCreate>) {
                f.table = SyncTable::Lists;
                f.row = &k.list.id;
                f.creates = true;
                f.places_lists = true;
            } else if constexpr (std::is_same_v<K, ListUpdate>) {
                f.table = SyncTable::Lists;
                f.row = &k.id;
            } else if constexpr (std::is_same_v<K, ListMove>) {
                f.table = SyncTable::Lists;
                f.row = &k.id;
                f.places_lists = true;
            } else {
                static_assert(std::is_same_v<K, ListDelete>);
                f.table = SyncTable::Lists;
                f.row = &k.id;
                f.deletes = true;
            }
            return f;
        },
        m);
}

bj::object to_value(const SyncTicket& row) {
    return row_value(row, "list_id", row.list_id);
}
bj::object to_value(const SyncList& row) {
    return row_value(row, "board_id", row.board_id);
}

// Each map is reserved to its size first, then filled with one object per row under its map key.
bj::object to_value(const BoardState& state) {
    bj::object lists, tickets;
    lists.reserve(state.lists.size());
    tickets.reserve(state.tickets.size());
    for (const auto& [id, row] : state.lists)
        lists.emplace(id, to_value(*row));
    for (const auto& [id, row] : state.tickets)
        tickets.emplace(id, to_value(*row));
    bj::object o;
    o.emplace("lists", std::move(lists));
    o.emplace("tickets", std::move(tickets));
    return o;
}

void append_json(std::string& out, const SyncTicket& row) {
    append_row(out, row, "list_id", row.list_id);
}
void append_json(std::string& out, const SyncList& row) {
    append_row(out, row, "board_id", row.board_id);
}

void append_json(std::string& out, const BoardState& state) {
    // A board's text runs to megabytes: one buffer of about the right size
    // instead of a score of ever larger ones, each copied over (and each a
    // large allocation, which makes the allocator sweep its free small blocks).
    std::size_t size = out.size() + 32;
    auto add = [&](const auto& map) {
        for (const auto& [id, row] : map) {
            // Estimate per row: the id twice (key and value), the title, the columns' text,
            // updated_at when set, plus 96 bytes. E.g. a 36-byte id, a 10-byte title and columns
            // "{}" give 72 + 10 + 2 + 96 = 180 bytes. This call may write each row's columns text.
            size += 2 * id.size() + row->title.size() + row->extra.text().size() + 96;
            size += row->updated_at ? row->updated_at->size() : 0;
        }
    };
    add(state.lists);
    add(state.tickets);
    out.reserve(size);
    out += "{\"lists\":";
    append_map(out, state.lists);
    out += ",\"tickets\":";
    append_map(out, state.tickets);
    out += '}';
}

// Writes "type" first, then the kind's fields: the row and index for creates; otherwise id, a
// patch for updates, labels for a ticket update only when set, listId for a ticket move and index
// for both moves. These names are the ones read_kind reads.
void append_json(std::string& out, const Mutation& m) {
    out += "{\"type\":";
    append_quoted(out, mutation_type(m));
    std::visit(
        [&](const auto& k) {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, TicketCreate>) {
                out += ",\"ticket\":";
                append_json(out, k.ticket);
                out += ",\"index\":";
                append_int(out, k.index);
            } else if constexpr (std::is_same_v<K, ListCreate>) {
                out += ",\"list\":";
                append_json(out, k.list);
                out += ",\"index\":";
                append_int(out, k.index);
            } else {
                out += ",\"id\":";
                append_quoted(out, k.id);
                if constexpr (std::is_same_v<K, TicketUpdate> || std::is_same_v<K, ListUpdate>) {
                    out += ",\"patch\":";
                    append_patch(out, k.patch);
                }
                if constexpr (std::is_same_v<K, TicketUpdate>) {
                    if (k.labels) {
                        out += ",\"labels\":{";
                        bool first = true;
                        // Labels come out in the map's order, sorted by name, with each value
                        // written as true or false.
                        for (const auto& [name, add] : *k.labels) {
                            if (!first)
                                out += ',';
                            first = false;
                            append_key(out, name);
                            out += add ? "true" : "false";
                        }
                        out += '}';
                    }
                }
                if constexpr (std::is_same_v<K, TicketMove>) {
                    out += ",\"listId\":";
                    append_quoted(out, k.listId);
                }
                if constexpr (std::is_same_v<K, TicketMove> || std::is_same_v<K, ListMove>) {
                    out += ",\"index\":";
                    append_int(out, k.index);
                }
            }
        },
        m);
    out += '}';
}

std::string to_json_text(const BoardState& state) {
    std::string out;
    append_json(out, state);
    return out;
}

std::string to_json_text(const Mutation& m) {
    std::string out;
    append_json(out, m);
    return out;
}

ReadResult<SyncTicket> read_ticket(const bj::value& v, const DuplicateCheck& dup) {
    try {
        // Reads from a kept value, with the caller's check; exceptions become error text, so
        // callers only ever see a ReadResult.
        return read_row<SyncTicket>(v, dup, "list_id", &SyncTicket::list_id, "struct SyncTicket");
    } catch (const std::exception& e) {  // allocation failure: still a value
        return unexpected(std::string(e.what()));
    }
}

ReadResult<SyncTicket> read_ticket(bj::value&& v) {
    try {
        // A given-up value off the text path (no check), packed: the columns go into a table of
        // their own size rather than the row's object.
        return read_row<SyncTicket>(v, {}, "list_id", &SyncTicket::list_id, "struct SyncTicket",
                                    true);
    } catch (const std::exception& e) {
        return unexpected(std::string(e.what()));
    }
}

ReadResult<SyncList> read_list(const bj::value& v, const DuplicateCheck& dup) {
    try {
        return read_row<SyncList>(v, dup, "board_id", &SyncList::board_id, "struct SyncList");
    } catch (const std::exception& e) {
        return unexpected(std::string(e.what()));
    }
}

// Both maps must be present before any row is read, and lists are read before tickets. Rows are
// read without duplicate checks and unpacked; with a given-up value, each row's object becomes its
// columns.
template <class V>
ReadResult<BoardState> read_state(V& v) {
    try {
        auto* o = v.if_object();
        if (o == nullptr)
            return unexpected(invalid_type(v, "struct BoardState"));
        auto* lists = o->if_contains("lists");
        if (lists == nullptr)
            return unexpected(missing("lists"));
        auto* tickets = o->if_contains("tickets");
        if (tickets == nullptr)
            return unexpected(missing("tickets"));
        BoardState state;
        auto l = read_row_map<SyncList>(*lists, [](auto& row) {
            return read_row<SyncList>(row, {}, "board_id", &SyncList::board_id, "struct SyncList");
        });
        if (!l)
            return unexpected(std::move(l.error()));
        auto t = read_row_map<SyncTicket>(*tickets, [](auto& row) {
            return read_row<SyncTicket>(row, {}, "list_id", &SyncTicket::list_id,
                                        "struct SyncTicket");
        });
        if (!t)
            return unexpected(std::move(t.error()));
        state.lists = std::move(*l);
        state.tickets = std::move(*t);
        return state;
    } catch (const std::exception& e) {
        return unexpected(std::string(e.what()));
    }
}

ReadResult<BoardState> read_board_state(const bj::value& v) {
    return read_state(v);
}
ReadResult<BoardState> read_board_state(bj::value&& v) {
    return read_state(v);
}

ReadResult<Mutation> read_mutation(const bj::value& v, const DuplicateCheck& dup) {
    try {
        const auto* o = v.if_object();
        if (o == nullptr)
            return unexpected(invalid_type(v, "internally tagged enum Mutation"));
        FieldReader f(*o, dup);
        // get reports a missing or repeated type before anything else. A tag that is not a string
        // is reported as not a variant identifier, and an unknown one lists the accepted tags.
        auto type = f.get("type");
        if (!type)
            return unexpected(std::move(type.error()));
        const auto* tag = (*type)->if_string();
        if (tag == nullptr)
            return unexpected(invalid_type(**type, "variant identifier"));
        const std::string_view t(tag->data(), tag->size());
        for (std::size_t kind = 0; kind < tags.size(); ++kind) {
            if (tags[kind] == t)
                return read_kind(kind, f);
        }
        return unexpected(unknown_variant(t));
    } catch (const std::exception& e) {
        return unexpected(std::string(e.what()));
    }
}

ReadResult<Mutation> read_mutation_text(std::string_view text) {
    // Parsing records keys seen twice by path. The mutation's own object is the root path "", and
    // its nested row objects are read under child paths such as "/ticket".
    auto traced = json::parse_traced(text);
    if (!traced)
        return unexpected(std::move(traced.error()));
    return read_mutation(traced->value, DuplicateCheck{&traced->duplicates, ""});
}

}  // namespace mirl_core::sync
