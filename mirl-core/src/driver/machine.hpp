// The decisions of a board's sync driver, without any I/O: it takes one input
// at a time (a command, a realtime event, the outcome of a send, a fetch or a
// store job, or the passing of time) and answers what to do (start this
// request, start this fetch, write these parts, subscribe or leave, send this
// event) and when it next wants to hear the time.
//
// The shell (driver.hpp) owns the requests, the store jobs and the timers, and
// carries the actions out in order. The reads of hydrate are waited for: an
// action that asks for one (ReadSaved, SetAside) is the last of its batch, and
// the shell answers it before it gives the machine any other input. Inputs
// that arrive anyway while such an answer is due are held back and taken
// after it. A Save runs beside the requests, one at a time, and is answered
// with Saved whenever it ends; it writes the outbox and the rows changed since
// the stored board, so it costs what changed. The whole board, when it is due
// (saver.hpp), is turned into text by PrepareBoard beside the saves and
// stored by the next save once it is ready: no edit waits for it. A save is
// taken between steps when it falls due, and before a step that may be long
// (an answer to a send, a snapshot) when an edit waits for one. Only the
// final save, after Stop, is waited for like a read.
//
// The engine lives in the board's slot behind the board's mutex, shared with
// the board's handles; the machine takes the mutex only for short sections.
#pragma once

#include <atomic>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "api/error.hpp"
#include "driver/events.hpp"
#include "driver/hub.hpp"
#include "driver/persist.hpp"
#include "driver/saver.hpp"
#include "driver/shared.hpp"
#include "driver/snapshot.hpp"
#include "realtime/protocol.hpp"
#include "rt/types.hpp"

namespace mirl_core::driver {

// Fetches asked for by joins and refetches start at least this far apart.
inline constexpr std::chrono::seconds fetch_spacing{5};
// How long after a confirmed placement the service's rows about its list may
// still be on their way.
inline constexpr std::chrono::seconds placement_watch{10};
// A board whose order the service may keep otherwise is fetched once nothing
// is unsent and realtime has been still this long.
inline constexpr std::chrono::seconds recheck_quiet{1};
// ... and at the latest this long after it was first asked for, whatever
// realtime or the outbox do (though never while a send is in flight).
inline constexpr std::chrono::seconds recheck_longest{15};
// At most this many rows heard while a change is out are kept for its
// confirmation; past them the board is fetched once the change settles.
inline constexpr std::size_t heard_limit = 10000;

// The realtime subscription of a board.
struct BoardTopic {
    std::string topic;  // "board:{board id}"
    std::vector<realtime::PgChange> changes;
};
BoardTopic board_changes(std::string_view board_id);

// "Couldn't {action}: {message}", the action named by the mutation's kind.
std::string refused_change_text(const sync::Mutation& mutation, std::string_view message);
// "Couldn't load this board: {message}".
std::string refused_load_text(std::string_view message);

namespace input {

struct Wake {};
struct Open {
    std::optional<std::string> workspace_id;
};
struct Close {};
struct Kick {};
// Leave the topic, make the final save and finish (the shell keeps the reply).
struct Stop {};
struct Realtime {
    driver::RtEvent event;
    // Events that were waiting behind it, in order.
    std::vector<driver::RtEvent> more = {};
};
// The answer to ReadSaved; `failure` says why the read itself did not run.
struct SavedRead {
    std::optional<std::string> failure;
    SavedRecords records;
};
// The answer to SetAside.
struct SetAsideDone {
    bool ok = false;
};
// The answer to StartSend with the same number.
struct Sent {
    std::uint64_t send = 0;
    api::ApiResult result;
};
// The answer to StartFetch with the same number.
struct Fetched {
    std::uint64_t fetch = 0;
    FetchResult result;
};
// The answer to Save: the failure's display text, or nothing.
struct Saved {
    std::optional<std::string> error;
};
// The answer to PrepareBoard: the board's text, or nothing when the job failed.
struct BoardPrepared {
    std::uint64_t generation = 0;
    std::shared_ptr<const std::string> text;
};
// Time passed: deadlines up to `now` are due.
struct Tick {};

}  // namespace input

using Input = std::variant<input::Wake, input::Open, input::Close, input::Kick, input::Stop,
                           input::Realtime, input::SavedRead, input::SetAsideDone, input::Sent,
                           input::Fetched, input::Saved, input::BoardPrepared, input::Tick>;

namespace action {

// Store jobs, answered before anything else.
struct ReadSaved {};  // answer with SavedRead
struct SetAside {     // answer with SetAsideDone
    std::int64_t now_ms = 0;
    boost::json::value outbox;
};
struct Save {  // answer with Saved; runs beside everything else but another Save
    SaveParts parts;
};
// Turn the whole board into its stored text; answer with BoardPrepared. Runs
// beside everything else, saves included; one at a time.
struct PrepareBoard {
    std::uint64_t generation = 0;
    sync::SavedBoard board;
};

// The one request of the board in flight: the outbox head as a tool call.
struct StartSend {
    std::uint64_t send = 0;
    std::optional<std::string> workspace_id;
    std::string tool;
    boost::json::object args;
};
// Call the request off: nothing of it may go out any more.
struct AbortSend {
    std::uint64_t send = 0;
};
struct StartFetch {
    std::uint64_t fetch = 0;
    std::optional<std::string> workspace_id;
    std::int64_t started_at = 0;
};
struct CancelFetch {
    std::uint64_t fetch = 0;
};
struct Subscribe {
    BoardTopic topic;
};
struct Unsubscribe {
    std::string topic;
};
struct Emit {
    driver::CoreEvent event;
};
// One line for standard error, line feed included.
struct Log {
    std::string line;
};
// Stopped: answer Stop and end.
struct Finish {};

}  // namespace action

using Action =
    std::variant<action::ReadSaved, action::SetAside, action::Save, action::PrepareBoard,
                 action::StartSend, action::AbortSend, action::StartFetch, action::CancelFetch,
                 action::Subscribe, action::Unsubscribe, action::Emit, action::Log, action::Finish>;

class DriverMachine {
  public:
    // `warned` is the user context's flag: a "can't save" warning was sent.
    DriverMachine(std::shared_ptr<BoardShared> shared, std::shared_ptr<std::atomic<bool>> warned);

    // Begins hydrate, the first step of every driver: the saved records are
    // read first.
    std::vector<Action> hydrate(Now now);
    // Everything the driver decides for one input at one instant.
    std::vector<Action> step(Input input, Now now);
    // When the shell must step with Tick next if nothing else arrives first;
    // nothing while a store job's answer is due or after the end.
    std::optional<rt::Instant> next_deadline() const;

    // True once Finish was answered.
    bool finished() const { return phase_ == Phase::Finished; }
    // A store job's answer is due.
    bool awaiting() const { return awaiting_ != Awaiting::Nothing; }

    // For tests and the simulation.
    const std::string& board_id() const { return board_id_; }
    driver::SyncStatus status() const;
    bool loaded() const { return loaded_; }
    bool live() const { return live_; }
    bool outbox_writable() const { return outbox_writable_; }
    bool sending() const { return sending_.has_value(); }
    bool fetching() const { return fetch_.has_value(); }
    // A save is being written.
    bool saving() const { return saver_.writing(); }
    // The save being written leaves the stored board and rows holding the
    // whole confirmed state as it was taken (no snapshot left out).
    bool saving_whole_state() const { return saver_.writing_whole_state(); }
    // The whole board is being turned into text.
    bool preparing_board() const { return saver_.preparing_board(); }
    // How large the rows record may grow and how often the whole board is
    // stored again.
    void set_save_rules(SaveRules rules) { saver_.set_rules(rules); }
    const std::optional<std::string>& workspace() const { return workspace_; }
    bool workspace_fixed() const { return workspace_fixed_; }
    std::optional<rt::Instant> send_deadline() const { return send_deadline_; }
    std::optional<rt::Instant> fetch_deadline() const { return fetch_deadline_; }
    std::optional<rt::Instant> save_deadline() const { return saver_.armed_at(); }
    // How many rows heard while the head was out are kept for its confirmation.
    std::size_t heard_kept() const { return heard_while_sending_.size() - heard_replaced_; }
    // When the fetch that settles a race is due at the latest.
    std::optional<rt::Instant> recheck_deadline() const { return recheck_by_; }

  private:
    enum class Phase { Loading, Running, Stopping, Finished };
    enum class Awaiting { Nothing, SavedRead, SetAside, Saved };

    using Out = std::vector<Action>;

    struct Sending {
        std::uint64_t send = 0;
        std::string entry_id;
        sync::Mutation mutation;
    };

    void handle(Input& input, Now now, Out& out);
    void end_turn(Now now, Out& out);

    // The steps of hydrate.
    void on_saved_read(input::SavedRead read, Now now, Out& out);
    void set_aside_outbox(boost::json::value outbox, Now now, Out& out);
    void on_set_aside(bool ok, Now now, Out& out);
    // Tells of rows left out when the saved board was restored.
    void log_rows_left_out(std::string_view why, Out& out) const;
    void finish_hydrate(std::optional<sync::SavedBoard> board,
                        std::optional<sync::SavedOutbox> outbox, Now now, Out& out);

    void on_command(const input::Open& open, Now now, Out& out);
    void on_command(const input::Close& close, Out& out);
    void on_command(const input::Kick& kick);
    void go_live(Now now, Out& out);
    void stop(Now now, Out& out);

    void start_send(Out& out);
    void on_sent(input::Sent sent, Now now, Out& out);
    void note_confirmed(const sync::Mutation& mutation, const sync::PushResult& push);
    void start_fetch(Now now, Out& out);
    void fetch_soon(Now now, Out& out);  // the 5-second rule
    void service_answered(Now now, Out& out);
    void on_fetched(input::Fetched fetched, Now now, Out& out);
    void on_realtime(input::Realtime realtime, Now now, Out& out);
    void on_realtime_state(const driver::RtEvent& event, Now now, Out& out);
    // A change of one of the board's tables as the engine takes it, noted for
    // the fetch and the send under way; none for another table.
    std::optional<sync::HeardRow> heard_row(realtime::ChangeEvent& change);
    // Keeps a row heard while the head is out if its confirmation can use it.
    void keep_heard(const sync::HeardRow& row);
    // The kept rows in the order heard, for the confirmation.
    std::vector<sync::HeardRow> take_heard();
    void forget_heard();
    void apply_rows(const std::vector<sync::HeardRow>& rows, Now now, Out& out);
    void on_tick(Now now, Out& out);
    // What a confirmation leaves uncertain; `placed` is the row the change
    // named, `during` tells whether another writer changed the placement's
    // siblings while the change was in flight.
    void note_settled(sync::ConfirmNote note, const std::string& placed, bool during, Now now);
    // Ends the watches on placements among `reshaped` (parents whose rows
    // another writer added or took away) or told of older rows, fetching
    // the board once quiet.
    void watch_reshaped(const std::vector<std::pair<sync::SyncTable, std::string>>& reshaped,
                        Now now);
    // The board is fetched once quiet: the service may keep an order or a
    // row other than the one the board now shows.
    void recheck(Now now);
    void start_recheck(Now now, Out& out);

    void schedule_save(Now now);
    void save(Now now, bool last, Out& out);
    void on_saved(std::optional<std::string> error, Now now, Out& out);
    void on_board_prepared(input::BoardPrepared prepared, Now now, Out& out);

    void emit(driver::CoreEvent event, Out& out) const;
    void log(std::string line, Out& out) const;
    void warn(Out& out) const;

    const std::string board_id_;
    std::shared_ptr<BoardShared> shared_;
    std::shared_ptr<std::atomic<bool>> warned_;

    Phase phase_ = Phase::Loading;
    Awaiting awaiting_ = Awaiting::Nothing;
    std::deque<Input> held_;  // inputs that arrived while a store job's answer was due
    std::optional<sync::SavedBoard> hydrating_board_;  // kept while an outbox is set aside

    std::optional<std::string> workspace_;
    std::optional<Sending> sending_;
    std::uint64_t sends_ = 0;
    std::optional<std::uint64_t> fetch_;  // the running fetch
    std::uint64_t fetches_ = 0;
    std::optional<rt::Instant> send_deadline_;
    std::optional<rt::Instant> fetch_deadline_;
    std::optional<rt::Instant> fetch_started_;
    std::uint64_t fetch_failures_ = 0;
    // Rows deleted (by realtime or a confirmed deletion) while the fetch runs:
    // its snapshot may have been taken before and must not bring them back.
    std::vector<std::pair<sync::SyncTable, std::string>> deleted_while_fetching_;
    // Rows the service made or changed while the fetch runs (told by realtime
    // or in an answer to a send): its snapshot may predate them, and the merge
    // keeps them. Every other row the snapshot lacks was deleted on the
    // service. Decided by id, as the computer's clock and the service's
    // cannot be compared.
    std::vector<std::pair<sync::SyncTable, std::string>> changed_while_fetching_;
    // What realtime told while the send in flight ran. The service may have
    // changed a row again after the change was made there and told so before
    // its answer arrived; the confirmation must not put the older row back.
    // Only the rows the confirmation can use are kept (the head's own row and,
    // for a placement, rows of its siblings), each row once: its latest, at
    // the place it was last heard (an entry replaced so is left null). Rows
    // the head can't use would be kept for as long as it keeps failing.
    std::vector<sync::HeardRow> heard_while_sending_;
    std::unordered_map<std::string, std::size_t> heard_at_;  // by table letter and id
    std::size_t heard_replaced_ = 0;
    // More rows were heard than are kept: the confirmation may write over a
    // newer row, and the board is fetched once it settles.
    bool heard_overflow_ = false;
    // The entry those rows are kept for: the head since it first went out,
    // until it settles.
    struct HeardFor {
        std::string entry_id;
        sync::Mutation mutation;
    };
    std::optional<HeardFor> heard_for_;
    // A snapshot was merged while the send in flight ran: it may hold a row
    // newer than the change, which the confirmation then wrote over.
    bool fetched_while_sending_ = false;
    // Siblings were added to or taken from the list (or the board's lists)
    // the head places into by another writer while the send in flight ran.
    bool reshaped_while_sending_ = false;
    // Confirmed placements whose renumbering the service has not told of
    // yet, one per list (or the board's lists), until their rows can no
    // longer be on their way.
    // A row counts only if the service changed it after our placement
    // (dated later than the row our placement renumbered); an older one is
    // a late row from before, which leaves the list in an order the
    // service no longer keeps.
    struct Watch {
        sync::SyncTable table = sync::SyncTable::Tickets;
        std::string parent;
        // With the time each row held before our placement, if dated.
        std::unordered_map<std::string, std::optional<std::int64_t>> unconfirmed;
        rt::Instant until{};
        bool older_told = false;
    };
    std::vector<Watch> watches_;
    // When the board is fetched again to settle a race (once quiet), and
    // when at the latest.
    std::optional<rt::Instant> recheck_at_;
    std::optional<rt::Instant> recheck_by_;
    Saver saver_;
    bool final_save_due_ = false;  // Stop came while a save was being written

    bool workspace_fixed_ = false;
    bool loaded_ = false;
    bool outbox_writable_ = true;
    bool live_ = false;
    bool realtime_down_ = false;
    bool send_hint_ = false;
    bool refetch_ = false;
    bool fetch_failed_ = false;
    driver::SyncStatus last_status_ = driver::SyncStatus::Synced;
};

}  // namespace mirl_core::driver
