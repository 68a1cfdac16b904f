#include "rt/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "rt/task.hpp"

namespace mirl_core::rt {

namespace asio = boost::asio;

namespace detail {

// Declared so that the pool is destroyed before the io_context: dropping the
// pool's unrun jobs wakes tasks, which queues their resumption on the
// io_context, and that must still exist then.
struct RuntimeParts {
    RuntimeOptions options;
    asio::io_context io;
    asio::thread_pool pool{0};  // threads are ours (named), attached below
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::vector<std::thread> threads;

    explicit RuntimeParts(RuntimeOptions opts)
        : options(std::move(opts)),
          io(static_cast<int>(std::max<std::size_t>(options.workers, 1))) {
        work.emplace(io.get_executor());
    }

    void stop() {
        work.reset();
        io.stop();
        pool.stop();
    }

    void join_all() {
        for (auto& t : threads) {
            if (t.joinable()) {
                t.join();
            }
        }
    }
};

namespace {

// Finishes the teardown of runtimes that were shut down from one of their own
// threads: joins their threads once they have left their work, then destroys
// the parts. Its thread starts on first use and is joined at exit.
class Reaper {
  public:
    static Reaper& instance() {
        static Reaper reaper;
        return reaper;
    }

    void bury(std::unique_ptr<RuntimeParts> parts) {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(parts));
        if (!thread_.joinable()) {
            thread_ = std::thread([this] { loop(); });
        }
        wake_.notify_one();
    }

    ~Reaper() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        if (thread_.joinable()) {
            thread_.join();
        }
    }

  private:
    void loop() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) {
                return;
            }
            auto parts = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            parts->join_all();
            parts.reset();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::unique_ptr<RuntimeParts>> queue_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace
}  // namespace detail

namespace {

thread_local std::optional<Handle> t_current;

void name_this_thread(const std::string& name) {
    std::string shortened = name.substr(0, 15);  // the kernel keeps 15 bytes
    pthread_setname_np(pthread_self(), shortened.c_str());
}

void run_worker(detail::RuntimeParts& parts, const Handle& handle) {
    name_this_thread(parts.options.thread_name);
    t_current = handle;
    for (;;) {
        try {
            parts.io.run();
            return;
        } catch (const std::exception& e) {
            // Tasks catch their own failures; this is a stray handler. Keep the
            // worker alive.
            std::fprintf(stderr, "A runtime handler failed: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "A runtime handler failed\n");
        }
    }
}

void run_blocking_thread(detail::RuntimeParts& parts, const Handle& handle) {
    name_this_thread(parts.options.thread_name);
    t_current = handle;
    parts.pool.attach();  // returns when the pool is stopped
}

}  // namespace

expected<std::unique_ptr<Runtime>, std::string> Runtime::start(RuntimeOptions options) {
    auto parts = std::make_unique<detail::RuntimeParts>(std::move(options));
    Handle handle{parts->io.get_executor(), parts->pool.get_executor()};
    try {
        for (std::size_t i = 0; i < std::max<std::size_t>(parts->options.workers, 1); ++i) {
            parts->threads.emplace_back([p = parts.get(), handle] { run_worker(*p, handle); });
        }
        for (std::size_t i = 0; i < std::max<std::size_t>(parts->options.blocking_threads, 1);
             ++i) {
            parts->threads.emplace_back(
                [p = parts.get(), handle] { run_blocking_thread(*p, handle); });
        }
    } catch (const std::system_error& e) {
        parts->stop();
        parts->join_all();
        return unexpected(std::string("the runtime's threads could not be started: ") + e.what());
    }
    return std::unique_ptr<Runtime>(new Runtime(std::move(parts), handle));
}

Runtime::Runtime(std::unique_ptr<detail::RuntimeParts> parts, Handle handle)
    : parts_(std::move(parts)), handle_(std::move(handle)) {}

Runtime::~Runtime() {
    shutdown();
}

void Runtime::shutdown() {
    if (!parts_) {
        return;
    }
    auto me = std::this_thread::get_id();
    bool own_thread = std::any_of(parts_->threads.begin(), parts_->threads.end(),
                                  [me](const std::thread& t) { return t.get_id() == me; });

    // Abort and let the tasks unwind while the threads still run them. Tasks
    // that start while others unwind are aborted on the next round. From one
    // of our own threads we cannot wait (we may be the only worker).
    auto deadline = std::chrono::steady_clock::now() + parts_->options.shutdown_grace;
    for (;;) {
        auto left =
            detail::abort_all_tasks(handle_.executor) + detail::abort_all_tasks(handle_.blocking);
        if (left == 0 || own_thread || std::chrono::steady_clock::now() >= deadline) {
            break;
        }
        auto step = std::chrono::milliseconds(20);
        detail::wait_all_tasks_finished(handle_.executor, step);
        detail::wait_all_tasks_finished(handle_.blocking, step);
    }

    parts_->stop();
    if (own_thread) {
        detail::Reaper::instance().bury(std::move(parts_));
        return;
    }
    parts_->join_all();
    parts_.reset();
}

std::optional<Handle> current_runtime() {
    return t_current;
}

EnterGuard::EnterGuard(Handle handle) : previous_(std::exchange(t_current, std::move(handle))) {}

EnterGuard::~EnterGuard() {
    t_current = std::move(previous_);
}

}  // namespace mirl_core::rt
