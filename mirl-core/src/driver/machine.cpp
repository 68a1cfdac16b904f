#include "driver/machine.hpp"

#include <algorithm>
#include <type_traits>
#include <unordered_set>
#include <utility>

#include "sync/reduce.hpp"
#include "sync/transport.hpp"

namespace mirl_core::driver {

namespace bj = boost::json;
using driver::SyncStatus;

namespace {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

std::string_view action_of(const sync::Mutation& m) {
    struct Name {
        std::string_view operator()(const sync::TicketCreate&) const { return "create the ticket"; }
        std::string_view operator()(const sync::TicketUpdate&) const { return "update the ticket"; }
        std::string_view operator()(const sync::TicketMove&) const { return "move the ticket"; }
        std::string_view operator()(const sync::TicketDelete&) const { return "delete the ticket"; }
        std::string_view operator()(const sync::ListCreate&) const { return "add the list"; }
        std::string_view operator()(const sync::ListUpdate&) const { return "update the list"; }
        std::string_view operator()(const sync::ListMove&) const { return "move the list"; }
        std::string_view operator()(const sync::ListDelete&) const { return "delete the list"; }
    };
    return std::visit(Name{}, m);
}

// The row a mutation creates, changes, moves or deletes.
std::pair<sync::SyncTable, std::string> named_row(const sync::Mutation& m) {
    const sync::Footprint f = sync::footprint(m);
    return {f.table, *f.row};
}

// The mutation places a row among its siblings.
bool places(const sync::Mutation& m) {
    const sync::Footprint f = sync::footprint(m);
    return f.places_in != nullptr || f.places_lists;
}

using Parent = std::pair<sync::SyncTable, std::string>;

// The siblings a placement renumbers: tickets of a list, or the board's lists.
std::optional<Parent> placed_among(const sync::Mutation& m) {
    const sync::Footprint f = sync::footprint(m);
    if (f.places_in != nullptr) {
        return Parent{sync::SyncTable::Tickets, *f.places_in};
    }
    if (f.places_lists) {
        return Parent{sync::SyncTable::Lists, std::string()};
    }
    return std::nullopt;
}

// Besides its own row, the rows the confirmation of `m` writes: a
// placement's siblings, and the tickets of a list it deletes.
std::optional<Parent> writes_among(const sync::Mutation& m) {
    const sync::Footprint f = sync::footprint(m);
    if (f.table == sync::SyncTable::Lists && f.deletes) {
        return Parent{sync::SyncTable::Tickets, *f.row};
    }
    return placed_among(m);
}

// The index among its siblings that a placement asks for.
std::optional<std::int64_t> placed_index(const sync::Mutation& m) {
    return std::visit(
        [](const auto& x) -> std::optional<std::int64_t> {
            if constexpr (requires { x.index; }) {
                return x.index;
            } else {
                return std::nullopt;
            }
        },
        m);
}

bool creates(const sync::Mutation& m) {
    return sync::footprint(m).creates;
}

std::optional<std::string_view> id_in(const bj::value& row) {
    const auto* o = row.if_object();
    const auto* id = o != nullptr ? o->if_contains("id") : nullptr;
    if (id == nullptr || !id->is_string()) {
        return std::nullopt;
    }
    return std::string_view(id->get_string());
}

std::optional<std::int64_t> stamp_of(const bj::value& row) {
    const auto* o = row.if_object();
    const auto* at = o != nullptr ? o->if_contains("updated_at") : nullptr;
    if (at == nullptr || !at->is_string()) {
        return std::nullopt;
    }
    return sync::reduce::parse_ms(at->get_string());
}

// Whether `kept` says something of the row that `row` (its JSON form) does
// not; the times are the service's business.
bool tells_otherwise(const bj::value& kept, const bj::value& row) {
    const auto* k = kept.if_object();
    const auto* r = row.if_object();
    if (k == nullptr || r == nullptr) {
        return true;
    }
    for (const auto& [key, value] : *k) {
        if (key == "updated_at" || key == "created_at") {
            continue;
        }
        const auto* mine = r->if_contains(key);
        if (mine != nullptr && *mine != value) {
            return true;
        }
    }
    return false;
}

}  // namespace

// Whether the service put the row a placement names elsewhere than the
// engine puts it among the siblings the board knows: the service's list
// then holds rows or gaps the board does not, and it may number the
// siblings otherwise without a word.
bool placed_otherwise(const sync::BoardEngine& engine, const sync::Mutation& m,
                      const sync::PushResult& push) {
    const sync::BoardState& base = engine.base;
    const auto among = placed_among(m);
    const auto index = placed_index(m);
    if (!among || !index) {
        return false;
    }
    const auto [table, id] = named_row(m);
    std::optional<std::int64_t> answered;
    for (const auto& [t, row] : push.rows) {
        const auto* o = row.if_object();
        if (t != table || o == nullptr || id_in(row) != id) {
            continue;
        }
        if (const auto* p = o->if_contains("position"); p != nullptr && p->is_int64()) {
            answered = p->get_int64();
        }
    }
    if (!answered) {
        return false;
    }
    std::int64_t siblings = 0;
    if (table == sync::SyncTable::Lists) {
        for (const auto& [list_id, list] : base.lists) {
            siblings += list_id != id ? 1 : 0;
        }
    } else {
        const auto placed = base.tickets.find(id);
        siblings =
            static_cast<std::int64_t>(engine.base_tickets_in(among->second)) -
            (placed != base.tickets.end() && placed->second->list_id == among->second ? 1 : 0);
    }
    return *answered != std::clamp<std::int64_t>(*index, 0, siblings);
}

// The lists whose tickets the service's answer shows another writer to have
// changed: a ticket the answer has in another list than the board has it
// (beside the one our own placement moves).
std::vector<Parent> moved_by_answer(const sync::BoardState& base, const sync::Mutation& m,
                                    const sync::PushResult& push) {
    std::vector<Parent> moved;
    const auto [table, id] = named_row(m);
    const bool ours_placed = places(m) && table == sync::SyncTable::Tickets;
    for (const auto& [t, row] : push.rows) {
        const auto* o = row.if_object();
        const auto row_id = id_in(row);
        if (t != sync::SyncTable::Tickets || o == nullptr || !row_id ||
            (ours_placed && *row_id == id)) {
            continue;
        }
        const auto* list = o->if_contains("list_id");
        const auto b = base.tickets.find(std::string(*row_id));
        if (list == nullptr || !list->is_string() || b == base.tickets.end() ||
            b->second->list_id == list->get_string()) {
            continue;
        }
        moved.emplace_back(sync::SyncTable::Tickets, b->second->list_id);
        moved.emplace_back(sync::SyncTable::Tickets, std::string(list->get_string()));
    }
    return moved;
}

BoardTopic board_changes(std::string_view board_id) {
    const std::string id(board_id);
    return BoardTopic{"board:" + id,
                      {realtime::PgChange{"*", "lists", "board_id=eq." + id},
                       realtime::PgChange{"DELETE", "lists", std::nullopt},
                       realtime::PgChange{"*", "tickets", std::nullopt}}};
}

std::string refused_change_text(const sync::Mutation& mutation, std::string_view message) {
    return "Couldn't " + std::string(action_of(mutation)) + ": " + std::string(message);
}

std::string refused_load_text(std::string_view message) {
    return "Couldn't load this board: " + std::string(message);
}

DriverMachine::DriverMachine(std::shared_ptr<BoardShared> shared,
                             std::shared_ptr<std::atomic<bool>> warned)
    : board_id_(shared->board_id()), shared_(std::move(shared)), warned_(std::move(warned)) {}

std::vector<Action> DriverMachine::hydrate(Now) {
    Out out;
    if (phase_ == Phase::Loading && awaiting_ == Awaiting::Nothing && !loaded_) {
        awaiting_ = Awaiting::SavedRead;
        out.emplace_back(action::ReadSaved{});
    }
    return out;
}

std::vector<Action> DriverMachine::step(Input input, Now now) {
    Out out;
    if (phase_ == Phase::Finished) {
        return out;
    }
    const bool answer =
        (awaiting_ == Awaiting::SavedRead && std::holds_alternative<input::SavedRead>(input)) ||
        (awaiting_ == Awaiting::SetAside && std::holds_alternative<input::SetAsideDone>(input)) ||
        (awaiting_ == Awaiting::Saved && std::holds_alternative<input::Saved>(input));
    if (awaiting_ != Awaiting::Nothing && !answer) {
        held_.push_back(std::move(input));
        return out;
    }
    if (awaiting_ == Awaiting::Nothing && phase_ == Phase::Loading) {
        // Nothing happens before hydrate has begun.
        held_.push_back(std::move(input));
        return out;
    }
    handle(input, now, out);
    while (awaiting_ == Awaiting::Nothing && phase_ != Phase::Finished && !held_.empty()) {
        Input next = std::move(held_.front());
        held_.pop_front();
        handle(next, now, out);
    }
    return out;
}

std::optional<rt::Instant> DriverMachine::next_deadline() const {
    if (awaiting_ != Awaiting::Nothing || phase_ != Phase::Running) {
        return std::nullopt;
    }
    std::optional<rt::Instant> first;
    for (const auto& d : {send_deadline_, fetch_deadline_, saver_.deadline(), recheck_at_}) {
        if (d && (!first || *d < *first)) {
            first = d;
        }
    }
    return first;
}

SyncStatus DriverMachine::status() const {
    if (sending_) {
        return SyncStatus::Sending;
    }
    if (!send_deadline_ && (!live_ || (!realtime_down_ && !fetch_failed_))) {
        return SyncStatus::Synced;
    }
    return SyncStatus::Waiting;
}

namespace {

// Settling a confirmation or a refusal may renumber a long list, and merging
// a snapshot walks the board: an edit made before such a step must not wait
// for it to reach the disk, so its save is taken first.
bool may_take_long(const Input& input, const std::optional<std::uint64_t>& sending,
                   const std::optional<std::uint64_t>& fetch) {
    if (const auto* sent = std::get_if<input::Sent>(&input)) {
        return sending && *sending == sent->send &&
               (sent->result.has_value() || api::is_final_refusal(sent->result.error()));
    }
    if (const auto* fetched = std::get_if<input::Fetched>(&input)) {
        return fetch && *fetch == fetched->fetch && fetched->result.has_value();
    }
    if (const auto* heard = std::get_if<input::Realtime>(&input)) {
        // Rows behind a backlog may reorder a long list.
        const auto row = [](const driver::RtEvent& e) {
            return std::holds_alternative<driver::rt_event::Change>(e);
        };
        return row(heard->event) || std::ranges::any_of(heard->more, row);
    }
    return false;
}

}  // namespace

void DriverMachine::handle(Input& input, Now now, Out& out) {
    if (phase_ == Phase::Running && awaiting_ == Awaiting::Nothing &&
        may_take_long(input, sending_ ? std::optional(sending_->send) : std::nullopt, fetch_) &&
        shared_->with_slot([&](const Slot& s) { return saver_.early(s, outbox_writable_); })) {
        save(now, false, out);
    }
    std::visit(Overloaded{
                   [&](input::Wake&) {},
                   [&](input::Open& open) { on_command(open, now, out); },
                   [&](input::Close& close) { on_command(close, out); },
                   [&](input::Kick& kick) { on_command(kick); },
                   [&](input::Stop&) { stop(now, out); },
                   [&](input::Realtime& r) { on_realtime(std::move(r), now, out); },
                   [&](input::SavedRead& r) { on_saved_read(std::move(r), now, out); },
                   [&](input::SetAsideDone& r) { on_set_aside(r.ok, now, out); },
                   [&](input::Sent& r) { on_sent(std::move(r), now, out); },
                   [&](input::Fetched& r) { on_fetched(std::move(r), now, out); },
                   [&](input::Saved& r) { on_saved(std::move(r.error), now, out); },
                   [&](input::BoardPrepared& r) { on_board_prepared(std::move(r), now, out); },
                   [&](input::Tick&) { on_tick(now, out); },
               },
               input);
    if (phase_ == Phase::Running && awaiting_ == Awaiting::Nothing) {
        end_turn(now, out);
    }
}

void DriverMachine::end_turn(Now now, Out& out) {
    // A settling fetch that is overdue goes out before the next send.
    start_recheck(now, out);
    start_send(out);
    const SyncStatus s = status();
    if (s != last_status_) {
        last_status_ = s;
        emit(driver::event::SyncChanged{board_id_, s}, out);
    }
    schedule_save(now);
    // A driver that is never idle long enough for its timer (a burst of edits
    // while the outbox is sent) still saves on time.
    if (saver_.due(now.at)) {
        save(now, false, out);
    }
}

// ---- hydrate ----

void DriverMachine::on_saved_read(input::SavedRead read, Now now, Out& out) {
    awaiting_ = Awaiting::Nothing;
    std::optional<sync::SavedBoard> board;
    std::optional<SavedRows> rows;
    if (read.failure) {
        log("Couldn't read the saved board " + board_id_ + ": " + *read.failure + "\n", out);
        outbox_writable_ = false;
        warn(out);
        finish_hydrate(std::nullopt, std::nullopt, now, out);
        return;
    }
    if (!read.records.board) {
        log("Couldn't read the saved board " + board_id_ + ": " +
                read.records.board.error().text() + "\n",
            out);
    } else if (*read.records.board) {
        auto b = sync::read_saved_board(std::move(**read.records.board));
        std::optional<std::string> problem = b ? unusable_board(*b) : std::move(b).error();
        if (problem) {
            log("Couldn't read the saved board " + board_id_ + ": " + *problem + "\n", out);
        } else {
            board = std::move(*b);
        }
    }
    // Rows that cannot be read are left out: the board is restored as it was
    // stored, and the next fetch brings what they held.
    if (!read.records.rows) {
        log_rows_left_out(read.records.rows.error().text(), out);
    } else if (*read.records.rows) {
        if (auto r = read_saved_rows(**read.records.rows)) {
            rows = std::move(*r);
        } else {
            log_rows_left_out(r.error(), out);
        }
    }
    RestoredBoard restored = saver_.restore(std::move(board), std::move(rows));
    if (restored.rows_left_out) {
        log_rows_left_out(*restored.rows_left_out, out);
    }
    board = std::move(restored.board);
    if (!read.records.outbox) {
        log("Couldn't read the unsent changes of board " + board_id_ +
                "; they are left as they are: " + read.records.outbox.error().text() + "\n",
            out);
        outbox_writable_ = false;
        warn(out);
        finish_hydrate(std::move(board), std::nullopt, now, out);
        return;
    }
    if (!*read.records.outbox) {
        finish_hydrate(std::move(board), std::nullopt, now, out);
        return;
    }
    auto outbox = sync::read_saved_outbox(**read.records.outbox);
    if (outbox && outbox->version == sync::saved_format_version) {
        finish_hydrate(std::move(board), std::move(*outbox), now, out);
        return;
    }
    hydrating_board_ = std::move(board);
    set_aside_outbox(std::move(**read.records.outbox), now, out);
}

void DriverMachine::set_aside_outbox(bj::value outbox, Now now, Out& out) {
    awaiting_ = Awaiting::SetAside;
    out.emplace_back(action::SetAside{now.wall_ms, std::move(outbox)});
}

void DriverMachine::on_set_aside(bool ok, Now now, Out& out) {
    awaiting_ = Awaiting::Nothing;
    if (!ok) {
        log("Couldn't set aside the unreadable unsent changes of board " + board_id_ +
                "; they are left as they are\n",
            out);
        outbox_writable_ = false;
        warn(out);
    }
    auto board = std::exchange(hydrating_board_, std::nullopt);
    finish_hydrate(std::move(board), std::nullopt, now, out);
}

void DriverMachine::log_rows_left_out(std::string_view why, Out& out) const {
    log("Couldn't read the saved rows of board " + board_id_ + ": " + std::string(why) + "\n", out);
}

void DriverMachine::finish_hydrate(std::optional<sync::SavedBoard> board,
                                   std::optional<sync::SavedOutbox> outbox, Now now, Out& out) {
    std::unordered_set<std::string> restored;
    if (outbox) {
        for (const auto& entry : outbox->pending) {
            restored.insert(entry.id);
        }
    }
    std::optional<BoardMeta> meta;
    shared_->with_slot([&](Slot& slot) {
        const auto made_meanwhile = slot.engine.pending.size();
        slot.engine = hydrated_engine(std::move(slot.engine), std::move(board), std::move(outbox));
        // The saved time is the wall clock of an earlier fetch. After the
        // clock stepped back, every newer snapshot would look older than it
        // and be dropped while the board says "Saved".
        slot.engine.server_time = std::min(slot.engine.server_time, now.wall_ms);
        slot.restored_last.reset();
        for (const auto& entry : slot.engine.pending) {
            if (restored.contains(entry.id)) {
                slot.restored_last = entry.id;
            }
        }
        if (made_meanwhile > 0) {
            slot.outbox_dirty = true;
        }
        saver_.loaded(slot);
        slot.loaded = true;
        slot.stored_outbox_kept = !outbox_writable_;
        if (slot.engine.meta) {
            meta = read_board_meta(*slot.engine.meta);
        }
    });
    if (meta && meta->workspace_id) {
        workspace_ = std::move(meta->workspace_id);
        workspace_fixed_ = true;
    }
    loaded_ = true;
    phase_ = Phase::Running;
    emit(driver::event::BoardChanged{board_id_}, out);
}

// ---- commands ----

void DriverMachine::on_command(const input::Open& open, Now now, Out& out) {
    if (open.workspace_id && !workspace_fixed_) {
        workspace_ = open.workspace_id;
    }
    if (!live_) {
        go_live(now, out);
    }
}

void DriverMachine::on_command(const input::Kick&) {
    send_deadline_.reset();
    send_hint_ = false;
}

void DriverMachine::on_command(const input::Close&, Out& out) {
    if (!live_ || shared_->handles.load() != 0) {
        return;
    }
    live_ = false;
    out.emplace_back(action::Unsubscribe{board_changes(board_id_).topic});
    if (fetch_) {
        out.emplace_back(action::CancelFetch{*fetch_});
        fetch_.reset();
    }
    fetch_deadline_.reset();
    refetch_ = false;
    fetch_failed_ = false;
    realtime_down_ = false;
    fetch_failures_ = 0;
}

void DriverMachine::go_live(Now now, Out& out) {
    live_ = true;
    out.emplace_back(action::Subscribe{board_changes(board_id_)});
    start_fetch(now, out);
}

void DriverMachine::stop(Now now, Out& out) {
    if (live_) {
        live_ = false;
        out.emplace_back(action::Unsubscribe{board_changes(board_id_).topic});
    }
    // A request left running could land after those of the board's next
    // driver, or go out with the next user's token; its entry is in the saved
    // outbox and goes out again with the next driver.
    if (sending_) {
        out.emplace_back(action::AbortSend{sending_->send});
        sending_.reset();
    }
    if (fetch_) {
        out.emplace_back(action::CancelFetch{*fetch_});
        fetch_.reset();
    }
    phase_ = Phase::Stopping;
    if (saver_.writing()) {
        // The final save follows the one being written, or it could land first.
        final_save_due_ = true;
        awaiting_ = Awaiting::Saved;
        return;
    }
    save(now, true, out);
    if (awaiting_ == Awaiting::Nothing) {
        phase_ = Phase::Finished;
        out.emplace_back(action::Finish{});
    }
}

// ---- sending ----

void DriverMachine::start_send(Out& out) {
    if (!loaded_ || sending_ || send_deadline_) {
        return;
    }
    auto next = shared_->with_slot([](Slot& slot) {
        auto head = slot.engine.next_to_send();
        if (head && slot.restored_last == head->first) {
            // From here the engine keeps it apart: in flight, failed or settled.
            slot.restored_last.reset();
        }
        return head;
    });
    if (!next) {
        return;
    }
    auto call = sync::transport::to_tool_call(next->second, board_id_);
    const std::uint64_t send = ++sends_;
    if (!heard_for_ || heard_for_->entry_id != next->first) {
        // What was heard while an entry was out is kept until it settles,
        // across the attempts a failed send takes.
        forget_heard();
        heard_for_ = HeardFor{next->first, next->second};
    }
    sending_ = Sending{send, std::move(next->first), std::move(next->second)};
    out.emplace_back(
        action::StartSend{send, workspace_, std::move(call.tool), std::move(call.args)});
}

void DriverMachine::on_sent(input::Sent sent, Now now, Out& out) {
    if (!sending_ || sending_->send != sent.send) {
        return;
    }
    Sending was = std::move(*sending_);
    sending_.reset();
    const bool fetched_meanwhile = fetched_while_sending_;
    const bool overflowed = heard_overflow_;
    const bool reshaped = reshaped_while_sending_;
    const auto [named_table, named_id] = named_row(was.mutation);
    // What a confirmation leaves uncertain is settled by a fetch once quiet.
    const auto settled = [&](sync::ConfirmNote note) {
        if (fetched_meanwhile || overflowed) {
            recheck(now);
        }
        note_settled(std::move(note), named_id, reshaped, now);
    };

    if (sent.result) {
        // The service answers a creation it had already made with the row as
        // it was made then; whatever changed since is fetched.
        const auto* answer = sent.result->if_object();
        const bool replayed = answer != nullptr && answer->contains("replayed");
        sync::PushResult push = sync::transport::to_push_result(was.mutation, *sent.result);
        note_confirmed(was.mutation, push);
        // Without the row dated, the confirmation keeps our change over what
        // was heard of the row before the answer: if that told otherwise,
        // another writer may have changed it after us.
        const bool dated = std::ranges::any_of(push.rows, [&](const auto& r) {
            return r.first == named_table && id_in(r.second) == named_id &&
                   stamp_of(r.second).has_value();
        });
        std::vector<sync::HeardRow> heard = take_heard();
        std::optional<sync::HeardRow> heard_named;
        if (!dated) {
            for (const sync::HeardRow& h : heard) {
                if (h.table == named_table && id_in(h.row) == named_id) {
                    heard_named = h;
                }
            }
        }
        bool told_otherwise = false;
        bool numbered_otherwise = false;
        std::vector<Parent> reshaped;
        settled(shared_->with_slot([&](Slot& slot) {
            slot.outbox_dirty = true;
            slot.board_changed = true;
            numbered_otherwise = placed_otherwise(slot.engine, was.mutation, push);
            reshaped = moved_by_answer(slot.engine.base, was.mutation, push);
            auto note = slot.engine.confirm(was.entry_id, std::move(push), heard);
            if (heard_named) {
                const auto& base = slot.engine.base;
                if (named_table == sync::SyncTable::Lists) {
                    const auto it = base.lists.find(named_id);
                    told_otherwise = heard_named->deleted || it == base.lists.end() ||
                                     tells_otherwise(heard_named->row, sync::to_value(*it->second));
                } else {
                    const auto it = base.tickets.find(named_id);
                    told_otherwise = heard_named->deleted || it == base.tickets.end() ||
                                     tells_otherwise(heard_named->row, sync::to_value(*it->second));
                }
            }
            return note;
        }));
        if (told_otherwise || numbered_otherwise) {
            recheck(now);
        }
        watch_reshaped(reshaped, now);
        emit(driver::event::BoardChanged{board_id_}, out);
        if (replayed && live_) {
            fetch_soon(now, out);
        }
        service_answered(now, out);
        return;
    }
    const api::ApiError& error = sent.result.error();
    // A delete the service no longer finds, or a list it already has, was
    // done before (a retry after an answer that never arrived): the row stays
    // as the change left it instead of coming back or vanishing.
    if (const auto* r = std::get_if<api::api_error::Rejected>(&error); r && r->from_service) {
        if (auto done = sync::transport::refusal_as_done(was.mutation, r->status, r->message)) {
            note_confirmed(was.mutation, *done);
            std::vector<sync::HeardRow> heard = take_heard();
            settled(shared_->with_slot([&](Slot& slot) {
                slot.outbox_dirty = true;
                slot.board_changed = true;
                return slot.engine.confirm(was.entry_id, std::move(*done), heard);
            }));
            emit(driver::event::BoardChanged{board_id_}, out);
            // A list made so is confirmed as it was sent, which may be older
            // than what realtime told of it between the attempts: the service's
            // row is fetched.
            if (std::holds_alternative<sync::ListCreate>(was.mutation) && live_) {
                fetch_soon(now, out);
            }
            service_answered(now, out);
            return;
        }
    }
    if (api::is_final_refusal(error)) {
        forget_heard();
        shared_->with_slot([&](Slot& slot) {
            slot.outbox_dirty = true;
            (void)slot.engine.reject(was.entry_id);
        });
        emit(driver::event::BoardChanged{board_id_}, out);
        emit(driver::event::Refused{board_id_,
                                    refused_change_text(was.mutation, api::display_text(error))},
             out);
        service_answered(now, out);
        return;
    }
    const auto backoff = shared_->with_slot([&](Slot& slot) {
        slot.outbox_dirty = true;
        return slot.engine.fail(was.entry_id);
    });
    // The entry goes out again: what was heard stays for its confirmation.
    std::optional<rt::Duration> asked;
    if (const auto* u = std::get_if<api::api_error::Unavailable>(&error)) {
        asked = u->wait;
    }
    send_deadline_ = now.at + (asked ? *asked : rt::Duration(backoff));
    send_hint_ = asked.has_value();
}

// What a confirmed change did on the service while the fetch runs: the
// snapshot may have been taken before it.
void DriverMachine::note_confirmed(const sync::Mutation& mutation, const sync::PushResult& push) {
    if (!fetch_) {
        return;
    }
    for (const auto& gone : push.deleted) {
        deleted_while_fetching_.push_back(gone);
    }
    if (const auto* made = std::get_if<sync::TicketCreate>(&mutation)) {
        changed_while_fetching_.emplace_back(sync::SyncTable::Tickets, made->ticket.id);
    } else if (const auto* list = std::get_if<sync::ListCreate>(&mutation)) {
        changed_while_fetching_.emplace_back(sync::SyncTable::Lists, list->list.id);
    }
    for (const auto& [table, row] : push.rows) {
        if (const auto* o = row.if_object()) {
            if (const auto* id = o->if_contains("id"); id != nullptr && id->is_string()) {
                changed_while_fetching_.emplace_back(table, std::string(id->get_string()));
            }
        }
    }
}

// An answer to a send shows the service may be there again: after a failed
// fetch the board is fetched as soon as the 5-second rule lets it, rather than
// after the rest of the fetch's back-off. The status stays "waiting" until a
// fetch succeeds: a service that answers sends while its fetches fail would
// otherwise swap "saved" and "offline" every few seconds.
void DriverMachine::service_answered(Now now, Out& out) {
    if (!fetch_failed_ || !live_) {
        return;
    }
    fetch_soon(now, out);
}

// ---- fetching ----

void DriverMachine::start_fetch(Now now, Out& out) {
    if (!live_) {
        return;
    }
    if (fetch_) {
        refetch_ = true;
        return;
    }
    fetch_deadline_.reset();
    fetch_started_ = now.at;
    fetch_ = ++fetches_;
    // As when the board is restored: after the clock stepped back while the
    // program ran, this snapshot would look older than the last one and be
    // dropped while the board says "Saved".
    shared_->with_slot([&](Slot& slot) {
        slot.engine.server_time = std::min(slot.engine.server_time, now.wall_ms);
    });
    deleted_while_fetching_.clear();
    changed_while_fetching_.clear();
    out.emplace_back(action::StartFetch{*fetch_, workspace_, now.wall_ms});
}

void DriverMachine::fetch_soon(Now now, Out& out) {
    if (fetch_) {
        refetch_ = true;
        return;
    }
    if (!fetch_started_ || now.at - *fetch_started_ >= fetch_spacing) {
        start_fetch(now, out);
        return;
    }
    const rt::Instant at = *fetch_started_ + fetch_spacing;
    if (!fetch_deadline_ || at < *fetch_deadline_) {
        fetch_deadline_ = at;
    }
}

void DriverMachine::on_fetched(input::Fetched fetched, Now now, Out& out) {
    if (!fetch_ || *fetch_ != fetched.fetch) {
        return;
    }
    fetch_.reset();

    if (fetched.result) {
        Snapshot& snap = *fetched.result;
        sync::BoardState state = snapshot_state(snap.board, snap.tickets);
        // A snapshot taken before a deletion that has reached us meanwhile
        // would bring the row back until the next fetch.
        for (const auto& [table, id] : std::exchange(deleted_while_fetching_, {})) {
            if (table == sync::SyncTable::Lists) {
                state.lists.erase(id);
            } else {
                state.tickets.erase(id);
            }
        }
        // Whether the service told of the row in flight while the fetch ran:
        // a snapshot without it may predate it.
        const bool named_changed =
            heard_for_ &&
            std::ranges::find(changed_while_fetching_, named_row(heard_for_->mutation)) !=
                changed_while_fetching_.end();
        sync::reduce::RowIds changed;
        for (auto& [table, id] : std::exchange(changed_while_fetching_, {})) {
            (table == sync::SyncTable::Lists ? changed.lists : changed.tickets)
                .push_back(std::move(id));
        }
        for (auto* ids : {&changed.lists, &changed.tickets}) {
            std::ranges::sort(*ids);
            ids->erase(std::unique(ids->begin(), ids->end()), ids->end());
        }
        bj::value meta = to_value(snapshot_meta(workspace_, snap.board));
        // The merge keeps the base's rows wherever the snapshot's are written
        // alike, so most snapshot rows die with it: thousands of rows and their
        // columns, too long to free under the board's mutex. The engine gets
        // maps that share the rows, and they are freed with `state`, after.
        sync::BoardState for_engine = state;
        const bool race = shared_->with_slot([&](Slot& slot) {
            slot.engine.meta = std::move(meta);
            // A snapshot that changes the row the send in flight changes (or
            // lands under a placement) may hold a change newer than ours.
            const auto named =
                heard_for_ ? std::optional(named_row(heard_for_->mutation)) : std::nullopt;
            const auto row_of = [&](const sync::BoardState& b) -> const void* {
                if (!named) {
                    return nullptr;
                }
                if (named->first == sync::SyncTable::Lists) {
                    const auto it = b.lists.find(named->second);
                    return it == b.lists.end() ? nullptr : it->second.get();
                }
                const auto it = b.tickets.find(named->second);
                return it == b.tickets.end() ? nullptr : it->second.get();
            };
            const void* before = row_of(slot.engine.base);
            slot.engine.set_snapshot(std::move(for_engine), snap.started_at, changed);
            slot.board_changed = true;
            return named && (row_of(slot.engine.base) != before || places(heard_for_->mutation));
        });
        if (heard_for_) {
            // The service's row of what is in flight, as fetched, is laid
            // again over the confirmation like a row realtime told: it may be
            // a change another writer made after ours. A row that was there
            // before our change and that the fetch lacks was deleted by then,
            // and the confirmation must not bring it back.
            const auto [table, id] = named_row(heard_for_->mutation);
            std::optional<bj::value> row;
            if (table == sync::SyncTable::Lists) {
                if (const auto it = state.lists.find(id); it != state.lists.end()) {
                    row = sync::to_value(*it->second);
                }
            } else if (const auto it = state.tickets.find(id); it != state.tickets.end()) {
                row = sync::to_value(*it->second);
            }
            if (row) {
                keep_heard(sync::HeardRow{table, false, std::move(*row)});
            } else if (!creates(heard_for_->mutation) && !named_changed) {
                keep_heard(sync::HeardRow{table, true, bj::object{{"id", id}}});
            }
        }
        if (race) {
            fetched_while_sending_ = true;
        }
        workspace_fixed_ = workspace_.has_value();
        fetch_failures_ = 0;
        fetch_failed_ = false;
        if (!send_hint_) {
            // A working connection ends the outbox's back-off at once, unless
            // the service itself asked for the wait.
            send_deadline_.reset();
        }
        emit(driver::event::BoardChanged{board_id_}, out);
        if (std::exchange(refetch_, false) && live_) {
            fetch_soon(now, out);
        }
        return;
    }
    const api::ApiError& error = fetched.result.error();
    refetch_ = false;
    if (api::is_final_refusal(error)) {
        fetch_failed_ = false;
        emit(driver::event::Refused{board_id_, refused_load_text(api::display_text(error))}, out);
        return;
    }
    fetch_failed_ = true;
    std::optional<rt::Duration> asked;
    if (const auto* u = std::get_if<api::api_error::Unavailable>(&error)) {
        asked = u->wait;
    }
    const rt::Duration delay = asked ? *asked : rt::Duration(backoff_at(fetch_failures_));
    ++fetch_failures_;
    fetch_deadline_ = now.at + delay;
}

// ---- realtime ----

void DriverMachine::on_realtime(input::Realtime realtime, Now now, Out& out) {
    // Rows in a row are taken in at once: behind a backlog a row can cost a
    // list's worth, and a service that renumbers a list tells every row.
    std::vector<sync::HeardRow> rows;
    const auto take = [&](driver::RtEvent& event) {
        if (auto* change = std::get_if<driver::rt_event::Change>(&event)) {
            if (auto row = heard_row(change->change)) {
                rows.push_back(std::move(*row));
            }
            return;
        }
        apply_rows(rows, now, out);
        rows.clear();
        on_realtime_state(event, now, out);
    };
    take(realtime.event);
    for (auto& event : realtime.more) {
        take(event);
    }
    apply_rows(rows, now, out);
}

void DriverMachine::on_realtime_state(const driver::RtEvent& event, Now now, Out& out) {
    namespace rte = driver::rt_event;
    if (std::holds_alternative<rte::Failed>(event) ||
        std::holds_alternative<rte::Disconnected>(event)) {
        realtime_down_ = true;
        return;
    }
    if (std::holds_alternative<rte::Joined>(event)) {
        realtime_down_ = false;
        if (live_) {
            fetch_soon(now, out);
        }
    }
}

std::optional<sync::HeardRow> DriverMachine::heard_row(realtime::ChangeEvent& change) {
    sync::SyncTable table;
    if (change.table == "lists") {
        table = sync::SyncTable::Lists;
    } else if (change.table == "tickets") {
        table = sync::SyncTable::Tickets;
    } else {
        return std::nullopt;
    }
    const bool deleted = change.kind == realtime::ChangeKind::Delete;
    bj::value row = deleted ? std::move(change.old_record) : std::move(change.record);
    if (fetch_) {
        if (const auto* o = row.if_object()) {
            if (const auto* id = o->if_contains("id"); id != nullptr && id->is_string()) {
                (deleted ? deleted_while_fetching_ : changed_while_fetching_)
                    .emplace_back(table, std::string(id->get_string()));
            }
        }
    }
    if (table == sync::SyncTable::Tickets && !deleted) {
        row = sync::reduce::board_ticket_row(std::move(row));
    }
    sync::HeardRow heard{table, deleted, std::move(row)};
    if (heard_for_) {
        keep_heard(heard);
    }
    return heard;
}

void DriverMachine::keep_heard(const sync::HeardRow& row) {
    const auto row_id = id_in(row.row);
    if (!heard_for_ || !row_id) {
        return;
    }
    const auto [named_table, named_id] = named_row(heard_for_->mutation);
    const bool named = row.table == named_table && *row_id == named_id;
    if (!named) {
        const auto among = writes_among(heard_for_->mutation);
        if (heard_overflow_ || !among || row.deleted || row.table != among->first) {
            return;
        }
        if (row.table == sync::SyncTable::Tickets) {
            const auto* list = row.row.get_object().if_contains("list_id");
            if (list == nullptr || !list->is_string() || list->get_string() != among->second) {
                return;
            }
        }
    }
    std::string key = (row.table == sync::SyncTable::Lists ? "l" : "t") + std::string(*row_id);
    if (const auto at = heard_at_.find(key); at != heard_at_.end()) {
        sync::HeardRow& kept = heard_while_sending_[at->second];
        // Laid again in order, an older row than the one before it would
        // change nothing: the kept one stands for both.
        const auto was = stamp_of(kept.row);
        const auto is = stamp_of(row.row);
        if (!kept.deleted && !row.deleted && was && is && *is < *was) {
            return;
        }
        kept.row = nullptr;
        ++heard_replaced_;
        at->second = heard_while_sending_.size();
    } else {
        if (!named && heard_kept() >= heard_limit) {
            // Past the limit only the head's own row is kept; the fetch once
            // the head settles brings what the rest would have.
            heard_overflow_ = true;
            std::erase_if(heard_while_sending_, [&](const sync::HeardRow& h) {
                const auto id = id_in(h.row);
                return !id || h.table != named_table || *id != named_id;
            });
            heard_at_.clear();
            heard_replaced_ = 0;
            if (!heard_while_sending_.empty()) {
                heard_at_.emplace((named_table == sync::SyncTable::Lists ? "l" : "t") + named_id,
                                  0);
            }
            return;
        }
        heard_at_.emplace(std::move(key), heard_while_sending_.size());
    }
    heard_while_sending_.push_back(row);
    if (heard_replaced_ > 64 && heard_replaced_ > heard_while_sending_.size() / 2) {
        std::erase_if(heard_while_sending_,
                      [](const sync::HeardRow& h) { return h.row.is_null(); });
        heard_replaced_ = 0;
        for (std::size_t i = 0; i < heard_while_sending_.size(); ++i) {
            const sync::HeardRow& h = heard_while_sending_[i];
            heard_at_[(h.table == sync::SyncTable::Lists ? "l" : "t") +
                      std::string(*id_in(h.row))] = i;
        }
    }
}

std::vector<sync::HeardRow> DriverMachine::take_heard() {
    std::vector<sync::HeardRow> heard = std::move(heard_while_sending_);
    std::erase_if(heard, [](const sync::HeardRow& h) { return h.row.is_null(); });
    forget_heard();
    return heard;
}

void DriverMachine::forget_heard() {
    heard_while_sending_.clear();
    heard_at_.clear();
    heard_replaced_ = 0;
    heard_overflow_ = false;
    fetched_while_sending_ = false;
    reshaped_while_sending_ = false;
    heard_for_.reset();
}

void DriverMachine::apply_rows(const std::vector<sync::HeardRow>& rows, Now now, Out& out) {
    if (rows.empty()) {
        return;
    }
    std::erase_if(watches_, [&](const Watch& w) { return w.until <= now.at; });
    if (recheck_at_) {
        // Realtime is not still yet; a board that is never still is fetched
        // all the same.
        recheck_at_ = std::min(now.at + recheck_quiet, *recheck_by_);
    }
    // The parents whose siblings another writer added or took away: a row
    // that puts a ticket into another list (or none), or a list that comes
    // or goes. The service's rows of what the outbox changes are its echo.
    std::vector<std::pair<sync::SyncTable, std::string>> reshaped;
    const bool watching = !watches_.empty();
    const bool tracking = watching || heard_for_.has_value();
    const bool changed = shared_->with_slot([&](Slot& slot) {
        if (tracking) {
            const sync::BoardEngine& e = slot.engine;
            std::unordered_set<std::string> ours;
            for (const sync::PendingMutation& p : e.pending) {
                ours.insert(named_row(p.mutation).second);
            }
            for (const sync::HeardRow& r : rows) {
                const auto* o = r.row.if_object();
                const auto* id = o != nullptr ? o->if_contains("id") : nullptr;
                if (id == nullptr || !id->is_string()) {
                    continue;
                }
                const std::string_view row_id = id->get_string();
                if (watching && !r.deleted) {
                    for (Watch& w : watches_) {
                        const auto it = w.table == r.table ? w.unconfirmed.find(std::string(row_id))
                                                           : w.unconfirmed.end();
                        if (it == w.unconfirmed.end()) {
                            continue;
                        }
                        const auto told_at = stamp_of(r.row);
                        if (!it->second || !told_at || *told_at > *it->second) {
                            w.unconfirmed.erase(it);
                        } else {
                            w.older_told = true;
                        }
                    }
                }
                if (ours.contains(std::string(row_id))) {
                    continue;
                }
                if (r.table == sync::SyncTable::Lists) {
                    if (r.deleted != e.base.lists.contains(std::string(row_id))) {
                        continue;  // (neither a new list nor one that goes)
                    }
                    reshaped.emplace_back(sync::SyncTable::Lists, std::string());
                    continue;
                }
                const auto b = e.base.tickets.find(std::string(row_id));
                const std::string* from = b == e.base.tickets.end() ? nullptr : &b->second->list_id;
                const auto* to = r.deleted ? nullptr : o->if_contains("list_id");
                const std::string_view into =
                    to != nullptr && to->is_string() ? std::string_view(to->get_string())
                    : from != nullptr && !r.deleted  ? std::string_view(*from)
                                                     : std::string_view();
                if (from != nullptr && *from == into) {
                    continue;
                }
                if (from != nullptr) {
                    reshaped.emplace_back(sync::SyncTable::Tickets, *from);
                }
                if (!into.empty()) {
                    reshaped.emplace_back(sync::SyncTable::Tickets, std::string(into));
                }
            }
        }
        const bool c = slot.engine.apply_server_rows(rows);
        if (c) {
            slot.board_changed = true;
        }
        return c;
    });
    if (heard_for_) {
        if (const auto among = placed_among(heard_for_->mutation);
            among && std::ranges::find(reshaped, *among) != reshaped.end()) {
            reshaped_while_sending_ = true;
        }
    }
    watch_reshaped(reshaped, now);
    if (changed) {
        emit(driver::event::BoardChanged{board_id_}, out);
    }
}

void DriverMachine::watch_reshaped(const std::vector<Parent>& reshaped, Now now) {
    const auto raced = [&](const Watch& w) {
        return w.older_told ||
               std::ranges::find(reshaped, std::pair{w.table, w.parent}) != reshaped.end();
    };
    if (std::ranges::any_of(watches_, raced)) {
        // Another writer's rows landed in a list while the service's
        // numbering of our placement there is not known: it may keep a gap
        // ours closed.
        recheck(now);
    }
    std::erase_if(watches_, [&](const Watch& w) { return w.unconfirmed.empty() || raced(w); });
}

void DriverMachine::note_settled(sync::ConfirmNote note, const std::string& placed, bool during,
                                 Now now) {
    if (note.laid_over || (during && !note.unconfirmed.empty())) {
        recheck(now);
        return;
    }
    if (note.unconfirmed.empty()) {
        return;
    }
    std::erase_if(watches_,
                  [&](const Watch& w) { return w.table == note.table && w.parent == note.parent; });
    Watch watch{note.table, note.parent, {}, now.at + placement_watch};
    // The siblings were renumbered as the placed row was written, not
    // before: a row of theirs dated earlier is from before our placement,
    // however much newer than the one the board held. (The note names each
    // sibling with its time: only the placed row is looked up under the lock.)
    const auto placed_at = shared_->with_slot([&](const Slot& slot) -> std::optional<std::int64_t> {
        const sync::BoardState& base = slot.engine.base;
        const std::optional<std::string>* text = nullptr;
        if (note.table == sync::SyncTable::Lists) {
            if (const auto it = base.lists.find(placed); it != base.lists.end()) {
                text = &it->second->updated_at;
            }
        } else if (const auto it = base.tickets.find(placed); it != base.tickets.end()) {
            text = &it->second->updated_at;
        }
        return text != nullptr && *text ? sync::reduce::parse_ms(**text) : std::nullopt;
    });
    watch.unconfirmed.reserve(note.unconfirmed.size());
    for (auto& sibling : note.unconfirmed) {
        auto at = sibling.updated_ms;
        if (placed_at && (!at || *at < *placed_at - 1)) {
            at = *placed_at - 1;
        }
        watch.unconfirmed.emplace(std::move(sibling.id), at);
    }
    watches_.push_back(std::move(watch));
}

void DriverMachine::recheck(Now now) {
    if (!recheck_at_) {
        recheck_at_ = now.at + recheck_quiet;
        recheck_by_ = now.at + recheck_longest;
    }
}

void DriverMachine::start_recheck(Now now, Out& out) {
    if (!recheck_at_) {
        return;
    }
    const bool overdue = now.at >= *recheck_by_;
    if (now.at < *recheck_at_ && !overdue) {
        return;
    }
    if (!live_) {
        recheck_at_.reset();  // joining again fetches the board anyway
        recheck_by_.reset();
        return;
    }
    // A fetch during our send would itself leave the send's confirmation
    // uncertain; past its time the fetch goes out as soon as the send ends,
    // before the next one starts.
    const bool quiet = !sending_ && (overdue || shared_->with_slot([](const Slot& slot) {
        return slot.engine.pending.empty();
    }));
    if (!quiet) {
        // Asked again once the outbox is empty and realtime still.
        recheck_at_ =
            overdue ? now.at + recheck_quiet : std::min(now.at + recheck_quiet, *recheck_by_);
        return;
    }
    recheck_at_.reset();
    recheck_by_.reset();
    fetch_soon(now, out);
}

// ---- time ----

void DriverMachine::on_tick(Now now, Out& out) {
    if (send_deadline_ && *send_deadline_ <= now.at) {
        send_deadline_.reset();
    }
    start_recheck(now, out);
    if (fetch_deadline_ && *fetch_deadline_ <= now.at) {
        fetch_deadline_.reset();
        start_fetch(now, out);
    }
    if (saver_.due(now.at)) {
        save(now, false, out);
    }
}

// ---- saving ----

void DriverMachine::schedule_save(Now now) {
    if (!loaded_) {
        return;
    }
    // What the step changed in the confirmed state is taken under the
    // mutex, and noted outside it.
    const auto changes =
        shared_->with_slot([&](Slot& slot) { return saver_.arm(slot, now, outbox_writable_); });
    saver_.note(changes);
}

void DriverMachine::save(Now now, bool last, Out& out) {
    SaveTaken taken;
    shared_->with_slot([&](Slot& slot) {
        if (last) {
            // From here an edit would be neither saved nor sent.
            slot.closed = true;
        }
        if (loaded_) {
            taken = saver_.take(slot, now, last, outbox_writable_);
        }
    });
    if (taken.prepare) {
        out.emplace_back(
            action::PrepareBoard{taken.prepare->generation, std::move(taken.prepare->board)});
    }
    if (taken.parts.empty()) {
        return;
    }
    if (last) {
        awaiting_ = Awaiting::Saved;
    }
    out.emplace_back(action::Save{std::move(taken.parts)});
}

void DriverMachine::on_saved(std::optional<std::string> error, Now now, Out& out) {
    const bool was_saving =
        shared_->with_slot([&](Slot& slot) { return saver_.finished(slot, !error); });
    if (!was_saving) {
        return;
    }
    awaiting_ = Awaiting::Nothing;
    if (error) {
        log("Couldn't save board " + board_id_ + ": " + *error + "\n", out);
        // The user learns that changes may be lost, once per user context.
        warn(out);
    }
    if (phase_ == Phase::Stopping) {
        if (std::exchange(final_save_due_, false)) {
            save(now, true, out);
            if (awaiting_ != Awaiting::Nothing) {
                return;
            }
        }
        phase_ = Phase::Finished;
        out.emplace_back(action::Finish{});
        return;
    }
    if (saver_.board_ready()) {
        // A board prepared while this save was written is stored now.
        save(now, false, out);
    }
}

void DriverMachine::on_board_prepared(input::BoardPrepared prepared, Now now, Out& out) {
    const bool ready = shared_->with_slot([&](Slot& slot) {
        return saver_.prepared(slot, prepared.generation, std::move(prepared.text));
    });
    if (ready && phase_ == Phase::Running && !saver_.writing()) {
        save(now, false, out);
    }
}

// ---- reporting ----

void DriverMachine::emit(driver::CoreEvent event, Out& out) const {
    out.emplace_back(action::Emit{std::move(event)});
}

void DriverMachine::log(std::string line, Out& out) const {
    out.emplace_back(action::Log{std::move(line)});
}

void DriverMachine::warn(Out& out) const {
    if (!warned_->exchange(true)) {
        emit(driver::event::Warning{std::string(driver::cannot_save_warning)}, out);
    }
}

}  // namespace mirl_core::driver
