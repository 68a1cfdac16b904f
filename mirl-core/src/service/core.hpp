// The one object through which the desktop uses the core. Every asynchronous
// method does its bookkeeping at once, starts the work on the core's own
// runtime and returns a future the caller may await anywhere or drop (the
// work goes on). This header is part of the core's face: it includes no Asio.
//
//     auto [core, events] = Core::start(util::Config::from_env());
//     core.sign_in_password(email, password).then(ui, [](AuthResult r) { ... });
//     ...
//     core.shutdown_blocking();   // at quit: the boards' last changes are saved
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "api/error.hpp"
#include "api/session.hpp"
#include "driver/events.hpp"
#include "driver/meta.hpp"
#include "rt/future.hpp"
#include "service/download.hpp"
#include "service/update.hpp"
#include "sync/engine.hpp"
#include "sync/model.hpp"
#include "sync/reduce.hpp"
#include "util/config.hpp"
#include "util/expected.hpp"

namespace mirl_core::rt {
template <class T>
class QueueReceiver;
}
namespace mirl_core::driver {
class BoardShared;
class EventSender;
}  // namespace mirl_core::driver

namespace mirl_core::service {

// The facade hands the UI the driver's events and the records they carry.
namespace event = driver::event;
using driver::CoreEvent;
using driver::SyncStatus;
using driver::Workspace;

// The UI's end of the event stream (rt/queue.hpp, seen by the desktop's bridge only).
using EventReceiver = rt::QueueReceiver<CoreEvent>;

struct CoreShared;
struct CoreOptions;
class RuntimeGuard;

enum class SignUpResult : std::uint8_t {
    SignedUp = 0,          // signed in at once; the user's context is ready
    ConfirmationSent = 1,  // the service sent a confirmation e-mail; no session
};

using Done = std::monostate;
using AuthResult = expected<Done, api::AuthError>;
using SignUpOutcome = expected<SignUpResult, api::AuthError>;
using SelectResult = expected<Done, api::ApiError>;
// Shows an address in the default web browser; called on one of the core's threads.
using Opener = std::function<void(std::string)>;

// Unreachable "Mirl stopped before this finished": what a future yields when
// the task behind it ended without a result.
api::AuthError stopped();

// The folder a started core keeps the users' data in ($XDG_DATA_HOME/Mirl or
// ~/.local/share/Mirl), made if missing and with every link on the way to it
// resolved, when the store may keep data there: none, with the reason, when
// another user owns it or may change it (the sessions then keep their data in
// memory only). One program at a time may use it.
expected<std::filesystem::path, std::string> data_dir();

// The store's rule for what may be trusted in that folder, for something
// already open without following a link (the folder's lock): a regular file,
// or the folder itself, of the user's own and changeable by nobody else; group
// and other access is dropped from such a file. The error says why not.
expected<void, std::string> check_data_file(int fd, const std::string& what);
expected<void, std::string> check_data_folder(int fd);

// The UI's handle to one open board. While any handle of a board is open the
// board is live (subscribed to realtime changes and fetched).
class BoardHandle {
  public:
    BoardHandle(std::shared_ptr<driver::BoardShared> board,
                std::shared_ptr<const driver::EventSender> events);
    BoardHandle(BoardHandle&& other) noexcept;
    BoardHandle& operator=(BoardHandle&& other) noexcept;
    BoardHandle(const BoardHandle&) = delete;
    BoardHandle& operator=(const BoardHandle&) = delete;
    // Tells the driver that one view closed.
    ~BoardHandle();

    const std::string& board_id() const;
    // None when no meta is known yet or the stored one does not read.
    std::optional<driver::BoardMeta> meta() const;
    // A copy of the optimistic view: the confirmed state with every pending
    // change applied.
    sync::BoardState state() const;
    // The rows of the optimistic view that are not the ones `known` holds,
    // where `known` is the view as it was at `mark`; moves `mark` to now.
    // Found under the board's lock without copying the board, from the rows
    // changed since the mark: a reader keeps its own copy up to date at the
    // cost of what changed.
    sync::reduce::RowChanges changes_since(const sync::BoardState& known,
                                           sync::ViewMark& mark) const;
    // Records the change in the outbox, wakes the driver, tells the UI
    // (BoardChanged) and returns the outbox entry's id. Empty, with nothing
    // recorded or announced, once the board's driver has stopped.
    std::string mutate(sync::Mutation mutation);

  private:
    void release();

    std::shared_ptr<driver::BoardShared> board_;
    std::shared_ptr<const driver::EventSender> events_;
};

class Core {
  public:
    // Builds the core's own runtime (two threads named "mirl-core") over the
    // live network, the keychain and the default data folder.
    static std::pair<Core, EventReceiver> start(util::Config config);
    static std::pair<Core, EventReceiver> start_with(util::Config config, CoreOptions options);

    // None while no user context is active.
    std::optional<BoardHandle> open_board(std::string board_id) const;
    // Selects the workspace and starts its board-list fetch; the future
    // yields what the fetch reports first.
    rt::Future<SelectResult> select_workspace(std::string workspace_id) const;

    rt::Future<AuthResult> sign_in_password(std::string email, std::string password) const;
    rt::Future<SignUpOutcome> sign_up(std::string email, std::string password,
                                      std::optional<std::string> full_name) const;
    rt::Future<AuthResult> sign_in_browser(api::Provider provider, Opener opener) const;
    void cancel_browser_sign_in() const;
    rt::Future<Done> sign_out() const;
    // How many changes have not reached the service; none when they could not
    // be counted (the store could not be read), which is no reason to think
    // there are none.
    rt::Future<std::optional<std::uint64_t>> unsent_count() const;

    rt::Future<std::optional<boost::json::value>> ui_get(std::string key) const;
    // The write is queued before this returns.
    rt::Future<Done> ui_set(std::string key, boost::json::value value) const;

    rt::Future<std::optional<update::Release>> latest_release(std::string base) const;
    rt::Future<download::Result> download(std::string url) const;

    // The session stop: every board saved, the context closed, the session
    // and saved login kept.
    rt::Future<Done> shutdown() const;
    // The same, blocking the calling thread for at most 5 s.
    void shutdown_blocking() const;

    // For tests and tools of the core.
    const std::shared_ptr<CoreShared>& shared() const { return shared_; }

  private:
    Core(std::shared_ptr<CoreShared> shared, std::shared_ptr<RuntimeGuard> guard)
        : shared_(std::move(shared)), guard_(std::move(guard)) {}

    std::shared_ptr<CoreShared> shared_;
    std::shared_ptr<RuntimeGuard> guard_;
};

}  // namespace mirl_core::service
