#include "driver/snapshot.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <limits>
#include <string>
#include <unordered_set>
#include <utility>

#include "rt/future_await.hpp"
#include "rt/select.hpp"
#include "rt/task.hpp"
#include "sync/reduce.hpp"

namespace mirl_core::driver {

namespace bj = boost::json;

namespace {

// An integer that fits a signed 64-bit value; fractions and larger numbers do not.
std::optional<std::int64_t> fitting_i64(const bj::value* v) {
    if (v == nullptr) {
        return std::nullopt;
    }
    if (v->is_int64()) {
        return v->get_int64();
    }
    if (v->is_uint64() &&
        v->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return static_cast<std::int64_t>(v->get_uint64());
    }
    return std::nullopt;
}

const bj::string* text_member(const bj::object& o, std::string_view key) {
    const bj::value* v = o.if_contains(key);
    return v != nullptr ? v->if_string() : nullptr;
}

std::string not_loaded_text(std::string_view why) {
    return "Couldn't load the board's tickets (" + std::string(why) + ").";
}

// Worth trying again later: the answer may be a passing fault.
api::ApiError not_loaded(std::string_view why) {
    return api::api_error::Unavailable{not_loaded_text(why), std::nullopt, std::nullopt};
}

// Past a limit of the fetch: the next fetch would bring the same pages again
// (hundreds of MB, or thousands of requests, each time), so it is refused for
// good, like a refusal in the service's words, and the user is told why.
api::ApiError too_big(std::string_view why) {
    return api::api_error::Rejected{not_loaded_text(why), 0, true};
}

// Aborts the fetch's two requests when the fetch ends early or is cancelled.
class AbortOnExit {
  public:
    AbortOnExit(rt::AbortHandle a, rt::AbortHandle b) : a_(std::move(a)), b_(std::move(b)) {}
    AbortOnExit(const AbortOnExit&) = delete;
    AbortOnExit& operator=(const AbortOnExit&) = delete;
    ~AbortOnExit() {
        a_.abort();
        b_.abort();
    }

  private:
    rt::AbortHandle a_;
    rt::AbortHandle b_;
};

rt::Awaitable<api::ApiResult> call_once(std::shared_ptr<api::Transport> transport,
                                        std::optional<std::string> workspace_id, std::string tool,
                                        bj::value args) {
    auto answer = transport->await_call(std::move(workspace_id), std::move(tool), std::move(args));
    api::ApiResult result = co_await std::move(answer);
    co_return result;
}

}  // namespace

// About what the value takes in memory once parsed, rather than its length as
// text: each value, array element and object entry costs its slot beside its
// text. Counted as text, a page of small columns or of empty arrays held ten
// to twenty times its count, and every shape about five times this. Cheap to
// work out; nesting is bounded by the JSON reader's depth limit.
std::size_t fetched_bytes(const bj::value& v) {
    constexpr std::size_t slot = 16;
    switch (v.kind()) {
        case bj::kind::string:
            return slot + v.get_string().size();
        case bj::kind::array: {
            std::size_t n = slot;
            for (const auto& e : v.get_array()) {
                n += fetched_bytes(e);
            }
            return n;
        }
        case bj::kind::object: {
            std::size_t n = slot;
            for (const auto& kv : v.get_object()) {
                n += slot + kv.key().size() + fetched_bytes(kv.value());
            }
            return n;
        }
        default:
            return slot;
    }
}

namespace {

rt::Awaitable<expected<std::vector<bj::value>, api::ApiError>> ticket_pages(
    std::shared_ptr<api::Transport> transport, std::optional<std::string> workspace_id,
    std::string board_id, SnapshotLimits limits) {
    std::vector<bj::value> tickets;
    std::unordered_set<std::string> seen;
    std::int64_t offset = 0;
    std::size_t pages = 0;
    std::size_t bytes = 0;
    for (;;) {
        if (pages >= limits.pages) {
            co_return unexpected(too_big("the service sent more than " +
                                         std::to_string(limits.pages) + " pages of tickets"));
        }
        ++pages;
        bj::object args;
        args.reserve(4);
        args.emplace("board_id", board_id);
        args.emplace("include_details", true);
        args.emplace("limit", ticket_page_size);
        args.emplace("offset", offset);
        auto call = call_once(transport, workspace_id, "tickets_list", bj::value(std::move(args)));
        api::ApiResult answer = co_await std::move(call);
        if (!answer) {
            co_return unexpected(std::move(answer).error());
        }
        auto page = read_ticket_page(std::move(*answer));
        if (!page) {
            co_return unexpected(std::move(page).error());
        }
        const bool go_on = page->more && !page->tickets.empty();
        bool brought_new = false;
        for (const bj::value& t : page->tickets) {
            if (const auto* o = t.if_object()) {
                if (const auto* id = text_member(*o, "id")) {
                    brought_new |= seen.emplace(*id).second;
                }
            }
        }
        if (go_on && !brought_new) {
            co_return unexpected(not_loaded("the service sent a page of tickets again"));
        }
        offset += static_cast<std::int64_t>(page->tickets.size());
        if (page->tickets.size() > limits.tickets - tickets.size()) {
            co_return unexpected(
                too_big("the board has more than " + std::to_string(limits.tickets) + " tickets"));
        }
        for (const bj::value& t : page->tickets) {
            bytes += fetched_bytes(t);
        }
        if (bytes > limits.bytes) {
            co_return unexpected(too_big("the board's tickets come to more than " +
                                         std::to_string(limits.bytes >> 20) + " MiB"));
        }
        for (bj::value& t : page->tickets) {
            tickets.push_back(std::move(t));
        }
        if (!go_on) {
            co_return tickets;
        }
    }
}

}  // namespace

bj::value to_value(const BoardMeta& meta) {
    bj::object o;
    o.reserve(2);
    if (meta.workspace_id) {
        o.emplace("workspaceId", *meta.workspace_id);
    } else {
        o.emplace("workspaceId", nullptr);
    }
    o.emplace("board", meta.board);
    return o;
}

std::optional<BoardMeta> read_board_meta(const bj::value& v) {
    auto workspace = [](const bj::value* w) -> std::optional<std::optional<std::string>> {
        if (w == nullptr || w->is_null()) {
            return std::optional<std::string>();
        }
        if (const auto* s = w->if_string()) {
            return std::optional<std::string>(std::string(*s));
        }
        return std::nullopt;
    };
    if (const auto* o = v.if_object()) {
        const bj::value* board = o->if_contains("board");
        auto ws = workspace(o->if_contains("workspaceId"));
        if (board == nullptr || !ws) {
            return std::nullopt;
        }
        return BoardMeta{std::move(*ws), *board};
    }
    if (const auto* a = v.if_array(); a != nullptr && a->size() == 2) {
        auto ws = workspace(&(*a)[0]);
        if (!ws) {
            return std::nullopt;
        }
        return BoardMeta{std::move(*ws), (*a)[1]};
    }
    return std::nullopt;
}

sync::BoardState snapshot_state(const bj::value& board, std::span<const bj::value> tickets) {
    sync::BoardState state;
    const bj::object* board_object = board.if_object();
    std::string board_id;
    if (board_object != nullptr) {
        if (const auto* id = text_member(*board_object, "id")) {
            board_id = std::string(*id);
        }
    }
    const bj::value* lists = board_object != nullptr ? board_object->if_contains("lists") : nullptr;
    if (lists != nullptr && lists->is_array()) {
        for (const bj::value& item : lists->get_array()) {
            const bj::object* l = item.if_object();
            const bj::string* id = l != nullptr ? text_member(*l, "id") : nullptr;
            if (id == nullptr) {
                continue;
            }
            const bj::string* title = text_member(*l, "title");
            const bj::value* needs_person = l->if_contains("needs_person");
            bj::object row;
            row.reserve(5);
            row.emplace("id", *id);
            row.emplace("board_id", board_id);
            row.emplace("title", title != nullptr ? *title : bj::string());
            row.emplace("position", fitting_i64(l->if_contains("position")).value_or(0));
            row.emplace("needs_person", needs_person != nullptr && needs_person->is_bool() &&
                                            needs_person->get_bool());
            // Kept so that merging the snapshot can tell a list row that
            // changed after it was taken: without it, a snapshot that arrives
            // after a realtime change of the list would undo that change.
            if (const bj::string* updated = text_member(*l, "updated_at")) {
                row.emplace("updated_at", *updated);
            }
            if (auto read = sync::read_list(row)) {
                std::string key = read->id;
                state.lists.insert_or_assign(std::move(key), share(std::move(*read)));
            }
        }
    }
    for (const bj::value& item : tickets) {
        const bj::object* t = item.if_object();
        const bj::string* list_id = t != nullptr ? text_member(*t, "list_id") : nullptr;
        if (list_id == nullptr || !state.lists.contains(std::string(*list_id))) {
            continue;
        }
        bj::value row = sync::reduce::board_ticket_row(item);
        bj::object& o = row.get_object();
        if (!fitting_i64(o.if_contains("position"))) {
            o["position"] = 0;
        }
        if (auto read = sync::read_ticket(row)) {
            std::string key = read->id;
            state.tickets.insert_or_assign(std::move(key), share(std::move(*read)));
        }
    }
    return state;
}

BoardMeta snapshot_meta(std::optional<std::string> workspace_id, const bj::value& board) {
    bj::value copy = board;
    if (auto* o = copy.if_object()) {
        // object::erase moves the last key into the freed place.
        o->erase("lists");
    }
    return BoardMeta{std::move(workspace_id), std::move(copy)};
}

expected<TicketPage, api::ApiError> read_ticket_page(bj::value answer) {
    TicketPage page;
    if (auto* a = answer.if_array()) {
        page.tickets.assign(std::make_move_iterator(a->begin()), std::make_move_iterator(a->end()));
        return page;
    }
    if (auto* o = answer.if_object()) {
        if (auto* t = o->if_contains("tickets"); t != nullptr && t->is_array()) {
            auto& items = t->get_array();
            page.tickets.assign(std::make_move_iterator(items.begin()),
                                std::make_move_iterator(items.end()));
        }
        const bj::value* more = o->if_contains("has_more");
        page.more = more != nullptr && more->is_bool() && more->get_bool();
        return page;
    }
    if (answer.is_null()) {
        return page;
    }
    // Taking it as an empty page would show an empty board.
    return unexpected(not_loaded("the answer is not a page of tickets"));
}

rt::Awaitable<FetchResult> fetch_snapshot(std::shared_ptr<api::Transport> transport,
                                          std::optional<std::string> workspace_id,
                                          std::string board_id, std::int64_t started_at,
                                          SnapshotLimits limits) {
    const auto executor = co_await boost::asio::this_coro::executor;
    bj::object board_args;
    board_args.emplace("board_id", board_id);
    auto board_task = rt::spawn(executor, call_once(transport, workspace_id, "boards_get",
                                                    bj::value(std::move(board_args))));
    auto pages_task = rt::spawn(executor, ticket_pages(transport, workspace_id, board_id, limits));
    AbortOnExit abort_on_exit(board_task.abort_handle(), pages_task.abort_handle());

    std::optional<bj::value> board;
    std::optional<std::vector<bj::value>> tickets;
    while (!board || !tickets) {
        std::vector<rt::Awaitable<void>> waits;
        if (!board) {
            waits.push_back(board_task.wait());
        }
        if (!tickets) {
            waits.push_back(pages_task.wait());
        }
        auto first = rt::select(std::move(waits));
        (void)co_await std::move(first);
        if (!board) {
            if (auto outcome = board_task.try_join()) {
                if (!*outcome) {
                    co_return unexpected(api::no_answer(outcome->error().message));
                }
                if (!**outcome) {
                    co_return unexpected(std::move(**outcome).error());
                }
                board = std::move(***outcome);
            }
        }
        if (!tickets) {
            if (auto outcome = pages_task.try_join()) {
                if (!*outcome) {
                    co_return unexpected(api::no_answer(outcome->error().message));
                }
                if (!**outcome) {
                    co_return unexpected(std::move(**outcome).error());
                }
                tickets = std::move(***outcome);
            }
        }
    }
    co_return Snapshot{std::move(*board), std::move(*tickets), started_at};
}

}  // namespace mirl_core::driver
