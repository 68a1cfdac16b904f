// The UI's one shared application state, fed in order by the core's events.
#pragma once

#include <QObject>
#include <boost/json/value.hpp>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/error.hpp"
#include "api/session.hpp"
#include "driver/events.hpp"
#include "rt/future.hpp"
#include "service/core.hpp"
#include "util/config.hpp"
#include "util/expected.hpp"

namespace mirl_desktop::state::bridge {
class Listener;
class EventStream;
}  // namespace mirl_desktop::state::bridge

namespace mirl_desktop::state {

using mirl_core::service::CoreEvent;
using mirl_core::service::SelectResult;
// Asks the core for a workspace's boards (Core::select_workspace).
using SelectWorkspace = std::function<mirl_core::rt::Future<SelectResult>(const std::string& id)>;

class AppState : public QObject {
    Q_OBJECT
  public:
    // Starts the bridge on `events`; it lives as long as the state.
    AppState(mirl_core::util::Config config, SelectWorkspace select, bridge::EventStream&& events,
             QObject* parent = nullptr);
    // Without a bridge, for views and tests that hand it their events.
    AppState(mirl_core::util::Config config, SelectWorkspace select, QObject* parent = nullptr);
    ~AppState() override;

    // One event's effect on the state (the bridge calls it, then emits and
    // notifies).
    void apply(CoreEvent event);
    // What the bridge does with each event: apply, emit core_event, notify;
    // also for a state without a bridge that is handed its events.
    void deliver(const CoreEvent& event);
    // Selects the workspace, asks the core for its boards and notifies.
    void select_workspace(const std::string& id);
    // No workspace, no board rows (none known yet), no board. Notifies nobody.
    void clear_workspace();
    // Tells the observers to re-read the state.
    void notify() { Q_EMIT changed(); }
    // The user asked to sign out: the next SignedOut is theirs, not the
    // service's.
    void sign_out_asked() { sign_out_asked_ = true; }

    mirl_core::util::Config config;
    std::vector<mirl_core::service::Workspace> workspaces;
    std::vector<boost::json::value> boards;
    std::optional<mirl_core::api::Session> session;
    std::optional<std::string> selected_workspace;
    std::optional<std::string> selected_board;
    std::optional<std::string> notice;
    // `boards` is what the core said of the selected workspace (its stored
    // copy or the service's list), or there is no workspace at all: until
    // then, no boards is no news.
    bool boards_known = false;
    std::map<std::string, mirl_core::service::SyncStatus> sync_status;
    bool ready = false;
    // The last SignedOut ended a session the user had not asked to end (a
    // refresh the service refused, a revoked session); false after a sign-out
    // of their own, at a start without a saved login, and once signed in.
    bool session_expired = false;
    // The e-mail of the login that session_expired tells of, for the sign-in
    // form to offer again.
    std::optional<std::string> expired_email;

  Q_SIGNALS:
    // A core event, after the state has applied it.
    void core_event(const mirl_desktop::state::CoreEvent& event);
    // The state changed; observers re-render.
    void changed();

  private:
    SelectWorkspace select_;
    bool sign_out_asked_ = false;
    std::unique_ptr<bridge::Listener> bridge_;
};

}  // namespace mirl_desktop::state
