// The realtime socket over a real connection, driven by a bare Beast client:
// the frames it answers with are those of the hosted server.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "fake_service/service.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace json = boost::json;
using namespace std::chrono_literals;
using mirl_fake::FakeService;

namespace {

// The upgrade target that succeeds: the apikey must be the publishable key and vsn must be 1.0.0,
// as the first test's cases show.
const std::string socket_target = "/realtime/v1/websocket?apikey=fake-publishable-key&vsn=1.0.0";

// A blocking WebSocket client with an io_context of its own, used only from the test thread.
class Socket {
  public:
    explicit Socket(std::uint16_t port) : ws_(io_) {
        // The TCP connection is made before the handshake; get_lowest_layer reaches the tcp_stream
        // under the WebSocket layer.
        beast::get_lowest_layer(ws_).connect(
            asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port));
    }

    // The upgrade's answer: 101 when it went through.
    unsigned upgrade(const std::string& target) {
        // The error is dropped: a refused upgrade fails the handshake but still fills the
        // response, so 400 and 401 are read from it.
        websocket::response_type response;
        boost::system::error_code ec;
        ws_.handshake(response, "127.0.0.1", target, ec);
        return response.result_int();
    }

    void send(const std::string& text) { ws_.write(asio::buffer(text)); }

    // The next message, or none when nothing arrives in time or the socket ends.
    std::optional<json::object> receive(std::chrono::milliseconds limit = 5s) {
        std::optional<json::object> got;
        buffer_.clear();
        bool done = false;
        // The read is asynchronous only so run_for can bound the wait; the handler parses every
        // message as a JSON object.
        ws_.async_read(buffer_, [&](boost::system::error_code ec, std::size_t) {
            done = true;
            if (!ec) {
                got = json::parse(beast::buffers_to_string(buffer_.data())).as_object();
            }
        });
        // restart is needed because the previous run left io_ stopped, and run_for would otherwise
        // return at once.
        io_.restart();
        io_.run_for(limit);
        // On a timeout the TCP socket is closed so the pending read completes with an error, and
        // run() drains it: the handler captures locals by reference and must finish before they
        // go. After this the socket is closed for good.
        if (!done) {
            beast::get_lowest_layer(ws_).close();
            io_.restart();
            io_.run();
        }
        return got;
    }

    // Skips messages until one of this event comes.
    std::optional<json::object> receive_event(std::string_view event) {
        // Skips at most 20 messages; none comes back when a read fails or the event never shows.
        for (int i = 0; i < 20; ++i) {
            auto got = receive();
            if (!got || got->at("event").as_string() == event) {
                return got;
            }
        }
        return std::nullopt;
    }

  private:
    asio::io_context io_;
    websocket::stream<beast::tcp_stream> ws_;
    beast::flat_buffer buffer_;
};

// A join frame on "realtime:" plus the topic, with ref and join_ref equal and three
// postgres_changes bindings in this order: "*" on lists filtered to board b, DELETE on lists
// unfiltered, "*" on tickets. The reply's bindings are checked by these indexes.
std::string join(std::string_view topic, std::string_view ref, std::string_view token = "T") {
    return R"({"topic":"realtime:)" + std::string(topic) + R"(","event":"phx_join","ref":")" +
           std::string(ref) + R"(","join_ref":")" + std::string(ref) +
           R"(","payload":{"config":{"broadcast":{"ack":false,"self":false},)"
           R"("presence":{"enabled":false},"postgres_changes":[)"
           R"({"event":"*","schema":"public","table":"lists","filter":"board_id=eq.b"},)"
           R"({"event":"DELETE","schema":"public","table":"lists"},)"
           R"({"event":"*","schema":"public","table":"tickets"}],"private":false},)"
           R"("access_token":")" +
           std::string(token) + R"("}})";
}

class RealtimeSocket : public ::testing::Test {
  protected:
    // Seeds one workspace, board, list and ticket, each the parent of the next, since a row with a
    // missing parent is refused.
    void SetUp() override {
        auto started = FakeService::start();
        ASSERT_TRUE(started) << started.error();
        service.emplace(std::move(*started));
        auto& store = service->store();
        ASSERT_TRUE(store.add_workspace(mirl_fake::Workspace{"w", "W", std::nullopt}));
        ASSERT_TRUE(store.add_board(json::object{{"id", "b"}, {"workspace_id", "w"}}));
        ASSERT_TRUE(store.add_list(json::object{{"id", "l"}, {"board_id", "b"}}));
        ASSERT_TRUE(store.add_ticket(json::object{{"id", "t"}, {"list_id", "l"}}));
    }

    // An upgraded socket whose join of "board:b" (ref "1") is answered and
    // subscribed.
    std::unique_ptr<Socket> joined() {
        // EXPECT rather than ASSERT because this returns a value; a failed step is still reported
        // and the socket still returned.
        auto s = std::make_unique<Socket>(service->port());
        EXPECT_EQ(s->upgrade(socket_target), 101u);
        s->send(join("board:b", "1"));
        EXPECT_TRUE(s->receive_event("phx_reply"));
        EXPECT_TRUE(s->receive_event("system"));
        return s;
    }

    std::optional<FakeService> service;
};

TEST_F(RealtimeSocket, TheUpgradeNeedsTheKeyAndTheProtocolVersion) {
    struct Case {
        std::string target;
        unsigned status;
    };
    const std::vector<Case> cases = {
        {socket_target, 101},
        {"/realtime/v1/websocket?vsn=1.0.0", 401},
        {"/realtime/v1/websocket?apikey=&vsn=1.0.0", 401},
        {"/realtime/v1/websocket?apikey=other&vsn=1.0.0", 401},
        {"/realtime/v1/websocket?apikey=fake-publishable-key", 400},
        {"/realtime/v1/websocket?apikey=fake-publishable-key&vsn=2.0.0", 400},
    };
    for (const auto& c : cases) {
        Socket s(service->port());
        EXPECT_EQ(s.upgrade(c.target), c.status) << c.target;
    }
    // Each Socket closes at the end of its iteration; the count of 1 matches the single upgrade
    // answered 101.
    EXPECT_EQ(service->realtime().connection_count(), 1u);
}

TEST_F(RealtimeSocket, JoinsAreAnsweredAsTheHostedServerDoes) {
    Socket s(service->port());
    ASSERT_EQ(s.upgrade(socket_target), 101u);
    s.send(join("board:b", "1"));
    auto reply = s.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->at("event"), "phx_reply");
    EXPECT_EQ(reply->at("topic"), "realtime:board:b");
    EXPECT_EQ(reply->at("ref"), "1");
    // The reply names the join's ref but carries no join_ref.
    EXPECT_FALSE(reply->contains("join_ref"));
    EXPECT_EQ(reply->at("payload").at("status"), "ok");
    const auto& bindings = reply->at("payload").at("response").at("postgres_changes").as_array();
    // One binding per requested postgres_changes entry, in the order asked, each given a numeric
    // id.
    ASSERT_EQ(bindings.size(), 3u);
    for (const auto& b : bindings) {
        EXPECT_TRUE(b.at("id").is_int64() || b.at("id").is_uint64());
        EXPECT_EQ(b.at("schema"), "public");
    }
    EXPECT_EQ(bindings[0].at("filter"), "board_id=eq.b");
    EXPECT_FALSE(bindings[1].as_object().contains("filter"));

    auto subscribed = s.receive();
    ASSERT_TRUE(subscribed);
    // Boost.JSON keeps the order in which keys were parsed, so serializing compares the key order
    // of the frame as well as its values.
    EXPECT_EQ(json::serialize(*subscribed),
              R"({"event":"system","payload":{"channel":"board:b","extension":"postgres_changes",)"
              R"("message":"Subscribed to PostgreSQL","status":"ok"},"ref":null,)"
              R"("topic":"realtime:board:b"})");

    // A heartbeat on the "phoenix" topic is answered with an empty response under the same ref.
    s.send(R"({"topic":"phoenix","event":"heartbeat","payload":{},"ref":"2"})");
    EXPECT_EQ(json::serialize(*s.receive()),
              R"({"event":"phx_reply","payload":{"response":{},"status":"ok"},"ref":"2",)"
              R"("topic":"phoenix"})");

    // Joining again closes the earlier join, naming it in "ref".
    s.send(join("board:b", "3"));
    EXPECT_EQ(json::serialize(*s.receive()),
              R"({"event":"phx_close","payload":{},"ref":"1","topic":"realtime:board:b"})");
    auto again = s.receive();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->at("ref"), "3");

    // Leaving is answered, then the join is closed.
    s.send(R"({"topic":"realtime:board:b","event":"phx_leave","ref":"4","join_ref":"3",)"
           R"("payload":{}})");
    auto left = s.receive_event("phx_reply");
    ASSERT_TRUE(left);
    EXPECT_EQ(left->at("ref"), "4");
    EXPECT_EQ(json::serialize(*s.receive_event("phx_close")),
              R"({"event":"phx_close","payload":{},"ref":"3","topic":"realtime:board:b"})");
}

TEST_F(RealtimeSocket, RowChangesOfTheBoardFollowTheSubscription) {
    auto s = joined();
    auto& store = service->store();
    // Three commits in order: a list inserted by seeding, a ticket updated and the list deleted
    // through tools; the socket must tell them in that order.
    ASSERT_TRUE(store.add_list(json::object{{"id", "l2"}, {"board_id", "b"}}));
    ASSERT_TRUE(store.call("tickets_update", json::object{{"ticket_id", "t"}, {"title", "New"}},
                           std::nullopt));
    ASSERT_TRUE(store.call("lists_delete", json::object{{"list_id", "l2"}}, std::nullopt));

    auto insert = s->receive();
    ASSERT_TRUE(insert);
    EXPECT_EQ(insert->at("event"), "postgres_changes");
    EXPECT_EQ(insert->at("topic"), "realtime:board:b");
    EXPECT_TRUE(insert->at("ref").is_null());
    const auto& i = insert->at("payload").at("data").as_object();
    EXPECT_EQ(i.at("type"), "INSERT");
    EXPECT_EQ(i.at("table"), "lists");
    EXPECT_EQ(i.at("record").at("id"), "l2");
    // An insertion carries no old_record, as a deletion below carries no record.
    EXPECT_FALSE(i.contains("old_record"));
    // Only the filtered "*" binding asks for a new list.
    EXPECT_EQ(insert->at("payload").at("ids").as_array().size(), 1u);

    auto update = s->receive();
    ASSERT_TRUE(update);
    const auto& u = update->at("payload").at("data").as_object();
    EXPECT_EQ(u.at("type"), "UPDATE");
    EXPECT_EQ(u.at("table"), "tickets");
    EXPECT_EQ(u.at("record").at("title"), "New");
    EXPECT_EQ(u.at("old_record").at("id"), "t");

    auto removal = s->receive();
    ASSERT_TRUE(removal);
    const auto& d = removal->at("payload").at("data").as_object();
    EXPECT_EQ(d.at("type"), "DELETE");
    EXPECT_EQ(d.at("old_record").at("id"), "l2");
    EXPECT_FALSE(d.contains("record"));
    // Deleting a list of board b matches both the filtered "*" binding and the DELETE binding,
    // hence two ids.
    EXPECT_EQ(removal->at("payload").at("ids").as_array().size(), 2u);
}

TEST_F(RealtimeSocket, JoinsAreRefusedWhenToldToOrForAnInvalidToken) {
    // The final 1 lets a single join be refused with this reason; the third join below is accepted
    // again.
    service->realtime().refuse_joins("Not for you", "board:b", 1);
    // Makes "stale" an invalid token, both for a join and for a later access_token update.
    service->tokens().refuse("stale");
    Socket s(service->port());
    ASSERT_EQ(s.upgrade(socket_target), 101u);
    s.send(join("board:b", "1"));
    EXPECT_EQ(json::serialize(*s.receive()),
              R"({"event":"phx_reply","payload":{"response":{"reason":"Not for you"},)"
              R"("status":"error"},"ref":"1","topic":"realtime:board:b"})");
    s.send(join("board:b", "2", "stale"));
    EXPECT_EQ(s.receive()->at("payload").at("response").at("reason"), "Invalid token");
    s.send(join("board:b", "3"));
    EXPECT_EQ(s.receive()->at("payload").at("status"), "ok");
    ASSERT_TRUE(s.receive_event("system"));  // "Subscribed to PostgreSQL"

    // A token that goes bad later closes the channel.
    s.send(R"({"topic":"realtime:board:b","event":"access_token","ref":"4","join_ref":"3",)"
           R"("payload":{"access_token":"stale"}})");
    // The bad token is told as a system message with status "error", and then the join with ref 3
    // is closed.
    auto error = s.receive_event("system");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->at("payload").at("status"), "error");
    EXPECT_EQ(s.receive_event("phx_close")->at("ref"), "3");
}

TEST_F(RealtimeSocket, FaultsOnDemand) {
    // With heartbeats unanswered the short wait times out, so receive gives none; the timeout also
    // closes s.
    service->realtime().answer_heartbeats(false);
    auto s = joined();
    s->send(R"({"topic":"phoenix","event":"heartbeat","payload":{},"ref":"2"})");
    EXPECT_FALSE(s->receive(200ms));

    auto t = joined();
    // Dropping connections ends t's socket from the service side, so its read fails rather than
    // waiting.
    service->realtime().drop_connections();
    EXPECT_FALSE(t->receive());
    // Waits up to 5s until no connection is left open.
    EXPECT_TRUE(service->realtime().wait_for_open_connections(0, 5s));
}

// One application API call on a connection of its own; the answer's status
// and when it arrived.
struct Answered {
    unsigned status = 0;
    // Taken right after the answer is read, to compare with when the last row reached the socket.
    std::chrono::steady_clock::time_point at;
};
// Each call opens its own HTTP/1.1 connection, with the same token "T" the joins use and the
// seeded workspace "w".
Answered call_app_api(std::uint16_t port, const std::string& tool, const std::string& args) {
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port));
    http::request<http::string_body> msg(http::verb::post, "/api/app/v1", 11);
    msg.set(http::field::host, "127.0.0.1");
    msg.set(http::field::authorization, "Bearer T");
    msg.set(http::field::content_type, "application/json");
    msg.body() =
        R"({"tool":")" + tool + R"(","args":)" + args + R"(,"workspaceId":"w","apiVersion":2})";
    msg.prepare_payload();
    http::write(stream, msg);
    beast::flat_buffer buffer;
    http::response<http::string_body> answer;
    http::read(stream, buffer, answer);
    return Answered{answer.result_int(), std::chrono::steady_clock::now()};
}

// A real service tells every row a call wrote, often before the call's answer
// reaches the client: the placed row and each sibling it renumbered. Clients
// are tested against both orders, and against a service that leaves the
// renumbering untold.
TEST_F(RealtimeSocket, RowsOfACallCanGoOutBeforeItsAnswerAndRenumberingCanGoUntold) {
    auto& store = service->store();
    ASSERT_TRUE(store.add_ticket(json::object{{"id", "t2"}, {"list_id", "l"}}));
    ASSERT_TRUE(store.add_ticket(json::object{{"id", "t3"}, {"list_id", "l"}}));
    auto s = joined();
    // Under this setting the test expects every row of the call to reach the socket before the
    // call's answer reaches the client.
    service->echo_first(1500ms);

    // The call runs on another thread because it blocks until its answer while this thread reads
    // the socket.
    auto call = std::async(std::launch::async, [port = service->port()] {
        return call_app_api(port, "tickets_create",
                            R"({"id":"n","board_id":"b","list_id":"l","title":"N","position":0})");
    });
    std::vector<std::pair<std::string, std::int64_t>> told;
    // Four rows: the created ticket at position 0, then t, t2 and t3 renumbered to 1, 2 and 3 by
    // the placement.
    for (int i = 0; i < 4; ++i) {
        auto change = s->receive_event("postgres_changes");
        ASSERT_TRUE(change) << "row " << i << " was not told";
        const auto& record = change->at("payload").at("data").at("record").as_object();
        told.emplace_back(std::string(record.at("id").as_string()),
                          record.at("position").as_int64());
    }
    const auto last_row = std::chrono::steady_clock::now();
    const Answered answered = call.get();
    EXPECT_EQ(answered.status, 200u);
    // last_row is taken after the fourth row and before waiting on the call, so an answer read
    // earlier would carry an earlier time.
    EXPECT_LT(last_row, answered.at) << "the answer came before the rows it wrote";
    const std::vector<std::pair<std::string, std::int64_t>> all{
        {"n", 0}, {"t", 1}, {"t2", 2}, {"t3", 3}};
    EXPECT_EQ(told, all);

    // Untold renumbering: the placed row alone, then the next call's row.
    service->echo_first(0ms);
    // Only the placed row is told: moving t3 to position 0 renumbers t and t2 without any row
    // about them.
    service->realtime().tell_renumbering(false);
    EXPECT_EQ(call_app_api(service->port(), "tickets_move",
                           R"({"ticket_id":"t3","target_list_id":"l","position":0})")
                  .status,
              200u);
    EXPECT_EQ(
        call_app_api(service->port(), "tickets_update", R"({"ticket_id":"t2","title":"Renamed"})")
            .status,
        200u);
    // The change right after the move is the rename, so no renumbered row of t or t2 came between.
    auto moved = s->receive_event("postgres_changes");
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->at("payload").at("data").at("record").at("id"), "t3");
    auto renamed = s->receive_event("postgres_changes");
    ASSERT_TRUE(renamed);
    EXPECT_EQ(renamed->at("payload").at("data").at("record").at("title"), "Renamed");
}

}  // namespace
