// g++ 12 reports the frames of coroutines that it inlines into the spawning
// one as a mismatched new and delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "auth/keeper.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "auth/auth_test_support.hpp"
#include "rt/clock.hpp"
#include "rt/runtime.hpp"
#include "rt/test_support.hpp"

namespace mirl_core::auth {
namespace {

using namespace std::chrono_literals;
using mirl_fake::Fault;
using rt::testing::kLimit;
using testing::block_on;
using testing::config_for;
using testing::error_of;
using testing::eventually;
using ::testing::HasSubstr;
using testing::MemoryLoginStore;
using ::testing::Not;
using testing::same_secret;
using testing::start_service;

using SessionCell = rt::WatchReceiver<std::optional<api::Session>>;

api::AuthError declined_error(std::string m) {
    return api::auth_error::Declined{std::move(m)};
}
const api::AuthError signed_out_error = declined_error(std::string(signed_out_message));

// Waits (on the runtime) until the cell holds a value that `pred` accepts.
rt::Awaitable<std::optional<api::Session>> wait_until(
    SessionCell* cell, std::function<bool(const std::optional<api::Session>&)> pred) {
    auto got = co_await cell->wait_for(pred);
    co_return got ? *got : std::nullopt;
}

class KeeperTest : public ::testing::Test {
  protected:
    KeeperTest() : service(start_service()) {
        auto started = rt::Runtime::start();
        if (!started) {
            throw std::runtime_error(started.error());
        }
        runtime = std::move(*started);
        auth.emplace(Auth::create(config_for(service)));
        user_id = service.auth().add_user(email, "correct horse 1");
    }
    ~KeeperTest() override {
        keeper.reset();
        runtime->shutdown();
    }

    rt::Executor ex() const { return runtime->handle().executor; }

    SessionKeeper& make_keeper(std::optional<api::Session> initial = std::nullopt,
                               KeeperOptions options = {}) {
        keeper.emplace(SessionKeeper::create(runtime->handle(), *auth, logins, std::move(initial),
                                             std::move(options)));
        return *keeper;
    }

    // A session the backend really issued, expiring when the test says.
    api::Session signed_in(std::int64_t expires_at) {
        auto got = block_on(
            ex(), auth->token("password", {{"email", email}, {"password", "correct horse 1"}},
                              std::nullopt));
        if (!got || !*got) {
            throw std::runtime_error("the test user could not sign in");
        }
        api::Session s = **got;
        s.expires_at = expires_at;
        return s;
    }

    std::size_t refresh_requests() const {
        std::size_t n = 0;
        for (const auto& r : service.requests()) {
            n += r.target == "/auth/v1/token?grant_type=refresh_token" ? 1 : 0;
        }
        return n;
    }

    // Publishes or clears and waits until that has taken effect.
    bool publish(api::Session s, std::optional<std::uint64_t> expected_generation = std::nullopt) {
        return block_on(keeper->publish(std::move(s), expected_generation)).value_or(false);
    }
    bool clear(std::optional<std::uint64_t> expected_generation = std::nullopt) {
        return block_on(keeper->clear(expected_generation)).value_or(false);
    }

    std::optional<api::TokenResult> access_token() { return block_on(keeper->access_token()); }
    std::optional<api::TokenResult> refresh() { return block_on(keeper->refresh()); }

    mirl_fake::FakeService service;
    std::unique_ptr<rt::Runtime> runtime;
    std::optional<Auth> auth;
    std::shared_ptr<MemoryLoginStore> logins = std::make_shared<MemoryLoginStore>();
    std::optional<SessionKeeper> keeper;
    const std::string email = "ada@example.com";
    std::string user_id;
};

TEST_F(KeeperTest, PublishSavesTheLoginRaisesTheGenerationAndWakesEveryone) {
    auto& k = make_keeper();
    EXPECT_EQ(k.current(), std::nullopt);
    SessionCell cell = k.subscribe();
    const api::Session s{"access", "refresh", "u", "e@x", unix_now() + 3600};

    EXPECT_TRUE(publish(s));
    EXPECT_EQ(k.generation(), 1u);
    EXPECT_EQ(logins->saved(), session_store::saved_login(s));
    EXPECT_TRUE(cell.has_changed());
    EXPECT_EQ(cell.get(), s);

    // The same session again still counts as a change.
    EXPECT_TRUE(publish(s));
    EXPECT_EQ(k.generation(), 2u);
    EXPECT_EQ(logins->saves(), 2u);
    EXPECT_TRUE(cell.has_changed());
    cell.get();

    // A stale expectation changes nothing.
    EXPECT_FALSE(publish(api::Session{"other", "other", "v", std::nullopt, 0}, 1));
    EXPECT_FALSE(clear(0));
    EXPECT_EQ(k.generation(), 2u);
    EXPECT_EQ(logins->saves(), 2u);
    EXPECT_EQ(logins->clears(), 0u);
    EXPECT_FALSE(cell.has_changed());
    EXPECT_EQ(k.current(), s);

    EXPECT_TRUE(clear(2));
    EXPECT_EQ(k.generation(), 3u);
    EXPECT_EQ(k.current(), std::nullopt);
    EXPECT_EQ(logins->saved(), std::nullopt);
    EXPECT_TRUE(cell.has_changed());
    // Clearing while signed out still deletes the saved login and counts.
    EXPECT_TRUE(clear());
    EXPECT_EQ(logins->clears(), 2u);
    EXPECT_EQ(k.generation(), 4u);
}

TEST_F(KeeperTest, AFailedSaveIsReportedAndTheSessionStillPublished) {
    logins->fail_saves(true);
    const api::Session s{"access", "refresh-secret", "u", "e@x", unix_now() + 3600};
    ::testing::internal::CaptureStderr();
    auto& k = make_keeper(s);  // an initial session is saved at once
    EXPECT_TRUE(publish(s));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "Couldn't save the login to the system keychain: the keychain is locked\n"
              "Couldn't save the login to the system keychain: the keychain is locked\n");
    EXPECT_THAT(err, Not(HasSubstr("secret")));
    EXPECT_EQ(k.current(), s);
}

TEST_F(KeeperTest, AccessTokenRefreshesOnlyWhenItExpiresWithinAMinute) {
    auto& k = make_keeper();
    EXPECT_EQ(error_of(*access_token()), signed_out_error);

    const api::Session lasting = signed_in(unix_now() + 120);
    publish(lasting);
    auto got = access_token();
    ASSERT_TRUE(got && *got);
    EXPECT_TRUE(same_secret(**got, lasting.access_token));
    EXPECT_EQ(refresh_requests(), 0u);

    const api::Session expiring = signed_in(unix_now() + 30);
    publish(expiring);
    got = access_token();
    ASSERT_TRUE(got && *got) << *error_of(*got);
    EXPECT_FALSE(same_secret(**got, expiring.access_token));
    EXPECT_TRUE(service.auth().access_token_valid(**got));
    EXPECT_TRUE(same_secret(k.current()->access_token, **got));
    EXPECT_EQ(k.current()->user_id, user_id);
    EXPECT_EQ(logins->saved(), session_store::saved_login(*k.current()));
    // However it was started (by this call or by the timer), one request.
    EXPECT_EQ(refresh_requests(), 1u);
}

// The awaited form inside a task: the same token, the same single refresh.
TEST_F(KeeperTest, AwaitedAccessTokenRefreshesOnlyWhenItExpiresWithinAMinute) {
    auto& k = make_keeper();
    const auto awaited = [&] { return block_on(ex(), k.await_access_token()); };
    EXPECT_EQ(error_of(*awaited()), signed_out_error);

    const api::Session lasting = signed_in(unix_now() + 120);
    publish(lasting);
    auto got = awaited();
    ASSERT_TRUE(got && *got);
    EXPECT_TRUE(same_secret(**got, lasting.access_token));
    EXPECT_EQ(refresh_requests(), 0u);

    const api::Session expiring = signed_in(unix_now() + 30);
    publish(expiring);
    got = awaited();
    ASSERT_TRUE(got && *got) << *error_of(*got);
    EXPECT_FALSE(same_secret(**got, expiring.access_token));
    EXPECT_TRUE(service.auth().access_token_valid(**got));
    EXPECT_TRUE(same_secret(k.current()->access_token, **got));
    EXPECT_EQ(refresh_requests(), 1u);
}

// The keeper on one hand-driven thread: every call made before the thread
// runs has started, and waits, before any answer can come in, so "while a
// refresh runs" does not depend on timing. Its timer sleeps on a fake clock
// that the tests leave alone.
class DrivenKeeperTest : public KeeperTest {
  protected:
    ~DrivenKeeperTest() override {
        // The timer's task ends on the keeper's thread, before that goes.
        keeper.reset();
        driven.poll();
    }

    SessionKeeper& make_driven_keeper() {
        KeeperOptions options;
        options.clock = fake.clock();
        keeper.emplace(SessionKeeper::create(rt::Handle{driven.ex, driven.ex}, *auth, logins,
                                             std::nullopt, std::move(options)));
        return *keeper;
    }

    // Runs the keeper's thread until the future completes.
    template <class T>
    std::optional<T> drive(rt::Future<T> future) {
        const auto until = std::chrono::steady_clock::now() + kLimit;
        while (!future.wait_for(0ms)) {
            if (std::chrono::steady_clock::now() > until) {
                ADD_FAILURE() << "the future did not complete in time";
                return std::nullopt;
            }
            driven.io.restart();
            driven.io.run_one_for(10ms);
        }
        return std::move(future).wait();
    }

    template <class T>
    std::vector<T> drive_all(std::vector<rt::Future<T>> futures) {
        std::vector<T> out;
        for (auto& f : futures) {
            auto got = drive(std::move(f));
            if (got) {
                out.push_back(std::move(*got));
            }
        }
        return out;
    }

    rt::testing::Driven driven;
    rt::FakeClock fake;
};

TEST_F(DrivenKeeperTest, ConcurrentCallsShareOneRefresh) {
    auto& k = make_driven_keeper();
    ASSERT_TRUE(drive(k.publish(signed_in(unix_now() - 10))));
    std::vector<rt::Future<api::TokenResult>> calls;
    for (int i = 0; i < 8; ++i) {
        calls.push_back(i % 2 == 0 ? k.access_token() : k.refresh());
    }
    const auto got = drive_all(std::move(calls));
    ASSERT_EQ(got.size(), 8u);
    for (const auto& token : got) {
        ASSERT_TRUE(token) << *error_of(token);
        EXPECT_TRUE(same_secret(*token, *got[0]));
    }
    // The backend refuses a refresh token used twice, so a second request
    // would also have ended the session.
    EXPECT_EQ(refresh_requests(), 1u);
    EXPECT_TRUE(service.auth().access_token_valid(*got[0]));
}

// Calls made while a refresh runs share its failure too; one made after it
// has completed sends its own request, so the session recovers as soon as the
// backend answers again.
TEST_F(DrivenKeeperTest, AFailedRefreshIsSharedOnlyByTheCallsThatWaitedForIt) {
    auto& k = make_driven_keeper();
    const api::Session s = signed_in(unix_now() - 10);
    ASSERT_TRUE(drive(k.publish(s)));
    const api::AuthError down = api::auth_error::Unreachable{"Service Unavailable"};
    service.fail_next(Fault::answer(503));
    std::vector<rt::Future<api::TokenResult>> calls;
    for (int i = 0; i < 6; ++i) {
        calls.push_back(i % 2 == 0 ? k.access_token() : k.refresh());
    }
    for (const auto& got : drive_all(std::move(calls))) {
        EXPECT_EQ(error_of(got), down);
    }
    EXPECT_EQ(refresh_requests(), 1u);
    EXPECT_EQ(k.current(), s);

    // At once after the failure, with no time passed on any clock.
    service.fail_next(Fault::answer(503));
    auto again = drive(k.access_token());
    ASSERT_TRUE(again);
    EXPECT_EQ(error_of(*again), down);
    EXPECT_EQ(refresh_requests(), 2u);

    auto back = drive(k.refresh());
    ASSERT_TRUE(back && *back) << *error_of(*back);
    EXPECT_TRUE(service.auth().access_token_valid(**back));
    EXPECT_EQ(refresh_requests(), 3u);
}

TEST_F(KeeperTest, ARefreshAfterAnotherHasFinishedSendsItsOwn) {
    auto& k = make_keeper();
    publish(signed_in(unix_now() + 3600));
    auto one = refresh();
    auto two = refresh();
    ASSERT_TRUE(one && *one && two && *two);
    EXPECT_FALSE(same_secret(**one, **two));
    EXPECT_EQ(refresh_requests(), 2u);
    EXPECT_EQ(k.generation(), 3u);
}

TEST_F(KeeperTest, ARefusedRefreshEndsTheSession) {
    auto& k = make_keeper();
    publish(api::Session{"access", "never-issued", user_id, email, unix_now() + 3600});
    SessionCell cell = k.subscribe();
    const auto saves = logins->saves();

    auto got = refresh();
    ASSERT_TRUE(got);
    EXPECT_EQ(error_of(*got), declined_error("Invalid Refresh Token: Refresh Token Not Found"));
    EXPECT_TRUE(cell.has_changed());
    EXPECT_EQ(cell.get(), std::nullopt);
    EXPECT_EQ(logins->saved(), std::nullopt);
    EXPECT_EQ(logins->clears(), 1u);
    EXPECT_EQ(logins->saves(), saves);
    EXPECT_EQ(error_of(*access_token()), signed_out_error);
    EXPECT_EQ(error_of(*refresh()), signed_out_error);
    EXPECT_EQ(refresh_requests(), 1u);
}

// A server fault, or a 403 or 404 from something between us and the auth
// server (a proxy, a portal), is no refusal of the refresh token.
TEST_F(KeeperTest, AnUnreachableBackendLeavesTheSessionAlone) {
    auto& k = make_keeper();
    const api::Session s = signed_in(unix_now() + 3600);
    publish(s);
    const auto generation = k.generation();
    const auto saves = logins->saves();
    const std::pair<unsigned, std::string_view> answers[] = {
        {503, "Service Unavailable"}, {403, "Forbidden"}, {404, "Not Found"}};
    for (const auto& [status, message] : answers) {
        SCOPED_TRACE(status);
        service.fail_next(Fault::answer(status));
        auto got = refresh();
        ASSERT_TRUE(got);
        EXPECT_EQ(error_of(*got),
                  api::AuthError(api::auth_error::Unreachable{std::string(message)}));
        EXPECT_EQ(k.current(), s);
        EXPECT_EQ(k.generation(), generation);
        EXPECT_EQ(logins->saved(), session_store::saved_login(s));
        EXPECT_EQ(logins->saves(), saves);
        EXPECT_EQ(logins->clears(), 0u);
    }
}

TEST_F(KeeperTest, AnAnswerThatArrivesAfterSignOutIsDropped) {
    auto& k = make_keeper();
    publish(signed_in(unix_now() + 3600));
    const auto before = service.request_count();
    auto answer = std::make_shared<mirl_fake::Gate>();
    service.fail_next(Fault::held(answer));
    auto pending = k.refresh();
    ASSERT_TRUE(service.wait_for_requests(before + 1, kLimit));
    EXPECT_TRUE(clear());
    const auto saves = logins->saves();

    answer->open();
    auto got = block_on(std::move(pending));
    ASSERT_TRUE(got);
    EXPECT_EQ(error_of(*got), signed_out_error);
    EXPECT_EQ(k.current(), std::nullopt);
    EXPECT_EQ(logins->saved(), std::nullopt);
    EXPECT_EQ(logins->saves(), saves);
}

TEST_F(KeeperTest, AnAnswerThatArrivesAfterANewSignInIsDropped) {
    auto& k = make_keeper();
    publish(signed_in(unix_now() + 3600));
    const api::Session next{"next-access", "next-refresh", "someone", std::nullopt,
                            unix_now() + 3600};
    const auto before = service.request_count();
    auto answer = std::make_shared<mirl_fake::Gate>();
    service.fail_next(Fault::held(answer));
    auto pending = k.refresh();
    ASSERT_TRUE(service.wait_for_requests(before + 1, kLimit));
    EXPECT_TRUE(publish(next));

    answer->open();
    auto got = block_on(std::move(pending));
    ASSERT_TRUE(got && *got);
    EXPECT_TRUE(same_secret(**got, "next-access"));
    EXPECT_EQ(k.current(), next);
    EXPECT_EQ(logins->saved(), session_store::saved_login(next));
}

TEST_F(KeeperTest, ARestoredLoginIsRefreshedOnceByTheTimerOrTheFirstCall) {
    auto& k = make_keeper();
    const api::Session issued = signed_in(0);
    SessionCell cell = k.subscribe();
    publish(api::Session{"", issued.refresh_token, issued.user_id, issued.email, 0});
    auto got = access_token();
    ASSERT_TRUE(got && *got) << *error_of(*got);
    EXPECT_TRUE(service.auth().access_token_valid(**got));
    // Whichever of the two asked first, the other took its outcome.
    auto fresh = block_on(ex(), wait_until(&cell, [](const std::optional<api::Session>& s) {
                              return s && !s->access_token.empty();
                          }));
    ASSERT_TRUE(fresh && *fresh);
    EXPECT_EQ(refresh_requests(), 1u);
    EXPECT_EQ(logins->saved(), session_store::saved_login(**fresh));
}

// The timer runs on a fake clock, and the wall clock the expiries are
// compared with moves with it.
class KeeperTimerTest : public KeeperTest {
  protected:
    KeeperTimerTest() {
        options.clock = fake.clock();
        options.wall_clock = [this] {
            return base + suspended.load() +
                   std::chrono::duration_cast<std::chrono::seconds>(fake.now() - start).count();
        };
    }
    // The keeper's tasks read the clocks above until the runtime stops, so both
    // stop before this class's members go.
    ~KeeperTimerTest() override {
        keeper.reset();
        runtime->shutdown();
    }

    rt::FakeClock fake;
    // Seconds the computer spent suspended: the wall clock moved on, the
    // monotonic clock did not.
    std::atomic<std::int64_t> suspended{0};
    const rt::Instant start = fake.now();
    const std::int64_t base = unix_now();
    KeeperOptions options;
};

TEST_F(KeeperTimerTest, RefreshesAMinuteBeforeTheSessionExpires) {
    auto& k = make_keeper(std::nullopt, options);
    const api::Session s = signed_in(base + 3600);
    SessionCell cell = k.subscribe();
    publish(s);
    ASSERT_TRUE(fake.wait_for_sleepers(1, kLimit));

    fake.advance(3539s);
    ASSERT_TRUE(fake.wait_for_sleepers(1, kLimit));
    EXPECT_EQ(refresh_requests(), 0u);

    fake.advance(1s);
    auto fresh = block_on(ex(), wait_until(&cell, [&s](const std::optional<api::Session>& now) {
                              return now && now->access_token != s.access_token;
                          }));
    ASSERT_TRUE(fresh && *fresh);
    EXPECT_EQ(refresh_requests(), 1u);
    EXPECT_TRUE(service.auth().access_token_valid((*fresh)->access_token));
}

// The timer sleeps on the monotonic clock, which stands still while the
// computer is suspended; the expiry is checked against the wall clock at
// least every 30 s of it.
TEST_F(KeeperTimerTest, ASessionThatExpiredDuringASuspendIsRefreshedSoonAfterWaking) {
    auto& k = make_keeper(std::nullopt, options);
    const api::Session s = signed_in(base + 3600);
    SessionCell cell = k.subscribe();
    publish(s);
    ASSERT_TRUE(fake.wait_for_sleepers(1, kLimit));

    suspended = 2 * 3600;
    fake.advance(29s);
    ASSERT_TRUE(fake.wait_for_sleepers(1, kLimit));
    EXPECT_EQ(refresh_requests(), 0u);
    fake.advance(1s);
    auto fresh = block_on(ex(), wait_until(&cell, [&s](const std::optional<api::Session>& now) {
                              return now && now->access_token != s.access_token;
                          }));
    ASSERT_TRUE(fresh && *fresh);
    EXPECT_EQ(refresh_requests(), 1u);
    EXPECT_TRUE(service.auth().access_token_valid((*fresh)->access_token));
}

TEST_F(KeeperTimerTest, RetriesEveryThirtySecondsWhileTheBackendIsUnreachable) {
    const api::Session expired = signed_in(base);
    for (int i = 0; i < 3; ++i) {
        service.fail_next(Fault::answer(503));
    }
    auto& k = make_keeper(std::nullopt, options);
    publish(expired);                                   // refreshed at once
    ASSERT_TRUE(service.wait_for_requests(2, kLimit));  // the sign-in and the first refresh
    ASSERT_TRUE(fake.wait_for_sleepers(1, kLimit));     // the pause after it

    // A caller in between tries once more itself.
    EXPECT_EQ(error_of(*access_token()),
              api::AuthError(api::auth_error::Unreachable{"Service Unavailable"}));
    EXPECT_EQ(refresh_requests(), 2u);

    fake.advance(29s);
    EXPECT_EQ(refresh_requests(), 2u);
    fake.advance(1s);
    ASSERT_TRUE(service.wait_for_requests(4, kLimit));
    EXPECT_EQ(refresh_requests(), 3u);
    EXPECT_TRUE(k.current());
}

TEST_F(KeeperTest, TheTimerDoesNotKeepTheKeeperAlive) {
    make_keeper(signed_in(unix_now() + 3600));
    // The initial login is saved on the blocking pool, which holds the store
    // only while it does.
    EXPECT_TRUE(eventually([&] { return logins->saves() == 1 && logins.use_count() == 2; }));
    keeper.reset();
    // The timer holds the state for a moment while it looks at the session.
    EXPECT_TRUE(eventually([&] { return logins.use_count() == 1; }));
}

// A login store whose calls wait until the test lets them through, as a
// keyring that asks the user to unlock it does. Notes the calls in order and
// whether any ran on one of the runtime's workers.
class GatedLoginStore final : public session_store::LoginStore {
  public:
    explicit GatedLoginStore(rt::Executor workers) : workers_(std::move(workers)) {}

    std::optional<session_store::SavedLogin> load() override { return std::nullopt; }
    expected<void, std::string> save(const session_store::SavedLogin& login) override {
        pass("save " + login.refresh_token);
        return {};
    }
    void clear() override { pass("clear"); }

    void set_open(bool open) {
        std::lock_guard lock(mutex_);
        open_ = open;
        changed_.notify_all();
    }
    // Blocks until `n` calls wait at the gate.
    bool wait_for_waiting(std::size_t n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kLimit, [&] { return waiting_ >= n; });
    }
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    bool ran_on_worker() const {
        std::lock_guard lock(mutex_);
        return ran_on_worker_;
    }

  private:
    void pass(std::string call) {
        const auto* io = workers_.target<boost::asio::io_context::executor_type>();
        std::unique_lock lock(mutex_);
        ran_on_worker_ = ran_on_worker_ || (io != nullptr && io->running_in_this_thread());
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
        --waiting_;
        calls_.push_back(std::move(call));
    }

    rt::Executor workers_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = true;
    std::size_t waiting_ = 0;
    std::vector<std::string> calls_;
    bool ran_on_worker_ = false;
};

// While the keychain keeps a call waiting, every worker of the core stays
// free: tokens are still handed out, and a publish waits behind the waiting
// call and takes effect once it returns.
TEST_F(KeeperTest, KeychainCallsWaitOnTheBlockingPoolNeverOnAWorker) {
    auto gated = std::make_shared<GatedLoginStore>(ex());
    keeper.emplace(SessionKeeper::create(runtime->handle(), *auth, gated, std::nullopt));
    const api::Session first = signed_in(unix_now() + 3600);
    ASSERT_TRUE(publish(first));

    gated->set_open(false);
    auto refreshed = keeper->refresh();  // publishes the new session when answered
    ASSERT_TRUE(gated->wait_for_waiting(1));
    const api::Session other{"other", "other-refresh", "someone", std::nullopt, unix_now() + 3600};
    auto later = keeper->publish(other);
    // More calls than the runtime has workers, each needing one.
    for (int i = 0; i < 6; ++i) {
        auto got = access_token();
        ASSERT_TRUE(got && *got);
        EXPECT_TRUE(same_secret(**got, first.access_token));
    }
    EXPECT_FALSE(refreshed.is_ready());
    EXPECT_FALSE(later.is_ready());
    EXPECT_EQ(keeper->generation(), 1u);

    gated->set_open(true);
    auto token = block_on(std::move(refreshed));
    ASSERT_TRUE(token && *token) << *error_of(*token);
    EXPECT_EQ(block_on(std::move(later)), true);
    EXPECT_EQ(keeper->generation(), 3u);
    EXPECT_EQ(keeper->current(), other);
    EXPECT_TRUE(clear());
    const auto calls = gated->calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0], "save " + first.refresh_token);
    EXPECT_THAT(calls[1], ::testing::StartsWith("save "));
    EXPECT_NE(calls[1], calls[0]);
    EXPECT_EQ(calls[2], "save other-refresh");
    EXPECT_EQ(calls[3], "clear");
    EXPECT_FALSE(gated->ran_on_worker());
}

}  // namespace
}  // namespace mirl_core::auth
