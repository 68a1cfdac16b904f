/*
 * Holds the desktop's copy of the core's state. The listening constructor routes each core event
 * to `deliver`, which folds it into the public fields through `apply`, re-emits it as
 * `core_event`, then calls `notify`. Choosing a workspace clears everything scoped to the previous
 * one and asks `select_` for it asynchronously; a failed answer sets `notice` only if that
 * workspace is still the selected one.
 */
#include "state/app_state.hpp"

#include <QPointer>
#include <algorithm>
#include <type_traits>
#include <utility>

#include "state/bridge.hpp"
#include "ui/await.hpp"

namespace mirl_desktop::state {

namespace ev = mirl_core::service::event;

// Sets up the fields through the plain constructor first, so `bridge_` delivers into a fully built
// object.
AppState::AppState(mirl_core::util::Config c, SelectWorkspace select, bridge::EventStream&& events,
                   QObject* parent)
    : AppState(std::move(c), std::move(select), parent) {
    bridge_ = bridge::listen(std::move(events), *this,
                             [this](const CoreEvent& event) { deliver(event); });
}

AppState::AppState(mirl_core::util::Config c, SelectWorkspace select, QObject* parent)
    : QObject(parent), config(std::move(c)), select_(std::move(select)) {}

AppState::~AppState() = default;

void AppState::deliver(const CoreEvent& event) {
    // Handlers may drop the state while they run; each step checks.
    QPointer<AppState> self = this;
    apply(event);
    if (!self) {
        return;
    }
    Q_EMIT core_event(event);
    if (!self) {
        return;
    }
    notify();
}

// Taken by value: the fields move out of this copy, while the caller's event stays whole for
// `core_event`.
void AppState::apply(CoreEvent event) {
    std::visit(
        [this](auto&& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, ev::SignedIn>) {
                ready = true;
                session = std::move(e.session);
                session_expired = false;
                expired_email.reset();
            } else if constexpr (std::is_same_v<E, ev::SignedOut>) {
                ready = true;
                // A session that ends without `sign_out_asked_` counts as expired and keeps its
                // email; an asked sign-out clears the email; a sign-out with no session leaves
                // `expired_email` as it was.
                session_expired = session.has_value() && !sign_out_asked_;
                if (session_expired) {
                    expired_email = session->email;
                } else if (session) {
                    expired_email.reset();
                }
                sign_out_asked_ = false;
                session.reset();
                workspaces.clear();
                clear_workspace();
                sync_status.clear();
                notice.reset();
            } else if constexpr (std::is_same_v<E, ev::Workspaces>) {
                workspaces = std::move(e.workspaces);
                if (workspaces.empty()) {
                    clear_workspace();
                    // An empty list counts as known, so the window does not wait for boards that
                    // will never come.
                    boards_known = true;
                } else if (!selected_workspace ||
                           std::none_of(workspaces.begin(), workspaces.end(), [&](const auto& w) {
                               return w.id == *selected_workspace;
                           })) {
                    // The current workspace is kept while the new list still holds it; otherwise
                    // the first one is selected.
                    select_workspace(workspaces.front().id);
                }
            } else if constexpr (std::is_same_v<E, ev::Boards>) {
                // Boards for a workspace no longer selected are a late answer and are dropped.
                if (selected_workspace && *selected_workspace == e.workspace_id) {
                    boards = std::move(e.boards);
                    boards_known = true;
                    notice.reset();
                }
            } else if constexpr (std::is_same_v<E, ev::SyncChanged>) {
                sync_status[e.board_id] = e.status;
            }
            // BoardChanged, Refused and Warning change nothing here.
        },
        event);
}

void AppState::clear_workspace() {
    selected_workspace.reset();
    boards.clear();
    boards_known = false;
    selected_board.reset();
}

void AppState::select_workspace(const std::string& id) {
    // A choice that arrives after the session ended (from a menu that was
    // open at sign-out) would select a workspace nobody is signed in to; the
    // next sign-in would then keep it, without its boards.
    if (!session) {
        return;
    }
    clear_workspace();
    selected_workspace = id;
    if (select_) {
        // Only a failure matters here; a successful selection's boards arrive later as a `Boards`
        // event.
        ui::await(this, select_(id), [this, id](SelectResult result) {
            if (result) {
                return;
            }
            if (selected_workspace && *selected_workspace == id) {
                notice =
                    "Couldn't load the boards. " + mirl_core::api::display_text(result.error());
                notify();
            }
        });
    }
    // Views see the cleared workspace at once, before the selection's answer arrives.
    notify();
}

}  // namespace mirl_desktop::state
