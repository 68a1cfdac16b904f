// Deterministic simulation of a board's driver: the state machine against the
// fake service's board store (the same tool calls, creates deduplicated by
// their idempotency key) on simulated time, with a user who edits, a network
// that fails in every way the driver must survive, another writer, realtime
// trouble, failing saves, boards stored whole beside the saves, and restarts
// through the saved records, graceful or killed at any point. The service
// behaves as real ones do, each seed mixing its own share of: gaps left by a
// deletion or a move out (a placement writes only the rows whose position
// changes), renumbering told late or never, answers without a row or without
// a date, realtime rows reaching the driver in batches, another writer
// changing a list just before our placement reaches it, and realtime cut
// while our change is in flight with the rejoin's fetch landing before our
// answer. Once quiet the board must be the service's, positions included.
// One seed decides everything, so a failing seed replays exactly:
//
//     MIRL_SIM_SEED=1234 build/test/mirl-core/tests/mirl_driver_tests --gtest_filter='Simulation*'
//
// MIRL_SIM_SEEDS=<n> runs more seeds than the test command does.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json/serialize.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <typeinfo>
#include <variant>
#include <vector>

#include "driver/machine.hpp"
#include "driver/support.hpp"
#include "fake_service/store.hpp"
#include "rt/queue.hpp"
#include "sync/transport.hpp"
#include "util/json.hpp"

namespace mirl_core::driver {
namespace {

using namespace std::chrono_literals;
using namespace testing;
namespace ev = driver::event;
namespace rte = driver::rt_event;

constexpr std::string_view workspace_id = "W";
constexpr std::string_view board_id = "B";

// Each seed is one short session: many seeds find more than long ones.
constexpr int steps_per_seed = 80;

// What went wrong, with enough to find it again.
struct Failure {
    std::string what;
};

class World {
  public:
    explicit World(std::uint64_t seed, bool trace = false) : rng_(seed), trace_(trace) {
        // The service stamps rows by its own clock, which the computer's may
        // be behind (the service ahead by ten minutes, an hour, a day) or
        // ahead of.
        skew_ = one_of<std::int64_t>({0, 600'000, 3'600'000, 86'400'000, -3'600'000});
        // Each behaviour is on in about half the seeds, so most seeds mix
        // several and some keep the plain service.
        auto some = [&](std::vector<double> shares) {
            return chance(0.5) ? one_of<double>(shares) : 0.0;
        };
        profile_.untold = some({0.3, 1.0});
        profile_.late = some({0.3, 1.0});
        profile_.bare = some({0.2, 0.5});
        profile_.undated = some({0.2, 0.5});
        profile_.batch_ms = chance(0.5) ? one_of<int>({50, 300, 1500}) : 0;
        profile_.gap_race = some({0.2, 0.5});
        profile_.rejoin_race = some({0.1, 0.3});
        service_.set_clock([this] { return wall() + skew_; });
        hook_ =
            service_.on_change([this](const mirl_fake::RowChange& c) { changes_.push_back(c); });
        (void)service_.add_workspace(mirl_fake::Workspace{std::string(workspace_id), "Work", "w"});
        (void)service_.add_board(bj::object{{"id", board_id},
                                            {"workspace_id", workspace_id},
                                            {"title", "Board"},
                                            {"key_prefix", "K"}});
        for (int l = 1; l <= 3; ++l) {
            const std::string list = "L" + std::to_string(l);
            (void)service_.add_list(
                bj::object{{"id", list}, {"board_id", board_id}, {"title", list}});
            for (int t = 1; t <= 1; ++t) {
                (void)service_.add_ticket(bj::object{
                    {"id", list + "-t" + std::to_string(t)}, {"list_id", list}, {"title", "seed"}});
            }
        }
        changes_.clear();
        note_service_rows();
    }

    // How often the stored records were checked at a restart, and how often
    // the records held the whole confirmed state and were checked against it.
    struct Checks {
        std::uint64_t records = 0;
        std::uint64_t whole = 0;
    };
    Checks checks() const { return checks_; }

    // The user's session with faults, then a calm end; the failures found.
    std::vector<Failure> run(int steps) {
        ui_open_ = chance(0.7);
        start_driver();
        for (int i = 0; i < steps && failures_.empty(); ++i) {
            const double r = unit();
            if (r < 0.35) {
                ui_edit();
            } else if (r < 0.75) {
                advance(std::chrono::milliseconds(pick(0, 2500)));
            } else if (r < 0.82) {
                other_writer();
            } else if (r < 0.86) {
                realtime_trouble();
            } else if (r < 0.90) {
                toggle_open();
            } else if (r < 0.93) {
                restart(/*graceful=*/true);
            } else if (r < 0.96) {
                restart(/*graceful=*/false);
            } else if (r < 0.97) {
                command(input::Kick{});
            } else {
                advance(std::chrono::milliseconds(pick(20'000, 60'000)));
            }
        }
        if (failures_.empty()) {
            calm_end();
        }
        return failures_;
    }

  private:
    // ---- randomness ----

    double unit() { return std::uniform_real_distribution<double>(0.0, 1.0)(rng_); }
    bool chance(double p) { return unit() < p; }
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    template <class T>
    const T& one_of(const std::vector<T>& items) {
        return items.at(static_cast<std::size_t>(pick(0, static_cast<int>(items.size()) - 1)));
    }

    // ---- time ----

    std::int64_t wall() const { return wall0_ + ms(now_ - t0_); }
    static std::int64_t ms(rt::Duration d) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    }
    Now at_now() const { return Now{now_, wall()}; }
    rt::Duration latency() { return std::chrono::milliseconds(pick(5, 400)); }

    // ---- the network, as events in time order ----

    struct SendArrives {
        std::uint64_t send;
        std::optional<std::string> workspace;
        std::string tool;
        bj::object args;
    };
    struct SendAnswer {
        std::uint64_t send;
        api::ApiResult result;
    };
    struct FetchArrives {
        std::uint64_t fetch;
        std::optional<std::string> workspace;
        std::int64_t started_at;
    };
    struct FetchAnswer {
        std::uint64_t fetch;
        FetchResult result;
    };
    struct Deliver {
        driver::RtEvent event;
    };
    struct Reconnect {};
    struct Rejoin {};
    // The answer of the store job the driver waits for.
    struct StoreDone {
        Input answer;
    };
    // A whole board turned into text, which takes long on a big board.
    struct BoardReady {
        input::BoardPrepared answer;
    };
    using What = std::variant<SendArrives, SendAnswer, FetchArrives, FetchAnswer, Deliver,
                              Reconnect, Rejoin, StoreDone, BoardReady>;
    struct Event {
        std::uint64_t life;  // the driver it belongs to
        What what;
    };
    using Key = std::pair<rt::Instant, std::uint64_t>;

    Key schedule(rt::Duration after, What what) {
        Key key{now_ + after, ++order_};
        events_.emplace(key, Event{life_, std::move(what)});
        return key;
    }

    // Realtime events reach the driver in the order the service sent them;
    // `late` holds this one (and so all after it) back. With batches the link
    // hands them over in bursts.
    void deliver(driver::RtEvent event, rt::Duration late = {}) {
        rt::Instant at = std::max(rt_clock_, now_ + latency() + late);
        if (profile_.batch_ms > 0) {
            const auto window = std::chrono::milliseconds(profile_.batch_ms);
            const auto since = at - t0_;
            at = t0_ + ((since + window - rt::Duration(1)) / window) * window;
        }
        rt_clock_ = at;
        Key key{at, ++order_};
        events_.emplace(key, Event{life_, Deliver{std::move(event)}});
    }

    // Runs everything due up to `span` from now, the machine's deadlines included.
    void advance(rt::Duration span) {
        const rt::Instant until = now_ + span;
        for (int guard = 0; failures_.empty(); ++guard) {
            if (guard > 100'000) {
                fail("time does not move on: the driver keeps itself busy");
                return;
            }
            std::optional<rt::Instant> next;
            if (!events_.empty()) {
                next = events_.begin()->first.first;
            }
            const auto deadline = machine_->next_deadline();
            const bool tick_first = deadline && (!next || *deadline <= *next);
            if (tick_first) {
                next = deadline;
            }
            if (!next || *next > until) {
                break;
            }
            now_ = std::max(now_, *next);
            if (tick_first) {
                feed(input::Tick{});
                continue;
            }
            auto node = events_.extract(events_.begin());
            happen(std::move(node.mapped()));
        }
        now_ = std::max(now_, until);
    }

    void happen(Event e) {
        std::visit(
            [&](auto& w) {
                using W = std::decay_t<decltype(w)>;
                if constexpr (std::is_same_v<W, SendArrives>) {
                    arrive(w, e.life);
                } else if constexpr (std::is_same_v<W, FetchArrives>) {
                    arrive(w, e.life);
                } else if constexpr (std::is_same_v<W, Reconnect>) {
                    connected_ = true;
                    if (subscribed_) {
                        joined_ = true;
                        deliver(rte::Joined{});
                    }
                } else if constexpr (std::is_same_v<W, Rejoin>) {
                    if (connected_ && subscribed_ && !joined_) {
                        joined_ = true;
                        deliver(rte::Joined{});
                    }
                } else if (e.life == life_) {
                    // Answers and realtime events of a driver that has gone are lost.
                    if constexpr (std::is_same_v<W, SendAnswer>) {
                        answer_send(std::move(w));
                    } else if constexpr (std::is_same_v<W, FetchAnswer>) {
                        feed(input::Fetched{w.fetch, std::move(w.result)});
                    } else if constexpr (std::is_same_v<W, Deliver>) {
                        feed(take_batch(std::move(w.event), e.life));
                    } else if constexpr (std::is_same_v<W, StoreDone>) {
                        store_done(std::move(w.answer));
                    } else if constexpr (std::is_same_v<W, BoardReady>) {
                        feed(std::move(w.answer));
                    }
                }
            },
            e.what);
    }

    // The realtime events due now behind `first`, taken in one input as the
    // shell takes the events waiting in its queue (up to 500).
    input::Realtime take_batch(driver::RtEvent first, std::uint64_t life) {
        input::Realtime batch{std::move(first)};
        while (profile_.batch_ms > 0 && !events_.empty() && batch.more.size() < 499) {
            auto it = events_.begin();
            auto* d = std::get_if<Deliver>(&it->second.what);
            if (d == nullptr || it->second.life != life || it->first.first > now_) {
                break;
            }
            batch.more.push_back(std::move(d->event));
            events_.erase(it);
        }
        if (!batch.more.empty()) {
            ++races_.batches;
        }
        return batch;
    }

    // The list a placement of ours lands in, when it is one.
    static std::optional<std::string> placed_in(const std::string& tool, const bj::object& args) {
        const char* key = tool == "tickets_create" ? "list_id"
                          : tool == "tickets_move" ? "target_list_id"
                                                   : nullptr;
        if (key == nullptr) {
            return std::nullopt;
        }
        const auto* list = args.if_contains(key);
        if (list == nullptr || !list->is_string()) {
            return std::nullopt;
        }
        return std::string(list->get_string());
    }

    // Another writer deletes a ticket of the list, or moves one out of it,
    // just before our placement there reaches the service: a gap our
    // confirmation cannot know about.
    void gap_before(const std::string& list) {
        std::vector<bj::object> in_list;
        for (auto& t : service_.tickets_of(board_id)) {
            if (t.at("list_id").as_string() == list) {
                in_list.push_back(std::move(t));
            }
        }
        auto lists = service_.lists_of(board_id);
        if (in_list.empty()) {
            return;
        }
        ++races_.gaps;
        const auto& victim = one_of(in_list).at("id");
        note("another writer leaves a gap in " + list);
        const std::optional<std::string> ws(workspace_id);
        if (chance(0.5) || lists.size() < 2) {
            (void)service_.call("tickets_delete", bj::object{{"ticket_id", victim}}, ws);
        } else {
            std::string to = list;
            while (to == list) {
                to = std::string(one_of(lists).at("id").as_string());
            }
            (void)service_.call(
                "tickets_move",
                bj::object{{"ticket_id", victim}, {"target_list_id", to}, {"position", pick(0, 3)}},
                ws);
        }
        publish_changes();
    }

    // Realtime goes down while our change is in flight, another writer
    // changes the same row after ours while it is down, the rejoin's fetch
    // brings their row, and only then does our answer arrive.
    bool rejoin_race(const SendArrives& s) {
        std::optional<std::string> ticket;
        if (const auto* id = s.args.if_contains("ticket_id"); id != nullptr && id->is_string()) {
            ticket = std::string(id->get_string());
        } else if (const auto* id = s.args.if_contains("id");
                   id != nullptr && id->is_string() && s.tool == "tickets_create") {
            ticket = std::string(id->get_string());
        }
        if (!ticket || s.tool == "tickets_delete" || !connected_ || !subscribed_ || !joined_ ||
            !service_.ticket(*ticket)) {
            return false;
        }
        ++races_.rejoins;
        note("realtime drops while " + s.tool + " of " + *ticket + " is in flight");
        connected_ = false;
        joined_ = false;
        deliver(rte::Disconnected{});
        const std::optional<std::string> ws(workspace_id);
        auto lists = service_.lists_of(board_id);
        if (chance(0.5) || lists.empty()) {
            (void)service_.call(
                "tickets_update",
                bj::object{{"ticket_id", *ticket}, {"title", "theirs " + std::to_string(++made_)}},
                ws);
        } else {
            (void)service_.call("tickets_move",
                                bj::object{{"ticket_id", *ticket},
                                           {"target_list_id", one_of(lists).at("id")},
                                           {"position", pick(0, 3)}},
                                ws);
        }
        publish_changes();
        schedule(std::chrono::milliseconds(pick(10, 200)), Reconnect{});
        return true;
    }

    // A request reaches the service (or not).
    void arrive(SendArrives& s, std::uint64_t life) {
        note("service <- " + s.tool + " " + bj::serialize(s.args));
        rt::Duration hold{};
        auto answer = [&](api::ApiResult r) {
            Key key{now_ + latency() + hold, ++order_};
            events_.emplace(key, Event{life, SendAnswer{s.send, std::move(r)}});
        };
        sends_.erase(s.send);
        const double r = faults_ ? unit() : 1.0;
        if (r < 0.08) {
            answer(
                unexpected(api::ApiError(api::api_error::Unavailable{"down", std::nullopt, 503})));
        } else if (r < 0.12) {
            const auto wait = std::chrono::seconds(pick(1, 20));
            answer(unexpected(api::ApiError(api::api_error::Unavailable{"slow down", wait, 429})));
        } else if (r < 0.15) {
            answer(unexpected(api::ApiError(api::api_error::Unauthorized{})));
        } else if (r < 0.19) {
            // A gateway's own page in front of the service.
            const std::uint16_t status = static_cast<std::uint16_t>(one_of<int>({403, 404, 413}));
            answer(unexpected(api::ApiError(api::api_error::Rejected{
                "Request failed (" + std::to_string(status) + ")", status, false})));
        } else if (r < 0.23) {
            answer(unexpected(api::no_answer("connection reset")));
        } else {
            if (auto list = placed_in(s.tool, s.args);
                list && faults_ && chance(profile_.gap_race)) {
                gap_before(*list);
            }
            auto result = service_.call(s.tool, bj::value(s.args), s.workspace);
            // After saves failed, a restart may resume an older version of a
            // creation that went out since: the service then refuses it.
            if (s.tool == "tickets_create" && !result && result.error().status == 409 &&
                !disk_was_behind_) {
                fail("a ticket was created twice: " + result.error().message);
            }
            if (s.tool == "lists_create" && result) {
                made_lists_.insert(std::string(s.args.at("id").as_string()));
            }
            publish_changes(true);
            if (result && faults_ && chance(profile_.rejoin_race) && rejoin_race(s)) {
                // Held past the 5-second spacing of fetches, so that the
                // rejoin's fetch lands first.
                hold = std::chrono::milliseconds(pick(6'500, 9'000));
            }
            if (r < 0.30) {
                // Applied, but the answer is lost on the way back.
                answer(unexpected(api::no_answer("connection reset")));
            } else if (result) {
                answer(api::ApiResult(shape_answer(s, std::move(*result))));
            } else {
                answer(unexpected(api::ApiError(api::api_error::Rejected{
                    result.error().message, static_cast<std::uint16_t>(result.error().status),
                    true})));
            }
        }
    }

    // Some services answer a change without its row, or with a row that
    // carries no date.
    bj::value shape_answer(const SendArrives& s, bj::value result) {
        if (!result.is_object() || !faults_) {
            return result;
        }
        const std::string id = [&] {
            for (const char* key : {"ticket_id", "id", "list_id"}) {
                if (const auto* v = s.args.if_contains(key); v != nullptr && v->is_string()) {
                    return std::string(v->get_string());
                }
            }
            return std::string();
        }();
        if (chance(profile_.bare)) {
            ++races_.bare;
            approximate_.insert(id);
            return bj::object{{"success", true}};
        }
        if (chance(profile_.undated)) {
            ++races_.undated;
            approximate_.insert(id);
            result.as_object().erase("updated_at");
        }
        return result;
    }

    void arrive(FetchArrives& f, std::uint64_t life) {
        auto answer = [&](FetchResult r) {
            Key key{now_ + latency(), ++order_};
            fetch_answers_[f.fetch] = key;
            events_.emplace(key, Event{life, FetchAnswer{f.fetch, std::move(r)}});
        };
        fetches_.erase(f.fetch);
        const double r = faults_ ? unit() : 1.0;
        if (r < 0.1) {
            answer(
                unexpected(api::ApiError(api::api_error::Unavailable{"down", std::nullopt, 502})));
            return;
        }
        if (r < 0.13) {
            answer(unexpected(
                api::ApiError(api::api_error::Rejected{"Request failed (403)", 403, false})));
            return;
        }
        auto board = service_.call("boards_get", bj::object{{"board_id", board_id}}, f.workspace);
        Snapshot snapshot{board ? std::move(*board) : bj::value(), {}, f.started_at};
        for (std::int64_t offset = 0;;) {
            auto page = service_.call("tickets_list",
                                      bj::object{{"board_id", board_id},
                                                 {"include_details", true},
                                                 {"limit", ticket_page_size},
                                                 {"offset", offset}},
                                      f.workspace);
            if (!page) {
                fail("tickets_list refused: " + page.error().message);
                return;
            }
            auto read = read_ticket_page(std::move(*page));
            offset += static_cast<std::int64_t>(read->tickets.size());
            for (auto& row : fetched_tickets(std::move(read->tickets))) {
                snapshot.tickets.push_back(std::move(row));
            }
            if (!read->more) {
                break;
            }
        }
        if (!board) {
            fail("boards_get refused: " + board.error().message);
            return;
        }
        answer(std::move(snapshot));
    }

    void answer_send(SendAnswer a) {
        auto entry = sent_entries_.find(a.send);
        // A delete the service no longer finds, or a list it has already
        // made, was done before: no refusal.
        bool done_before = false;
        if (!a.result && entry != sent_entries_.end()) {
            const auto* r = std::get_if<api::api_error::Rejected>(&a.result.error());
            done_before =
                r != nullptr && r->from_service &&
                sync::transport::refusal_as_done(entry->second.second, r->status, r->message)
                    .has_value();
        }
        const bool final_refusal =
            !done_before && !a.result && api::is_final_refusal(a.result.error());
        if (final_refusal && entry != sent_entries_.end()) {
            if (const auto* made = std::get_if<sync::ListCreate>(&entry->second.second);
                made != nullptr && made_lists_.contains(made->list.id)) {
                fail("list " + made->list.id + ", which the service made, was refused");
            }
        }
        const bool accepted = a.result.has_value() || done_before;
        std::optional<std::string> expected_refusal;
        if (final_refusal && entry != sent_entries_.end()) {
            expected_refusal =
                refused_change_text(entry->second.second, api::display_text(a.result.error()));
        }
        // An answer that comes while the driver waits for the disk is taken,
        // and told, after the disk's answer.
        const bool held = machine_->awaiting();
        auto evs = feed(input::Sent{a.send, std::move(a.result)});
        if (entry == sent_entries_.end()) {
            return;
        }
        if (accepted || final_refusal) {
            settled_.insert(entry->second.first);
        }
        if (expected_refusal && !held) {
            const bool ordered =
                evs.size() >= 2 &&
                evs[0] == driver::CoreEvent(ev::BoardChanged{std::string(board_id)}) &&
                evs[1] == driver::CoreEvent(ev::Refused{std::string(board_id), *expected_refusal});
            if (!ordered) {
                fail("a refused change was not told as BoardChanged, then Refused(\"" +
                     *expected_refusal + "\")");
            }
        }
        sent_entries_.erase(entry);
    }

    // The service's committed row changes reach the driver while it listens;
    // the siblings our placement renumbered may be told late, or not at all
    // (another writer's are told: the driver could not know of them
    // otherwise but by fetching at every move it hears).
    void publish_changes(bool ours = false) {
        auto changes = std::exchange(changes_, {});
        note_service_rows(changes);
        const rt::Duration late = ours && faults_ && chance(profile_.late)
                                      ? rt::Duration(std::chrono::milliseconds(pick(300, 3000)))
                                      : rt::Duration{};
        for (auto& c : changes) {
            note("service: " + c.table + " " + std::string(mirl_fake::change_kind_name(c.kind)) +
                 " " +
                 bj::serialize(c.kind == mirl_fake::ChangeKind::Delete ? c.old_record : c.record));
            if (c.table == "tickets" && c.kind == mirl_fake::ChangeKind::Insert) {
                if (!created_.insert(std::string(c.record.at("id").as_string())).second) {
                    fail("ticket " + std::string(c.record.at("id").as_string()) +
                         " was inserted twice");
                }
            }
            if (!(connected_ && subscribed_ && joined_)) {
                continue;
            }
            if (ours && c.renumbered && faults_ && chance(profile_.untold)) {
                ++races_.untold;
                continue;
            }
            realtime::ChangeKind kind =
                c.kind == mirl_fake::ChangeKind::Insert   ? realtime::ChangeKind::Insert
                : c.kind == mirl_fake::ChangeKind::Update ? realtime::ChangeKind::Update
                                                          : realtime::ChangeKind::Delete;
            deliver(
                rte::Change{realtime::ChangeEvent{
                    c.table, c.record.empty() ? bj::value(nullptr) : bj::value(std::move(c.record)),
                    c.old_record.empty() ? bj::value(nullptr) : bj::value(std::move(c.old_record)),
                    kind}},
                c.renumbered ? late : rt::Duration{});
            races_.late += c.renumbered && late > rt::Duration{} ? 1 : 0;
        }
    }

    // ---- the driver ----

    static std::string describe_input(const Input& in) {
        return std::visit(
            [](const auto& x) -> std::string {
                using X = std::decay_t<decltype(x)>;
                if constexpr (std::is_same_v<X, input::Realtime>) {
                    return std::visit(
                        [](const auto& e) -> std::string {
                            using E = std::decay_t<decltype(e)>;
                            if constexpr (std::is_same_v<E, rte::Change>) {
                                return "Change " + e.change.table + " " +
                                       bj::serialize(e.change.kind == realtime::ChangeKind::Delete
                                                         ? e.change.old_record
                                                         : e.change.record);
                            } else {
                                std::ostringstream os;
                                os << e;
                                return os.str();
                            }
                        },
                        x.event);
                } else if constexpr (std::is_same_v<X, input::Sent>) {
                    std::ostringstream os;
                    os << "Sent " << x.send << " ";
                    if (x.result) {
                        os << bj::serialize(*x.result);
                    } else {
                        os << x.result.error();
                    }
                    return os.str();
                } else if constexpr (std::is_same_v<X, input::Fetched>) {
                    std::ostringstream os;
                    os << "Fetched " << x.fetch << " ";
                    if (x.result) {
                        os << "started " << x.result->started_at << " "
                           << to_json_text(snapshot_state(x.result->board, x.result->tickets));
                    } else {
                        os << x.result.error();
                    }
                    return os.str();
                } else {
                    return typeid(X).name();
                }
            },
            in);
    }

    void start_driver() {
        ++life_;
        auto [tx, rx] = rt::make_queue<DriverCmd>();
        commands_.emplace(std::move(rx));
        shared_ = std::make_shared<BoardShared>(std::string(board_id), std::move(tx));
        machine_.emplace(shared_, warned_);
        // Small limits store the whole board often, beside the saves; a
        // spacing makes the rows record outgrow its limit meanwhile.
        machine_->set_save_rules(
            SaveRules{static_cast<std::size_t>(one_of<int>({0, 1, 3, 2000})),
                      static_cast<std::size_t>(one_of<int>({0, 2})),
                      std::chrono::milliseconds(one_of<int>({0, 0, 2000, 30'000}))});
        save_failed_ = false;
        last_status_ = driver::SyncStatus::Synced;
        before_step_ = shared_->with_slot([](const Slot& s) { return s.engine.base; });
        carry_out(machine_->hydrate(at_now()));
        if (ui_open_) {
            shared_->handles = 1;
            command(
                input::Open{chance(0.8) ? std::optional<std::string>(workspace_id) : std::nullopt});
        }
    }

    // Steps the machine and carries out what it decided; answers the events
    // it sent on the way.
    std::vector<driver::CoreEvent> feed(Input in) {
        if (trace_) {
            note("driver <- " + describe_input(in));
        }
        std::vector<driver::CoreEvent> sent;
        before_step_ = shared_->with_slot([](const Slot& s) { return s.engine.base; });
        carry_out(machine_->step(std::move(in), at_now()), &sent);
        return sent;
    }

    void command(Input in) {
        drain_commands();
        feed(std::move(in));
    }

    // What BoardShared::mutate put on the queue.
    void drain_commands() {
        while (auto c = commands_->try_recv()) {
            if (std::holds_alternative<cmd::Wake>(*c)) {
                feed(input::Wake{});
            }
        }
    }

    void carry_out(std::vector<Action> actions, std::vector<driver::CoreEvent>* sent = nullptr) {
        changed_in_step_ = false;
        std::deque<Action> todo(std::make_move_iterator(actions.begin()),
                                std::make_move_iterator(actions.end()));
        while (!todo.empty()) {
            Action a = std::move(todo.front());
            todo.pop_front();
            if (trace_) {
                note("driver -> " + describe(std::vector<Action>{a}));
            }
            std::optional<Input> answer;
            std::visit(
                [&](auto& x) {
                    using X = std::decay_t<decltype(x)>;
                    if constexpr (std::is_same_v<X, action::ReadSaved>) {
                        if (chance(0.2)) {
                            ui_edit();  // the user is quicker than the disk
                        }
                        store_job(read_saved());
                    } else if constexpr (std::is_same_v<X, action::SetAside>) {
                        fail("a saved outbox could not be used");
                        answer = input::SetAsideDone{true};
                    } else if constexpr (std::is_same_v<X, action::Save>) {
                        store_job(save(x.parts));
                    } else if constexpr (std::is_same_v<X, action::PrepareBoard>) {
                        // A job that fails now and then, answered after a while.
                        input::BoardPrepared ready{x.generation, nullptr};
                        if (!faults_ || chance(0.95)) {
                            ready.text = std::make_shared<const std::string>(board_text(x.board));
                        }
                        schedule(std::chrono::milliseconds(pick(1, 1500)),
                                 BoardReady{std::move(ready)});
                    } else if constexpr (std::is_same_v<X, action::StartSend>) {
                        auto head = shared_->with_slot([](const Slot& s) {
                            return std::pair{s.engine.in_flight.value_or(""),
                                             s.engine.pending.front().mutation};
                        });
                        sent_entries_[x.send] = head;
                        sends_[x.send] = schedule(
                            latency(), SendArrives{x.send, x.workspace_id, x.tool, x.args});
                    } else if constexpr (std::is_same_v<X, action::AbortSend>) {
                        cancel(sends_, x.send);
                    } else if constexpr (std::is_same_v<X, action::StartFetch>) {
                        fetches_[x.fetch] = schedule(
                            latency(), FetchArrives{x.fetch, x.workspace_id, x.started_at});
                    } else if constexpr (std::is_same_v<X, action::CancelFetch>) {
                        cancel(fetches_, x.fetch);
                        cancel(fetch_answers_, x.fetch);
                    } else if constexpr (std::is_same_v<X, action::Subscribe>) {
                        subscribed_ = true;
                        joined_ = false;
                        if (connected_) {
                            joined_ = true;
                            deliver(rte::Joined{});
                        }
                    } else if constexpr (std::is_same_v<X, action::Unsubscribe>) {
                        subscribed_ = false;
                        joined_ = false;
                    } else if constexpr (std::is_same_v<X, action::Emit>) {
                        changed_in_step_ |= std::holds_alternative<ev::BoardChanged>(x.event);
                        check_event(x.event);
                        if (sent != nullptr) {
                            sent->push_back(std::move(x.event));
                        }
                    } else if constexpr (std::is_same_v<X, action::Log>) {
                        // Nothing damages the simulated disk: a record the
                        // next start drops was written so.
                        if (x.line.starts_with("Couldn't read")) {
                            fail("a start dropped a stored record: " + x.line);
                        }
                    } else if constexpr (std::is_same_v<X, action::Finish>) {
                        stopped_ = true;
                    }
                },
                a);
            if (answer) {
                auto more = machine_->step(std::move(*answer), at_now());
                todo.insert(todo.end(), std::make_move_iterator(more.begin()),
                            std::make_move_iterator(more.end()));
            }
        }
        check_status();
    }

    void cancel(std::map<std::uint64_t, Key>& pending, std::uint64_t id) {
        if (auto it = pending.find(id); it != pending.end()) {
            events_.erase(it->second);
            pending.erase(it);
        }
    }

    // The records go through their stored text when they are read, as from
    // the store; kept as records in between, which saves the simulation a
    // text per save.
    input::SavedRead read_saved() {
        auto read = [&](const std::optional<std::string>& text) -> StoreRead {
            if (!text) {
                return std::optional<bj::value>();
            }
            auto v = mirl_core::json::parse(*text);
            EXPECT_TRUE(v) << v.error();
            return std::optional<bj::value>(std::move(*v));
        };
        std::optional<std::string> board;
        std::optional<std::string> outbox;
        std::optional<std::string> rows;
        if (disk_board_) {
            board = sync::saved_board_text(*disk_board_);
        }
        if (disk_outbox_) {
            outbox = sync::saved_outbox_text(*disk_outbox_);
        }
        if (disk_rows_) {
            rows = saved_rows_text(*disk_rows_);
        }
        return input::SavedRead{std::nullopt, SavedRecords{read(board), read(outbox), read(rows)}};
    }

    input::Saved save(SaveParts& parts) {
        if (faults_ && chance(0.05)) {
            save_failed_ = true;
            return input::Saved{"local database error: database or disk is full"};
        }
        // One transaction: all of it is on the disk, or none.
        if (parts.outbox) {
            if (auto* o = std::get_if<sync::SavedOutbox>(&*parts.outbox)) {
                disk_outbox_ = std::move(*o);
            } else {
                disk_outbox_.reset();
            }
        }
        if (parts.rows) {
            disk_rows_ = std::move(*parts.rows);
        }
        if (parts.board) {
            if (auto* text = std::get_if<std::shared_ptr<const std::string>>(&parts.board->board)) {
                auto read = sync::read_saved_board(*mirl_core::json::parse(**text));
                EXPECT_TRUE(read) << read.error();
                disk_board_ = std::move(*read);
            } else {
                disk_board_ = std::move(std::get<sync::SavedBoard>(parts.board->board));
            }
        }
        // What the stored records must give back at a restart from here: the
        // confirmed state when the save was taken, which is before the step
        // changed it when the save came before the step told of a change (a
        // save taken before a long step).
        committed_ = shared_->with_slot([&](const Slot& s) {
            return Committed{changed_in_step_ ? s.engine.base : before_step_,
                             machine_->saving_whole_state()};
        });
        return input::Saved{};
    }

    void check_event(const driver::CoreEvent& e) {
        if (const auto* s = std::get_if<ev::SyncChanged>(&e)) {
            if (s->status == last_status_) {
                fail("SyncChanged repeated the status " +
                     std::string(driver::to_string(s->status)));
            }
            last_status_ = s->status;
        }
        if (const auto* w = std::get_if<ev::Warning>(&e)) {
            if (w->message != driver::cannot_save_warning) {
                fail("an unknown warning: " + w->message);
            }
        }
    }

    void check_status() {
        if (!stopped_ && !machine_->awaiting() && machine_->loaded() &&
            machine_->status() != last_status_) {
            fail("the reported status " + std::string(driver::to_string(last_status_)) +
                 " is not the driver's " + std::string(driver::to_string(machine_->status())));
        }
    }

    // ---- the user ----

    void ui_edit() {
        auto v = shared_->with_slot([](const Slot& s) { return s.engine.view; });
        std::vector<std::string> lists;
        std::vector<std::string> tickets;
        for (const auto& [id, l] : v.lists) {
            lists.push_back(id);
        }
        for (const auto& [id, t] : v.tickets) {
            tickets.push_back(id);
        }
        std::optional<sync::Mutation> m;
        const double r = unit();
        if ((r < 0.3 || tickets.empty()) && !lists.empty()) {
            sync::SyncTicket t;
            t.id = "u" + std::to_string(++made_);
            t.list_id = one_of(lists);
            t.title = "new " + std::to_string(made_);
            if (chance(0.3)) {
                t.extra.insert_or_assign("priority", one_of<std::string>({"high", "low"}));
            }
            m = sync::TicketCreate{std::move(t), pick(0, 4)};
        } else if (r < 0.6 && !tickets.empty()) {
            m = sync::TicketUpdate{one_of(tickets),
                                   bj::object{{"title", "edit " + std::to_string(++made_)}},
                                   std::nullopt};
        } else if (r < 0.75 && !tickets.empty() && !lists.empty()) {
            m = sync::TicketMove{one_of(tickets), one_of(lists), pick(0, 3)};
        } else if (r < 0.82 && !tickets.empty()) {
            m = sync::TicketDelete{one_of(tickets)};
        } else if (r < 0.88) {
            sync::SyncList l;
            l.id = "ul" + std::to_string(++made_);
            l.board_id = std::string(board_id);
            l.title = "list " + std::to_string(made_);
            m = sync::ListCreate{std::move(l), pick(0, 3)};
        } else if (r < 0.95 && !lists.empty()) {
            m = sync::ListUpdate{one_of(lists),
                                 bj::object{{"title", "renamed " + std::to_string(++made_)}}};
        } else if (r < 0.98 && !lists.empty()) {
            m = sync::ListMove{one_of(lists), pick(0, 3)};
        } else if (lists.size() > 2) {
            m = sync::ListDelete{one_of(lists)};
        }
        if (!m) {
            return;
        }
        note("ui edit " + to_json_text(*m));
        const std::string id = shared_->mutate(std::move(*m), wall(),
                                               [this] { return "e" + std::to_string(++entries_); });
        if (stopped_ && !id.empty()) {
            fail("a stopped driver took an edit");
        }
        if (!id.empty()) {
            made_at_.try_emplace(id, wall());
            changed_at_[id] = wall();
        }
        if (!machine_->awaiting()) {
            drain_commands();
        }
    }

    void toggle_open() {
        ui_open_ = !ui_open_;
        note(ui_open_ ? "ui opens the board" : "ui closes the board");
        if (ui_open_) {
            shared_->handles = 1;
            command(input::Open{std::string(workspace_id)});
        } else {
            shared_->handles = 0;
            command(input::Close{});
        }
    }

    // ---- another writer and the realtime link ----

    void other_writer() {
        note("another writer");
        auto lists = service_.lists_of(board_id);
        auto tickets = service_.tickets_of(board_id);
        const std::optional<std::string> ws(workspace_id);
        const double r = unit();
        if (r < 0.4 && !tickets.empty()) {
            (void)service_.call("tickets_update",
                                bj::object{{"ticket_id", one_of(tickets).at("id")},
                                           {"title", "theirs " + std::to_string(++made_)}},
                                ws);
        } else if (r < 0.6 && !lists.empty()) {
            (void)service_.call("tickets_create",
                                bj::object{{"id", "o" + std::to_string(++made_)},
                                           {"board_id", board_id},
                                           {"list_id", one_of(lists).at("id")},
                                           {"title", "theirs"}},
                                ws);
        } else if (r < 0.75 && !tickets.empty() && !lists.empty()) {
            (void)service_.call("tickets_move",
                                bj::object{{"ticket_id", one_of(tickets).at("id")},
                                           {"target_list_id", one_of(lists).at("id")},
                                           {"position", pick(0, 3)}},
                                ws);
        } else if (r < 0.85 && !tickets.empty()) {
            (void)service_.call("tickets_delete",
                                bj::object{{"ticket_id", one_of(tickets).at("id")}}, ws);
        } else if (!lists.empty()) {
            (void)service_.call("lists_update",
                                bj::object{{"list_id", one_of(lists).at("id")},
                                           {"title", "theirs " + std::to_string(++made_)}},
                                ws);
        }
        publish_changes();
    }

    void realtime_trouble() {
        note("realtime trouble");
        if (chance(0.6)) {
            if (!connected_) {
                return;
            }
            connected_ = false;
            if (subscribed_) {
                joined_ = false;
                deliver(rte::Disconnected{});
            }
            schedule(std::chrono::milliseconds(pick(500, 20'000)), Reconnect{});
        } else if (subscribed_ && joined_) {
            joined_ = false;
            deliver(rte::Failed{});
            schedule(std::chrono::milliseconds(pick(500, 10'000)), Rejoin{});
        }
    }

    // ---- restarts ----

    void restart(bool graceful) {
        note(graceful ? "restart" : "kill");
        auto in_memory = shared_->with_slot([](const Slot& s) { return s.engine.pending; });
        if (graceful) {
            drain_commands();
            feed(input::Stop{});
            settle_store_jobs();
            if (!stopped_) {
                fail("Stop did not finish the driver");
                return;
            }
            // Answers held while the disk was busy may have settled entries
            // before the final save.
            in_memory = shared_->with_slot([](const Slot& s) { return s.engine.pending; });
            if (chance(0.5)) {
                ui_edit();  // between the final save and the end of the session
            }
        }
        // The connection goes with the process: requests not yet at the
        // service never arrive; what arrived stays applied.
        for (auto& [id, key] : sends_) {
            events_.erase(key);
        }
        for (auto& [id, key] : fetches_) {
            events_.erase(key);
        }
        sends_.clear();
        fetches_.clear();
        fetch_answers_.clear();
        sent_entries_.clear();
        if (store_job_) {
            events_.erase(*store_job_);  // a write under way has reached the disk
            store_job_.reset();
        }
        subscribed_ = false;
        joined_ = false;

        disk_was_behind_ |= save_failed_;
        check_saved_at_end(in_memory, graceful);
        check_records_agree();
        stopped_ = false;
        start_driver();
    }

    // The store answers after a while; what a save writes is on the disk
    // from the start, so a kill while the answer is due keeps it.
    void store_job(Input answer) {
        store_job_ =
            schedule(std::chrono::milliseconds(pick(1, 120)), StoreDone{std::move(answer)});
    }

    void store_done(Input answer) {
        store_job_.reset();
        feed(std::move(answer));
        // Wakes that came while the driver waited for the disk.
        if (!machine_->awaiting()) {
            drain_commands();
        }
    }

    // Answers the store jobs at once, as a quitting program waits for them.
    void settle_store_jobs() {
        while (store_job_ && failures_.empty()) {
            auto node = events_.extract(*store_job_);
            store_job_.reset();
            happen(std::move(node.mapped()));
        }
    }

    // When the program ends, by a stop or by a kill at any point: every edit
    // older than the save throttle is on disk as it was last changed, so the
    // next driver restores it, unless a save failed (the user was warned).
    void check_saved_at_end(const std::vector<sync::PendingMutation>& in_memory, bool graceful) {
        std::map<std::string, const sync::PendingMutation*> on_disk;
        if (disk_outbox_) {
            for (const auto& p : disk_outbox_->pending) {
                on_disk.emplace(p.id, &p);
            }
        }
        const auto delay = ms(save_delay);
        for (const auto& p : in_memory) {
            auto disk = on_disk.find(p.id);
            if (disk != on_disk.end() && disk->second->mutation == p.mutation) {
                continue;
            }
            auto changed = changed_at_.find(p.id);
            const bool fresh =
                !graceful && changed != changed_at_.end() && changed->second + delay >= wall();
            if (!fresh && !save_failed_) {
                fail("edit " + p.id + (disk == on_disk.end() ? " was lost" : " was saved stale") +
                     " at a " + (graceful ? "stop" : "kill") +
                     (changed == changed_at_.end()
                          ? std::string()
                          : ", last changed " + std::to_string(wall() - changed->second) +
                                " ms before"));
            }
            if (disk == on_disk.end()) {
                lost_.insert(p.id);
            }
        }
    }

    // At every restart, whatever point the program stopped at, the stored
    // records read back as written, the rows record lies over the stored
    // board, and replaying the stored outbox over them gives a confirmed state
    // of rows the service held (positions aside: confirming a move renumbers
    // siblings once more). When the last save held the whole confirmed state
    // (no snapshot since changed more rows than it lists), the stored board
    // with its rows is that state exactly: an entry that left the stored
    // outbox by its confirmation has its effect there.
    void check_records_agree() {
        ++checks_.records;
        if (disk_board_) {
            const auto text = sync::saved_board_text(*disk_board_);
            auto back = sync::read_saved_board(*mirl_core::json::parse(text));
            if (!back || sync::saved_board_text(*back) != text) {
                fail("the stored board does not read back as written: " + text);
            }
        }
        if (disk_rows_) {
            const auto text = saved_rows_text(*disk_rows_);
            auto back = read_saved_rows(*mirl_core::json::parse(text));
            if (!back || saved_rows_text(*back) != text) {
                fail("the stored rows do not read back as written: " + text);
            }
            if (!disk_board_ || disk_rows_->over != disk_board_->generation) {
                fail("the stored rows lie over generation " + std::to_string(disk_rows_->over) +
                     ", not over the stored board");
            }
        }
        if (disk_outbox_) {
            const auto text = sync::saved_outbox_text(*disk_outbox_);
            auto back = sync::read_saved_outbox(*mirl_core::json::parse(text));
            if (!back || sync::saved_outbox_text(*back) != text) {
                fail("the stored outbox does not read back as written: " + text);
            }
        }
        auto restored = restore_board(disk_board_, disk_rows_);
        const auto engine =
            sync::BoardEngine::from_saved(std::string(board_id), restored.board, disk_outbox_);
        if (disk_board_ && !engine.has_snapshot) {
            fail("the stored board is not restored");
        }
        const sync::BoardState confirmed = project(engine.base, /*positions=*/false);
        auto held = [&](const auto& had, const auto& rows) {
            for (const auto& [id, row] : rows) {
                const auto it = had.find(id);
                if (it == had.end() ||
                    std::ranges::none_of(it->second, [&](const auto& r) { return *r == *row; })) {
                    fail("the stored confirmed state holds row " + id +
                         " as the service never had it: " + bj::serialize(to_value(*row)));
                }
            }
        };
        // A change answered without its row, or without its date, is
        // confirmed as the client made it until the service tells the row.
        auto told = [&](const auto& rows) {
            auto out = rows;
            std::erase_if(out, [&](const auto& kv) { return approximate_.contains(kv.first); });
            return out;
        };
        held(service_lists_, told(confirmed.lists));
        held(service_tickets_, told(confirmed.tickets));
        if (!committed_ || !committed_->whole) {
            return;
        }
        ++checks_.whole;
        if (!restored.board) {
            fail("a save that stored the confirmed state left no board");
            return;
        }
        if (!(restored.board->base == committed_->base)) {
            fail("the stored board and rows are not the confirmed state the last save took:" +
                 differences(restored.board->base, committed_->base));
        }
    }

    // Every row the service has held, positions aside, as the driver's
    // confirmed state holds them: the board as it starts, then each row as a
    // change left it.
    void note_service_rows() { note_service_rows(service_state()); }
    void note_service_rows(const std::vector<mirl_fake::RowChange>& changes) {
        if (changes.empty()) {
            return;
        }
        bj::array lists;
        bj::array lists_of_tickets;
        std::vector<bj::value> tickets;
        for (const auto& c : changes) {
            if (c.kind == mirl_fake::ChangeKind::Delete) {
                continue;
            }
            if (c.table == "lists") {
                lists.push_back(c.record);
            } else if (const auto* list = c.record.if_contains("list_id")) {
                lists_of_tickets.push_back(bj::object{{"id", *list}});
                tickets.emplace_back(c.record);
            }
        }
        const bj::object board{{"id", board_id}};
        auto with = [&](bj::array l) {
            bj::object b = board;
            b["lists"] = std::move(l);
            return bj::value(std::move(b));
        };
        sync::BoardState rows = snapshot_state(with(std::move(lists)), std::vector<bj::value>{});
        rows.tickets = snapshot_state(with(std::move(lists_of_tickets)), tickets).tickets;
        note_service_rows(rows);
    }
    void note_service_rows(const sync::BoardState& state) {
        const sync::BoardState rows = project(state, /*positions=*/false);
        auto note = [](auto& had, const auto& now) {
            for (const auto& [id, row] : now) {
                auto& versions = had[id];
                if (std::ranges::none_of(versions, [&](const auto& r) { return *r == *row; })) {
                    versions.push_back(row);
                }
            }
        };
        note(service_lists_, rows.lists);
        note(service_tickets_, rows.tickets);
    }

    // ---- the end ----

    void calm_end() {
        faults_ = false;
        if (!connected_) {
            connected_ = true;
            if (subscribed_) {
                joined_ = true;
                deliver(rte::Joined{});
            }
        }
        if (!ui_open_) {
            toggle_open();
        }
        advance(std::chrono::hours(2));
        if (!failures_.empty()) {
            return;
        }
        if (!events_.empty() || machine_->sending() || machine_->fetching()) {
            fail("the driver did not settle");
            return;
        }
        auto slot = shared_->with_slot([](const Slot& s) {
            return std::tuple{s.engine.base, s.engine.view, s.engine.pending.size()};
        });
        auto& [base, view, pending] = slot;
        if (pending != 0) {
            fail(std::to_string(pending) + " edits are still unsent");
        }
        if (!(view == base)) {
            fail("the view differs from the confirmed state with an empty outbox");
        }
        // Once quiet, what the user sees is the service's board: the same
        // rows in the same lists, with the same titles and positions. (A row
        // answered without its date, or renumbered without a word, may differ
        // in the columns the user does not see until the next snapshot.)
        sync::BoardState service = service_state();
        if (!(shown(base) == shown(service))) {
            fail("once quiet the board differs from the service's (" +
                 std::string(shown(base, false) == shown(service, false)
                                 ? "positions only"
                                 : "titles, lists or rows") +
                 "):" + differences(shown(base), shown(service)));
        }
        // After one more snapshot, every row whole, positions included.
        toggle_open();
        toggle_open();
        advance(std::chrono::minutes(1));
        base = shared_->with_slot([](const Slot& s) { return s.engine.base; });
        if (failures_.empty() && !same_board(base, service)) {
            fail("after a snapshot the confirmed state differs from the service's board:" +
                 differences(project(base), project(service)));
        }
        for (const auto& [id, when] : made_at_) {
            if (!settled_.contains(id) && !lost_.contains(id)) {
                fail("edit " + id + " never reached the service nor was refused");
                break;
            }
        }
        if (machine_->status() != driver::SyncStatus::Synced) {
            fail("the board is not Synced at the end");
        }
    }

    sync::BoardState service_state() {
        auto board = service_.call("boards_get", bj::object{{"board_id", board_id}}, std::nullopt);
        std::vector<bj::value> tickets;
        for (auto& t : service_.tickets_of(board_id)) {
            tickets.emplace_back(std::move(t));
        }
        return snapshot_state(*board, tickets);
    }

    // Lists as a snapshot has them (a list row keeps only these columns);
    // tickets whole.
    static sync::BoardState project(const sync::BoardState& s, bool positions = true) {
        sync::BoardState out;
        for (const auto& [id, l] : s.lists) {
            sync::SyncList row;
            row.id = l->id;
            row.board_id = l->board_id;
            row.title = l->title;
            row.position = positions ? l->position : 0;
            const auto* np = l->extra.if_contains("needs_person");
            row.extra.insert_or_assign("needs_person",
                                       np != nullptr && np->is_bool() && np->get_bool());
            out.lists.emplace(id, share(std::move(row)));
        }
        if (positions) {
            out.tickets = s.tickets;
        } else {
            for (const auto& [id, t] : s.tickets) {
                sync::SyncTicket row = *t;
                row.position = 0;
                out.tickets.emplace(id, share(std::move(row)));
            }
        }
        return out;
    }
    // What the user sees of each row: its list, title and position.
    static sync::BoardState shown(const sync::BoardState& s, bool positions = true) {
        sync::BoardState out;
        for (const auto& [id, l] : s.lists) {
            sync::SyncList row;
            row.id = l->id;
            row.board_id = l->board_id;
            row.title = l->title;
            row.position = positions ? l->position : 0;
            out.lists.emplace(id, share(std::move(row)));
        }
        for (const auto& [id, t] : s.tickets) {
            sync::SyncTicket row;
            row.id = t->id;
            row.list_id = t->list_id;
            row.title = t->title;
            row.position = positions ? t->position : 0;
            out.tickets.emplace(id, share(std::move(row)));
        }
        return out;
    }
    // The rows that differ, as "id: ours | theirs".
    static std::string differences(const sync::BoardState& ours, const sync::BoardState& theirs) {
        std::string out;
        auto table = [&](const auto& a, const auto& b) {
            std::set<std::string> ids;
            for (const auto& [id, row] : a) {
                ids.insert(id);
            }
            for (const auto& [id, row] : b) {
                ids.insert(id);
            }
            for (const auto& id : ids) {
                auto x = a.find(id);
                auto y = b.find(id);
                if (x != a.end() && y != b.end() && *x->second == *y->second) {
                    continue;
                }
                const std::string left = x == a.end() ? "-" : bj::serialize(to_value(*x->second));
                const std::string right = y == b.end() ? "-" : bj::serialize(to_value(*y->second));
                {
                    out += "\n    " + id + ": " + left + "\n    " + std::string(id.size(), ' ') +
                           "| " + right;
                }
            }
        };
        table(ours.lists, theirs.lists);
        table(ours.tickets, theirs.tickets);
        return out;
    }

    static bool same_board(const sync::BoardState& a, const sync::BoardState& b,
                           bool positions = true) {
        return project(a, positions) == project(b, positions);
    }

    void fail(std::string what) { failures_.push_back(Failure{std::move(what)}); }

    // With MIRL_SIM_TRACE set, a replayed seed tells what happens.
    void note(const std::string& what) const {
        if (trace_) {
            std::printf("%8lld ms  %s\n", static_cast<long long>(ms(now_ - t0_)), what.c_str());
        }
    }

    // How the service behaves in this seed: the chance of each behaviour.
    struct Profile {
        double untold = 0;       // a renumbered sibling goes untold
        double late = 0;         // a call's renumbering is told 0.3-3 s late
        double bare = 0;         // an answer carries no row
        double undated = 0;      // an answer's row carries no updated_at
        int batch_ms = 0;        // realtime reaches the driver in bursts this far apart
        double gap_race = 0;     // another writer leaves a gap just before our placement
        double rejoin_race = 0;  // realtime is cut during our send, their change, a fetch
    };
    // How often each happened.
    struct Races {
        int untold = 0;
        int late = 0;
        int bare = 0;
        int undated = 0;
        int batches = 0;
        int gaps = 0;
        int rejoins = 0;
    };

  public:
    std::string profile_text() const {
        std::ostringstream os;
        os << "service: untold renumbering " << profile_.untold << " (" << races_.untold
           << " rows), late " << profile_.late << " (" << races_.late << " rows), bare answers "
           << profile_.bare << " (" << races_.bare << "), undated " << profile_.undated << " ("
           << races_.undated << "), batches every " << profile_.batch_ms << " ms ("
           << races_.batches << "), gap before ours " << profile_.gap_race << " (" << races_.gaps
           << "), rejoin fetch during our send " << profile_.rejoin_race << " (" << races_.rejoins
           << ")";
        return os.str();
    }

  private:
    std::mt19937_64 rng_;
    bool trace_ = false;
    Profile profile_;
    Races races_;
    // Rows whose answer came without the row or its date.
    std::set<std::string> approximate_;
    const rt::Instant t0_ = rt::Instant{} + std::chrono::hours(24);
    rt::Instant now_ = t0_;
    const std::int64_t wall0_ = 1'700'000'000'000;
    std::int64_t skew_ = 0;  // the service's clock less the computer's
    std::uint64_t order_ = 0;
    std::multimap<Key, Event> events_;
    std::map<std::uint64_t, Key> sends_;  // requests on their way to the service
    std::map<std::uint64_t, Key> fetches_;
    std::map<std::uint64_t, Key> fetch_answers_;
    std::map<std::uint64_t, std::pair<std::string, sync::Mutation>> sent_entries_;
    rt::Instant rt_clock_{};

    mirl_fake::Store service_;
    mirl_fake::ChangeSubscription hook_;
    std::vector<mirl_fake::RowChange> changes_;
    std::set<std::string> created_;
    bool connected_ = true;
    bool subscribed_ = false;
    bool joined_ = false;
    bool faults_ = true;

    std::optional<sync::SavedBoard> disk_board_;
    std::optional<sync::SavedOutbox> disk_outbox_;
    std::optional<SavedRows> disk_rows_;
    // The confirmed state when the last save was taken, and whether the
    // records it left hold all of it.
    struct Committed {
        sync::BoardState base;
        bool whole = false;
    };
    std::optional<Committed> committed_;
    // Every version of each row the service has held.
    std::map<std::string, std::vector<sync::ListRef>> service_lists_;
    std::map<std::string, std::vector<sync::TicketRef>> service_tickets_;
    Checks checks_;
    // The confirmed state before the step being carried out, and whether the
    // step told of a change before the action at hand.
    sync::BoardState before_step_;
    bool changed_in_step_ = false;

    std::uint64_t life_ = 0;
    std::optional<rt::QueueReceiver<DriverCmd>> commands_;
    std::shared_ptr<BoardShared> shared_;
    std::optional<DriverMachine> machine_;
    std::shared_ptr<std::atomic<bool>> warned_ = std::make_shared<std::atomic<bool>>(false);
    bool save_failed_ = false;
    bool disk_was_behind_ = false;
    bool stopped_ = false;
    bool ui_open_ = false;
    driver::SyncStatus last_status_ = driver::SyncStatus::Synced;

    int made_ = 0;
    int entries_ = 0;
    std::map<std::string, std::int64_t> made_at_;     // entry ids the user's edits went into
    std::map<std::string, std::int64_t> changed_at_;  // the last edit that went into each
    std::optional<Key> store_job_;                    // the answer the driver waits for
    std::set<std::string> settled_;                   // confirmed or refused
    std::set<std::string> lost_;                      // allowed losses at kills
    std::set<std::string> made_lists_;                // lists the service created
    std::vector<Failure> failures_;
};

std::optional<std::uint64_t> env_number(const char* name) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') {
        return std::nullopt;
    }
    return std::strtoull(text, nullptr, 10);
}

// The simulation runs on one thread, so ThreadSanitizer has nothing to add
// to it beyond a few seeds that show the build works. Elsewhere about a
// minute of one core under AddressSanitizer, so that a cold test run stays
// short; MIRL_SIM_SEEDS runs the long sweeps.
#if defined(__SANITIZE_THREAD__)
constexpr std::uint64_t default_seeds = 40;
#else
constexpr std::uint64_t default_seeds = 1000;
#endif

// The seeds are split into parts, so that sharded runs share them out.
constexpr std::uint64_t sim_parts = 4;

class Simulation : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(Simulation, NoEditIsLostWhateverTheServiceAndTheNetworkDo) {
    const auto only = env_number("MIRL_SIM_SEED");
    const std::uint64_t seeds = env_number("MIRL_SIM_SEEDS").value_or(default_seeds);
    const std::uint64_t part = GetParam();
    if (only && *only % sim_parts != part) {
        GTEST_SKIP() << "seed " << *only << " is in another part";
    }
    int failed = 0;
    std::uint64_t ran = 0;
    World::Checks checked;
    for (std::uint64_t seed = only.value_or(part + sim_parts); seed <= (only ? *only : seeds);
         seed += sim_parts) {
        World world(seed, only.has_value() && std::getenv("MIRL_SIM_TRACE") != nullptr);
        auto failures = world.run(steps_per_seed);
        ++ran;
        checked.records += world.checks().records;
        checked.whole += world.checks().whole;
        if (!failures.empty()) {
            // The first few in full; after them one line each, so that one
            // run names every failing seed.
            std::ostringstream os;
            os << "MIRL_SIM_SEED=" << seed << " fails:";
            for (const auto& f : failures) {
                os << "\n  " << (failed < 3 ? f.what : f.what.substr(0, f.what.find('\n')));
            }
            os << "\n  " << world.profile_text();
            ADD_FAILURE() << os.str();
            ++failed;
        }
    }
    RecordProperty("seeds", static_cast<int>(ran));
    RecordProperty("records_checked", static_cast<int>(checked.records));
    RecordProperty("whole_checked", static_cast<int>(checked.whole));
    // A check that never runs passes whatever the driver does. One seed may
    // hold no restart; a run of many holds plenty of both kinds.
    if (!only && ran >= 5 && failed == 0) {
        EXPECT_GT(checked.records, 0u) << "no restart checked the stored records";
        EXPECT_GT(checked.whole, 0u)
            << "no restart checked the stored records against the whole confirmed state";
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, Simulation, ::testing::Range<std::uint64_t>(0, sim_parts));

// Seeds beyond the usual run that once ended unlike the service's board:
// among them a late row from before our placement taken as the service's
// renumbering of it (3524), and another writer's change of our row in flight
// behind a bare answer (8850); our row answered at another place than ours
// in a list with a gap we never heard of (29384); a ticket the answer to our
// own edit showed moved out of a list whose renumbering was not yet told
// (25493); and a sibling's row from an earlier placement, told after our
// later one, taken as newer than it (29554).
TEST(SimulationSeeds, OnceFoundEndAsTheServicesBoard) {
    for (const std::uint64_t seed : {3524, 8850, 24099, 25493, 26560, 29384, 29554, 33203, 36309}) {
        World world(seed);
        for (const auto& f : world.run(steps_per_seed)) {
            ADD_FAILURE() << "MIRL_SIM_SEED=" << seed << " fails:\n  " << f.what << "\n  "
                          << world.profile_text();
        }
    }
}

}  // namespace
}  // namespace mirl_core::driver
