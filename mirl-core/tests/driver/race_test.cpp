// Races between our changes in flight and what the service tells: the
// driver's machine against the fake service's board store, with each
// interleaving written out by hand. Every case ends once quiet: nothing
// unsent, every row the service told heard, and every fetch the machine asked
// for answered from the service's board as it then is. The board must then be
// the service's, positions included.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/machine.hpp"
#include "driver/support.hpp"
#include "fake_service/store.hpp"
#include "rt/queue.hpp"

namespace mirl_core::driver::race_tests {
namespace {

using namespace std::chrono_literals;
using namespace mirl_core::driver::testing;
namespace rte = driver::rt_event;

constexpr std::int64_t wall0 = 1'700'000'000'000;
const std::optional<std::string> ws = std::string("W");

rte::Change as_change(const mirl_fake::RowChange& c) {
    const auto kind = c.kind == mirl_fake::ChangeKind::Insert   ? realtime::ChangeKind::Insert
                      : c.kind == mirl_fake::ChangeKind::Update ? realtime::ChangeKind::Update
                                                                : realtime::ChangeKind::Delete;
    return rte::Change{realtime::ChangeEvent{
        c.table, c.record.empty() ? bj::value(nullptr) : bj::value(c.record),
        c.old_record.empty() ? bj::value(nullptr) : bj::value(c.old_record), kind}};
}

// A loaded, live board over the fake service's store. The test holds the
// send in flight, decides when each told row is heard, and then lets it all
// settle.
class Race {
  public:
    // `tickets`: (id, list, position) in the order the service stores them.
    explicit Race(const std::vector<std::tuple<std::string, std::string, int>>& tickets) {
        service.set_clock([this] { return wall(); });
        (void)service.add_workspace(mirl_fake::Workspace{"W", "Work", "w"});
        (void)service.add_board(bj::object{{"id", "B"}, {"workspace_id", "W"}, {"title", "B"}});
        for (const char* list : {"L1", "L2"}) {
            (void)service.add_list(bj::object{{"id", list}, {"board_id", "B"}, {"title", list}});
        }
        for (const auto& [id, list, position] : tickets) {
            (void)service.add_ticket(
                bj::object{{"id", id}, {"list_id", list}, {"title", id}, {"position", position}});
        }
        hook = service.on_change([this](const mirl_fake::RowChange& c) { told.push_back(c); });

        auto [tx, rx] = rt::make_queue<DriverCmd>();
        commands.emplace(std::move(rx));
        shared = std::make_shared<BoardShared>("B", std::move(tx));
        machine.emplace(shared, std::make_shared<std::atomic<bool>>(false));
        run_actions(machine->hydrate(at()));
        run(input::SavedRead{std::nullopt,
                             SavedRecords{std::optional<bj::value>(), std::optional<bj::value>(),
                                          std::optional<bj::value>()}});
        shared->handles = 1;
        run(input::Open{ws});
        run(input::Realtime{rte::Joined{}});
        quiet();
    }

    // ---- time ----

    std::int64_t wall() const {
        return wall0 + std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    }
    Now at() const { return Now{t0 + now, wall()}; }
    void pass(rt::Duration d) { now += d; }

    // ---- the machine ----

    void run(Input in) { run_actions(machine->step(std::move(in), at())); }

    // Store jobs are answered at once; requests and fetches wait for the test
    // or for quiet().
    void run_actions(std::vector<Action> actions) {
        for (std::size_t i = 0; i < actions.size(); ++i) {
            std::optional<Input> answer;
            std::visit(
                [&](auto& a) {
                    using A = std::decay_t<decltype(a)>;
                    if constexpr (std::is_same_v<A, action::Save>) {
                        answer = input::Saved{};
                    } else if constexpr (std::is_same_v<A, action::PrepareBoard>) {
                        answer = input::BoardPrepared{
                            a.generation,
                            std::make_shared<const std::string>(sync::saved_board_text(a.board))};
                    } else if constexpr (std::is_same_v<A, action::StartSend>) {
                        send = a;
                    } else if constexpr (std::is_same_v<A, action::AbortSend>) {
                        send.reset();
                    } else if constexpr (std::is_same_v<A, action::StartFetch>) {
                        fetches.push_back(a);
                    } else if constexpr (std::is_same_v<A, action::CancelFetch>) {
                        std::erase_if(fetches, [&](const auto& f) { return f.fetch == a.fetch; });
                    }
                },
                actions[i]);
            if (answer) {
                auto more = machine->step(std::move(*answer), at());
                actions.insert(actions.end(), more.begin(), more.end());
            }
        }
    }

    // The user's change; the machine sends it when nothing else is in flight.
    void edit(std::string_view mutation) {
        (void)shared->mutate(mut(mutation), wall(), [this] { return "e" + std::to_string(++ids); });
        wake();
    }
    void wake() {
        while (auto c = commands->try_recv()) {
            run(input::Wake{});
        }
    }

    // ---- the service ----

    // Another writer's call; what it wrote waits in `told` until heard.
    void theirs(const std::string& tool, bj::object args) {
        auto done = service.call(tool, bj::value(std::move(args)), ws);
        ASSERT_TRUE(done) << tool << ": " << done.error().message;
    }
    // The request in flight reaches the service; its answer is kept for later.
    api::ApiResult ours_arrives() {
        EXPECT_TRUE(send) << "nothing is in flight";
        if (!send) {
            return unexpected(api::no_answer("nothing sent"));
        }
        auto done = service.call(send->tool, bj::value(send->args), send->workspace_id);
        EXPECT_TRUE(done) << send->tool << ": " << (done ? "" : done.error().message);
        return done ? api::ApiResult(std::move(*done)) : unexpected(api::no_answer("refused"));
    }
    void answer(api::ApiResult result) {
        const auto s = *send;
        send.reset();
        run(input::Sent{s.send, std::move(result)});
    }
    // Every told row so far reaches the machine, in order; those `untold`
    // leaves out are never heard.
    void hear(const std::function<bool(const mirl_fake::RowChange&)>& untold = {}) {
        auto rows = std::exchange(told, {});
        for (const auto& c : rows) {
            if (!untold || !untold(c)) {
                run(input::Realtime{as_change(c)});
            }
        }
    }
    void drop_told(const std::function<bool(const mirl_fake::RowChange&)>& untold) {
        std::erase_if(told, untold);
    }
    // Every fetch asked for, answered from the service's board as it is now.
    void answer_fetches() {
        auto asked = std::exchange(fetches, {});
        for (const auto& f : asked) {
            auto board = service.call("boards_get", bj::object{{"board_id", "B"}}, ws);
            std::vector<bj::value> tickets;
            for (auto& t : service.tickets_of("B")) {
                tickets.emplace_back(std::move(t));
            }
            run(input::Fetched{
                f.fetch, FetchResult(Snapshot{*board, fetched_tickets(tickets), f.started_at})});
        }
    }

    // Until the machine asks for nothing more: each send reaches the service
    // and is answered after its rows were heard, each fetch is answered, and
    // time runs through every deadline (an hour at most).
    void quiet() {
        const rt::Duration until = now + 1h;
        for (int guard = 0; guard < 10'000; ++guard) {
            wake();
            if (!told.empty()) {
                hear();
                continue;
            }
            if (!fetches.empty()) {
                answer_fetches();
                continue;
            }
            if (send) {
                auto result = ours_arrives();
                hear();
                answer(std::move(result));
                continue;
            }
            const auto next = machine->next_deadline();
            if (!next || *next - t0 > until) {
                return;
            }
            now = std::max(now, *next - t0);
            run(input::Tick{});
        }
        ADD_FAILURE() << "the machine never went quiet";
    }

    // ---- what is shown ----

    sync::BoardState service_board() {
        auto board = service.call("boards_get", bj::object{{"board_id", "B"}}, ws);
        std::vector<bj::value> tickets;
        for (auto& t : service.tickets_of("B")) {
            tickets.emplace_back(std::move(t));
        }
        return snapshot_state(*board, tickets);
    }

    // Once quiet, the confirmed state and the view are the service's board:
    // the rows' lists, titles and positions.
    void expect_the_services_board() {
        auto [base, view, pending] = shared->with_slot([](const Slot& s) {
            return std::tuple{s.engine.base, s.engine.view, s.engine.pending.size()};
        });
        EXPECT_EQ(pending, 0u) << "edits are still unsent";
        const auto theirs = service_board();
        for (const auto* state : {&base, &view}) {
            const char* which = state == &base ? "confirmed state" : "view";
            EXPECT_EQ(state->tickets.size(), theirs.tickets.size()) << which;
            for (const auto& [id, row] : theirs.tickets) {
                auto it = state->tickets.find(id);
                if (it == state->tickets.end()) {
                    ADD_FAILURE() << which << " lacks " << id;
                    continue;
                }
                EXPECT_EQ(it->second->list_id, row->list_id) << which << ": list of " << id;
                EXPECT_EQ(it->second->title, row->title) << which << ": title of " << id;
                EXPECT_EQ(it->second->position, row->position) << which << ": position of " << id;
            }
        }
    }

    mirl_fake::Store service;
    mirl_fake::ChangeSubscription hook;
    std::vector<mirl_fake::RowChange> told;  // written by the service, not yet heard
    const rt::Instant t0 = rt::Instant{} + 24h;
    rt::Duration now{};
    std::optional<rt::QueueReceiver<DriverCmd>> commands;
    std::shared_ptr<BoardShared> shared;
    std::optional<DriverMachine> machine;
    std::optional<action::StartSend> send;
    std::vector<action::StartFetch> fetches;
    int ids = 0;
};

bool renumbered(const mirl_fake::RowChange& c) {
    return c.renumbered;
}

// Realtime drops while our change is in flight; another writer changes the
// same row after ours while the socket is down; the rejoin's fetch brings
// their row; then our answer arrives. Theirs is the newer change, so theirs
// must stay, not our superseded value.
TEST(Races, AFetchDuringOurSendKeepsTheNewerChangeOfAnotherWriter) {
    struct Case {
        const char* name;
        const char* ours;
        const char* tool;  // theirs
        const char* args;
    };
    const Case cases[] = {
        {"rename", R"({"type":"ticket.update","id":"t1","patch":{"title":"ours"}})",
         "tickets_update", R"({"ticket_id":"t1","title":"theirs"})"},
        {"move within the list", R"({"type":"ticket.move","id":"t1","listId":"L1","index":2})",
         "tickets_move", R"({"ticket_id":"t1","target_list_id":"L2","position":0})"},
        {"move to another list", R"({"type":"ticket.move","id":"t1","listId":"L2","index":0})",
         "tickets_move", R"({"ticket_id":"t1","target_list_id":"L1","position":1})"},
        {"create",
         R"({"type":"ticket.create","ticket":{"id":"t9","list_id":"L1","title":"ours","position":0},"index":0})",
         "tickets_update", R"({"ticket_id":"t9","title":"theirs"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Race race({{"t1", "L1", 0}, {"t2", "L1", 1}, {"t3", "L1", 2}, {"t4", "L2", 0}});
        race.pass(10s);
        race.edit(c.ours);
        race.run(input::Realtime{rte::Disconnected{}});
        auto ours = race.ours_arrives();
        race.pass(1s);
        race.theirs(c.tool, parse(c.args).as_object());
        race.drop_told([](const auto&) { return true; });  // the socket was down
        race.pass(1s);
        race.run(input::Realtime{rte::Joined{}});
        race.pass(6s);
        race.run(input::Tick{});
        ASSERT_FALSE(race.fetches.empty()) << "the rejoin fetched nothing";
        race.answer_fetches();
        race.pass(1s);
        race.answer(std::move(ours));
        race.quiet();
        race.expect_the_services_board();
    }
}

// Another writer deletes a ticket, or moves one out, of the list our
// placement lands in, within realtime's delay of ours. The service keeps the
// gap (it renumbers only the rows whose position changes), so it tells no row
// for the siblings below the gap.
TEST(Races, AGapAnotherWriterLeavesKeepsTheServicesPositions) {
    struct Case {
        const char* name;
        const char* ours;
        const char* tool;  // theirs
        const char* args;
        // When their rows are heard: during our send, or after our answer.
        bool theirs_heard_first;
    };
    const char* create =
        R"({"type":"ticket.create","ticket":{"id":"n","list_id":"L1","title":"n","position":0},"index":0})";
    const char* move_in = R"({"type":"ticket.move","id":"t5","listId":"L1","index":0})";
    const char* del = "tickets_delete";
    const char* del_args = R"({"ticket_id":"t2"})";
    const char* out = "tickets_move";
    const char* out_args = R"({"ticket_id":"t2","target_list_id":"L2","position":0})";
    const Case cases[] = {
        {"create at the top after their deletion, heard after our answer", create, del, del_args,
         false},
        {"create at the top after their deletion, heard during our send", create, del, del_args,
         true},
        {"create at the top after their move out, heard after our answer", create, out, out_args,
         false},
        {"move to the top after their deletion, heard after our answer", move_in, del, del_args,
         false},
        {"move to the top after their move out, heard during our send", move_in, out, out_args,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Race race(
            {{"t1", "L1", 0}, {"t2", "L1", 1}, {"t3", "L1", 2}, {"t4", "L1", 3}, {"t5", "L2", 0}});
        race.pass(10s);
        race.theirs(c.tool, parse(c.args).as_object());
        auto their_rows = std::exchange(race.told, {});
        race.pass(50ms);  // within realtime's delay
        race.edit(c.ours);
        auto ours = race.ours_arrives();
        auto our_rows = std::exchange(race.told, {});
        if (c.theirs_heard_first) {
            race.told = their_rows;
            race.hear();
        }
        race.told = our_rows;
        race.hear();
        race.answer(std::move(ours));
        if (!c.theirs_heard_first) {
            race.told = their_rows;
            race.hear();
        }
        race.quiet();
        race.expect_the_services_board();
    }
}

// A sibling's row heard while our placement is on its way (another writer
// renamed ta; its row carries the position before ours) must not be laid
// back over the renumbering our placement made on the service, whether the
// service tells that renumbering late or not at all.
TEST(Races, ASiblingRowHeardBeforeOurPlacementIsNotLaidBackOverItsRenumbering) {
    for (const bool told_late : {false, true}) {
        SCOPED_TRACE(told_late ? "renumbering told after the answer" : "renumbering untold");
        Race race({{"tb", "L1", 0}, {"ta", "L1", 1}});
        race.pass(10s);
        race.edit(
            R"({"type":"ticket.create","ticket":{"id":"n","list_id":"L1","title":"n","position":0},"index":0})");
        race.theirs("tickets_update", bj::object{{"ticket_id", "ta"}, {"title", "theirs"}});
        race.hear();
        auto ours = race.ours_arrives();
        auto renumbering = race.told;
        race.hear(renumbered);
        race.answer(std::move(ours));
        if (told_late) {
            std::erase_if(renumbering, [](const auto& c) { return !c.renumbered; });
            race.told = renumbering;
            race.hear();
        }
        race.quiet();
        race.expect_the_services_board();
    }
}

}  // namespace
}  // namespace mirl_core::driver::race_tests
