// The fake service's in-memory board data and the tools of its application API.
//
// Rows are kept as JSON objects in the column order the service answers with,
// so a tool's answer is a copy of the stored row. Positions are indexes among
// siblings: inserting or moving a row renumbers the siblings of the list (or
// board) it lands in 0, 1, 2 ..., the same rule the client applies to its
// optimistic view, so a confirmed row matches what the client already shows.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/expected.hpp"

namespace mirl_fake {

using mirl_core::expected;
using mirl_core::unexpected;

// A refusal: the HTTP status and the text answered as "error".
struct ToolError {
    unsigned status = 400;
    std::string message;
};
using ToolResult = expected<boost::json::value, ToolError>;

struct User {
    std::string id;
    std::string email;
    std::string full_name;
};

struct Workspace {
    std::string id;
    std::string name;
    std::optional<std::string> slug;
    std::string role = "owner";  // the caller's role in it
};

enum class ChangeKind { Insert, Update, Delete };
// "INSERT", "UPDATE", "DELETE": the realtime wire names.
std::string_view change_kind_name(ChangeKind kind);

// One committed row change, as realtime subscribers would see it.
struct RowChange {
    std::string table;  // "lists" or "tickets"
    ChangeKind kind = ChangeKind::Insert;
    std::string board_id;
    boost::json::object record;      // the row after the change; empty for a deletion
    boost::json::object old_record;  // the row before; empty for an insertion
    // Written only because a placement in its list (or board) renumbered it:
    // a service may tell such rows late, or not at all.
    bool renumbered = false;
};

using ChangeHook = std::function<void(const RowChange&)>;

// Keeps a change hook installed while it lives.
class ChangeSubscription {
  public:
    struct Registry;
    ChangeSubscription() = default;
    ChangeSubscription(std::weak_ptr<Registry> registry, std::uint64_t id);
    ChangeSubscription(ChangeSubscription&& other) noexcept;
    ChangeSubscription& operator=(ChangeSubscription&& other) noexcept;
    ChangeSubscription(const ChangeSubscription&) = delete;
    ChangeSubscription& operator=(const ChangeSubscription&) = delete;
    ~ChangeSubscription();

    void reset();

  private:
    std::weak_ptr<Registry> registry_;
    std::uint64_t id_ = 0;
};

// Thread-safe: the server thread runs tools while a test seeds and inspects.
class Store {
  public:
    Store();
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Seeding. Rows are completed with the columns the service always keeps
    // (given values win, unknown columns are kept after them); a row whose id
    // exists or whose parent is missing is refused. Adding a list or ticket is
    // reported to the change hooks like any other insertion.
    expected<void, std::string> add_user(User user);
    expected<void, std::string> add_workspace(Workspace workspace);
    // Needs "id" and "workspace_id".
    expected<boost::json::object, std::string> add_board(boost::json::object board);
    // Needs "id" and "board_id"; without "position" it goes last.
    expected<boost::json::object, std::string> add_list(boost::json::object list);
    // Needs "id" and "list_id"; without "position" it goes last in its list.
    expected<boost::json::object, std::string> add_ticket(boost::json::object ticket);

    // Copies of what is stored.
    std::vector<User> users() const;
    std::vector<Workspace> workspaces() const;
    std::optional<boost::json::object> board(std::string_view id) const;
    std::optional<boost::json::object> list(std::string_view id) const;
    std::optional<boost::json::object> ticket(std::string_view id) const;
    // In board order: by position, ties by id.
    std::vector<boost::json::object> lists_of(std::string_view board_id) const;
    // By list (in board order), then position, ties by id.
    std::vector<boost::json::object> tickets_of(std::string_view board_id) const;

    // Runs one tool of the application API with the envelope's workspace.
    ToolResult call(std::string_view tool, const boost::json::value& args,
                    const std::optional<std::string>& workspace_id);

    // Stamps "created_at" and "updated_at" from this clock (Unix ms) instead of
    // the system's, so that a simulation on its own time stays repeatable.
    // Stamps still only grow.
    void set_clock(std::function<std::int64_t()> unix_ms);

    // Hooks run on the thread that made the change, after it is committed and
    // in commit order. A hook must not call back into the store nor end its own
    // subscription.
    [[nodiscard]] ChangeSubscription on_change(ChangeHook hook);

    struct State;

  private:
    template <class F>
    auto mutate(F&& f);

    std::unique_ptr<State> state_;
    mutable std::mutex mutex_;
    std::shared_ptr<ChangeSubscription::Registry> hooks_;
};

// The data the standalone program starts with.
namespace demo {
inline constexpr std::string_view user_id = "5b0f7f1e-2c7a-4d4e-9a57-3f3d2a9c1e01";
inline constexpr std::string_view user_email = "demo@mirl.test";
inline constexpr std::string_view workspace_id = "0d6c2f4e-8a1b-4c3d-9e5f-6a7b8c9d0e01";
inline constexpr std::string_view board_id = "8f2e1d3c-4b5a-4697-8a7b-c6d5e4f30201";
}  // namespace demo

// A demo user, one workspace and one board with three lists and a few tickets.
void seed_demo(Store& store);

}  // namespace mirl_fake
