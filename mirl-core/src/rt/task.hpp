// Tasks: a coroutine running on its own, with a join handle for its outcome
// and abort handles to stop it.
//
//     rt::JoinHandle<int> task = rt::spawn(executor, count_things());
//     task.abort();                      // from any thread
//     rt::Outcome<int> got = co_await task.join();   // TaskError::Kind::Aborted
//
// Every task runs on a strand of its own, so its code never runs on two
// threads at once; separate tasks run in parallel on the executor's threads.
// Aborting delivers a terminal cancellation to whatever the task awaits at
// that moment (a sleep, a queue, a lock, a socket, a multi-way wait and every
// branch under it), and every later co_await of the task throws
// operation_aborted at once, so the task unwinds at its next wait. Code that
// runs without awaiting is not interrupted.
//
// Dropping a JoinHandle does not stop the task; its outcome is then dropped.
// A task whose coroutine is destroyed without finishing (its runtime shut down
// underneath it) ends as Dropped.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "rt/async.hpp"
#include "rt/once_cell.hpp"
#include "rt/park.hpp"
#include "util/expected.hpp"

namespace mirl_core::rt {

// How a task ended without a result.
struct TaskError {
    enum class Kind {
        Aborted,  // its abort handle was used
        Failed,   // it threw
        Dropped,  // it was destroyed unfinished (its runtime went away)
    };
    Kind kind = Kind::Failed;
    std::string message;  // a one-line description for diagnostics
};

template <class T>
using Outcome = expected<T, TaskError>;

namespace detail {

struct TaskControl;  // defined in task.cpp: the abort signal and the task's strand

std::shared_ptr<TaskControl> new_task_control();
void launch_task(const Executor& executor, const std::shared_ptr<TaskControl>& control,
                 Awaitable<void> body);
void abort_task(TaskControl& control);
bool task_finished(const TaskControl& control);
bool task_abort_requested(const TaskControl& control);
void mark_task_finished(TaskControl& control);
TaskError task_error(const TaskControl& control, std::exception_ptr failure);
TaskError dropped_error();
std::string describe(std::exception_ptr failure);

// Tasks started on an execution context that have not finished yet; used by
// the runtime to abort everything before it stops.
std::size_t abort_all_tasks(const Executor& executor);
bool wait_all_tasks_finished(const Executor& executor, Duration limit);

// Publishes the outcome exactly once: from the task's body, or as Dropped when
// the coroutine is destroyed before the body got that far. It is a parameter
// of the body, not a local: a coroutine destroyed before its first step
// destroys its parameters but never constructed its locals.
template <class T>
class TaskFinish {
  public:
    TaskFinish(std::shared_ptr<TaskControl> control, std::shared_ptr<OnceCell<Outcome<T>>> outcome)
        : control_(std::move(control)), outcome_(std::move(outcome)) {}
    TaskFinish(TaskFinish&& other) noexcept
        : control_(std::move(other.control_)), outcome_(std::move(other.outcome_)) {}
    TaskFinish& operator=(TaskFinish&&) = delete;
    ~TaskFinish() {
        if (outcome_) {
            finish(unexpected(dropped_error()));
        }
    }

    const TaskControl& control() const { return *control_; }

    void finish(Outcome<T> result) {
        auto outcome = std::exchange(outcome_, nullptr);
        mark_task_finished(*control_);
        outcome->put(std::move(result));
    }

  private:
    std::shared_ptr<TaskControl> control_;
    std::shared_ptr<OnceCell<Outcome<T>>> outcome_;
};

template <class T>
Awaitable<void> run_task(TaskFinish<T> end, Awaitable<T> work) {
    if (task_abort_requested(end.control())) {
        // Aborted before its first step: the work does not start at all.
        end.finish(unexpected(task_error(end.control(), nullptr)));
        co_return;
    }
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(work);
            end.finish(Outcome<T>{});
        } else {
            auto value = co_await std::move(work);
            end.finish(Outcome<T>(std::move(value)));
        }
    } catch (...) {
        end.finish(unexpected(task_error(end.control(), std::current_exception())));
    }
}

}  // namespace detail

// Stops a task from anywhere; copyable. An empty handle does nothing.
class AbortHandle {
  public:
    AbortHandle() = default;
    explicit AbortHandle(std::shared_ptr<detail::TaskControl> control)
        : control_(std::move(control)) {}

    // Requests terminal cancellation; a no-op once the task has finished or
    // when it was already requested.
    void abort() const {
        if (control_) {
            detail::abort_task(*control_);
        }
    }
    bool is_finished() const { return !control_ || detail::task_finished(*control_); }

  private:
    std::shared_ptr<detail::TaskControl> control_;
};

template <class T>
class JoinHandle {
  public:
    JoinHandle(std::shared_ptr<detail::TaskControl> control,
               std::shared_ptr<detail::OnceCell<Outcome<T>>> outcome)
        : control_(std::move(control)), outcome_(std::move(outcome)) {}
    JoinHandle(JoinHandle&&) noexcept = default;
    JoinHandle& operator=(JoinHandle&& other) noexcept {
        if (this != &other) {
            release();
            control_ = std::move(other.control_);
            outcome_ = std::move(other.outcome_);
        }
        return *this;
    }
    ~JoinHandle() { release(); }

    void abort() const { detail::abort_task(*control_); }
    AbortHandle abort_handle() const { return AbortHandle(control_); }
    bool is_finished() const { return outcome_->is_done(); }

    // Waits until the task has ended, leaving its outcome in place: safe as
    // one branch of a multi-way wait.
    Awaitable<void> wait() const { return detail::wait_done(outcome_); }

    // The outcome, once the task has ended; nothing while it runs.
    std::optional<Outcome<T>> try_join() {
        auto got = outcome_->try_take();
        if (got) {
            return std::move(*got);
        }
        if (got.error() == TryRecvError::Empty) {
            return std::nullopt;
        }
        return Outcome<T>(unexpected(already_joined()));
    }

    // Waits for the task to end and takes its outcome.
    Awaitable<Outcome<T>> join() { return join_cell(outcome_); }

    // Runs `job` once the task has ended (right away when it has), on the
    // thread that ended it. For short work that does not block.
    void when_finished(Job job) {
        auto* c = outcome_.get();
        detail::park_callback(
            c->receive_site(), [c] { return c->done; }, std::move(job));
    }

  private:
    static TaskError already_joined() {
        return {TaskError::Kind::Dropped, "task outcome was already taken"};
    }

    static Awaitable<Outcome<T>> join_cell(std::shared_ptr<detail::OnceCell<Outcome<T>>> cell) {
        co_await detail::wait_done(cell);
        auto got = cell->try_take();
        if (!got) {
            co_return unexpected(already_joined());
        }
        co_return std::move(*got);
    }

    void release() {
        if (outcome_) {
            std::exchange(outcome_, nullptr)->drop_receiver();
        }
    }

    std::shared_ptr<detail::TaskControl> control_;
    std::shared_ptr<detail::OnceCell<Outcome<T>>> outcome_;
};

// Starts `work` as a task on `executor` (on a strand of its own) and returns at
// once; the work begins on one of the executor's threads.
template <class T>
JoinHandle<T> spawn(const Executor& executor, Awaitable<T> work) {
    auto control = detail::new_task_control();
    auto outcome = std::make_shared<detail::OnceCell<Outcome<T>>>();
    detail::launch_task(
        executor, control,
        detail::run_task<T>(detail::TaskFinish<T>(control, outcome), std::move(work)));
    return JoinHandle<T>(std::move(control), std::move(outcome));
}

}  // namespace mirl_core::rt
