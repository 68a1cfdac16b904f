/*
 * Keeps the fake service's data in memory and carries out the application API's tools on it.
 * Store::State holds users, workspaces, boards, lists and tickets, with the rows kept as JSON
 * objects keyed by id. Each tool method reads its arguments through ArgReader, checks the
 * envelope's workspace, changes rows and appends a RowChange for every row it inserts, updates or
 * deletes. Store::call, add_list and add_ticket run through mutate, which does the work under the
 * store mutex and then passes the collected changes to every registered hook in commit order. A
 * ChangeSubscription removes its hook when it ends, and seed_demo fills a store with a small fixed
 * board.
 */
#include "fake_service/store.hpp"

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <initializer_list>
#include <limits>
#include <map>

namespace json = boost::json;

namespace mirl_fake {

// ---------------------------------------------------------------------------
// Change hooks

struct ChangeSubscription::Registry {
    // Held while hooks run, so that a subscription that has ended is never
    // called afterwards.
    std::mutex mutex;
    // Keyed by an id that only grows, so each subscription erases exactly its own hook and the
    // hooks run in the order they subscribed.
    std::map<std::uint64_t, ChangeHook> hooks;
    // Starts at 1 because id 0 marks an empty subscription in reset.
    std::uint64_t next_id = 1;
};

ChangeSubscription::ChangeSubscription(std::weak_ptr<Registry> registry, std::uint64_t id)
    : registry_(std::move(registry)), id_(id) {}

// The moved-from subscription is left with id 0, so its destructor erases nothing.
ChangeSubscription::ChangeSubscription(ChangeSubscription&& other) noexcept
    : registry_(std::move(other.registry_)), id_(std::exchange(other.id_, 0)) {}

// The hook held so far is removed first. Self-assignment is skipped so that reset does not remove
// the very hook it would keep.
ChangeSubscription& ChangeSubscription::operator=(ChangeSubscription&& other) noexcept {
    if (this != &other) {
        reset();
        registry_ = std::move(other.registry_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

ChangeSubscription::~ChangeSubscription() {
    reset();
}

// The weak pointer lets a subscription outlive its Store: once the registry is gone, lock() yields
// null and nothing is erased. Waiting on the registry mutex means reset does not return while
// mutate is calling hooks on another thread.
void ChangeSubscription::reset() {
    if (auto registry = registry_.lock(); registry && id_ != 0) {
        std::lock_guard lock(registry->mutex);
        registry->hooks.erase(id_);
    }
    registry_.reset();
    id_ = 0;
}

// The final return covers values outside the three named kinds.
std::string_view change_kind_name(ChangeKind kind) {
    switch (kind) {
        case ChangeKind::Insert:
            return "INSERT";
        case ChangeKind::Update:
            return "UPDATE";
        case ChangeKind::Delete:
            return "DELETE";
    }
    return "UPDATE";
}

// ---------------------------------------------------------------------------
// Row helpers

namespace {

using Changes = std::vector<RowChange>;
using Rows = std::map<std::string, json::object, std::less<>>;

// limit in tickets_list must fall in 1..max_page and defaults to default_page.
constexpr std::int64_t max_page = 500;
constexpr std::int64_t default_page = 100;

// Returns an empty view when the key is missing or not a string, so callers cannot tell a missing
// id from an empty one. The view points into the row and holds only while the row is unchanged.
std::string_view text_of(const json::object& row, std::string_view key) {
    auto it = row.find(key);
    if (it == row.end() || !it->value().is_string()) {
        return {};
    }
    return it->value().get_string();
}

// A missing position, or one that is not an int64, counts as 0, so such rows sort among the first.
std::int64_t position_of(const json::object& row) {
    auto it = row.find("position");
    if (it != row.end() && it->value().is_int64()) {
        return it->value().get_int64();
    }
    return 0;
}

// Ties on position are broken by id text: two lists both at 0 with ids "b" and "a" order as a, b.
bool board_order_less(const json::object* a, const json::object* b) {
    auto pa = position_of(*a);
    auto pb = position_of(*b);
    if (pa != pb) {
        return pa < pb;
    }
    return text_of(*a, "id") < text_of(*b, "id");
}

// Splits Unix milliseconds into whole seconds for gmtime_r, which works in UTC, and the remainder
// for the fraction. For example, 1500 ms gives 1970-01-01T00:00:01.500Z.
std::string rfc3339(std::int64_t ms) {
    std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm t{};
    gmtime_r(&seconds, &t);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", t.tm_year + 1900,
                  t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                  static_cast<int>(ms % 1000));
    return buf;
}

// thread_local gives each thread its own generator, so connections never share one.
std::string new_id() {
    thread_local boost::uuids::random_generator generate;
    return boost::uuids::to_string(generate());
}

// Returns an empty view for all-whitespace input; " ab\n" gives "ab".
std::string_view trim(std::string_view s) {
    constexpr std::string_view space = " \t\r\n\f\v";
    auto first = s.find_first_not_of(space);
    if (first == std::string_view::npos) {
        return {};
    }
    return s.substr(first, s.find_last_not_of(space) - first + 1);
}

// A new object holding the columns in the given order (given values win over
// the defaults), then every other given column in its order.
json::object complete_row(const json::object& given, const json::object& columns) {
    // Given {title: "X", extra: 1} and columns {id: "i", title: "Untitled"}, the result is {id:
    // "i", title: "X", extra: 1}.
    json::object row;
    row.reserve(given.size() + columns.size());
    for (const auto& column : columns) {
        auto it = given.find(column.key());
        row[column.key()] = it != given.end() ? it->value() : column.value();
    }
    for (const auto& kv : given) {
        if (!row.contains(kv.key())) {
            row[kv.key()] = kv.value();
        }
    }
    return row;
}

ToolError refuse(unsigned status, std::string message) {
    return ToolError{status, std::move(message)};
}

enum class Need { Optional, Required };

// Reads a tool's arguments; the first problem is kept and every later read
// answers none, so a tool reads all it needs and then checks error() once.
class ArgReader {
  public:
    // Every key must appear in known. The first unknown key fails the reader, and an empty known
    // list refuses any argument at all. A non-object leaves obj_ null, so every later read answers
    // none.
    ArgReader(const json::value& args, std::initializer_list<std::string_view> known) {
        if (!args.is_object()) {
            fail("args must be an object");
            return;
        }
        obj_ = &args.get_object();
        for (const auto& kv : *obj_) {
            if (std::find(known.begin(), known.end(), std::string_view(kv.key())) == known.end()) {
                fail("unknown argument: " + std::string(kv.key()));
                return;
            }
        }
    }

    const std::optional<ToolError>& error() const { return error_; }
    // Dereferences obj_ unchecked, so call it only when error() is empty.
    const json::object& object() const { return *obj_; }

    std::optional<std::string> text(std::string_view key, Need need) {
        const json::value* v = find(key, need);
        if (v == nullptr) {
            return std::nullopt;
        }
        if (!v->is_string()) {
            fail(std::string(key) + " must be a text");
            return std::nullopt;
        }
        return std::string(v->get_string());
    }

    // A present value that is a text or null; none when absent.
    std::optional<json::value> text_or_null(std::string_view key) {
        // Unlike text there is no Need: absent gives none, while an explicit null comes back as a
        // null value. Callers can therefore tell leaving a field alone from clearing it.
        const json::value* v = find(key, Need::Optional);
        if (v == nullptr) {
            return std::nullopt;
        }
        if (!v->is_string() && !v->is_null()) {
            fail(std::string(key) + " must be a text or null");
            return std::nullopt;
        }
        return *v;
    }

    // Only JSON integers pass; 1.0 and "1" are refused with the must-be-an-integer message.
    std::optional<std::int64_t> integer(std::string_view key, Need need) {
        const json::value* v = find(key, need);
        if (v == nullptr) {
            return std::nullopt;
        }
        if (v->is_int64()) {
            return v->get_int64();
        }
        if (v->is_uint64()) {
            // Far beyond any list or page, so the nearest representable value serves.
            return std::numeric_limits<std::int64_t>::max();
        }
        fail(std::string(key) + " must be an integer");
        return std::nullopt;
    }

    std::optional<bool> boolean(std::string_view key, Need need) {
        const json::value* v = find(key, need);
        if (v == nullptr) {
            return std::nullopt;
        }
        if (!v->is_bool()) {
            fail(std::string(key) + " must be true or false");
            return std::nullopt;
        }
        return v->get_bool();
    }

    // The loop stops at the first element that is not a non-blank text, which leaves the sizes
    // unequal and fails the whole array. A non-array fails too, while an empty array succeeds with
    // no names.
    std::optional<std::vector<std::string>> texts(std::string_view key) {
        const json::value* v = find(key, Need::Optional);
        if (v == nullptr) {
            return std::nullopt;
        }
        std::vector<std::string> out;
        if (v->is_array()) {
            for (const auto& e : v->get_array()) {
                if (!e.is_string() || trim(e.get_string()).empty()) {
                    break;
                }
                out.emplace_back(e.get_string());
            }
            if (out.size() == v->get_array().size()) {
                return out;
            }
        }
        fail(std::string(key) + " must be an array of non-empty texts");
        return std::nullopt;
    }

    // Only the first message is kept, so the error reported is the earliest problem in reading
    // order.
    void fail(std::string message) {
        if (!error_) {
            error_ = refuse(400, std::move(message));
        }
    }

  private:
    // Once an error is set, every read answers none without looking, so later required keys cannot
    // replace the first message.
    const json::value* find(std::string_view key, Need need) {
        if (obj_ == nullptr || error_) {
            return nullptr;
        }
        auto it = obj_->find(key);
        if (it == obj_->end()) {
            if (need == Need::Required) {
                fail(std::string(key) + " is required");
            }
            return nullptr;
        }
        return &it->value();
    }

    const json::object* obj_ = nullptr;
    std::optional<ToolError> error_;
};

// Callers pass only values that text_or_null accepted, so anything not null here is a string.
bool valid_priority(const json::value& v) {
    if (v.is_null()) {
        return true;
    }
    const auto& s = v.get_string();
    return s == "critical" || s == "high" || s == "medium" || s == "low";
}

// Positions outside 0..count are pulled in: -3 in a list of 4 becomes 0 and 99 becomes 4, the end.
std::int64_t clamp_index(std::int64_t index, std::size_t count) {
    return std::clamp<std::int64_t>(index, 0, static_cast<std::int64_t>(count));
}

}  // namespace

// ---------------------------------------------------------------------------
// State

struct Store::State {
    std::vector<User> users;
    std::vector<Workspace> workspaces;
    Rows boards;
    // Kept because boards is ordered by id; boards_list walks this vector to answer in the order
    // of adding.
    std::vector<std::string> board_order;  // boards list in the order they were added
    Rows lists;
    Rows tickets;
    // The next ticket_number per board. add_board starts it at 1, and add_ticket raises it past
    // any number a seed row brings.
    std::map<std::string, std::int64_t, std::less<>> next_number;  // per board
    struct Replay {
        std::string args;  // the first request's arguments, serialised
        json::value answer;
    };
    // Only tickets_create stores replays, and only after a successful create.
    std::map<std::string, Replay, std::less<>> replays;  // by idempotency key
    // The last stamp handed out, which now() always moves past.
    std::int64_t last_ms = 0;
    // Unix ms; the system clock unless a test set one.
    std::function<std::int64_t()> clock;

    // Timestamps only grow, so two changes in one millisecond still order.
    std::string now() {
        using namespace std::chrono;
        // With a test clock frozen at 1000, three calls give 1000, 1001 and 1002. A clock moved
        // backwards also keeps counting up from the last stamp.
        auto ms = clock
                      ? clock()
                      : duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
        last_ms = std::max<std::int64_t>(ms, last_ms + 1);
        return rfc3339(last_ms);
    }

    // A linear scan over the workspaces; returns null when none has the id.
    const Workspace* workspace(std::string_view id) const {
        for (const auto& w : workspaces) {
            if (w.id == id) {
                return &w;
            }
        }
        return nullptr;
    }

    // Static so that it works on any of the row maps; returns null for an unknown id.
    static json::object* row(Rows& rows, std::string_view id) {
        auto it = rows.find(id);
        return it == rows.end() ? nullptr : &it->second;
    }

    // Scans every list. stable_sort over the map's id order gives position order with ties by id.
    std::vector<json::object*> lists_of(std::string_view board_id) {
        std::vector<json::object*> out;
        for (auto& [id, row] : lists) {
            if (text_of(row, "board_id") == board_id) {
                out.push_back(&row);
            }
        }
        std::stable_sort(out.begin(), out.end(), board_order_less);
        return out;
    }

    std::vector<json::object*> tickets_in(std::string_view list_id) {
        std::vector<json::object*> out;
        for (auto& [id, row] : tickets) {
            if (text_of(row, "list_id") == list_id) {
                out.push_back(&row);
            }
        }
        std::stable_sort(out.begin(), out.end(), board_order_less);
        return out;
    }

    // Goes through the board's lists in order, so tickets come list by list and are found by their
    // list_id rather than their own board_id.
    std::vector<json::object*> tickets_of(std::string_view board_id) {
        std::vector<json::object*> out;
        for (json::object* list : lists_of(board_id)) {
            auto in_list = tickets_in(text_of(*list, "id"));
            out.insert(out.end(), in_list.begin(), in_list.end());
        }
        return out;
    }

    // The board, when it exists and belongs to the envelope's workspace (any
    // board when the envelope names none).
    expected<json::object*, ToolError> board_in(std::string_view board_id,
                                                const std::optional<std::string>& ws) {
        // An envelope workspace that does not exist is a 404 before the board is even looked up.
        if (ws && workspace(*ws) == nullptr) {
            return unexpected(refuse(404, "Workspace not found"));
        }
        json::object* board = row(boards, board_id);
        if (board == nullptr || (ws && text_of(*board, "workspace_id") != *ws)) {
            return unexpected(refuse(404, "Board not found"));
        }
        return board;
    }

    // A list or ticket row whose board is visible in the workspace.
    expected<json::object*, ToolError> child_in(Rows& rows, std::string_view id,
                                                const std::optional<std::string>& ws,
                                                std::string_view not_found) {
        // Visibility follows the row's own board_id. A row whose board is missing or outside the
        // workspace is reported with the caller's not-found text, so the caller learns nothing
        // about other workspaces.
        json::object* r = row(rows, id);
        if (r == nullptr || !board_in(text_of(*r, "board_id"), ws)) {
            return unexpected(refuse(404, std::string(not_found)));
        }
        return r;
    }

    // Without details the content and checklist fields are dropped. key is added only when the
    // board has a non-empty key_prefix and the ticket an integer number: prefix LAUNCH and number
    // 3 give LAUNCH-3.
    json::value ticket_view(const json::object& row, bool details) {
        json::object out = row;
        if (!details) {
            out.erase("content");
            out.erase("content_format");
            out.erase("checklists");
        }
        const json::object* board = Store::State::row(boards, text_of(row, "board_id"));
        auto number = row.find("ticket_number");
        if (board != nullptr && !text_of(*board, "key_prefix").empty() && number != row.end() &&
            number->value().is_int64()) {
            out["key"] = std::string(text_of(*board, "key_prefix")) + "-" +
                         std::to_string(number->value().get_int64());
        }
        return out;
    }

    // Gives the rows, in their new order, the positions 0, 1, 2 ... and
    // reports every row whose position changed, except `moved`, which the
    // caller reports itself.
    void renumber(const std::vector<json::object*>& ordered, const json::object* moved,
                  std::string_view table, std::string_view board_id, Changes& changes) {
        // For rows at 0, 1, 2 with a new row inserted at index 1, the row still at 0 is skipped,
        // the old rows 1 and 2 become 2 and 3 and are reported, and the new row gets 1 silently. A
        // row with no position is always rewritten, even at index 0.
        for (std::size_t i = 0; i < ordered.size(); ++i) {
            json::object& r = *ordered[i];
            auto index = static_cast<std::int64_t>(i);
            if (position_of(r) == index && r.contains("position") && &r != moved) {
                continue;
            }
            json::object old = r;
            r["position"] = index;
            if (&r == moved) {
                continue;
            }
            r["updated_at"] = now();
            changes.push_back(RowChange{std::string(table), ChangeKind::Update,
                                        std::string(board_id), r, std::move(old), true});
        }
    }

    // ------------------------------------------------------------------
    // Tools

    ToolResult workspaces_list(const json::value& args) {
        // Takes no arguments at all; any key fails the reader.
        ArgReader in(args, {});
        if (in.error()) {
            return unexpected(*in.error());
        }
        json::array items;
        for (const auto& w : workspaces) {
            items.push_back(json::object{{"id", w.id},
                                         {"name", w.name},
                                         {"slug", w.slug ? json::value(*w.slug) : nullptr},
                                         {"role", w.role}});
        }
        return json::object{{"items", std::move(items)}};
    }

    ToolResult boards_list(const json::value& args, const std::optional<std::string>& ws) {
        ArgReader in(args, {});
        if (in.error()) {
            return unexpected(*in.error());
        }
        // Listing boards needs the workspace from the envelope; unlike board_in, it does not fall
        // back to every board.
        if (!ws) {
            return unexpected(refuse(400, "workspaceId is required"));
        }
        if (workspace(*ws) == nullptr) {
            return unexpected(refuse(404, "Workspace not found"));
        }
        json::array items;
        for (const auto& id : board_order) {
            const json::object& b = boards.at(id);
            if (text_of(b, "workspace_id") == *ws) {
                items.push_back(b);
            }
        }
        return json::object{{"items", std::move(items)}};
    }

    ToolResult boards_get(const json::value& args, const std::optional<std::string>& ws) {
        ArgReader in(args, {"board_id"});
        auto board_id = in.text("board_id", Need::Required);
        if (in.error()) {
            return unexpected(*in.error());
        }
        auto board = board_in(*board_id, ws);
        if (!board) {
            return unexpected(board.error());
        }
        // Answers a copy of the board with its lists embedded in position order; tickets are not
        // included.
        json::object out = **board;
        json::array lists_out;
        for (json::object* l : lists_of(*board_id)) {
            lists_out.push_back(*l);
        }
        out["lists"] = std::move(lists_out);
        return out;
    }

    // Pages over the board's tickets in list order. With 7 tickets, offset 5 and limit 5 give
    // items 5 and 6 with has_more false; an offset past the end gives an empty page.
    ToolResult tickets_list(const json::value& args, const std::optional<std::string>& ws) {
        ArgReader in(args, {"board_id", "include_details", "limit", "offset"});
        auto board_id = in.text("board_id", Need::Required);
        auto details = in.boolean("include_details", Need::Optional).value_or(false);
        auto limit = in.integer("limit", Need::Optional).value_or(default_page);
        auto offset = in.integer("offset", Need::Optional).value_or(0);
        if (!in.error() && (limit < 1 || limit > max_page)) {
            in.fail("limit must be between 1 and " + std::to_string(max_page));
        }
        if (!in.error() && offset < 0) {
            in.fail("offset must not be negative");
        }
        if (in.error()) {
            return unexpected(*in.error());
        }
        if (auto board = board_in(*board_id, ws); !board) {
            return unexpected(board.error());
        }
        auto all = tickets_of(*board_id);
        json::array page;
        // offset was checked non-negative above, so the cast cannot wrap.
        auto first = std::min<std::size_t>(static_cast<std::uint64_t>(offset), all.size());
        auto last = std::min<std::size_t>(first + static_cast<std::size_t>(limit), all.size());
        for (auto i = first; i < last; ++i) {
            page.push_back(ticket_view(*all[i], details));
        }
        return json::object{{"tickets", std::move(page)}, {"has_more", last < all.size()}};
    }

    ToolResult tickets_create(const json::value& args, const std::optional<std::string>& ws,
                              Changes& changes) {
        ArgReader in(args, {"id", "board_id", "list_id", "title", "position", "priority",
                            "due_date", "content", "content_format", "idempotency_key"});
        // The key is checked before anything else, so a repeat is answered from the replay even if
        // the board or list has been deleted since.
        auto key = in.text("idempotency_key", Need::Optional);
        if (in.error()) {
            return unexpected(*in.error());
        }
        // The arguments are compared as serialised text, so the same values sent with keys in
        // another order count as different arguments and get 409.
        std::string args_text = key ? json::serialize(args) : std::string();
        if (key) {
            if (auto it = replays.find(*key); it != replays.end()) {
                // A repeated request gets the first answer again; the same key
                // with other arguments is a client fault worth refusing loudly.
                if (it->second.args != args_text) {
                    return unexpected(
                        refuse(409, "idempotency_key was already used with other arguments"));
                }
                json::value answer = it->second.answer;
                // Only the returned copy is marked; the stored answer stays unmarked for later
                // repeats.
                answer.as_object()["replayed"] = true;
                return answer;
            }
        }
        auto id = in.text("id", Need::Optional);
        auto board_id = in.text("board_id", Need::Required);
        auto list_id = in.text("list_id", Need::Required);
        auto title = in.text("title", Need::Required);
        auto position = in.integer("position", Need::Optional);
        auto priority = in.text_or_null("priority");
        auto due_date = in.text_or_null("due_date");
        auto content = in.text_or_null("content");
        auto content_format = in.text_or_null("content_format");
        if (!in.error() && trim(*title).empty()) {
            in.fail("title must not be empty");
        }
        if (!in.error() && priority && !valid_priority(*priority)) {
            in.fail("priority must be one of critical, high, medium, low");
        }
        if (!in.error() && id && trim(*id).empty()) {
            in.fail("id must not be empty");
        }
        if (in.error()) {
            return unexpected(*in.error());
        }
        auto board = board_in(*board_id, ws);
        if (!board) {
            return unexpected(board.error());
        }
        json::object* list = row(lists, *list_id);
        if (list == nullptr || text_of(*list, "board_id") != *board_id) {
            return unexpected(refuse(404, "List not found"));
        }
        // A given id must be non-blank and unused; otherwise a random one is made.
        std::string ticket_id = id ? *id : new_id();
        if (tickets.contains(ticket_id)) {
            return unexpected(refuse(409, "A ticket with this id already exists"));
        }
        auto siblings = tickets_in(*list_id);
        // Without a position the ticket goes to the end of its list.
        std::int64_t index = clamp_index(
            position.value_or(static_cast<std::int64_t>(siblings.size())), siblings.size());
        std::string stamp = now();
        // The counter only grows, so a number freed by a delete is never reused.
        std::int64_t number = next_number[*board_id]++;
        json::object fresh{{"id", ticket_id},
                           {"board_id", *board_id},
                           {"list_id", *list_id},
                           {"title", *title},
                           {"position", index},
                           {"ticket_number", number},
                           {"priority", priority.value_or(nullptr)},
                           {"due_date", due_date.value_or(nullptr)},
                           {"content", content.value_or(nullptr)},
                           {"content_format", content_format.value_or(nullptr)},
                           {"claim", nullptr},
                           {"ticket_labels", json::array()},
                           {"ticket_assignees", json::array()},
                           {"checklists", json::array()},
                           {"comment_count", 0},
                           {"created_at", stamp},
                           {"updated_at", stamp}};
        json::object* created = &tickets.emplace(ticket_id, std::move(fresh)).first->second;
        // The insert is reported before the renumbering, so hooks see the new row first and then
        // the siblings it pushed down.
        changes.push_back(RowChange{"tickets", ChangeKind::Insert, *board_id, *created, {}});
        siblings.insert(siblings.begin() + index, created);
        renumber(siblings, created, "tickets", *board_id, changes);

        json::value answer = ticket_view(*created, true);
        if (key) {
            replays[*key] = Replay{std::move(args_text), answer};
        }
        return answer;
    }

    ToolResult tickets_update(const json::value& args, const std::optional<std::string>& ws,
                              Changes& changes) {
        // Only the named fields change. Labels are matched by name; content and position are not
        // accepted here.
        ArgReader in(args,
                     {"ticket_id", "title", "priority", "due_date", "add_labels", "remove_labels"});
        auto ticket_id = in.text("ticket_id", Need::Required);
        auto title = in.text("title", Need::Optional);
        auto priority = in.text_or_null("priority");
        auto due_date = in.text_or_null("due_date");
        auto add = in.texts("add_labels");
        auto remove = in.texts("remove_labels");
        if (!in.error() && title && trim(*title).empty()) {
            in.fail("title must not be empty");
        }
        if (!in.error() && priority && !valid_priority(*priority)) {
            in.fail("priority must be one of critical, high, medium, low");
        }
        if (in.error()) {
            return unexpected(*in.error());
        }
        auto ticket = child_in(tickets, *ticket_id, ws, "Ticket not found");
        if (!ticket) {
            return unexpected(ticket.error());
        }
        json::object& t = **ticket;
        json::object old = t;
        if (title) {
            t["title"] = *title;
        }
        if (priority) {
            t["priority"] = *priority;
        }
        if (due_date) {
            t["due_date"] = *due_date;
        }
        // Adding a name already present does nothing, and removing drops every element with that
        // name. Adds run before removes, so a name in both lists ends up absent.
        if (add || remove) {
            json::value& labels_value = t["ticket_labels"];
            if (!labels_value.is_array()) {
                labels_value = json::array();
            }
            json::array& labels = labels_value.get_array();
            // Each element joins the ticket to its label record, as the
            // service's rows do: {"labels": {"name", "color"}}.
            auto has_name = [](const json::value& label, std::string_view name) {
                if (!label.is_object()) {
                    return false;
                }
                const auto* record = label.get_object().if_contains("labels");
                return record && record->is_object() &&
                       text_of(record->get_object(), "name") == name;
            };
            for (const auto& name : add.value_or(std::vector<std::string>{})) {
                if (std::none_of(labels.begin(), labels.end(),
                                 [&](const json::value& l) { return has_name(l, name); })) {
                    labels.push_back(
                        json::object{{"labels", json::object{{"name", name}, {"color", nullptr}}}});
                }
            }
            for (const auto& name : remove.value_or(std::vector<std::string>{})) {
                for (auto it = labels.begin(); it != labels.end();) {
                    it = has_name(*it, name) ? labels.erase(it) : it + 1;
                }
            }
        }
        // The stamp changes and an Update is reported even when the call named no field but
        // ticket_id.
        t["updated_at"] = now();
        changes.push_back(RowChange{"tickets", ChangeKind::Update,
                                    std::string(text_of(t, "board_id")), t, std::move(old)});
        return ticket_view(t, true);
    }

    // The target list must be on the ticket's own board. Dropping the ticket from the siblings
    // first makes a move within one list work: moving the first of three to position 2 leaves the
    // others at 0 and 1 and the ticket at 2.
    ToolResult tickets_move(const json::value& args, const std::optional<std::string>& ws,
                            Changes& changes) {
        ArgReader in(args, {"ticket_id", "target_list_id", "position"});
        auto ticket_id = in.text("ticket_id", Need::Required);
        auto target = in.text("target_list_id", Need::Required);
        auto position = in.integer("position", Need::Required);
        if (in.error()) {
            return unexpected(*in.error());
        }
        auto ticket = child_in(tickets, *ticket_id, ws, "Ticket not found");
        if (!ticket) {
            return unexpected(ticket.error());
        }
        json::object& t = **ticket;
        std::string board_id(text_of(t, "board_id"));
        json::object* list = row(lists, *target);
        if (list == nullptr || text_of(*list, "board_id") != board_id) {
            return unexpected(refuse(404, "List not found"));
        }
        json::object old = t;
        auto siblings = tickets_in(*target);
        std::erase(siblings, &t);
        auto index = clamp_index(*position, siblings.size());
        siblings.insert(siblings.begin() + index, &t);
        t["list_id"] = *target;
        // The list the ticket left keeps its numbering, as on the client.
        renumber(siblings, &t, "tickets", board_id, changes);
        t["updated_at"] = now();
        // The ticket's own change comes after its siblings' and carries its full old row,
        // including the former list_id.
        changes.push_back(RowChange{"tickets", ChangeKind::Update, board_id, t, std::move(old)});
        return ticket_view(t, true);
    }

    ToolResult tickets_delete(const json::value& args, const std::optional<std::string>& ws,
                              Changes& changes) {
        ArgReader in(args, {"ticket_id"});
        auto ticket_id = in.text("ticket_id", Need::Required);
        if (in.error()) {
            return unexpected(*in.error());
        }
        auto ticket = child_in(tickets, *ticket_id, ws, "Ticket not found");
        if (!ticket) {
            return unexpected(ticket.error());
        }
        // The tickets left in the list keep their positions, so a gap remains until a later insert
        // or move renumbers them.
        json::object old = std::move(**ticket);
        tickets.erase(*ticket_id);
        changes.push_back(RowChange{"tickets",
                                    ChangeKind::Delete,
                                    std::string(text_of(old, "board_id")),
                                    {},
                                    std::move(old)});
        return nullptr;
    }

    // Works like tickets_create without an idempotency key or ticket numbers.
    ToolResult lists_create(const json::value& args, const std::optional<std::string>& ws,
                            Changes& changes) {
        ArgReader in(args, {"id", "board_id", "title", "position", "color"});
        auto id = in.text("id", Need::Optional);
        auto board_id = in.text("board_id", Need::Required);
        auto title = in.text("title", Need::Required);
        auto position = in.integer("position", Need::Optional);
        auto color = in.text_or_null("color");
        if (!in.error() && trim(*title).empty()) {
            in.fail("title must not be empty");
        }
        if (!in.error() && id && trim(*id).empty()) {
            in.fail("id must not be empty");
        }
        if (in.error()) {
            return unexpected(*in.error());
        }
        if (auto board = board_in(*board_id, ws); !board) {
            return unexpected(board.error());
        }
        std::string list_id = id ? *id : new_id();
        if (lists.contains(list_id)) {
            return unexpected(refuse(409, "A list with this id already exists"));
        }
        auto siblings = lists_of(*board_id);
        auto index = clamp_index(position.value_or(static_cast<std::int64_t>(siblings.size())),
                                 siblings.size());
        std::string stamp = now();
        json::object fresh{{"id", list_id},
                           {"board_id", *board_id},
                           {"title", *title},
                           {"position", index},
                           {"color", color.value_or(nullptr)},
                           {"needs_person", false},
                           {"created_at", stamp},
                           {"updated_at", stamp}};
        json::object* created = &lists.emplace(list_id, std::move(fresh)).first->second;
        changes.push_back(RowChange{"lists", ChangeKind::Insert, *board_id, *created, {}});
        siblings.insert(siblings.begin() + index, created);
        renumber(siblings, created, "lists", *board_id, changes);
        return *created;
    }

    // The list is renumbered among its siblings only when a position is given; the other fields
    // change in place.
    ToolResult lists_update(const json::value& args, const std::optional<std::string>& ws,
                            Changes& changes) {
        ArgReader in(args, {"list_id", "title", "color", "position", "needs_person"});
        auto list_id = in.text("list_id", Need::Required);
        auto title = in.text("title", Need::Optional);
        auto color = in.text_or_null("color");
        auto position = in.integer("position", Need::Optional);
        auto needs_person = in.boolean("needs_person", Need::Optional);
        if (!in.error() && title && trim(*title).empty()) {
            in.fail("title must not be empty");
        }
        if (in.error()) {
            return unexpected(*in.error());
        }
        auto list = child_in(lists, *list_id, ws, "List not found");
        if (!list) {
            return unexpected(list.error());
        }
        json::object& l = **list;
        std::string board_id(text_of(l, "board_id"));
        json::object old = l;
        if (title) {
            l["title"] = *title;
        }
        if (color) {
            l["color"] = *color;
        }
        if (needs_person) {
            l["needs_person"] = *needs_person;
        }
        if (position) {
            auto siblings = lists_of(board_id);
            std::erase(siblings, &l);
            siblings.insert(siblings.begin() + clamp_index(*position, siblings.size()), &l);
            renumber(siblings, &l, "lists", board_id, changes);
        }
        l["updated_at"] = now();
        changes.push_back(RowChange{"lists", ChangeKind::Update, board_id, l, std::move(old)});
        return l;
    }

    // The list's tickets are deleted and reported one by one before the list itself.
    ToolResult lists_delete(const json::value& args, const std::optional<std::string>& ws,
                            Changes& changes) {
        ArgReader in(args, {"list_id"});
        auto list_id = in.text("list_id", Need::Required);
        if (in.error()) {
            return unexpected(*in.error());
        }
        auto list = child_in(lists, *list_id, ws, "List not found");
        if (!list) {
            return unexpected(list.error());
        }
        std::string board_id(text_of(**list, "board_id"));
        // A list takes its tickets with it.
        for (json::object* t : tickets_in(*list_id)) {
            std::string tid(text_of(*t, "id"));
            json::object old = std::move(*t);
            tickets.erase(tid);
            changes.push_back(
                RowChange{"tickets", ChangeKind::Delete, board_id, {}, std::move(old)});
        }
        json::object old = std::move(**list);
        lists.erase(*list_id);
        changes.push_back(RowChange{"lists", ChangeKind::Delete, board_id, {}, std::move(old)});
        return nullptr;
    }
};

// ---------------------------------------------------------------------------
// Store

Store::Store()
    : state_(std::make_unique<State>()), hooks_(std::make_shared<ChangeSubscription::Registry>()) {}

Store::~Store() = default;

// The hook mutex is taken before the store lock is released, and changes go to each hook in the
// order they were appended. With two hooks and changes A, B the calls run hook1(A), hook2(A),
// hook1(B), hook2(B).
template <class F>
auto Store::mutate(F&& f) {
    Changes changes;
    std::unique_lock lock(mutex_);
    auto result = f(*state_, changes);
    // Taking the hook lock before the store lock is released keeps the hooks
    // seeing changes in commit order even when several threads change rows.
    std::unique_lock dispatch(hooks_->mutex);
    lock.unlock();
    for (const auto& change : changes) {
        for (const auto& [id, hook] : hooks_->hooks) {
            hook(change);
        }
    }
    return result;
}

// Set under the store lock, so a mutation already running finishes with the old clock.
void Store::set_clock(std::function<std::int64_t()> unix_ms) {
    std::lock_guard lock(mutex_);
    state_->clock = std::move(unix_ms);
}

// Hooks run on whatever thread made the change, with the hook mutex held, one change at a time.
ChangeSubscription Store::on_change(ChangeHook hook) {
    std::lock_guard lock(hooks_->mutex);
    auto id = hooks_->next_id++;
    hooks_->hooks.emplace(id, std::move(hook));
    return ChangeSubscription(hooks_, id);
}

// Refuses a duplicate id or e-mail; users are not rows, so no change is reported.
expected<void, std::string> Store::add_user(User user) {
    std::lock_guard lock(mutex_);
    for (const auto& u : state_->users) {
        if (u.id == user.id || u.email == user.email) {
            return unexpected("a user with this id or e-mail exists: " + user.id);
        }
    }
    state_->users.push_back(std::move(user));
    return {};
}

expected<void, std::string> Store::add_workspace(Workspace workspace) {
    std::lock_guard lock(mutex_);
    if (state_->workspace(workspace.id) != nullptr) {
        return unexpected("a workspace with this id exists: " + workspace.id);
    }
    state_->workspaces.push_back(std::move(workspace));
    return {};
}

// Runs under the store lock directly rather than through mutate, so no change reaches the hooks.
expected<json::object, std::string> Store::add_board(json::object board) {
    std::lock_guard lock(mutex_);
    State& s = *state_;
    std::string id(text_of(board, "id"));
    std::string ws(text_of(board, "workspace_id"));
    if (id.empty() || ws.empty()) {
        return unexpected(std::string("a board needs a text id and workspace_id"));
    }
    if (s.workspace(ws) == nullptr) {
        return unexpected("no workspace " + ws);
    }
    if (s.boards.contains(id)) {
        return unexpected("a board with this id exists: " + id);
    }
    std::string stamp = s.now();
    json::object row = complete_row(board, json::object{{"id", id},
                                                        {"workspace_id", ws},
                                                        {"title", "Untitled"},
                                                        {"key_prefix", nullptr},
                                                        {"description", nullptr},
                                                        {"color", nullptr},
                                                        {"icon", nullptr},
                                                        {"icon_image_url", nullptr},
                                                        {"created_at", stamp},
                                                        {"updated_at", stamp}});
    s.boards.emplace(id, row);
    s.board_order.push_back(id);
    s.next_number.emplace(id, 1);
    return row;
}

// Without a position the list goes to the end. A given position is stored as it is, with no
// renumbering of siblings.
expected<json::object, std::string> Store::add_list(json::object list) {
    return mutate([&](State& s, Changes& changes) -> expected<json::object, std::string> {
        std::string id(text_of(list, "id"));
        std::string board_id(text_of(list, "board_id"));
        if (id.empty() || board_id.empty()) {
            return unexpected(std::string("a list needs a text id and board_id"));
        }
        if (!s.boards.contains(board_id)) {
            return unexpected("no board " + board_id);
        }
        if (s.lists.contains(id)) {
            return unexpected("a list with this id exists: " + id);
        }
        // Counting the siblings costs a pass over every list; a given position
        // spares it.
        auto count = list.contains("position")
                         ? std::int64_t{0}
                         : static_cast<std::int64_t>(s.lists_of(board_id).size());
        std::string stamp = s.now();
        json::object row = complete_row(list, json::object{{"id", id},
                                                           {"board_id", board_id},
                                                           {"title", ""},
                                                           {"position", count},
                                                           {"color", nullptr},
                                                           {"needs_person", false},
                                                           {"created_at", stamp},
                                                           {"updated_at", stamp}});
        s.lists.emplace(id, row);
        changes.push_back(RowChange{"lists", ChangeKind::Insert, board_id, row, {}});
        return row;
    });
}

// board_id is taken from the list, and a given one must match it. A given ticket_number above the
// counter pushes it on: seeding numbers 1 and 5 leaves next at 6.
expected<json::object, std::string> Store::add_ticket(json::object ticket) {
    return mutate([&](State& s, Changes& changes) -> expected<json::object, std::string> {
        std::string id(text_of(ticket, "id"));
        std::string list_id(text_of(ticket, "list_id"));
        if (id.empty() || list_id.empty()) {
            return unexpected(std::string("a ticket needs a text id and list_id"));
        }
        const json::object* list = State::row(s.lists, list_id);
        if (list == nullptr) {
            return unexpected("no list " + list_id);
        }
        std::string board_id(text_of(*list, "board_id"));
        if (ticket.contains("board_id") && text_of(ticket, "board_id") != board_id) {
            return unexpected("the list of ticket " + id + " is on another board");
        }
        if (s.tickets.contains(id)) {
            return unexpected("a ticket with this id exists: " + id);
        }
        std::int64_t& next = s.next_number[board_id];
        std::int64_t number = next;
        if (auto it = ticket.find("ticket_number"); it != ticket.end() && it->value().is_int64()) {
            number = it->value().get_int64();
        }
        next = std::max(next, number + 1);
        // Counting the siblings costs a pass over every ticket, which makes
        // seeding a big board slow; a given position spares it.
        auto count = ticket.contains("position")
                         ? std::int64_t{0}
                         : static_cast<std::int64_t>(s.tickets_in(list_id).size());
        std::string stamp = s.now();
        json::object row = complete_row(ticket, json::object{{"id", id},
                                                             {"board_id", board_id},
                                                             {"list_id", list_id},
                                                             {"title", ""},
                                                             {"position", count},
                                                             {"ticket_number", number},
                                                             {"priority", nullptr},
                                                             {"due_date", nullptr},
                                                             {"content", nullptr},
                                                             {"content_format", nullptr},
                                                             {"claim", nullptr},
                                                             {"ticket_labels", json::array()},
                                                             {"ticket_assignees", json::array()},
                                                             {"checklists", json::array()},
                                                             {"comment_count", 0},
                                                             {"created_at", stamp},
                                                             {"updated_at", stamp}});
        s.tickets.emplace(id, row);
        changes.push_back(RowChange{"tickets", ChangeKind::Insert, board_id, row, {}});
        return row;
    });
}

// Returns a copy, so callers can read it without holding the lock.
std::vector<User> Store::users() const {
    std::lock_guard lock(mutex_);
    return state_->users;
}

std::vector<Workspace> Store::workspaces() const {
    std::lock_guard lock(mutex_);
    return state_->workspaces;
}

// Returns a copy of the row, or none when the id is unknown.
std::optional<json::object> Store::board(std::string_view id) const {
    std::lock_guard lock(mutex_);
    const json::object* r = State::row(state_->boards, id);
    return r ? std::optional(*r) : std::nullopt;
}

std::optional<json::object> Store::list(std::string_view id) const {
    std::lock_guard lock(mutex_);
    const json::object* r = State::row(state_->lists, id);
    return r ? std::optional(*r) : std::nullopt;
}

std::optional<json::object> Store::ticket(std::string_view id) const {
    std::lock_guard lock(mutex_);
    const json::object* r = State::row(state_->tickets, id);
    return r ? std::optional(*r) : std::nullopt;
}

std::vector<json::object> Store::lists_of(std::string_view board_id) const {
    std::lock_guard lock(mutex_);
    std::vector<json::object> out;
    for (const json::object* r : state_->lists_of(board_id)) {
        out.push_back(*r);
    }
    return out;
}

std::vector<json::object> Store::tickets_of(std::string_view board_id) const {
    std::lock_guard lock(mutex_);
    std::vector<json::object> out;
    for (const json::object* r : state_->tickets_of(board_id)) {
        out.push_back(*r);
    }
    return out;
}

// Reads and writes both run through mutate, so a read holds off writers while it runs. An unknown
// tool is a 400 with no changes.
ToolResult Store::call(std::string_view tool, const json::value& args,
                       const std::optional<std::string>& ws) {
    return mutate([&](State& s, Changes& changes) -> ToolResult {
        if (tool == "workspaces_list") {
            return s.workspaces_list(args);
        }
        if (tool == "boards_list") {
            return s.boards_list(args, ws);
        }
        if (tool == "boards_get") {
            return s.boards_get(args, ws);
        }
        if (tool == "tickets_list") {
            return s.tickets_list(args, ws);
        }
        if (tool == "tickets_create") {
            return s.tickets_create(args, ws, changes);
        }
        if (tool == "tickets_update") {
            return s.tickets_update(args, ws, changes);
        }
        if (tool == "tickets_move") {
            return s.tickets_move(args, ws, changes);
        }
        if (tool == "tickets_delete") {
            return s.tickets_delete(args, ws, changes);
        }
        if (tool == "lists_create") {
            return s.lists_create(args, ws, changes);
        }
        if (tool == "lists_update") {
            return s.lists_update(args, ws, changes);
        }
        if (tool == "lists_delete") {
            return s.lists_delete(args, ws, changes);
        }
        return unexpected(refuse(400, "Unknown tool: " + std::string(tool)));
    });
}

// ---------------------------------------------------------------------------
// Demo data

void seed_demo(Store& store) {
    // The results are discarded, so seeding a store that already holds the demo rows refuses each
    // duplicate and leaves the existing rows as they are.
    const std::string board(demo::board_id);
    (void)store.add_user(
        User{std::string(demo::user_id), std::string(demo::user_email), "Demo User"});
    (void)store.add_workspace(
        Workspace{std::string(demo::workspace_id), "Demo Workspace", "demo", "owner"});
    (void)store.add_board(json::object{{"id", board},
                                       {"workspace_id", demo::workspace_id},
                                       {"title", "Launch Plan"},
                                       {"key_prefix", "LAUNCH"},
                                       {"description", "Everything needed for the first release."},
                                       {"color", "#4f46e5"},
                                       {"icon", "rocket"}});
    struct ListSeed {
        const char* id;
        const char* title;
        bool needs_person;
    };
    // Added in this order with no positions, so the lists take positions 0, 1 and 2.
    const ListSeed lists[] = {{"3a1b5c7d-0001-4e2f-8a9b-0c1d2e3f4a01", "To do", false},
                              {"3a1b5c7d-0002-4e2f-8a9b-0c1d2e3f4a02", "In progress", false},
                              {"3a1b5c7d-0003-4e2f-8a9b-0c1d2e3f4a03", "Review", true}};
    for (const auto& l : lists) {
        (void)store.add_list(json::object{{"id", l.id},
                                          {"board_id", board},
                                          {"title", l.title},
                                          {"needs_person", l.needs_person}});
    }
    struct TicketSeed {
        const char* id;
        int list;
        const char* title;
        const char* priority;
    };
    const TicketSeed tickets[] = {
        {"7c2d4e6f-0001-4a1b-9c2d-3e4f5a6b7c01", 0, "Write the release notes", "medium"},
        {"7c2d4e6f-0002-4a1b-9c2d-3e4f5a6b7c02", 0, "Pick the launch date", "high"},
        {"7c2d4e6f-0003-4a1b-9c2d-3e4f5a6b7c03", 1, "Fix sign-in on slow networks", "critical"},
        {"7c2d4e6f-0004-4a1b-9c2d-3e4f5a6b7c04", 2, "Review the onboarding copy", nullptr},
    };
    for (const auto& t : tickets) {
        // Each ticket lands at the end of its list, and the board numbers them 1 to 4 in this
        // order.
        json::object row{{"id", t.id}, {"list_id", lists[t.list].id}, {"title", t.title}};
        if (t.priority != nullptr) {
            row["priority"] = t.priority;
        }
        // Only the ticket in list 1 gets a label, in the same joined shape that tickets_update
        // reads.
        if (t.list == 1) {
            row["ticket_labels"] = json::array{
                json::object{{"labels", json::object{{"name", "bug"}, {"color", "#dc2626"}}}}};
        }
        (void)store.add_ticket(std::move(row));
    }
}

}  // namespace mirl_fake
