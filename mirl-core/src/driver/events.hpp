// The core's side of the UI: the events it sends and the records they carry.
// Plain values: the desktop reads them without seeing the runtime.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "api/session.hpp"

namespace mirl_core::driver {

// A board's sync state as the title bar shows it.
enum class SyncStatus : std::uint8_t {
    Synced = 0,   // nothing in flight, no retry pending, connection healthy or board closed
    Sending = 1,  // a change is being sent
    Waiting = 2,  // a send waits for its retry, or the open board's channel or load failed
};

std::string_view to_string(SyncStatus s);
std::ostream& operator<<(std::ostream& os, SyncStatus s);

// A workspace as the service lists it. `role` means nothing to the core.
struct Workspace {
    std::string id;
    std::string name;
    std::optional<std::string> slug;
    std::string role;

    friend bool operator==(const Workspace&, const Workspace&) = default;
};

std::ostream& operator<<(std::ostream& os, const Workspace& w);

// {"id","name","slug","role"} in this order; an absent slug is written as null.
boost::json::object to_value(const Workspace& w);
boost::json::array to_value(const std::vector<Workspace>& list);

// Reads an object ("slug" may be null or missing, other keys ignored) or a
// four-element array [id, name, slug, role]. Nothing when the value is not a
// workspace; why is never shown to anyone.
std::optional<Workspace> read_workspace(const boost::json::value& v);

// Entry by entry, for the service's answer: unreadable entries are skipped.
std::vector<Workspace> read_workspaces_each(std::span<const boost::json::value> items);

// All or nothing, for the cached copy: an array whose every element reads.
std::optional<std::vector<Workspace>> read_workspaces_all(const boost::json::value& v);

// The events from the core to the UI. Each owns its payload.
namespace event {

// A user's context is ready for this session.
struct SignedIn {
    api::Session session;
    friend bool operator==(const SignedIn&, const SignedIn&) = default;
};
// No session is active.
struct SignedOut {
    friend bool operator==(const SignedOut&, const SignedOut&) = default;
};
// The user's workspaces: the cached copy first, then the service's list.
struct Workspaces {
    std::vector<Workspace> workspaces;
    friend bool operator==(const Workspaces&, const Workspaces&) = default;
};
// The boards of one workspace, as the service gave them.
struct Boards {
    std::string workspace_id;
    std::vector<boost::json::value> boards;
    friend bool operator==(const Boards&, const Boards&) = default;
};
// The board's local replica changed; readers re-read it.
struct BoardChanged {
    std::string board_id;
    friend bool operator==(const BoardChanged&, const BoardChanged&) = default;
};
struct SyncChanged {
    std::string board_id;
    SyncStatus status = SyncStatus::Synced;
    friend bool operator==(const SyncChanged&, const SyncChanged&) = default;
};
// The service refused a change or a board load; the message is ready to show.
struct Refused {
    std::string board_id;
    std::string message;
    friend bool operator==(const Refused&, const Refused&) = default;
};
struct Warning {
    std::string message;
    friend bool operator==(const Warning&, const Warning&) = default;
};

// For diagnostics and test output; a session's tokens never appear.
std::ostream& operator<<(std::ostream& os, const SignedIn& e);
std::ostream& operator<<(std::ostream& os, const SignedOut& e);
std::ostream& operator<<(std::ostream& os, const Workspaces& e);
std::ostream& operator<<(std::ostream& os, const Boards& e);
std::ostream& operator<<(std::ostream& os, const BoardChanged& e);
std::ostream& operator<<(std::ostream& os, const SyncChanged& e);
std::ostream& operator<<(std::ostream& os, const Refused& e);
std::ostream& operator<<(std::ostream& os, const Warning& e);

}  // namespace event

// In this order; the index is the event's number.
using CoreEvent =
    std::variant<event::SignedIn, event::SignedOut, event::Workspaces, event::Boards,
                 event::BoardChanged, event::SyncChanged, event::Refused, event::Warning>;

// Sent at most once per user context.
inline constexpr std::string_view cannot_save_warning =
    "Mirl can't save changes on this computer, so changes made now will be lost when you quit.";

// Sent at most once per run, the first time the login cannot be kept.
inline constexpr std::string_view login_not_saved_warning =
    "Your login couldn't be saved in the system keyring, so you'll need to sign in again next "
    "time.";

}  // namespace mirl_core::driver
