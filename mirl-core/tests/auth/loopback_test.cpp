// g++ 12 reports the frames of coroutines that it inlines into the spawning
// one as a mismatched new and delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "auth/loopback.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/url/parse.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/app_api.hpp"
#include "auth/auth_test_support.hpp"
#include "auth/pkce.hpp"
#include "fake_service/authorize.hpp"
#include "fake_service/service.hpp"
#include "net/http.hpp"
#include "rt/clock.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "rt/test_support.hpp"

namespace mirl_core::auth {
namespace {

using namespace std::chrono_literals;
using loopback::Page;
using rt::testing::kLimit;
using rt::testing::wait_task;
using testing::eventually;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using CodeResult = expected<std::string, api::AuthError>;
using SessionResult = expected<api::Session, api::AuthError>;

// --- A plain client, the way a browser or a stray local program talks -----------

class RawClient {
  public:
    // Connected to 127.0.0.1:port, or none when nothing listens there.
    static std::optional<RawClient> connect(std::uint16_t port) {
        // SOCK_CLOEXEC keeps the descriptor out of any child process; a failed socket call yields
        // no client at all.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            return std::nullopt;
        }
        // The descriptor is wrapped before the remaining steps, so the early return after a failed
        // connect still closes it through the destructor.
        RawClient client(fd);
        // A listener that never answers fails the test instead of hanging it.
        timeval limit{};
        // With SO_RCVTIMEO set, a recv that waits 20 seconds fails instead of blocking, and
        // read_all then returns whatever had arrived by then.
        limit.tv_sec = 20;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A refused connection, when no listener is bound to the port, ends here with no client.
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
            return std::nullopt;
        }
        return client;
    }

    // The moved-from client is left holding -1, so only one of the two ever closes the descriptor.
    // Move assignment is deleted; the vector of idle clients relies on this constructor alone.
    RawClient(RawClient&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    RawClient& operator=(RawClient&&) = delete;
    ~RawClient() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }

    // Loops because send may take only part of the bytes. MSG_NOSIGNAL turns writing to a closed
    // peer into an error return instead of a SIGPIPE that would end the test process. A zero or
    // failed send returns false and leaves the rest unsent.
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // Half-closes the connection: the listener reads end of input, while this side can still read
    // the answer.
    void shutdown_write() { ::shutdown(fd_, SHUT_WR); }

    // Everything the other side sends until it closes; empty when it closes
    // without a word. A reset after the answer keeps what arrived.
    std::string read_all() {
        // recv returns 0 on an orderly close and a negative value on a reset or on the receive
        // timeout. Either one ends the loop with the bytes gathered so far; for example, 300 bytes
        // followed by a reset give back those 300 bytes.
        std::string got;
        char buffer[4096];
        for (;;) {
            const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) {
                return got;
            }
            got.append(buffer, static_cast<std::size_t>(n));
        }
    }

    // The other side has neither sent anything nor closed yet.
    bool still_open() {
        char byte = 0;
        // MSG_PEEK leaves any byte in place, and MSG_DONTWAIT makes the call return at once. A
        // value of 0 means closed and a value above 0 means data waiting, so both give false. Only
        // "would block" counts as still open.
        const auto n = ::recv(fd_, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }

    // Everything sent has reached the other side's kernel (it acknowledged
    // every byte).
    bool all_delivered() const {
        // On Linux, SIOCOUTQ reports the bytes in the send queue that the peer has not yet
        // acknowledged. The ioctl must succeed and the count must be zero.
        int unacknowledged = 0;
        return ::ioctl(fd_, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0;
    }

    // Gives 0 when getsockname fails, and no real connected socket has that port.
    std::uint16_t local_port() const {
        sockaddr_in self{};
        socklen_t len = sizeof self;
        if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&self), &len) != 0) {
            return 0;
        }
        return ntohs(self.sin_port);
    }

  private:
    explicit RawClient(int fd) : fd_(fd) {}
    int fd_;
};

bool nothing_listens_on(std::uint16_t port) {
    // The probe connection, if one is made, is closed again as soon as the temporary goes out of
    // scope.
    return !RawClient::connect(port).has_value();
}

// The listener in this process has read every byte that `client` sent: the
// bytes reached its socket and none wait there unread. Its end is found by
// its peer, the client's port.
bool listener_took_all(const RawClient& client) {
    // If bytes are still unacknowledged, they cannot all have been read yet, so the scan below is
    // skipped.
    if (!client.all_delivered()) {
        return false;
    }
    const auto port = client.local_port();
    std::error_code ec;
    // Every descriptor this process holds is tried. Files, the listening socket and the
    // directory's own descriptor fail getpeername or carry a different peer port, so they are
    // skipped.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        const int fd = std::atoi(entry.path().filename().c_str());
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 ||
            peer.sin_family != AF_INET || ntohs(peer.sin_port) != port) {
            continue;
        }
        int unread = 0;
        // The first accepted socket whose peer port matches is the listener's end. FIONREAD gives
        // its count of unread bytes. When no descriptor matches, the answer is false.
        return ::ioctl(fd, FIONREAD, &unread) == 0 && unread == 0;
    }
    return false;
}

// Polls until `done` holds or the limit passes; for effects that land on
// another thread.
template <class F>
bool settles(F done, std::chrono::milliseconds limit = kLimit) {
    // The deadline is fixed once, before the loop. The condition is checked before the deadline,
    // so a condition that already holds returns true even with a zero limit.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

std::string get(std::string_view target) {
    // A minimal request head; the empty line after Host marks the end of the head.
    return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// Which page an answer is, judged by the whole answer's bytes.
std::optional<Page> page_of(const std::string& answer) {
    // Only an exact match of the whole byte string counts, so an answer cut short by a reset, or
    // an empty reply, gives no page.
    for (auto page : {Page::Success, Page::Failure, Page::NotFound, Page::BadRequest}) {
        if (answer == loopback::answer(page)) {
            return page;
        }
    }
    return std::nullopt;
}

std::string describe(const api::AuthError& error) {
    return api::display_text(error);
}

// --- Pages ------------------------------------------------------------------------

struct PageCase {
    // status is the text after "HTTP/1.1 " in the status line. heading and text are the h1 and p
    // contents that every document must end with.
    Page page;
    std::string_view status;
    std::string_view heading;
    std::string_view text;
};

TEST(LoopbackPages, AnswersCarryTheirHeadInOrderAndTheExactDocument) {
    const PageCase cases[] = {
        {Page::Success, "200 OK", "You're signed in",
         "You can close this tab and go back to Mirl."},
        {Page::Failure, "200 OK", "Sign-in didn't finish",
         "You can close this tab and try again in Mirl."},
        {Page::NotFound, "404 Not Found", "Not found", "This page is only for signing in to Mirl."},
        {Page::BadRequest, "400 Bad Request", "Bad request",
         "This page is only for signing in to Mirl."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        const auto doc = loopback::html(c.page);
        // Each document is a single line of no more than 12288 bytes. It starts with the fixed
        // head and styles, carries the logo inline as a data URL, and ends with the case's heading
        // and text.
        EXPECT_EQ(doc.find('\n'), std::string::npos);
        EXPECT_LE(doc.size(), std::size_t{12288});
        EXPECT_THAT(doc,
                    StartsWith("<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">"
                               "<meta name=\"viewport\" content=\"width=device-width, "
                               "initial-scale=1\"><meta name=\"color-scheme\" content=\"light "
                               "dark\"><title>Mirl</title><style>:root{--background:#F7F4F5;"));
        EXPECT_THAT(doc,
                    HasSubstr("@media (prefers-color-scheme: dark){:root{--background:#111013;"
                              "--surface:#1B191D;--border:#2E2A31;--text:#F4F1F2;--muted:#"
                              "ABA2A7}}*{box-sizing:border-box}html,body{margin:0;height:100%}"));
        EXPECT_THAT(doc,
                    HasSubstr("p{margin:0;font-size:16px;line-height:24px;color:var(--muted)}"
                              "</style></head><body><main><div class=\"tile\"><img alt=\"Mirl\" "
                              "width=\"52\" height=\"52\" src=\"data:image/png;base64," +
                              std::string(loopback::logo_base64()) + "\"></div>"));
        EXPECT_THAT(doc, ::testing::EndsWith("<h1>" + std::string(c.heading) + "</h1><p>" +
                                             std::string(c.text) + "</p></main></body></html>"));

        // The header order, every header value and the CRLF layout are compared exactly.
        // Content-Length is worked out from the document that html returns for the same page.
        const auto expected_head =
            "HTTP/1.1 " + std::string(c.status) +
            "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
            std::to_string(doc.size()) +
            "\r\nCache-Control: no-store\r\nContent-Security-Policy: default-src 'none'; img-src "
            "data:; style-src 'unsafe-inline'\r\nReferrer-Policy: no-referrer\r\nConnection: "
            "close\r\n\r\n";
        EXPECT_EQ(loopback::answer(c.page), expected_head + doc);
    }
}

TEST(LoopbackPages, LogoIsA128PixelPngWithAlphaEncodedOnce) {
    const auto text = loopback::logo_base64();
    // Two calls return the same pointer, so the base64 text is built once and then kept.
    EXPECT_EQ(text.data(), loopback::logo_base64().data());
    // A buffer as long as the base64 text is always enough, because decoding produces three bytes
    // for every four characters.
    std::string decoded(text.size(), '\0');
    // EVP_DecodeBlock returns the number of bytes it wrote, or -1 on malformed input.
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    ASSERT_GT(n, 0);
    const auto png = loopback::logo_png();
    // EVP_DecodeBlock counts the padding as zero bytes.
    decoded.resize(png.size());
    EXPECT_TRUE(std::equal(png.begin(), png.end(), decoded.begin(), [](unsigned char a, char b) {
        return a == static_cast<unsigned char>(b);
    }));
    // The reads below reach as far as byte 25, so the image needs at least 26 bytes.
    ASSERT_GT(png.size(), 26u);
    // The PNG signature has the letters "PNG" at bytes 1 to 3.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(png.data()) + 1, 3), "PNG");
    // Reads a big-endian 32-bit value. In a PNG, the IHDR width sits at byte 16, after the 8-byte
    // signature, the 4-byte chunk length and the 4-byte chunk type. The height follows at byte 20,
    // then the bit depth and the colour type.
    auto be32 = [&](std::size_t at) {
        return (std::uint32_t{png[at]} << 24) | (std::uint32_t{png[at + 1]} << 16) |
               (std::uint32_t{png[at + 2]} << 8) | std::uint32_t{png[at + 3]};
    };
    EXPECT_EQ(be32(16), 128u);  // width
    EXPECT_EQ(be32(20), 128u);  // height
    EXPECT_EQ(png[24], 8);      // bit depth
    EXPECT_EQ(png[25], 6);      // RGBA
}

// --- Addresses --------------------------------------------------------------------

TEST(LoopbackAddresses, QueryParamTakesTheFirstNonEmptyValueFormDecoded) {
    struct Case {
        std::string_view address;
        std::string_view key;
        std::optional<std::string> want;
    };
    // Empty values are skipped: "code=&code=second" gives "second", while "code&code=" gives
    // nothing. The key is decoded as well as the value, so c%6Fde matches "code". In form decoding
    // "+" becomes a space. An escape that decodes to a byte that is not valid UTF-8 comes back
    // replaced, and the following x is kept.
    const Case cases[] = {
        {"http://127.0.0.1/callback?code=abc", "code", "abc"},
        {"http://127.0.0.1/callback?code=&code=second", "code", "second"},
        {"http://127.0.0.1/callback?code&code=", "code", std::nullopt},
        {"http://127.0.0.1/callback?error_description=Bad+thing+%28x%29%21", "error_description",
         "Bad thing (x)!"},
        {"http://127.0.0.1/callback?c%6Fde=escaped-key", "code", "escaped-key"},
        {"http://127.0.0.1/callback?state=1", "code", std::nullopt},
        {"http://127.0.0.1/callback", "code", std::nullopt},
        {"http://127.0.0.1/callback?code=%FFx", "code", "\xEF\xBF\xBDx"},
        // An empty query followed by a fragment.
        {"http://127.0.0.1/callback?#", "code", std::nullopt},
        {"http://127.0.0.1/callback?#x", "code", std::nullopt},
        {"http://127.0.0.1/callback?code=1#x", "code", "1"},
        {"http://127.0.0.1/callback?", "code", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        // Only addresses that parse are passed on, so query_param is checked only on parsed input.
        const auto parsed = boost::urls::parse_uri(c.address);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(loopback::query_param(*parsed, c.key), c.want);
    }
}

// What a request head asks for, judged without a socket.
TEST(LoopbackRequests, AHeadIsJudgedByItsRequestLineAndTarget) {
    using loopback::Request;
    namespace request = loopback::request;
    using Callback = request::Callback;
    struct Case {
        std::string_view head;
        Request want;
    };
    // "&&=&code&code=%zz" shows the rules: empty segments and a key with no value are passed over,
    // and the malformed escape %zz stays as written. "/?#" has the path "/", so it is not the
    // callback. A target that does not parse is a bad request. A method other than GET, a request
    // line with no target, or an empty head is ignored.
    const Case cases[] = {
        {"GET /callback?code=abc HTTP/1.1\r\nHost: x\r\n\r\n", Callback{"abc", {}, {}}},
        {"GET /callback?error=access_denied&error_description=No+way HTTP/1.1\r\n\r\n",
         Callback{{}, "access_denied", "No way"}},
        {"GET /callback HTTP/1.1\r\n\r\n", Callback{}},
        // An empty query with a fragment after it: nothing in it.
        {"GET /callback?# HTTP/1.1\r\n\r\n", Callback{}},
        {"GET /callback?#x HTTP/1.1\r\n\r\n", Callback{}},
        {"GET /callback?a# HTTP/1.1\r\n\r\n", Callback{}},
        {"GET /callback?code=1# HTTP/1.1\r\n\r\n", Callback{"1", {}, {}}},
        {"GET /callback?code=1#code=2 HTTP/1.1\r\n\r\n", Callback{"1", {}, {}}},
        {"GET /callback?&&=&code&code=%zz HTTP/1.1\r\n\r\n", Callback{"%zz", {}, {}}},
        {"GET /favicon.ico HTTP/1.1\r\n\r\n", request::NotFound{}},
        {"GET /?# HTTP/1.1\r\n\r\n", request::NotFound{}},
        {"GET :port/callback HTTP/1.1\r\n\r\n", request::BadRequest{}},
        {"POST /callback?code=x HTTP/1.1\r\n\r\n", request::Ignored{}},
        {"GET\r\n\r\n", request::Ignored{}},
        {"", request::Ignored{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head);
        EXPECT_TRUE(loopback::read_request(c.head) == c.want);
    }
}

TEST(LoopbackAddresses, AuthorizationAddressAppendsFourFormEncodedPairsInOrder) {
    // Four pairs follow the fixed path in order. redirect_to has its colons and slashes
    // percent-encoded. The challenge "ab-_c" passes through unchanged, because those characters
    // need no escape. The method is written as lowercase "s256".
    const auto address =
        loopback::authorize_address("https://backend.example.test", api::Provider::Apple,
                                    loopback::redirect_address(4242), "ab-_c");
    ASSERT_TRUE(address);
    EXPECT_EQ(
        *address,
        "https://backend.example.test/auth/v1/authorize?provider=apple&redirect_to=http%3A%2F%"
        "2F127.0.0.1%3A4242%2Fcallback&code_challenge=ab-_c&code_challenge_method=s256");

    // A base address that carries its own port keeps it in front of the path.
    const auto google = loopback::authorize_address("http://127.0.0.1:9", api::Provider::Google,
                                                    "http://127.0.0.1:1/callback", "x");
    ASSERT_TRUE(google);
    EXPECT_THAT(*google, StartsWith("http://127.0.0.1:9/auth/v1/authorize?provider=google&"));

    // An empty string, text with no scheme, a port that is not a number, a port above 65535 and a
    // host with a space are each refused. Each one comes back as Unreachable with the same prefix
    // to its message.
    for (std::string_view bad : {"", "not an address", "https://host:port", "https://host:65536",
                                 "https://exa mple.test"}) {
        SCOPED_TRACE(bad);
        const auto refused = loopback::authorize_address(bad, api::Provider::Google,
                                                         "http://127.0.0.1:1/callback", "x");
        ASSERT_FALSE(refused);
        const auto* unreachable = std::get_if<api::auth_error::Unreachable>(&refused.error());
        ASSERT_NE(unreachable, nullptr);
        EXPECT_THAT(unreachable->message, StartsWith("The Supabase address is not valid: "));
    }
}

// --- The listener -----------------------------------------------------------------

class LoopbackListener : public ::testing::Test {
  protected:
    void SetUp() override {
        // Each test gets a runtime of its own, so tasks left behind by one test cannot reach the
        // next.
        auto started = rt::Runtime::start();
        ASSERT_TRUE(started);
        runtime_ = std::move(*started);
    }

    rt::Executor executor() const { return runtime_->handle().executor; }

    // A bound listener, served by a task until the first callback.
    struct Served {
        // A port of 0 with no task means the bind failed. Callers check task before they use the
        // port.
        std::uint16_t port = 0;
        std::optional<rt::JoinHandle<CodeResult>> task;
    };

    // The coroutine takes the listener by value, so the listener lives in the task's frame for as
    // long as the wait goes on.
    static rt::Awaitable<CodeResult> serve(loopback::Listener listener, loopback::Timing timing) {
        auto wait = loopback::accept_callback(listener, std::move(timing));
        co_return co_await std::move(wait);
    }

    Served start_serving(loopback::Timing timing = {}) {
        Served served;
        auto listener = loopback::bind(executor());
        // EXPECT rather than ASSERT, because a gtest ASSERT can only return from a void function.
        // The empty Served tells the caller instead.
        EXPECT_TRUE(listener);
        if (!listener) {
            return served;
        }
        // The port is read before the listener is moved into the spawned task.
        served.port = listener->local_endpoint().port();
        served.task.emplace(rt::spawn(executor(), serve(std::move(*listener), std::move(timing))));
        return served;
    }

    // Sends `request` on a connection of its own and reads until it closes.
    static std::string exchange(std::uint16_t port, std::string_view request) {
        // Gives an empty string both when the connection fails and when the listener closes
        // without answering. The EXPECT above tells the two cases apart in the test output.
        auto client = RawClient::connect(port);
        EXPECT_TRUE(client);
        if (!client) {
            return {};
        }
        client->send(request);
        return client->read_all();
    }

    std::unique_ptr<rt::Runtime> runtime_;
};

TEST_F(LoopbackListener, BindsTheLoopbackAddressOnAPortTheSystemPicks) {
    auto first = loopback::bind(executor());
    auto second = loopback::bind(executor());
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    const auto endpoint = first->local_endpoint();
    EXPECT_EQ(endpoint.address().to_string(), "127.0.0.1");
    EXPECT_NE(endpoint.port(), 0);
    EXPECT_NE(second->local_endpoint().port(), endpoint.port());
    EXPECT_EQ(loopback::redirect_address(endpoint.port()),
              "http://127.0.0.1:" + std::to_string(endpoint.port()) + "/callback");
}

TEST_F(LoopbackListener, StrayRequestsGetTheirPageOrSilenceAndTheWaitGoesOn) {
    // All the stray connections below go to the same served listener. Each one has to leave the
    // wait running, which is checked before the real callback arrives.
    auto served = start_serving();
    ASSERT_TRUE(served.task);
    const auto port = served.port;

    // A browser asking for its tab icon.
    EXPECT_EQ(page_of(exchange(port, get("/favicon.ico"))), Page::NotFound);
    // Paths are compared exactly.
    EXPECT_EQ(page_of(exchange(port, get("/callback/"))), Page::NotFound);
    EXPECT_EQ(page_of(exchange(port, get("/Callback?code=x"))), Page::NotFound);
    // Not a GET: closed without a word, even for the callback path.
    EXPECT_EQ(exchange(port, "POST /callback?code=x HTTP/1.1\r\nContent-Length: 0\r\n\r\n"), "");
    // The method is matched case by case, so a lowercase "get" is treated like any other method
    // that is not GET.
    EXPECT_EQ(exchange(port, "get /callback?code=x HTTP/1.1\r\n\r\n"), "");
    // No target, or no request line at all.
    EXPECT_EQ(exchange(port, "GET\r\n\r\n"), "");
    EXPECT_EQ(exchange(port, "\r\n\r\n"), "");
    {
        // Closing the write side without sending anything gives the listener end of input on an
        // empty head, and it closes with no answer.
        auto silent = RawClient::connect(port);
        ASSERT_TRUE(silent);
        silent->shutdown_write();
        EXPECT_EQ(silent->read_all(), "");
    }
    // A target that does not form an address.
    EXPECT_EQ(page_of(exchange(port, get(":port/callback?code=x"))), Page::BadRequest);
    // A head that reaches 16384 bytes without a blank line is judged on what
    // was read instead of waited on.
    std::string huge = "GET /" + std::string(16384 - 5, 'a');
    ASSERT_EQ(huge.size(), 16384u);
    EXPECT_EQ(page_of(exchange(port, huge)), Page::NotFound);
    // A longer one too; the answer may be cut by the reset that closing
    // over unread bytes causes, but the listener carries on.
    (void)exchange(port, "GET /" + std::string(40000, 'b') + " HTTP/1.1\r\n\r\n");
    // A request line that arrives without a blank line, then the write side
    // closes: judged on what came.
    {
        auto half = RawClient::connect(port);
        ASSERT_TRUE(half);
        half->send("GET /elsewhere HTTP/1.1\r\n");
        half->shutdown_write();
        EXPECT_EQ(page_of(half->read_all()), Page::NotFound);
    }

    // Only a request on the callback path ends the wait. Nothing sent above has ended it.
    EXPECT_FALSE(served.task->is_finished());
    EXPECT_EQ(page_of(exchange(port, get("/callback?code=the-code&state=s"))), Page::Success);
    // Both layers must hold: the wait yields a result, and the task itself ended without a task
    // error. Only then does the inner CodeResult matter.
    auto outcome = wait_task(*served.task);
    ASSERT_TRUE(outcome && *outcome);
    EXPECT_EQ(**outcome, CodeResult("the-code"));
}

// Connections are served side by side: one that sends nothing holds up
// nobody, and is dropped without an answer once the callback has come.
TEST_F(LoopbackListener, ASilentConnectionDoesNotHoldUpTheCallback) {
    rt::FakeClock clock;
    // The per-connection deadline sleeps on the fake clock, and the clock is never advanced here.
    // The silent connection therefore stays open until the callback ends the wait.
    auto served = start_serving({clock.clock()});
    ASSERT_TRUE(served.task);

    auto silent = RawClient::connect(served.port);
    ASSERT_TRUE(silent);
    // One sleeper shows that the silent connection has been accepted and its deadline is running,
    // before the next client connects.
    ASSERT_TRUE(clock.wait_for_sleepers(1, 5s));
    auto next = RawClient::connect(served.port);
    ASSERT_TRUE(next);
    ASSERT_TRUE(next->send(get("/callback?code=next")));
    EXPECT_EQ(page_of(next->read_all()), Page::Success);
    auto outcome = wait_task(*served.task);
    ASSERT_TRUE(outcome && *outcome);
    EXPECT_EQ(**outcome, CodeResult("next"));
    // When the wait ends, the silent connection is closed with nothing sent on it.
    EXPECT_EQ(silent->read_all(), "");
}

// More idle connections than are served at once: each new one takes the
// place of the oldest, so the browser still gets through at once.
TEST_F(LoopbackListener, ManyIdleConnectionsDoNotHoldUpTheCallback) {
    rt::FakeClock clock;
    auto served = start_serving({clock.clock()});
    ASSERT_TRUE(served.task);

    std::vector<RawClient> idle;
    // The fake clock never moves in this test, so no idle connection times out. Any connection
    // that gets dropped is dropped to make room.
    for (int i = 0; i < 60; ++i) {
        auto client = RawClient::connect(served.port);
        ASSERT_TRUE(client);
        idle.push_back(std::move(*client));
    }
    // The oldest are let go to make room; the newest are still served.
    EXPECT_TRUE(settles([&] { return !idle.front().still_open(); }));
    EXPECT_TRUE(idle.back().still_open());

    auto browser = RawClient::connect(served.port);
    ASSERT_TRUE(browser);
    ASSERT_TRUE(browser->send(get("/callback?code=through")));
    EXPECT_EQ(page_of(browser->read_all()), Page::Success);
    auto outcome = wait_task(*served.task);
    ASSERT_TRUE(outcome && *outcome);
    EXPECT_EQ(**outcome, CodeResult("through"));
    // After the callback, the connections still being served are closed as well.
    EXPECT_TRUE(settles([&] { return !idle.back().still_open(); }));
}

// The request head has one deadline from the moment its connection was
// accepted, however the bytes trickle in.
TEST_F(LoopbackListener, TheWholeRequestHeadHasOneDeadline) {
    rt::FakeClock clock;
    auto served = start_serving({clock.clock()});
    ASSERT_TRUE(served.task);

    auto trickle = RawClient::connect(served.port);
    ASSERT_TRUE(trickle);
    // Waiting for the sleeper ties the deadline's start to the accept, so every later advance
    // counts from that moment.
    ASSERT_TRUE(clock.wait_for_sleepers(1, 5s));
    ASSERT_TRUE(trickle->send("GET /callback?code=slow"));
    // With 4 of the 5 seconds gone, late bytes would have to restart the deadline to save this
    // connection, and the steps below check that they do not.
    clock.advance(4s);
    ASSERT_TRUE(trickle->send(" HTTP/1.1\r\n"));
    // Only once the listener has read the late bytes could they have bought
    // the connection more time; its one deadline is still pending.
    ASSERT_TRUE(eventually([&] { return listener_took_all(*trickle); }));
    EXPECT_EQ(clock.sleepers(), 1u);
    EXPECT_TRUE(trickle->still_open());
    // This brings the total to 5 seconds, the one deadline fires, and the connection is closed
    // without any answer.
    clock.advance(1s);
    EXPECT_TRUE(settles([&] { return !trickle->still_open(); }));
    EXPECT_EQ(trickle->read_all(), "");
    // A connection that times out does not end the wait; the listener goes on accepting.
    EXPECT_FALSE(served.task->is_finished());

    // One that completes its head in time is served, in pieces or not.
    auto prompt = RawClient::connect(served.port);
    ASSERT_TRUE(prompt);
    // The new connection has a deadline of its own, started at its accept, so the 4 seconds used
    // up earlier do not count against it.
    ASSERT_TRUE(clock.wait_for_sleepers(1, 5s));
    const auto request = get("/callback?code=in-time");
    // The first 10 bytes are "GET /callb", and the rest arrives 4 seconds later, still within the
    // limit.
    ASSERT_TRUE(prompt->send(request.substr(0, 10)));
    clock.advance(4s);
    ASSERT_TRUE(prompt->send(request.substr(10)));
    EXPECT_EQ(page_of(prompt->read_all()), Page::Success);
    auto outcome = wait_task(*served.task);
    ASSERT_TRUE(outcome && *outcome);
    EXPECT_EQ(**outcome, CodeResult("in-time"));
}

TEST_F(LoopbackListener, TheCallbackEndsTheWaitWithItsCodeOrWhyThereIsNone) {
    struct Case {
        std::string_view target;
        Page page;
        CodeResult want;
    };
    // In a%2Bb+c the escape gives "+" and the bare plus gives a space, so the code read is "a+b
    // c". When the code is empty and the error is access_denied, the result is Cancelled. Any
    // other error is Declined with its description, or with the error name when no description is
    // sent. With neither a code nor an error, the result is Declined with a fixed message.
    const Case cases[] = {
        {"/callback?code=abc123", Page::Success, CodeResult("abc123")},
        {"/callback?state=x&code=a%2Bb+c", Page::Success, CodeResult("a+b c")},
        // What browsers leave unescaped still reads as the callback.
        {"/callback?code=a|b^c", Page::Success, CodeResult("a|b^c")},
        {"/callback?code=&error=access_denied", Page::Failure,
         unexpected(api::AuthError(api::auth_error::Cancelled{}))},
        {"/callback?error=access_denied&error_description=The+user+said+no", Page::Failure,
         unexpected(api::AuthError(api::auth_error::Cancelled{}))},
        {"/callback?error=server_error&error_description=Unable+to+exchange+%22code%22%21",
         Page::Failure,
         unexpected(api::AuthError(api::auth_error::Declined{"Unable to exchange \"code\"!"}))},
        {"/callback?error=invalid_request", Page::Failure,
         unexpected(api::AuthError(api::auth_error::Declined{"invalid_request"}))},
        {"/callback", Page::Failure,
         unexpected(
             api::AuthError(api::auth_error::Declined{"The sign-in page sent back no code."}))},
        {"/callback?code=", Page::Failure,
         unexpected(
             api::AuthError(api::auth_error::Declined{"The sign-in page sent back no code."}))},
        // An empty query followed by a fragment once crashed the address parser.
        {"/callback?#", Page::Failure,
         unexpected(
             api::AuthError(api::auth_error::Declined{"The sign-in page sent back no code."}))},
        {"/callback?#x", Page::Failure,
         unexpected(
             api::AuthError(api::auth_error::Declined{"The sign-in page sent back no code."}))},
        {"/callback?code=1#x", Page::Success, CodeResult("1")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        // Each case needs a fresh listener, because the wait ends at the first callback.
        auto served = start_serving();
        ASSERT_TRUE(served.task);
        EXPECT_EQ(page_of(exchange(served.port, get(c.target))), c.page);
        auto outcome = wait_task(*served.task);
        ASSERT_TRUE(outcome && *outcome);
        EXPECT_EQ(**outcome, c.want);
    }
}

TEST_F(LoopbackListener, WaitingEndsWithTimedOutWhenTheLimitPasses) {
    rt::FakeClock clock;
    auto listener = loopback::bind(executor());
    ASSERT_TRUE(listener);
    // The lambda takes the listener and the timing by value, so both live in the coroutine frame
    // while it waits.
    auto waiting = [](loopback::Listener l, loopback::Timing t) -> rt::Awaitable<CodeResult> {
        auto wait = loopback::wait_for_code(l, 10s, std::move(t));
        co_return co_await std::move(wait);
    };
    auto task = rt::spawn(executor(), waiting(std::move(*listener), {clock.clock()}));
    // The wait's 10-second sleep has started, so advancing by exactly 10 seconds makes it due and
    // ends the wait with TimedOut.
    ASSERT_TRUE(clock.wait_for_sleepers(1, 5s));
    clock.advance(10s);
    auto outcome = wait_task(task);
    ASSERT_TRUE(outcome && *outcome);
    EXPECT_EQ(**outcome, CodeResult(unexpected(api::AuthError(api::auth_error::TimedOut{}))));
}

// --- The browser sign-in against the fake backend --------------------------------

// What the test's browser saw on one visit.
struct Visit {
    // failure holds a transport error message. A status of 0 means that step was never reached.
    // location is the redirect target after any rewrite.
    std::optional<std::string> failure;
    unsigned authorize_status = 0;
    std::string location;
    unsigned page_status = 0;
    std::string page;
};

// Plays the browser: opens the authorization page, follows its redirect back
// to the loopback listener and keeps the page it gets there.
class Browser {
  public:
    Browser(rt::Executor executor, net::Client client)
        : executor_(std::move(executor)), client_(std::move(client)) {}

    // Runs just before the browser follows the redirect back.
    std::function<void()> before_callback;
    // Replaces the redirect target the page sent (a browser that was sent
    // somewhere else, or a made-up callback).
    std::function<std::string(std::string)> rewrite_location;

    // The callable captures this, so the browser must outlive every call to it, which is why
    // TearDown stops the runtime first. Each call records the address and starts a visit,
    // replacing any earlier handle that visit has not yet taken.
    Opener opener() {
        return [this](std::string address) {
            std::lock_guard lock(mutex_);
            opened_.push_back(address);
            visit_.emplace(rt::spawn(
                executor_, browse(client_, std::move(address), before_callback, rewrite_location)));
            // Wakes a thread waiting in visit once a visit has been started.
            opened_changed_.notify_all();
        };
    }

    // A copy taken under the lock, since the opener may append from the runtime thread.
    std::vector<std::string> opened() {
        std::lock_guard lock(mutex_);
        return opened_;
    }

    // The visit once the browser is done with it.
    std::optional<Visit> visit() {
        std::optional<rt::JoinHandle<Visit>> handle;
        {
            std::unique_lock lock(mutex_);
            // Waits up to kLimit for a visit to start. The handle is moved out and cleared, so a
            // second call waits for a new visit.
            opened_changed_.wait_for(lock, kLimit, [this] { return visit_.has_value(); });
            handle = std::move(visit_);
            visit_.reset();
        }
        if (!handle) {
            return std::nullopt;
        }
        // Waits for the task outside the lock, so an opener call made meanwhile is not blocked.
        auto outcome = wait_task(*handle);
        if (!outcome || !*outcome) {
            return std::nullopt;
        }
        return std::move(**outcome);
    }

  private:
    // Every argument is taken by value, so the coroutine frame owns them across both awaits. The
    // callbacks are the copies current when the opener ran.
    static rt::Awaitable<Visit> browse(net::Client client, std::string address,
                                       std::function<void()> before_callback,
                                       std::function<std::string(std::string)> rewrite) {
        Visit visit;
        net::Request authorize;
        authorize.url = std::move(address);
        auto first = client.send(std::move(authorize));
        auto answer = co_await std::move(first);
        if (!answer) {
            visit.failure = answer.error().message;
            co_return visit;
        }
        visit.authorize_status = answer->status;
        const auto location = answer->headers.get("location");
        // A first answer with no Location header ends the visit after one step, with page_status
        // left at 0.
        if (!location) {
            co_return visit;
        }
        visit.location = std::string(*location);
        // The rewrite runs before before_callback, and the second request goes to the rewritten
        // address.
        if (rewrite) {
            visit.location = rewrite(visit.location);
        }
        if (before_callback) {
            // Runs on the runtime thread inside this coroutine, after the first answer and before
            // the second request is sent.
            before_callback();
        }
        net::Request back;
        back.url = visit.location;
        auto second = client.send(std::move(back));
        auto page = co_await std::move(second);
        if (!page) {
            visit.failure = page.error().message;
            co_return visit;
        }
        visit.page_status = page->status;
        visit.page = std::move(page->body);
        co_return visit;
    }

    rt::Executor executor_;
    net::Client client_;
    // Guards opened_ and visit_, which the opener writes on the runtime thread and the test thread
    // reads.
    std::mutex mutex_;
    std::condition_variable opened_changed_;
    std::vector<std::string> opened_;
    std::optional<rt::JoinHandle<Visit>> visit_;
};

class BrowserSignIn : public ::testing::Test {
  protected:
    void SetUp() override {
        // The order is runtime, fake backend, HTTP client, then the browser, which needs the
        // executor and the client.
        auto started = rt::Runtime::start();
        ASSERT_TRUE(started);
        runtime_ = std::move(*started);
        auto service = mirl_fake::FakeService::start();
        ASSERT_TRUE(service) << service.error();
        service_.emplace(std::move(*service));
        auto client = net::Client::create();
        ASSERT_TRUE(client);
        browser_ = std::make_unique<Browser>(executor(), *client);
    }

    void TearDown() override {
        // The runtime first: an attempt still running may call the browser.
        if (runtime_) {
            runtime_->shutdown();
        }
        browser_.reset();
    }

    rt::Executor executor() const { return runtime_->handle().executor; }
    mirl_fake::FakeService& service() { return *service_; }

    // The backend address is the fake service's. The key defaults to the fake service's
    // publishable key, and auth("") gives a build with an empty key.
    Auth auth(std::string key = std::string(mirl_fake::default_publishable_key)) {
        util::Config config;
        config.url = "http://127.0.0.1:1";
        config.supabase_url = service().base_url();
        config.publishable_key = std::move(key);
        return Auth::create(std::move(config));
    }

    // Uses the real clock unless a Timing is passed in. The browser's opener makes every attempt
    // visit the fake service.
    rt::JoinHandle<SessionResult> start(Auth with, api::Provider provider = api::Provider::Google,
                                        rt::Duration limit = 300s, loopback::Timing timing = {}) {
        return rt::spawn(executor(), sign_in_browser_within(std::move(with), provider, limit,
                                                            browser_->opener(), std::move(timing)));
    }

    // The loopback port named in an authorization address.
    static std::uint16_t port_in(const std::string& address) {
        const auto parsed = boost::urls::parse_uri(address);
        if (!parsed) {
            return 0;
        }
        const auto redirect = loopback::query_param(*parsed, "redirect_to");
        if (!redirect) {
            return 0;
        }
        const auto back = boost::urls::parse_uri(*redirect);
        return back ? back->port_number() : 0;
    }

    std::unique_ptr<rt::Runtime> runtime_;
    std::optional<mirl_fake::FakeService> service_;
    std::unique_ptr<Browser> browser_;
};

TEST_F(BrowserSignIn, TheBrowserComesBackWithACodeThatIsTradedForASession) {
    const auto user = service().authorize().user_id();
    // The token request is held up, so the listener's state can be looked at
    // while the code is being traded.
    auto answer = std::make_shared<mirl_fake::Gate>();
    // The held fault is set only just before the browser returns, so it catches the token request
    // and not the authorization request.
    browser_->before_callback = [this, answer] {
        service().fail_next(mirl_fake::Fault::held(answer));
    };
    auto task = start(auth(), api::Provider::Apple);

    auto visit = browser_->visit();
    ASSERT_TRUE(visit);
    ASSERT_FALSE(visit->failure) << *visit->failure;
    EXPECT_EQ(visit->authorize_status, 302u);
    EXPECT_EQ(visit->page_status, 200u);
    EXPECT_EQ(visit->page, loopback::html(Page::Success));

    const auto opened = browser_->opened();
    ASSERT_EQ(opened.size(), 1u);
    const auto port = port_in(opened[0]);
    ASSERT_NE(port, 0);
    // The port is closed before the code's exchange has finished.
    EXPECT_TRUE(settles([&] { return nothing_listens_on(port); }));
    EXPECT_FALSE(task.is_finished());

    // Releasing the gate lets the held token request complete, and the attempt can finish.
    answer->open();
    auto outcome = wait_task(task);
    ASSERT_TRUE(outcome && *outcome);
    const auto& session = **outcome;
    ASSERT_TRUE(session) << describe(session.error());
    EXPECT_EQ(session->user_id, user);
    EXPECT_EQ(session->email, "browser.user@example.com");
    EXPECT_FALSE(session->access_token.empty());
    EXPECT_FALSE(session->refresh_token.empty());

    // The address the browser was given, and the proof that was traded.
    const auto address = boost::urls::parse_uri(opened[0]);
    ASSERT_TRUE(address);
    EXPECT_EQ(address->encoded_path(), "/auth/v1/authorize");
    std::vector<std::string> keys;
    // The key order is checked separately, because query_param only finds values and cannot show
    // their order.
    for (const auto& param : address->params()) {
        keys.push_back(param.key);
    }
    EXPECT_THAT(keys, ::testing::ElementsAre("provider", "redirect_to", "code_challenge",
                                             "code_challenge_method"));
    EXPECT_EQ(loopback::query_param(*address, "provider"), "apple");
    EXPECT_EQ(loopback::query_param(*address, "redirect_to"), loopback::redirect_address(port));
    EXPECT_EQ(loopback::query_param(*address, "code_challenge_method"), "s256");
    const auto challenge = loopback::query_param(*address, "code_challenge");
    ASSERT_TRUE(challenge);

    std::vector<mirl_fake::RecordedRequest> trades;
    for (auto& request : service().requests()) {
        if (request.target.starts_with("/auth/v1/token")) {
            trades.push_back(request);
        }
    }
    // The PKCE grant is traded exactly once. Its JSON body holds exactly the code and the
    // verifier, with auth_code first, and the verifier hashes to the challenge sent in the
    // browser's address.
    ASSERT_EQ(trades.size(), 1u);
    EXPECT_EQ(trades[0].target, "/auth/v1/token?grant_type=pkce");
    const auto body = boost::json::parse(trades[0].body).as_object();
    ASSERT_EQ(body.size(), 2u);
    EXPECT_EQ(body.begin()->key(), "auth_code");
    const auto verifier = std::string(body.at("code_verifier").as_string());
    EXPECT_EQ(pkce::challenge_for(verifier), *challenge);
}

TEST_F(BrowserSignIn, AUserWhoDeniesAccessCancelsTheAttempt) {
    service().authorize().deny();
    auto task = start(auth());

    auto visit = browser_->visit();
    ASSERT_TRUE(visit);
    // The denial comes back through the redirect, so the failure page is served and the attempt
    // ends as Cancelled. Once it has ended, the port no longer accepts connections.
    EXPECT_THAT(visit->location, HasSubstr("error=access_denied"));
    EXPECT_EQ(visit->page_status, 200u);
    EXPECT_EQ(visit->page, loopback::html(Page::Failure));

    auto outcome = wait_task(task);
    ASSERT_TRUE(outcome && *outcome);
    EXPECT_EQ(**outcome, SessionResult(unexpected(api::AuthError(api::auth_error::Cancelled{}))));
    EXPECT_TRUE(nothing_listens_on(port_in(browser_->opened().at(0))));
}

TEST_F(BrowserSignIn, AnotherErrorFromThePageIsDeclinedWithItsDescription) {
    // A server_error passes its description through unchanged as Declined.
    service().authorize().fail("server_error", "Unable to exchange external code: 4/0A");
    auto task = start(auth());
    auto outcome = wait_task(task);
    ASSERT_TRUE(outcome && *outcome);
    EXPECT_EQ(**outcome, SessionResult(unexpected(api::AuthError(api::auth_error::Declined{
                             "Unable to exchange external code: 4/0A"}))));
}

TEST_F(BrowserSignIn, ACodeTheBackendDoesNotKnowEndsInTheGrantsError) {
    // Keeps the path in front of the query and replaces the query with an unknown code, so the
    // listener sees a well-formed callback.
    browser_->rewrite_location = [](std::string location) {
        return location.substr(0, location.find('?')) + "?code=made-up";
    };
    auto task = start(auth());
    auto visit = browser_->visit();
    ASSERT_TRUE(visit);
    // The browser has already been told it worked.
    EXPECT_EQ(visit->page, loopback::html(Page::Success));
    auto outcome = wait_task(task);
    ASSERT_TRUE(outcome && *outcome);
    const auto& result = **outcome;
    ASSERT_FALSE(result);
    EXPECT_TRUE(std::holds_alternative<api::auth_error::Declined>(result.error()))
        << describe(result.error());
}

TEST_F(BrowserSignIn, WithoutAKeyNothingIsOpened) {
    // An empty key stops the attempt before any listener or browser is used. The service therefore
    // receives no requests at all.
    auto task = start(auth(""));
    auto outcome = wait_task(task);
    ASSERT_TRUE(outcome && *outcome);
    EXPECT_EQ(**outcome, SessionResult(unexpected(api::AuthError(api::auth_error::Unreachable{
                             "This build has no Supabase key, so it can't sign in. Set "
                             "MIRL_SUPABASE_PUBLISHABLE_KEY"}))));
    EXPECT_TRUE(browser_->opened().empty());
    EXPECT_EQ(service().request_count(), 0u);
}

TEST_F(BrowserSignIn, ABackendAddressThatDoesNotParseOpensNothing) {
    util::Config config;
    // Goes through the same address check as authorize_address, so the same Unreachable prefix
    // appears and nothing is opened.
    config.supabase_url = "https://exa mple.test";
    config.publishable_key = "key";
    auto task = start(Auth::create(std::move(config)));
    auto outcome = wait_task(task);
    ASSERT_TRUE(outcome && *outcome);
    ASSERT_FALSE(**outcome);
    const auto* unreachable = std::get_if<api::auth_error::Unreachable>(&(**outcome).error());
    ASSERT_NE(unreachable, nullptr);
    EXPECT_THAT(unreachable->message, StartsWith("The Supabase address is not valid: "));
    EXPECT_TRUE(browser_->opened().empty());
}

TEST_F(BrowserSignIn, CancellingClosesThePortAtOnce) {
    std::atomic<std::uint16_t> port{0};
    // Records only the port. The atomic is needed because the opener runs on the runtime thread
    // and the test thread polls the value.
    Opener opener = [&](std::string address) { port = port_in(address); };
    auto task = rt::spawn(
        executor(), sign_in_browser_within(auth(), api::Provider::Google, 300s, std::move(opener)));
    ASSERT_TRUE(settles([&] { return port.load() != 0; }));
    // The browser could come back now.
    {
        // A request answered with the not-found page shows that the listener is already serving
        // while the attempt waits.
        auto early = RawClient::connect(port);
        ASSERT_TRUE(early);
        EXPECT_EQ(page_of([&] {
                      early->send(get("/favicon.ico"));
                      return early->read_all();
                  }()),
                  Page::NotFound);
    }

    // Aborting ends the task with the Aborted task error, not an AuthError. The port is closed by
    // the time wait_task returns, and no token request was ever made.
    task.abort();
    auto outcome = wait_task(task);
    ASSERT_TRUE(outcome);
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(outcome->error().kind, rt::TaskError::Kind::Aborted);
    // A browser that comes back afterwards finds nothing listening.
    EXPECT_TRUE(nothing_listens_on(port));
    EXPECT_EQ(service().request_count(), 0u);
}

TEST_F(BrowserSignIn, TheLimitCountsFromOpeningTheBrowserAndThenClosesThePort) {
    rt::FakeClock clock;
    std::atomic<std::uint16_t> port{0};
    Opener opener = [&](std::string address) { port = port_in(address); };
    auto task = rt::spawn(executor(), sign_in_browser_within(auth(), api::Provider::Google, 300s,
                                                             std::move(opener), {clock.clock()}));
    // Nothing connects, so the one sleeper is the limit's, and it starts once the browser is told
    // to open.
    ASSERT_TRUE(clock.wait_for_sleepers(1, 5s));
    ASSERT_NE(port.load(), 0);
    clock.advance(299s);
    // Advancing takes every sleep that is due at once: the limit's is still
    // parked, so the attempt cannot have timed out.
    EXPECT_EQ(clock.sleepers(), 1u);
    EXPECT_FALSE(task.is_finished());
    EXPECT_FALSE(nothing_listens_on(port));

    // This reaches the full 300 seconds. The attempt times out, and its display text and the
    // closed port are checked.
    clock.advance(1s);
    auto outcome = wait_task(task);
    ASSERT_TRUE(outcome && *outcome);
    EXPECT_EQ(**outcome, SessionResult(unexpected(api::AuthError(api::auth_error::TimedOut{}))));
    EXPECT_EQ(api::display_text((**outcome).error()), "Sign-in took too long. Start it again.");
    EXPECT_TRUE(nothing_listens_on(port));
}

TEST_F(BrowserSignIn, AShortLimitOnTheRealClockAlsoEnds) {
    // With a 50ms limit on the real clock, the attempt ends by itself with nothing coming back.
    Opener ignore = [](std::string) {};
    auto task =
        rt::spawn(executor(), sign_in_browser_within(auth(), api::Provider::Google, 50ms, ignore));
    auto outcome = wait_task(task);
    ASSERT_TRUE(outcome && *outcome);
    EXPECT_EQ(**outcome, SessionResult(unexpected(api::AuthError(api::auth_error::TimedOut{}))));
}

TEST_F(BrowserSignIn, AnOpenerThatThrowsOnlyLeavesTheAttemptWaiting) {
    // The exception does not end the attempt or escape from the task. The wait continues until the
    // 50ms limit, with the same TimedOut result as an opener that does nothing.
    Opener broken = [](std::string) { throw std::runtime_error("no browser"); };
    auto task =
        rt::spawn(executor(), sign_in_browser_within(auth(), api::Provider::Google, 50ms, broken));
    auto outcome = wait_task(task);
    ASSERT_TRUE(outcome && *outcome);
    EXPECT_EQ(**outcome, SessionResult(unexpected(api::AuthError(api::auth_error::TimedOut{}))));
}

}  // namespace
}  // namespace mirl_core::auth
