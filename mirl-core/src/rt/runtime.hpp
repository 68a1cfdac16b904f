// The core runtime: one io_context run by worker threads (two, named
// "mirl-core") for all network, timer and task work, and a thread pool for
// blocking calls (database, keychain).
//
// Shutting down aborts every task still running on either, gives them a short
// moment to unwind (an aborted wait ends at once), then stops the threads and
// destroys whatever work is left; a blocking call in progress is waited for.
// Executors taken from the runtime must not be used after it is gone.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "rt/async.hpp"
#include "util/expected.hpp"

namespace mirl_core::rt {

struct RuntimeOptions {
    std::size_t workers = 2;
    std::size_t blocking_threads = 4;
    std::string thread_name = "mirl-core";  // at most 15 characters are kept
    // How long shutdown waits for aborted tasks to unwind.
    std::chrono::milliseconds shutdown_grace{1000};
};

// What work needs to reach a runtime: where tasks run and where blocking calls
// run. Copyable; valid while the runtime lives.
struct Handle {
    Executor executor;
    Executor blocking;
};

namespace detail {
struct RuntimeParts;
}

class Runtime {
  public:
    // Starts the threads. Fails only when the system refuses them.
    static expected<std::unique_ptr<Runtime>, std::string> start(RuntimeOptions options = {});

    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    ~Runtime();

    Handle handle() const { return handle_; }

    // Aborts what runs, stops and joins the threads, and destroys what is left;
    // idempotent. Called from one of the runtime's own threads, it cannot join
    // that thread: the rest of the teardown then happens on a helper thread
    // once that thread has left its work.
    void shutdown();

  private:
    Runtime(std::unique_ptr<detail::RuntimeParts> parts, Handle handle);

    std::unique_ptr<detail::RuntimeParts> parts_;
    Handle handle_;
};

// The runtime whose context the calling thread is in: set on the runtime's own
// threads and inside an EnterGuard; empty elsewhere (the UI thread, tests).
std::optional<Handle> current_runtime();

// Enters a runtime's context on this thread for the guard's lifetime, so that
// code which starts tasks "on the runtime it is called from" finds it.
class EnterGuard {
  public:
    explicit EnterGuard(Handle handle);
    EnterGuard(const EnterGuard&) = delete;
    EnterGuard& operator=(const EnterGuard&) = delete;
    ~EnterGuard();

  private:
    std::optional<Handle> previous_;
};

}  // namespace mirl_core::rt
