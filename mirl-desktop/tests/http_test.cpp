// The HTTP adapter: which requests it refuses, and how downloads come back.
#include <gtest/gtest.h>

#include "platform/http.hpp"

namespace mirl_desktop::platform::http {
namespace {

namespace dl = mirl_core::download;
namespace rt = mirl_core::rt;

// The core's download, answered by the test.
struct FakeDownload {
    std::vector<std::string> asked;
    std::vector<std::shared_ptr<rt::detail::OnceCell<dl::Result>>> pending;

    CoreHttpClient client() {
        // Captures this, so the fake must outlive the client; each request reaching the core is
        // recorded and parked on its own cell for the test to answer.
        return CoreHttpClient([this](std::string url) {
            asked.push_back(url);
            auto cell = std::make_shared<rt::detail::OnceCell<dl::Result>>();
            pending.push_back(cell);
            return rt::Future<dl::Result>(cell);
        });
    }
};

TEST(HttpAdapter, RefusesAllButHttps) {
    // Plain HTTP, other schemes, no scheme, a bare path, a file URL and the empty string are all
    // refused.
    const char* refused[] = {
        "http://example.test/logo.png", "ftp://example.test/logo.png",
        "example.test/logo.png",        "/logo.png",
        "file:///etc/passwd",           "",
    };
    FakeDownload fake;
    const CoreHttpClient client = fake.client();
    for (const char* url : refused) {
        auto result = client.get(url).wait();
        ASSERT_FALSE(result) << url;
        // A refusal is ready at once through wait(), as NotAllowed, without any call to the fake.
        EXPECT_TRUE(std::holds_alternative<NotAllowed>(result.error()));
        EXPECT_EQ(display_text(result.error()), "only HTTPS GET requests are allowed");
    }
    // Nothing was sent for any of them.
    EXPECT_TRUE(fake.asked.empty());
}

TEST(HttpAdapter, ServesHttpsGet) {
    FakeDownload fake;
    const CoreHttpClient client = fake.client();
    // An upper-case scheme is still accepted, and the URL reaches the core unchanged.
    auto future = client.get("HTTPS://cdn.example.test/a/logo.png?v=2");
    ASSERT_EQ(fake.asked, std::vector<std::string>{"HTTPS://cdn.example.test/a/logo.png?v=2"});
    // The future stays pending until the test puts a result into the parked cell.
    EXPECT_FALSE(future.is_ready());
    fake.pending[0]->put(dl::Result(std::string("\x89PNG bytes", 10)));
    auto result = std::move(future).wait();
    ASSERT_TRUE(result);
    // A successful download is reported as status 200, with no headers and the downloaded bytes as
    // the body.
    EXPECT_EQ(result->status, 200);
    EXPECT_TRUE(result->headers.empty());
    EXPECT_EQ(result->body, std::string("\x89PNG bytes", 10));
}

TEST(HttpAdapter, DownloadErrorsKeepTheCoresTexts) {
    struct Case {
        dl::DownloadError error;
        const char* text;
    };
    const Case cases[] = {
        {dl::Status{404}, "the server answered 404"},
        {dl::TooLarge{}, "the file is too large"},
        {dl::Network{}, "the file couldn't be downloaded"},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh fake, so pending.at(0) is always that case's request.
        FakeDownload fake;
        auto future = fake.client().get("https://example.test/x");
        fake.pending.at(0)->put(dl::Result(mirl_core::unexpected(c.error)));
        auto result = std::move(future).wait();
        ASSERT_FALSE(result) << c.text;
        EXPECT_EQ(display_text(result.error()), c.text);
    }
}

TEST(HttpAdapter, InstalledOnce) {
    FakeDownload fake;
    auto shared = std::make_shared<const CoreHttpClient>(fake.client());
    install(shared);
    EXPECT_EQ(client(), shared);
    // Installing null clears the shared client again, so no later test sees this fake.
    install(nullptr);
    EXPECT_FALSE(client());
}

}  // namespace
}  // namespace mirl_desktop::platform::http
