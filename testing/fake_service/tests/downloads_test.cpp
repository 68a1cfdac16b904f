// The release manifest and the made-up files, read off the wire byte for byte
// so that the framing itself is what is checked.
#include "fake_service/downloads.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json/parse.hpp>
#include <cctype>
#include <optional>
#include <string>

#include "fake_service/service.hpp"
#include "util/text.hpp"

namespace asio = boost::asio;
namespace http = boost::beast::http;
using mirl_fake::FakeService;
using mirl_fake::test_file_bytes;

namespace {

// Sends one GET and returns everything the service wrote until it closed.
std::string fetch_raw(std::uint16_t port, const std::string& target) {
    // A fresh io_context and a blocking socket per fetch, so each request gets a connection of its
    // own.
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::address_v4::loopback(), port});
    // Asking for Connection: close makes the service end the connection after its answer, so
    // reading to end of stream collects the answer whole.
    const std::string request =
        "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    asio::write(socket, asio::buffer(request));
    std::string raw;
    boost::system::error_code ec;
    // The read ends with an error once the peer closes, which is the expected end here; ec is
    // dropped and raw holds whatever arrived.
    asio::read(socket, asio::dynamic_buffer(raw), ec);
    return raw;
}

// The head with its field names (and values) in lower case: Beast writes
// "Content-Length", the hand-framed answers "content-length".
std::string head_of(const std::string& raw) {
    // Keeps the CRLF of the last field line, so every field, the last included, ends in "\r\n" as
    // the cases search for; values are lower-cased too, so expected text is written in lower case.
    std::string head = raw.substr(0, raw.find("\r\n\r\n") + 2);
    for (char& c : head) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return head;
}

std::string payload_of(const std::string& raw) {
    // The bytes after the blank line, still in their framing: for a chunked answer the chunk sizes
    // and terminator are included.
    return raw.substr(raw.find("\r\n\r\n") + 4);
}

struct Parsed {
    unsigned status = 0;
    std::string location;
    std::string body;
};

// Reads the raw answer as a client would; none when it isn't whole.
std::optional<Parsed> parse(const std::string& raw) {
    // The default body limit is lifted so the 70000-byte file parses; eager makes one put parse
    // the body too rather than stopping after the head.
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    parser.eager(true);
    boost::system::error_code ec;
    parser.put(asio::buffer(raw), ec);
    // An answer framed until close is finished only by end of stream, so the parser is told of it;
    // length or chunked answers are already done here.
    if (!ec && !parser.is_done()) {
        parser.put_eof(ec);
    }
    // A short or malformed answer yields none, which fails the callers' ASSERT_TRUE.
    if (ec || !parser.is_done()) {
        return std::nullopt;
    }
    const auto& msg = parser.get();
    return Parsed{msg.result_int(), std::string(msg[http::field::location]), msg.body()};
}

class Downloads : public ::testing::Test {
  protected:
    void SetUp() override {
        // Every test gets its own service on its own port; the ASSERT in SetUp stops the test when
        // the service cannot start.
        auto started = FakeService::start();
        ASSERT_TRUE(started) << started.error();
        service.emplace(std::move(*started));
    }

    std::string raw(const std::string& target) { return fetch_raw(service->port(), target); }

    // Optional because a FakeService comes from start() and is only placed here once started.
    std::optional<FakeService> service;
};

TEST(TestFileBytes, RepeatEvery251Bytes) {
    const std::string bytes = test_file_bytes(600);
    ASSERT_EQ(bytes.size(), 600u);
    EXPECT_EQ(bytes[0], '\0');
    EXPECT_EQ(static_cast<unsigned char>(bytes[250]), 250u);
    EXPECT_EQ(bytes.substr(251, 251), bytes.substr(0, 251));
    // Shows the period is 251 and not 256: the bytes from offset 256 differ from those at the
    // start.
    EXPECT_NE(bytes.substr(256, 10), bytes.substr(0, 10));
}

TEST_F(Downloads, FilesComeInEveryFraming) {
    struct Case {
        const char* name;
        std::string target;
        std::string head_has;
        std::size_t size;
    };
    const std::vector<Case> cases = {
        {"declared", "/files/bytes/70000", "content-length: 70000\r\n", 70000},
        {"chunked", "/files/bytes/2500?framing=chunked&chunk=1000",
         "transfer-encoding: chunked\r\n", 2500},
        {"until close", "/files/bytes/3000?framing=close", "connection: close\r\n", 3000},
        {"empty", "/files/bytes/0", "content-length: 0\r\n", 0},
        {"empty chunked", "/files/bytes/0?framing=chunked", "transfer-encoding: chunked\r\n", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case checks the framing seen in the head and, through a client-side parse, that the
        // decoded body is the made-up file of that size.
        const std::string answer = raw(c.target);
        EXPECT_NE(head_of(answer).find(c.head_has), std::string::npos) << head_of(answer);
        auto parsed = parse(answer);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->status, 200u);
        EXPECT_EQ(parsed->body, test_file_bytes(c.size));
    }
    // The chunked body really is in pieces of the size asked for.
    EXPECT_EQ(payload_of(raw("/files/bytes/2500?framing=chunked&chunk=1000")).substr(0, 5),
              "3e8\r\n");
    // Chunk sizes are hex in chunked framing: 2500 bytes in pieces of 1000 give two chunks of 3e8,
    // then the remaining 500 as 1f4, then the zero chunk.
    const std::string chunks = payload_of(raw("/files/bytes/2500?framing=chunked&chunk=1000"));
    EXPECT_NE(chunks.find("\r\n1f4\r\n"), std::string::npos);
    EXPECT_TRUE(chunks.ends_with("\r\n0\r\n\r\n"));
    // Until close: no length of any kind.
    const std::string head = head_of(raw("/files/bytes/10?framing=close"));
    EXPECT_EQ(head.find("content-length"), std::string::npos);
    EXPECT_EQ(head.find("transfer-encoding"), std::string::npos);
}

TEST_F(Downloads, DeclaredLengthStandsInForTheTrueOne) {
    // The head claims 8388609 bytes while only 10 follow before the close, so the payload is
    // compared raw; a client parse would find the body short.
    const std::string answer = raw("/files/bytes/10?declare=8388609");
    EXPECT_NE(head_of(answer).find("content-length: 8388609\r\n"), std::string::npos);
    EXPECT_EQ(payload_of(answer), test_file_bytes(10));
}

TEST_F(Downloads, RedirectsCountDownToTheTarget) {
    // The final target is on port 1 and is never fetched: the loop only follows the redirects the
    // service itself answers.
    const std::string to = "http://127.0.0.1:1/files/bytes/5?framing=chunked";
    // The destination is form-encoded to travel as one query value; status chooses the redirect
    // code of every hop.
    std::string target = "/files/redirect/3?to=" + mirl_core::text::form_encode(to) + "&status=307";
    // Three fetches in all: the first target, then each Location in turn; every hop answers 307
    // and the third one's Location is the destination itself.
    for (int hop = 3; hop >= 1; --hop) {
        SCOPED_TRACE(hop);
        auto parsed = parse(raw(target));
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->status, 307u);
        target = parsed->location;
    }
    EXPECT_EQ(target, to);
}

TEST_F(Downloads, RefusesWhatItCannotServe) {
    struct Case {
        std::string target;
        unsigned status;
    };
    // Refused requests include a declared length combined with chunked framing, a redirect count
    // of 0, a redirect without "to", a redirect status of 200, and a status below 100.
    const std::vector<Case> cases = {
        {"/files/bytes/abc", 400},
        {"/files/bytes/-1", 400},
        {"/files/bytes/67108865", 400},  // one byte past max_test_file
        {"/files/bytes/10?framing=gzip", 400},
        {"/files/bytes/10?framing=chunked&chunk=0", 400},
        {"/files/bytes/10?framing=chunked&declare=5", 400},
        {"/files/redirect/0?to=%2F", 400},
        {"/files/redirect/1", 400},
        {"/files/redirect/1?to=%2F&status=200", 400},
        {"/files/status/404", 404},
        {"/files/status/503", 503},
        {"/files/status/99", 400},
        {"/files/other", 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto parsed = parse(raw(c.target));
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->status, c.status);
    }
    // 204 is checked on its own because its body must be empty.
    auto no_content = parse(raw("/files/status/204"));
    ASSERT_TRUE(no_content);
    EXPECT_EQ(no_content->status, 204u);
    EXPECT_EQ(no_content->body, "");
}

TEST_F(Downloads, ServesTheReleaseManifestAsSet) {
    const std::string path(mirl_fake::release_manifest_path);
    auto first = parse(raw(path));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200u);
    // Until set, the manifest served is default_body byte for byte.
    EXPECT_EQ(first->body, mirl_fake::ReleaseManifest::default_body());
    const auto manifest = boost::json::parse(first->body).as_object();
    EXPECT_EQ(manifest.at("version"), "0.1.0");
    EXPECT_TRUE(manifest.at("url").as_string().starts_with("https://127.0.0.1/"));

    // Whatever text is set is served as is with 200, even when it is not JSON.
    service->release_manifest().set("not json {");
    auto broken = parse(raw(path));
    ASSERT_TRUE(broken);
    EXPECT_EQ(broken->status, 200u);
    EXPECT_EQ(broken->body, "not json {");

    // After remove the path answers 404.
    service->release_manifest().remove();
    auto gone = parse(raw(path));
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->status, 404u);
}

}  // namespace
