// g++ 12 takes Asio's recycling allocator for coroutine frames, inlined into
// the spawning function, for a mismatched new and delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "driver/driver.hpp"

#include <boost/json/value.hpp>
#include <cstdio>
#include <deque>
#include <iterator>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "driver/machine.hpp"
#include "driver/persist.hpp"
#include "driver/snapshot.hpp"
#include "rt/blocking.hpp"
#include "rt/future_await.hpp"
#include "rt/select.hpp"
#include "rt/time.hpp"

namespace mirl_core::driver {

namespace bj = boost::json;

namespace {

// The confirmed rows of the board under a page's ids. Only the pointers are
// taken under the board's mutex (a page is at most 500 lookups); the fetch
// compares them after.
HeldRows held_rows(std::shared_ptr<BoardShared> shared) {
    // The lookup keeps its own copy of the shared pointer, so the board record lives as long as
    // the fetch holds the closure. The answer lines up with the input index by index: a row whose
    // id has no confirmed ticket keeps a default TicketRef in its place.
    return [shared = std::move(shared)](std::span<const sync::TicketRef> rows) {
        std::vector<sync::TicketRef> held(rows.size());
        shared->with_slot([&](const Slot& slot) {
            const sync::TicketMap& tickets = slot.engine.base.tickets;
            // With no confirmed tickets every entry stays empty, and no lookups are made.
            if (tickets.empty()) {
                return;
            }
            for (std::size_t i = 0; i < rows.size(); ++i) {
                if (const auto it = tickets.find(rows[i]->id); it != tickets.end()) {
                    held[i] = it->second;
                }
            }
        });
        return held;
    };
}

// The transport call is wrapped in a coroutine of its own so it can be spawned and given a
// JoinHandle. The workspace id, tool and arguments move into the call.
rt::Awaitable<api::ApiResult> send_request(std::shared_ptr<api::Transport> transport,
                                           std::optional<std::string> workspace_id,
                                           std::string tool, bj::value args) {
    auto answer = transport->await_call(std::move(workspace_id), std::move(tool), std::move(args));
    api::ApiResult result = co_await std::move(answer);
    co_return result;
}

// A task of its own, so that the requests go on while the board is written.
rt::Awaitable<input::Saved> write_saved(rt::Executor blocking, std::shared_ptr<store::Store> store,
                                        std::string board_id, SaveParts parts) {
    // The outcome has two layers. The outer one fails when the blocking job itself did not
    // complete, and the inner one carries the store's error. Either failure becomes the Saved's
    // error text; only a write that succeeded gives nullopt.
    auto write = rt::run_blocking(std::move(blocking),
                                  [store, id = std::move(board_id), parts = std::move(parts)] {
                                      return write_save_parts(*store, id, parts);
                                  });
    rt::Outcome<expected<void, store::StoreError>> got = co_await std::move(write);
    if (!got) {
        co_return input::Saved{got.error().message};
    }
    if (!*got) {
        co_return input::Saved{got->error().text()};
    }
    co_return input::Saved{std::nullopt};
}

// The whole board as text, on the blocking pool, beside the saves.
rt::Awaitable<input::BoardPrepared> prepare_board(rt::Executor blocking, action::PrepareBoard job) {
    // The job's generation tags the answer, even on failure. A blocking job that did not complete
    // gives a null text pointer under the same generation.
    auto make = rt::run_blocking(std::move(blocking), [board = std::move(job.board)] {
        return std::make_shared<const std::string>(board_text(board));
    });
    rt::Outcome<std::shared_ptr<const std::string>> got = co_await std::move(make);
    if (!got) {
        co_return input::BoardPrepared{job.generation, nullptr};
    }
    co_return input::BoardPrepared{job.generation, std::move(*got)};
}

// Writes the store's log back into its database, beside the saves.
rt::Awaitable<void> checkpoint(rt::Executor blocking, std::shared_ptr<store::Store> store) {
    auto run = rt::run_blocking(std::move(blocking), [store] { return store->checkpoint(); });
    // One that fails leaves the log longer; the next takes it up.
    (void)co_await std::move(run);
}

class Driver {
  public:
    // The initializers run in member declaration order. shared_ and deps_ are declared before
    // machine_, so shared_ copies the pointer before machine_ takes it by move, and deps_.warned
    // is already set when the machine reads it.
    Driver(std::shared_ptr<BoardShared> shared, DriverDeps deps, rt::Handle runtime,
           rt::QueueReceiver<DriverCmd> commands)
        : shared_(shared),
          deps_(std::move(deps)),
          runtime_(std::move(runtime)),
          commands_(std::move(commands)),
          realtime_(rt::make_queue<driver::RtEvent>()),
          machine_(std::move(shared), deps_.warned) {}
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    // Whether it ended by Stop or was aborted from outside, the driver leaves
    // no request running.
    ~Driver() {
        if (send_) {
            send_->task.abort();
        }
        if (fetch_) {
            fetch_->task.abort();
        }
        if (board_) {
            board_->task.abort();
        }
        if (checkpoint_) {
            checkpoint_->abort();
        }
    }

    rt::Awaitable<void> run();

  private:
    // One value per kind of wait. The index that select returns is mapped back to one of these
    // through a vector built beside the waits.
    enum class Source { Command, Realtime, Send, Fetch, Save, Board, Deadline };

    // The id is the machine's send number. AbortSend compares against it, and the answer carries
    // it back in Sent.
    struct Request {
        std::uint64_t id = 0;
        rt::JoinHandle<api::ApiResult> task;
    };
    struct Fetch {
        std::uint64_t id = 0;
        rt::JoinHandle<FetchResult> task;
    };
    struct Board {
        std::uint64_t generation = 0;
        rt::JoinHandle<input::BoardPrepared> task;
    };

    // Deadlines come from the injectable clock, and stamps come from the wall clock.
    Now now() const { return Now{deps_.clock.now(), deps_.wall_clock()}; }
    const std::string& board_id() const { return shared_->board_id(); }

    // Turns a source that woke into an input, or nullopt when there was nothing to take after all.
    std::optional<Input> take(Source source);
    rt::Awaitable<void> carry_out(std::vector<Action> actions);
    rt::Awaitable<Input> run_store_job(Action job);
    void carry_out_now(Action& action);

    std::shared_ptr<BoardShared> shared_;
    DriverDeps deps_;
    rt::Handle runtime_;
    rt::QueueReceiver<DriverCmd> commands_;
    // Both ends: the hub gets a copy of the sender with every subscription,
    // and the queue never closes while the driver runs.
    std::pair<rt::QueueSender<driver::RtEvent>, rt::QueueReceiver<driver::RtEvent>> realtime_;
    DriverMachine machine_;
    // Each optional holds a handle exactly while its task is spawned. It is reset when the task is
    // joined in take or aborted by the matching action.
    std::optional<Request> send_;
    std::optional<Fetch> fetch_;
    std::optional<rt::JoinHandle<input::Saved>> save_;
    std::optional<Board> board_;
    std::optional<rt::JoinHandle<void>> checkpoint_;
    // Every Stop command's reply is kept here and answered only after the loop has ended.
    std::vector<rt::OnceSender<std::monostate>> stop_replies_;
    bool finished_ = false;
};

rt::Awaitable<void> Driver::run() {
    // Hydrate's actions, its store reads included, are carried out before any source is waited on.
    auto loading = carry_out(machine_.hydrate(now()));
    co_await std::move(loading);
    while (!finished_) {
        // A save that has ended is heard first: the next save waits for it,
        // and must not wait behind another input's step as well.
        if (save_ && save_->is_finished()) {
            if (auto saved = take(Source::Save)) {
                auto turn = carry_out(machine_.step(std::move(*saved), now()));
                co_await std::move(turn);
                continue;
            }
        }
        // waits and sources are parallel vectors, so the index select returns names the source.
        // With only a send running, for example, the indices are 0 Command, 1 Realtime, 2 Send and
        // 3 Deadline.
        std::vector<rt::Awaitable<void>> waits;
        std::vector<Source> sources;
        waits.push_back(commands_.ready());
        sources.push_back(Source::Command);
        waits.push_back(realtime_.second.ready());
        sources.push_back(Source::Realtime);
        if (send_) {
            waits.push_back(send_->task.wait());
            sources.push_back(Source::Send);
        }
        if (fetch_) {
            waits.push_back(fetch_->task.wait());
            sources.push_back(Source::Fetch);
        }
        if (save_) {
            waits.push_back(save_->wait());
            sources.push_back(Source::Save);
        }
        if (board_) {
            waits.push_back(board_->task.wait());
            sources.push_back(Source::Board);
        }
        // The deadline is taken again on every pass, so a step that moves it counts from the next
        // wait.
        waits.push_back(rt::sleep_until(deps_.clock, machine_.next_deadline()));
        sources.push_back(Source::Deadline);

        // select starts the waits in a random order, so that no source
        // starves another when several are ready at once.
        auto first = rt::select(std::move(waits));
        const std::size_t index = co_await std::move(first);
        // at throws for an index beyond the sources instead of reading past them.
        std::optional<Input> input = take(sources.at(index));
        // A wake with nothing to take loops back and builds the waits again.
        if (!input) {
            continue;
        }
        auto turn = carry_out(machine_.step(std::move(*input), now()));
        co_await std::move(turn);
    }
    // A checkpoint still running ends first: the store may be closed, and its
    // files deleted, once the driver has answered.
    if (checkpoint_) {
        auto ended = checkpoint_->wait();
        co_await std::move(ended);
    }
    // Each Stop caller is answered only here, after the checkpoint has ended.
    for (auto& reply : stop_replies_) {
        reply.send(std::monostate{});
    }
}

// At most this many realtime events are taken in one turn.
constexpr std::size_t realtime_batch = 500;

std::optional<Input> Driver::take(Source source) {
    switch (source) {
        case Source::Command: {
            // An empty queue gives nullopt and the loop waits again.
            auto got = commands_.try_recv();
            if (!got) {
                // The shared record keeps a sender, so the queue stays open; a
                // closed queue could only mean the end.
                if (got.error() == rt::TryRecvError::Closed) {
                    return input::Stop{};
                }
                return std::nullopt;
            }
            // Each of the four named commands maps to its input. The final else catches every
            // other alternative and treats it as the stop command, keeping its reply.
            return std::visit(
                [&](auto& c) -> Input {
                    using C = std::decay_t<decltype(c)>;
                    if constexpr (std::is_same_v<C, cmd::Wake>) {
                        return input::Wake{};
                    } else if constexpr (std::is_same_v<C, cmd::Open>) {
                        return input::Open{std::move(c.workspace_id)};
                    } else if constexpr (std::is_same_v<C, cmd::Close>) {
                        return input::Close{};
                    } else if constexpr (std::is_same_v<C, cmd::Kick>) {
                        return input::Kick{};
                    } else {
                        stop_replies_.push_back(std::move(c.reply));
                        return input::Stop{};
                    }
                },
                *got);
        }
        case Source::Realtime: {
            // The first event goes in as is and up to realtime_batch more follow it. With 600
            // events waiting, one turn takes 501 and the other 99 stay queued.
            auto got = realtime_.second.try_recv();
            if (!got) {
                return std::nullopt;
            }
            // What waits behind it goes along, up to a bound that keeps one
            // turn short: the machine takes rows in a row at once.
            input::Realtime realtime{std::move(*got)};
            while (realtime.more.size() < realtime_batch) {
                auto next = realtime_.second.try_recv();
                if (!next) {
                    break;
                }
                realtime.more.push_back(std::move(*next));
            }
            return realtime;
        }
        case Source::Send: {
            // try_join gives nothing while the task runs. The id is copied before reset, because
            // reset destroys the record that holds it.
            auto outcome = send_->task.try_join();
            if (!outcome) {
                return std::nullopt;
            }
            const std::uint64_t id = send_->id;
            send_.reset();
            // The outcome holds either the task's own failure or the transport's ApiResult.
            if (!*outcome) {
                // A request that ended abnormally counts as no answer.
                return input::Sent{id, unexpected(api::no_answer(outcome->error().message))};
            }
            return input::Sent{id, std::move(**outcome)};
        }
        case Source::Fetch: {
            auto outcome = fetch_->task.try_join();
            if (!outcome) {
                return std::nullopt;
            }
            const std::uint64_t id = fetch_->id;
            fetch_.reset();
            if (!*outcome) {
                return input::Fetched{id, unexpected(api::no_answer(outcome->error().message))};
            }
            return input::Fetched{id, std::move(**outcome)};
        }
        case Source::Save: {
            // A save that succeeded may start a checkpoint, but only when the store says one is
            // due and none is running. A handle left by an earlier finished checkpoint is
            // replaced, and a save with an error starts none.
            auto outcome = save_->try_join();
            if (!outcome) {
                return std::nullopt;
            }
            save_.reset();
            if (!*outcome) {
                // A save task that ended abnormally is reported as a Saved carrying its message.
                return input::Saved{outcome->error().message};
            }
            if (!(**outcome).error && deps_.store->checkpoint_due() &&
                (!checkpoint_ || checkpoint_->is_finished())) {
                checkpoint_.emplace(
                    rt::spawn(runtime_.executor, checkpoint(runtime_.blocking, deps_.store)));
            }
            return std::move(**outcome);
        }
        case Source::Board: {
            auto outcome = board_->task.try_join();
            if (!outcome) {
                return std::nullopt;
            }
            // The generation is read before reset for the same reason as the send id.
            const std::uint64_t generation = board_->generation;
            board_.reset();
            if (!*outcome) {
                return input::BoardPrepared{generation, nullptr};
            }
            return std::move(**outcome);
        }
        case Source::Deadline:
            // The sleep has ended, so the machine hears the time.
            return input::Tick{};
    }
    // Reached only for a value outside the enum.
    return std::nullopt;
}

rt::Awaitable<void> Driver::carry_out(std::vector<Action> actions) {
    // Actions run in order. ReadSaved and SetAside are awaited here, and the machine steps on
    // their answer at once. Actions from that step go to the back, after the ones already queued.
    // A Finish does not stop the rest of the queue from running.
    std::deque<Action> todo(std::make_move_iterator(actions.begin()),
                            std::make_move_iterator(actions.end()));
    while (!todo.empty()) {
        Action action = std::move(todo.front());
        todo.pop_front();
        const bool store_job = std::holds_alternative<action::ReadSaved>(action) ||
                               std::holds_alternative<action::SetAside>(action);
        if (!store_job) {
            carry_out_now(action);
            continue;
        }
        // The loop waits for the read; its answer comes before any other
        // input.
        auto job = run_store_job(std::move(action));
        Input answer = co_await std::move(job);
        auto more = machine_.step(std::move(answer), now());
        todo.insert(todo.end(), std::make_move_iterator(more.begin()),
                    std::make_move_iterator(more.end()));
    }
}

// A ReadSaved whose blocking job does not complete gives its message and empty records. A SetAside
// is reported done only when the job completed and the store's write succeeded.
rt::Awaitable<Input> Driver::run_store_job(Action job) {
    auto store = deps_.store;
    // The board id is copied by value so the blocking lambdas own it on the pool.
    const std::string id = board_id();
    if (std::holds_alternative<action::ReadSaved>(job)) {
        auto read = rt::run_blocking(runtime_.blocking,
                                     [store, id] { return read_saved_records(*store, id); });
        rt::Outcome<SavedRecords> got = co_await std::move(read);
        if (!got) {
            co_return input::SavedRead{got.error().message, SavedRecords{}};
        }
        co_return input::SavedRead{std::nullopt, std::move(*got)};
    }
    // Any job that is not ReadSaved is taken as a SetAside. std::get throws for any other
    // alternative, and carry_out passes only these two.
    auto& aside = std::get<action::SetAside>(job);
    auto write = rt::run_blocking(runtime_.blocking,
                                  [store, id, ms = aside.now_ms, value = std::move(aside.outbox)] {
                                      return set_aside_outbox(*store, id, ms, value);
                                  });
    rt::Outcome<expected<void, store::StoreError>> got = co_await std::move(write);
    co_return input::SetAsideDone{got && *got};
}

void Driver::carry_out_now(Action& action) {
    std::visit(
        [&](auto& a) {
            using A = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<A, action::StartSend>) {
                // The args are turned into a JSON value for the transport. Emplace puts the new
                // handle in place of whatever send_ held.
                send_.emplace(Request{
                    a.send,
                    rt::spawn(runtime_.executor,
                              send_request(deps_.transport, std::move(a.workspace_id),
                                           std::move(a.tool), bj::value(std::move(a.args))))});
            } else if constexpr (std::is_same_v<A, action::AbortSend>) {
                // Only the send in flight is aborted. An abort for an older id, or with nothing in
                // flight, does nothing.
                if (send_ && send_->id == a.send) {
                    send_->task.abort();
                    send_.reset();
                }
            } else if constexpr (std::is_same_v<A, action::StartFetch>) {
                // The fetch is given a lookup of the board's confirmed rows, which it calls on its
                // own task.
                fetch_.emplace(Fetch{
                    a.fetch, rt::spawn(runtime_.executor,
                                       fetch_snapshot(deps_.transport, std::move(a.workspace_id),
                                                      board_id(), a.started_at, deps_.fetch_limits,
                                                      held_rows(shared_)))});
            } else if constexpr (std::is_same_v<A, action::CancelFetch>) {
                if (fetch_ && fetch_->id == a.fetch) {
                    fetch_->task.abort();
                    fetch_.reset();
                }
            } else if constexpr (std::is_same_v<A, action::Subscribe>) {
                // Without a hub nothing is subscribed. The hub is given a copy of the realtime
                // sender.
                if (deps_.hub) {
                    deps_.hub->subscribe(std::move(a.topic.topic), std::move(a.topic.changes),
                                         realtime_.first);
                }
            } else if constexpr (std::is_same_v<A, action::Unsubscribe>) {
                if (deps_.hub) {
                    deps_.hub->unsubscribe(a.topic);
                }
            } else if constexpr (std::is_same_v<A, action::Emit>) {
                deps_.events.send(std::move(a.event));
            } else if constexpr (std::is_same_v<A, action::Log>) {
                // The line goes out raw; no newline is added.
                std::fwrite(a.line.data(), 1, a.line.size(), stderr);
            } else if constexpr (std::is_same_v<A, action::Save>) {
                // The machine starts a save only when the last one has ended.
                save_.emplace(rt::spawn(
                    runtime_.executor,
                    write_saved(runtime_.blocking, deps_.store, board_id(), std::move(a.parts))));
            } else if constexpr (std::is_same_v<A, action::PrepareBoard>) {
                // The machine prepares one board at a time.
                const std::uint64_t generation = a.generation;
                // The generation was read before the action is moved into the task.
                board_.emplace(Board{
                    generation,
                    rt::spawn(runtime_.executor, prepare_board(runtime_.blocking, std::move(a)))});
            } else if constexpr (std::is_same_v<A, action::Finish>) {
                // The loop sees this at its next check, after carry_out has emptied its queue.
                finished_ = true;
            }
            // The reads of hydrate are run by carry_out.
        },
        action);
}

rt::Awaitable<void> run_driver(std::shared_ptr<BoardShared> shared, DriverDeps deps,
                               rt::Handle runtime, rt::QueueReceiver<DriverCmd> commands) {
    // The driver lives in this coroutine's frame, so aborting the task destroys it, and its
    // destructor aborts the running tasks.
    Driver driver(std::move(shared), std::move(deps), std::move(runtime), std::move(commands));
    auto running = driver.run();
    co_await std::move(running);
}

}  // namespace

SpawnedDriver spawn_driver(const rt::Handle& runtime, std::string board_id, DriverDeps deps) {
    // A flag given by the context is kept as it is; only an empty one is replaced.
    if (!deps.warned) {
        // Without the context's flag the warning is still sent, once per driver.
        deps.warned = std::make_shared<std::atomic<bool>>(false);
    }
    // The command sender goes into the shared record, and the receiver into the driver. The shared
    // record is both returned and handed to the task.
    auto [tx, rx] = rt::make_queue<DriverCmd>();
    auto shared = std::make_shared<BoardShared>(std::move(board_id), std::move(tx));
    auto task =
        rt::spawn(runtime.executor, run_driver(shared, std::move(deps), runtime, std::move(rx)));
    return SpawnedDriver{std::move(shared), std::move(task)};
}

}  // namespace mirl_core::driver
