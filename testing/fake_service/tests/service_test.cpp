// The service over real sockets, driven by a bare Beast client.
#include "fake_service/service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <string>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
using namespace std::chrono_literals;
using mirl_fake::FakeService;
using mirl_fake::Fault;

namespace {

// Holds one HTTP answer as the tests read it. A default Reply, with status 0 and an empty body, is
// what call() returns when the exchange itself failed, so later checks fail on the status instead
// of on a missing value.
struct Reply {
    unsigned status = 0;
    std::string content_type;
    mirl_fake::Headers headers;  // lower-case names
    std::string body;

    // Uses the error-code overload of parse, so a body that is not JSON yields a null value
    // instead of throwing. A later .at() on that null still throws, and gtest reports that as a
    // failure of the test.
    json::value json() const {
        boost::system::error_code ec;
        auto v = json::parse(body, ec);
        return ec ? json::value() : v;
    }
    // Returns the "error" text of a JSON error answer. When the body is not JSON, is not an object
    // or lacks "error", it returns a fixed marker, so a comparison shows a readable mismatch.
    std::string error() const {
        auto v = json();
        return v.is_object() && v.as_object().contains("error")
                   ? std::string(v.at("error").as_string())
                   : "<no error text>";
    }
};

// The defaults describe a valid call: POST to the application endpoint with bearer token T. A test
// overrides only the field it is about, and std::nullopt in authorization sends no Authorization
// header at all.
struct Request {
    std::string body;
    std::optional<std::string> authorization = "Bearer T";
    std::string target = "/api/app/v1";
    http::verb method = http::verb::post;
};

// One connection, kept alive across requests until it is dropped.
class Client {
  public:
    // The connect error is stored, not thrown, so a client aimed at a stopped service reports it
    // as the result of its first send. The 5 second expiry bounds the connect itself.
    explicit Client(std::uint16_t port) : stream_(io_) {
        stream_.expires_after(5s);
        stream_.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port),
                        connect_error_);
    }

    // Writes one HTTP/1.1 request and returns without reading. This lets a test leave an answer
    // pending, such as a slow or held call, and read it later with receive().
    boost::system::error_code send(const Request& r) {
        if (connect_error_) {
            return connect_error_;
        }
        http::request<http::string_body> msg(r.method, r.target, 11);
        msg.set(http::field::host, "127.0.0.1");
        if (r.authorization) {
            msg.set(http::field::authorization, *r.authorization);
        }
        msg.set(http::field::content_type, "application/json");
        msg.body() = r.body;
        // prepare_payload sets Content-Length from the body, so even an empty body tells the
        // server where the request ends on a connection that stays open.
        msg.prepare_payload();
        // tcp_stream deadlines are absolute, so each operation re-arms its own 5 seconds. Without
        // this, a reused connection would inherit a deadline set when it first connected.
        stream_.expires_after(5s);
        boost::system::error_code ec;
        http::write(stream_, msg, ec);
        return ec;
    }

    // Reads exactly one response. buffer_ lives across calls because bytes read past one message
    // belong to the next answer on the same connection. A closed or cut-off answer comes back as
    // Beast's end_of_stream or partial_message error.
    mirl_core::expected<Reply, boost::system::error_code> receive() {
        http::response<http::string_body> msg;
        boost::system::error_code ec;
        stream_.expires_after(5s);
        http::read(stream_, buffer_, msg, ec);
        if (ec) {
            return mirl_core::unexpected(ec);
        }
        Reply reply;
        reply.status = msg.result_int();
        reply.content_type = std::string(msg[http::field::content_type]);
        // Header names are lower-cased on copy so tests can look them up by the lower-case names
        // in their tables, such as "retry-after".
        for (const auto& f : msg) {
            std::string name(f.name_string());
            for (char& c : name) {
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            reply.headers.emplace_back(std::move(name), std::string(f.value()));
        }
        reply.body = msg.body();
        return reply;
    }

    // Sends then reads on the same connection. A write error is returned at once and nothing is
    // read.
    mirl_core::expected<Reply, boost::system::error_code> request(const Request& r) {
        if (auto ec = send(r)) {
            return mirl_core::unexpected(ec);
        }
        return receive();
    }

  private:
    // io_ is declared before stream_ so it is constructed first, since stream_ is built from it in
    // the constructor.
    asio::io_context io_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    boost::system::error_code connect_error_;
};

// Builds the body by plain concatenation, so args and workspace are raw JSON text: the default
// "null" gives a JSON null, and a workspace id must be passed with its own quotes. For example,
// envelope("boards_get") gives {"tool":"boards_get","args":{},"workspaceId":null,"apiVersion":2}.
std::string envelope(std::string_view tool, std::string_view args = "{}",
                     std::string_view workspace = "null") {
    return R"({"tool":")" + std::string(tool) + R"(","args":)" + std::string(args) +
           R"(,"workspaceId":)" + std::string(workspace) + R"(,"apiVersion":2})";
}

// Arguments naming the seeded demo board, for calls that must find a real board.
const std::string board_args =
    R"({"board_id":")" + std::string(mirl_fake::demo::board_id) + R"("})";

// Each test gets its own service on a port chosen by the system (port 0), with demo data seeded.
// The optional lets SetUp build it after the ASSERT and lets the service be destroyed at teardown.
class ServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto started = FakeService::start({.port = 0, .seed_demo = true});
        ASSERT_TRUE(started) << started.error();
        service.emplace(std::move(*started));
    }

    // Opens a fresh connection for every call, so each call is a new connection to the service. A
    // transport failure is recorded as a test failure, and an empty Reply is returned.
    Reply call(const Request& r) {
        Client client(service->port());
        auto reply = client.request(r);
        EXPECT_TRUE(reply) << (reply ? "" : reply.error().message());
        return reply ? *reply : Reply{};
    }
    Reply call(std::string_view tool, std::string_view args = "{}") {
        return call(Request{envelope(tool, args)});
    }

    std::optional<FakeService> service;
};

TEST_F(ServiceTest, AnswersTheSeededWorkspace) {
    // Byte for byte what the program's documented check sends.
    Reply r =
        call(Request{R"({"tool":"workspaces_list","args":{},"workspaceId":null,"apiVersion":2})"});
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.content_type, "application/json");
    json::value data = r.json().at("data");
    ASSERT_EQ(data.at("items").as_array().size(), 1u);
    EXPECT_EQ(data.at("items").as_array()[0].at("id").as_string(), mirl_fake::demo::workspace_id);
    EXPECT_EQ(data.at("items").as_array()[0].at("slug"), "demo");
}

// Sends three requests: a valid body with odd spacing and key order, a body that is not JSON, and
// a GET to an unknown path. All three are recorded, including the refused ones, with each body
// kept byte for byte.
TEST_F(ServiceTest, RecordsEveryRequestWithItsRawBody) {
    const std::string odd =
        " {\"apiVersion\":2, \"tool\":\"boards_get\",\n\"workspaceId\":null,\"args\":" +
        board_args + "} ";
    EXPECT_EQ(call(Request{odd}).status, 200u);
    EXPECT_EQ(call(Request{"not json"}).status, 400u);
    call(Request{.body = "", .target = "/elsewhere?x=1", .method = http::verb::get});

    // Waits, for at most one second, until three requests are recorded before reading the record.
    ASSERT_TRUE(service->wait_for_requests(3, 1s));
    auto recorded = service->requests();
    ASSERT_EQ(recorded.size(), 3u);
    EXPECT_EQ(recorded[0].body, odd);
    EXPECT_EQ(recorded[0].tool, "boards_get");
    EXPECT_EQ(recorded[0].method, "POST");
    EXPECT_EQ(mirl_fake::find_header(recorded[0].headers, "Authorization"), "Bearer T");
    EXPECT_EQ(recorded[1].body, "not json");
    // A body that could not be parsed leaves tool unset.
    EXPECT_FALSE(recorded[1].tool);
    EXPECT_EQ(recorded[2].target, "/elsewhere?x=1");
    EXPECT_EQ(service->requests_for("boards_get").size(), 1u);

    service->clear_requests();
    EXPECT_EQ(service->request_count(), 0u);
    // After clearing, waiting for one request must time out, because nothing new was sent.
    EXPECT_FALSE(service->wait_for_requests(1, 20ms));
}

// The cases show that only the Bearer scheme with a non-blank token counts as a token, and that
// the scheme is matched without regard to case. They also show that apiVersion "2" as a string is
// refused like 1, and that a missing workspaceId is refused while null is allowed. The token
// "revoked" is refused first and accepted again at the end, which shows the refusal can be lifted.
TEST_F(ServiceTest, RefusesBadEnvelopesAndTokens) {
    service->tokens().refuse("revoked");
    struct Case {
        Request request;
        unsigned status;
        const char* error;
    };
    const std::string list = envelope("workspaces_list");
    const Case cases[] = {
        {{list, std::nullopt}, 401, "Missing access token"},
        {{list, "Basic dXNlcg=="}, 401, "Missing access token"},
        {{list, "Bearer   "}, 401, "Missing access token"},
        {{list, "Bearer revoked"}, 401, "Invalid or expired access token"},
        {{list, "bearer T"}, 200, nullptr},
        {{"{\"tool\":"}, 400, "The body is not valid JSON"},
        {{"[]"}, 400, "The body must be a JSON object"},
        {{R"({"tool":"workspaces_list","args":{},"workspaceId":null,"apiVersion":1})"},
         400,
         "Unsupported apiVersion (expected 2)"},
        {{R"({"tool":"workspaces_list","args":{},"workspaceId":null,"apiVersion":"2"})"},
         400,
         "Unsupported apiVersion (expected 2)"},
        {{R"({"tool":"workspaces_list","args":{},"apiVersion":2})"},
         400,
         "workspaceId must be a text or null"},
        {{R"({"tool":"workspaces_list","args":{},"workspaceId":5,"apiVersion":2})"},
         400,
         "workspaceId must be a text or null"},
        {{R"({"args":{},"workspaceId":null,"apiVersion":2})"}, 400, "tool is required"},
        {{R"({"tool":"workspaces_list","workspaceId":null,"apiVersion":2})"},
         400,
         "args is required"},
        {{envelope("boards_get", R"({"board_id":"nope"})")}, 404, "Board not found"},
        {{list, "Bearer T", "/api/app/v1", http::verb::get}, 405, "Use POST"},
        {{list, "Bearer T", "/api/app/v2"}, 404, "Not found"},
    };
    for (const auto& c : cases) {
        Reply r = call(c.request);
        EXPECT_EQ(r.status, c.status)
            << c.request.body << " / " << c.request.authorization.value_or("-");
        if (c.error != nullptr) {
            EXPECT_EQ(r.error(), c.error) << c.request.body;
        }
    }
    service->tokens().accept("revoked");
    EXPECT_EQ(call(Request{list, "Bearer revoked"}).status, 200u);
}

// Each case replaces the boards_get rule with a new fault, so the cases run one after another on
// the same tool. Both 429 faults carry one header, checked against the fault's first header value,
// and the same error text.
TEST_F(ServiceTest, ToolFaultsAnswerTheGivenStatusHeadersAndBody) {
    struct Case {
        Fault fault;
        unsigned status;
        const char* header;  // name of a header that must come back
        const char* body;
    };
    const Case cases[] = {
        {Fault::answer(401), 401, nullptr, R"({"error":"Unauthorized"})"},
        {Fault::answer(408), 408, nullptr, R"({"error":"Request Timeout"})"},
        {Fault::answer(500, "Database is down"), 500, nullptr, R"({"error":"Database is down"})"},
        {Fault::answer(404, "Not found"), 404, nullptr, R"({"error":"Not found"})"},
        {Fault::retry_after("120"), 429, "retry-after", nullptr},
        {Fault::ratelimit_reset("1700000600"), 429, "x-ratelimit-reset", nullptr},
        {Fault::raw(404, "<html><body>gone</body></html>", "text/html"), 404, nullptr,
         "<html><body>gone</body></html>"},
        {Fault::raw(200, "", "application/json"), 200, nullptr, ""},
    };
    for (const auto& c : cases) {
        service->fail_tool("boards_get", c.fault);
        Reply r = call("boards_get", board_args);
        EXPECT_EQ(r.status, c.status);
        if (c.body != nullptr) {
            EXPECT_EQ(r.body, c.body);
        }
        // Each fault's content type comes back as given, for JSON and raw HTML answers alike.
        EXPECT_EQ(r.content_type, c.fault.content_type);
        if (c.header != nullptr) {
            EXPECT_EQ(mirl_fake::find_header(r.headers, c.header), c.fault.headers.at(0).second);
            EXPECT_EQ(r.error(), "Too many requests, slow down");
        }
    }
    // Another tool is untouched; clearing ends the rule.
    EXPECT_EQ(call("workspaces_list").status, 200u);
    service->clear_faults();
    EXPECT_EQ(call("boards_get", board_args).status, 200u);
}

// A count of 2 limits the rule to two boards_get calls, and the workspaces_list call in between
// does not use one up. Faults queued with fail_next are taken in order by any request, ahead of
// tool rules.
TEST_F(ServiceTest, FaultsCountDownAndNextRequestFaultsComeFirst) {
    service->fail_tool("boards_get", Fault::answer(503), 2);
    EXPECT_EQ(call("boards_get", board_args).status, 503u);
    EXPECT_EQ(call("workspaces_list").status, 200u);
    EXPECT_EQ(call("boards_get", board_args).status, 503u);
    EXPECT_EQ(call("boards_get", board_args).status, 200u);

    service->fail_tool("boards_get", Fault::answer(503));
    service->fail_next(Fault::answer(401));
    service->fail_next(Fault::answer(408));
    EXPECT_EQ(call("workspaces_list").status, 401u) << "any request takes the queued fault";
    EXPECT_EQ(call("boards_get", board_args).status, 408u) << "queued faults before tool rules";
    EXPECT_EQ(call("boards_get", board_args).status, 503u);
    EXPECT_EQ(call("workspaces_list").status, 200u);
}

// One connection waits 3 seconds for its answer while a second connection is answered in under 2
// seconds, which shows requests are served side by side. The slow call still gets the real board.
TEST_F(ServiceTest, SlowAnswerDoesNotHoldUpOtherConnections) {
    service->fail_tool("boards_get", Fault::slow(3s), 1);
    Client slow(service->port());
    auto start = std::chrono::steady_clock::now();
    ASSERT_FALSE(slow.send(Request{envelope("boards_get", board_args)}));
    // Waiting for the record makes sure the slow request has reached the service before the quick
    // call starts.
    ASSERT_TRUE(service->wait_for_requests(1, 1s));

    Reply quick = call("workspaces_list");
    EXPECT_EQ(quick.status, 200u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

    auto late = slow.receive();
    ASSERT_TRUE(late);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_EQ(late->status, 200u) << "a delay alone still gives the real answer";
    EXPECT_EQ(late->json().at("data").at("id").as_string(), mirl_fake::demo::board_id);
}

// Built without the fixture because the hold is a start option. Application calls wait 2 seconds,
// while the release manifest path answers at once. hold_app_api(0ms) then ends the hold for later
// calls, even on the same connection.
TEST(ServiceHold, HoldsApplicationCallsOnlyUntilReleased) {
    auto service = FakeService::start({.port = 0, .seed_demo = true, .app_api_hold = 2s});
    ASSERT_TRUE(service) << service.error();
    Client held(service->port());
    auto start = std::chrono::steady_clock::now();
    ASSERT_FALSE(held.send(Request{envelope("boards_get", board_args)}));
    ASSERT_TRUE(service->wait_for_requests(1, 1s));

    // Other endpoints answer while the call waits.
    Client other(service->port());
    auto manifest = other.request(Request{.body = "",
                                          .target = std::string(mirl_fake::release_manifest_path),
                                          .method = http::verb::get});
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->status, 200u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

    auto late = held.receive();
    ASSERT_TRUE(late);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(late->json().at("data").at("id").as_string(), mirl_fake::demo::board_id);

    service->hold_app_api(0ms);
    start = std::chrono::steady_clock::now();
    auto quick = held.request(Request{envelope("boards_get", board_args)});
    ASSERT_TRUE(quick);
    EXPECT_EQ(quick->status, 200u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "the hold has ended";
}

// A dropped answer closes the connection with no response, which Beast reads as end_of_stream. A
// truncated one sends only part of a message, read as partial_message. Each case uses its own
// client so the broken connection is thrown away.
TEST_F(ServiceTest, DroppedAndTruncatedAnswers) {
    service->fail_next(Fault::dropped());
    {
        Client client(service->port());
        auto r = client.request(Request{envelope("workspaces_list")});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), http::error::end_of_stream);
    }
    Fault cut = Fault::answer(500, "a long enough message to cut in half");
    cut.truncate = true;
    service->fail_next(cut);
    {
        Client client(service->port());
        auto r = client.request(Request{envelope("workspaces_list")});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), http::error::partial_message);
    }
    EXPECT_EQ(service->request_count(), 2u) << "misbehaving answers are recorded too";
    EXPECT_EQ(call("workspaces_list").status, 200u);
}

// Three requests over one client open only one connection, so keep-alive holds. A second service
// with a 64 byte body limit answers 413 to a body padded with 100 characters, and the client still
// reads that reply.
TEST_F(ServiceTest, KeepsConnectionsAliveAndRefusesOversizedBodies) {
    Client client(service->port());
    for (int i = 0; i < 3; ++i) {
        auto r = client.request(Request{envelope("workspaces_list")});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200u);
    }
    EXPECT_EQ(service->connection_count(), 1u);

    auto small = FakeService::start({.port = 0, .seed_demo = false, .body_limit = 64});
    ASSERT_TRUE(small);
    Client limited(small->port());
    auto r = limited.request(
        Request{envelope("workspaces_list", R"({"pad":")" + std::string(100, 'x') + "\"}")});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413u);
}

// For its own path, the exact route is chosen over the prefix route, and the query string is not
// part of the path it matches. Other paths under the prefix fall to the prefix handler.
TEST_F(ServiceTest, ExtraRoutesAndStop) {
    service->add_route("/storage/v1/x.json", [](const mirl_fake::HttpRequest& r) {
        return mirl_fake::json_response(200, json::object{{"method", r.method}});
    });
    service->add_prefix_route("/storage/", [](const mirl_fake::HttpRequest& r) {
        return mirl_fake::error_response(404, "no object at " + r.path);
    });
    EXPECT_EQ(
        call(Request{.body = "", .target = "/storage/v1/x.json?v=1", .method = http::verb::get})
            .body,
        R"({"method":"GET"})");
    EXPECT_EQ(call(Request{.body = "", .target = "/storage/v1/y.json", .method = http::verb::get})
                  .error(),
              "no object at /storage/v1/y.json");

    // A connection in the middle of a long wait does not hold up stopping.
    service->fail_next(Fault::slow(10s));
    Client waiting(service->port());
    ASSERT_FALSE(waiting.send(Request{envelope("workspaces_list")}));
    // Three requests by now: the two storage calls and this one. The wait confirms the 10 second
    // call is in progress before stop().
    ASSERT_TRUE(service->wait_for_requests(3, 1s));
    auto start = std::chrono::steady_clock::now();
    service->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // After stop, nothing answers on the old port, so the request fails at connect or during the
    // exchange.
    Client after(service->port());
    EXPECT_FALSE(after.request(Request{envelope("workspaces_list")}));
}

// Binding a second service to the port the first holds must fail, with an error text naming the
// address.
TEST(ServiceStart, FailsOnAPortInUse) {
    auto first = FakeService::start();
    ASSERT_TRUE(first);
    auto second = FakeService::start({.port = first->port()});
    ASSERT_FALSE(second);
    EXPECT_THAT(second.error(), ::testing::HasSubstr("can't bind 127.0.0.1:"));
}

}  // namespace
