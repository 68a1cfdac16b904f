// Helpers of the sign-in tests: a login store in memory, a way to wait for a
// coroutine from a test's thread, and an Auth pointed at the fake service.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/app_api.hpp"
#include "auth/auth.hpp"
#include "auth/session_store.hpp"
#include "fake_service/service.hpp"
#include "rt/async.hpp"
#include "rt/future.hpp"
#include "rt/future_await.hpp"
#include "rt/test_support.hpp"

namespace mirl_core::auth::testing {

using rt::testing::kLimit;

// Remembers every call; saving can be made to fail.
class MemoryLoginStore final : public session_store::LoginStore {
  public:
    std::optional<session_store::SavedLogin> load() override {
        std::lock_guard lock(mutex_);
        return saved_;
    }
    expected<void, std::string> save(const session_store::SavedLogin& login) override {
        std::lock_guard lock(mutex_);
        ++saves_;
        if (fail_saves_) {
            return unexpected(std::string(
                "Couldn't save the login to the system keychain: the keychain is locked"));
        }
        saved_ = login;
        return {};
    }
    void clear() override {
        std::lock_guard lock(mutex_);
        ++clears_;
        saved_.reset();
    }

    void fail_saves(bool on) {
        std::lock_guard lock(mutex_);
        fail_saves_ = on;
    }
    std::optional<session_store::SavedLogin> saved() const {
        std::lock_guard lock(mutex_);
        return saved_;
    }
    std::size_t saves() const {
        std::lock_guard lock(mutex_);
        return saves_;
    }
    std::size_t clears() const {
        std::lock_guard lock(mutex_);
        return clears_;
    }

  private:
    mutable std::mutex mutex_;
    std::optional<session_store::SavedLogin> saved_;
    std::size_t saves_ = 0;
    std::size_t clears_ = 0;
    bool fail_saves_ = false;
};

// Polls until `done` holds or the limit passes; for effects that land on
// another thread.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = kLimit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

template <class T>
rt::Awaitable<std::optional<T>> into_optional(rt::Awaitable<T> work) {
    co_return co_await std::move(work);
}

// Runs `work` as a task on `executor` and blocks the test's thread until it
// has ended; none when it failed or ran past the limit.
template <class T>
std::optional<T> block_on(const rt::Executor& executor, rt::Awaitable<T> work) {
    auto future = rt::spawn_future(executor, into_optional(std::move(work)),
                                   [](const rt::TaskError&) { return std::optional<T>(); });
    if (!future.wait_for(kLimit)) {
        ADD_FAILURE() << "the work did not finish in time";
        return std::nullopt;
    }
    return std::move(future).wait();
}

// Blocks until the future is complete; none when it ran past the limit.
template <class T>
std::optional<T> block_on(rt::Future<T> future) {
    if (!future.wait_for(kLimit)) {
        ADD_FAILURE() << "the future did not complete in time";
        return std::nullopt;
    }
    return std::move(future).wait();
}

inline util::Config config_for(const mirl_fake::FakeService& service,
                               std::string key = std::string(mirl_fake::default_publishable_key)) {
    return util::Config{"https://web.mirl.test", service.base_url(), std::move(key)};
}

inline mirl_fake::FakeService start_service(mirl_fake::Options options = {}) {
    auto started = mirl_fake::FakeService::start(std::move(options));
    if (!started) {
        throw std::runtime_error("the fake service did not start: " + started.error());
    }
    return std::move(*started);
}

// The error of a result, or none when it succeeded.
template <class T>
std::optional<api::AuthError> error_of(const expected<T, api::AuthError>& result) {
    if (result) {
        return std::nullopt;
    }
    return result.error();
}

// Compares secrets without printing them when they differ.
inline ::testing::AssertionResult same_secret(const std::string& got, const std::string& want) {
    if (got == want) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "the texts differ (" << got.size() << " and "
                                         << want.size() << " bytes); not shown, as they are secret";
}

}  // namespace mirl_core::auth::testing
