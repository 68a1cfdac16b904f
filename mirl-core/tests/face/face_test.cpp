// What the desktop builds against: the core's face, which must not pull in
// Asio or Beast (they would cost every desktop file a hundred thousand lines).
#include "api/session.hpp"
#include "driver/events.hpp"
#include "driver/meta.hpp"
#include "rt/future.hpp"
#include "rt/types.hpp"
#include "service/core.hpp"
#include "service/download.hpp"
#include "service/update.hpp"
#include "sync/engine.hpp"
#include "sync/model.hpp"
#include "util/config.hpp"

#ifdef BOOST_ASIO_DETAIL_CONFIG_HPP
#error "the core's face includes Asio"
#endif
#ifdef BOOST_BEAST_CORE_DETAIL_CONFIG_HPP
#error "the core's face includes Beast"
#endif

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <thread>

namespace mirl_core {
namespace {

// A consumer with its own queue of jobs, as the UI thread has.
struct Loop {
    std::deque<rt::Job> jobs;
    rt::Scheduler scheduler() {
        return [this](rt::Job job) { jobs.push_back(std::move(job)); };
    }
    void run() {
        while (!jobs.empty()) {
            auto job = std::move(jobs.front());
            jobs.pop_front();
            job();
        }
    }
};

TEST(Face, AFutureIsTakenThroughTheConsumersSchedulerWithoutTheRuntime) {
    auto cell = std::make_shared<rt::detail::OnceCell<std::string>>();
    rt::Future<std::string> future(cell);
    EXPECT_FALSE(future.is_ready());

    Loop ui;
    std::string got;
    std::move(future).then(ui.scheduler(), [&](std::string s) { got = std::move(s); });
    std::thread producer([cell] { cell->put(std::string("done")); });
    producer.join();
    EXPECT_TRUE(got.empty()) << "runs only when the consumer's loop turns";
    ui.run();
    EXPECT_EQ(got, "done");
}

TEST(Face, AFutureCanBeWaitedForOnAThread) {
    auto ready = rt::Future<int>::ready(7);
    EXPECT_TRUE(ready.is_ready());
    EXPECT_EQ(std::move(ready).wait(), 7);
}

TEST(Face, EventsCarryPlainValues) {
    driver::CoreEvent e = driver::event::SyncChanged{"b1", driver::SyncStatus::Sending};
    EXPECT_EQ(e.index(), 5u);
    api::Session s{"a", "r", "u", std::nullopt, 0};
    EXPECT_EQ(std::get<driver::event::SignedIn>(driver::CoreEvent(driver::event::SignedIn{s}))
                  .session.user_id,
              "u");
}

// What the title bar and the HTTP adapter do with the release check's and a
// download's results, without the runtime.
TEST(Face, ReleasesAndDownloadResultsArePlainValues) {
    auto checked = rt::Future<std::optional<update::Release>>::ready(
        update::Release{"0.2.0", "https://backend.example/mirl.dmg", "", ""});
    const auto release = std::move(checked).wait();
    ASSERT_TRUE(release);
    EXPECT_TRUE(update::newer("0.1.0", release->version));

    auto fetched = rt::Future<download::Result>::ready(
        download::Result(unexpected(download::DownloadError(download::Status{404}))));
    const auto result = std::move(fetched).wait();
    ASSERT_FALSE(result);
    EXPECT_EQ(download::display_text(result.error()), "the server answered 404");
    EXPECT_FALSE(download::allow_request("GET", "http://backend.example/logo.png"));
}

}  // namespace
}  // namespace mirl_core
