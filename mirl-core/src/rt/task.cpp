#include "rt/task.hpp"

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <condition_variable>
#include <mutex>
#include <unordered_set>

namespace mirl_core::rt::detail {

namespace asio = boost::asio;

namespace {

// The unfinished tasks of one execution context. Held by the context's
// registry service and by each task, so a task that finishes after its context
// is gone still finds it.
struct Registry {
    std::mutex mutex;
    std::condition_variable emptied;
    std::unordered_set<TaskControl*> running;
};

class RegistryService : public asio::execution_context::service {
  public:
    static asio::execution_context::id id;

    explicit RegistryService(asio::execution_context& context)
        : asio::execution_context::service(context), registry(std::make_shared<Registry>()) {}

    std::shared_ptr<Registry> registry;

  private:
    void shutdown() override {}
};

asio::execution_context::id RegistryService::id;

std::shared_ptr<Registry> registry_of(const Executor& executor) {
    auto& context = asio::query(executor, asio::execution::context);
    return asio::use_service<RegistryService>(context).registry;
}

}  // namespace

// The cancellation signal bound to the task's coroutine. It lives exactly as
// long as the coroutine's completion handler, because what co_spawn puts into
// it holds the task's strand, and a strand must not outlive its execution
// context (while handles may well outlive the runtime).
struct Cancel {
    asio::cancellation_signal signal;
};

struct TaskControl {
    std::atomic<bool> abort_requested{false};
    std::atomic<bool> finished{false};
    std::mutex strand_mutex;
    std::optional<asio::strand<Executor>> strand;  // let go of when the task finishes
    std::weak_ptr<Cancel> cancel;
    std::shared_ptr<Registry> registry;
};

std::shared_ptr<TaskControl> new_task_control() {
    return std::make_shared<TaskControl>();
}

void launch_task(const Executor& executor, const std::shared_ptr<TaskControl>& control,
                 Awaitable<void> body) {
    auto strand = asio::make_strand(executor);
    auto cancel = std::make_shared<Cancel>();
    control->strand.emplace(strand);
    control->cancel = cancel;
    control->registry = registry_of(executor);
    auto& signal = cancel->signal;
    asio::co_spawn(strand, std::move(body),
                   asio::bind_cancellation_slot(
                       signal.slot(), asio::bind_executor(strand, [cancel](std::exception_ptr) {
                           // The body catches everything and publishes its
                           // own outcome.
                       })));
    // Registered only now: an abort must not reach the signal before co_spawn
    // has connected it. A task that already finished is not added.
    auto& registry = *control->registry;
    std::lock_guard lock(registry.mutex);
    if (!control->finished.load()) {
        registry.running.insert(control.get());
    }
}

// The emission happens on the task's strand, where the task itself runs, so
// it never races with the task installing or clearing its cancellation
// handlers.
void abort_task(TaskControl& control) {
    if (control.finished.load() || control.abort_requested.exchange(true)) {
        return;
    }
    std::optional<asio::strand<Executor>> strand;
    {
        std::lock_guard lock(control.strand_mutex);
        strand = control.strand;
    }
    if (!strand) {
        return;  // finished meanwhile
    }
    asio::post(*strand, [cancel = control.cancel] {
        if (auto c = cancel.lock()) {
            c->signal.emit(asio::cancellation_type::terminal);
        }
    });
}

bool task_finished(const TaskControl& control) {
    return control.finished.load();
}

bool task_abort_requested(const TaskControl& control) {
    return control.abort_requested.load();
}

void mark_task_finished(TaskControl& control) {
    std::optional<asio::strand<Executor>> strand;
    {
        std::lock_guard lock(control.strand_mutex);
        strand = std::move(control.strand);
        control.strand.reset();
    }
    auto registry = control.registry;
    if (!registry) {
        control.finished.store(true);
        return;
    }
    std::lock_guard lock(registry->mutex);
    control.finished.store(true);
    registry->running.erase(&control);
    if (registry->running.empty()) {
        registry->emptied.notify_all();
    }
}

std::string describe(std::exception_ptr failure) {
    if (!failure) {
        return "unknown failure";
    }
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

TaskError task_error(const TaskControl& control, std::exception_ptr failure) {
    if (control.abort_requested.load()) {
        return {TaskError::Kind::Aborted, "task was cancelled"};
    }
    return {TaskError::Kind::Failed, "task failed: " + describe(failure)};
}

TaskError dropped_error() {
    return {TaskError::Kind::Dropped, "task was dropped by its runtime"};
}

std::size_t abort_all_tasks(const Executor& executor) {
    auto registry = registry_of(executor);
    std::lock_guard lock(registry->mutex);
    // A task in the set has not passed mark_task_finished, which needs this
    // lock, so it is still alive here.
    for (auto* control : registry->running) {
        abort_task(*control);
    }
    return registry->running.size();
}

bool wait_all_tasks_finished(const Executor& executor, Duration limit) {
    auto registry = registry_of(executor);
    std::unique_lock lock(registry->mutex);
    return registry->emptied.wait_for(lock, limit, [&] { return registry->running.empty(); });
}

}  // namespace mirl_core::rt::detail
