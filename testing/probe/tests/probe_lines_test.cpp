/*
 * Checks the probe's text helpers with table-driven cases. split_line and split_words are compared
 * against the expected pieces, and event_line against the exact compact JSON text for each event
 * kind. serialize_line and sha256_hex are checked for escaping and digest output. Because the
 * comparisons use exact text, key order and how null is rendered are part of what is tested.
 */
#include "probe/probe_lines.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace bj = boost::json;
namespace service = mirl_core::service;
namespace driver = mirl_core::driver;
namespace event = mirl_core::driver::event;
using mirl_probe::event_line;
using mirl_probe::serialize_line;
using mirl_probe::split_line;
using mirl_probe::split_words;

struct LineCase {
    std::string input;
    std::optional<mirl_probe::Line> expected;
};

TEST(ProbeLines, SplitLineTakesTheFirstWordAndTrimsTheRest) {
    // A lone "\r" counts as blank because the CR is stripped before trimming. A tab separates the
    // name from the rest just as a space does.
    const std::vector<LineCase> cases = {
        {"", std::nullopt},
        {"   \t ", std::nullopt},
        {"# a comment", std::nullopt},
        {"  # indented comment", std::nullopt},
        {"\r", std::nullopt},
        {"unsent", mirl_probe::Line{"unsent", ""}},
        {"unsent\r", mirl_probe::Line{"unsent", ""}},
        {"  open  B1  \r", mirl_probe::Line{"open", "B1"}},
        {"mutate B1 {\"a\": 1}", mirl_probe::Line{"mutate", "B1 {\"a\": 1}"}},
        {"open\tB1", mirl_probe::Line{"open", "B1"}},
    };
    // Presence is compared first with ASSERT, so the fields of an absent expected value are never
    // read; after that, name and rest are compared one at a time.
    for (const auto& c : cases) {
        auto got = split_line(c.input);
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << '"' << c.input << '"';
        if (got) {
            EXPECT_EQ(got->name, c.expected->name) << '"' << c.input << '"';
            EXPECT_EQ(got->rest, c.expected->rest) << '"' << c.input << '"';
        }
    }
}

struct WordsCase {
    std::string input;
    std::size_t max;
    std::vector<std::string> expected;
};

TEST(ProbeLines, SplitWordsLeavesTheRestToTheLastWord) {
    // A max of 0 yields nothing, a max of 1 keeps the whole input, and a max of 4 on three words
    // just gives three. In the sign-up case, "Ann  Lee " keeps its inner double blank but loses
    // the trailing one.
    const std::vector<WordsCase> cases = {
        {"", 2, {}},
        {"a", 0, {}},
        {"a b c", 1, {"a b c"}},
        {"a  b\tc", 3, {"a", "b", "c"}},
        {"a b c", 4, {"a", "b", "c"}},
        {"B1 {\"type\": \"ticket.delete\", \"id\": \"x\"}",
         2,
         {"B1", "{\"type\": \"ticket.delete\", \"id\": \"x\"}"}},
        {"me@x.test secret  Ann  Lee ", 3, {"me@x.test", "secret", "Ann  Lee"}},
        {"  lead", 2, {"lead"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(split_words(c.input, c.max), c.expected) << '"' << c.input << "\" max " << c.max;
    }
}

TEST(ProbeLines, SignedInLineNamesTheUserAndNeverATokenOrSecret) {
    mirl_core::api::Session session;
    // Both tokens carry a marker, so any leak would show up as "SECRET" in the serialized text
    // checked below.
    session.access_token = "access-SECRET-1";
    session.refresh_token = "refresh-SECRET-2";
    session.user_id = "u1";
    session.email = "a@b.test";
    auto line = event_line(event::SignedIn{session});
    EXPECT_EQ(line, (bj::object{{"event", "SignedIn"}, {"user_id", "u1"}, {"email", "a@b.test"}}));
    auto text = serialize_line(line);
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;

    // A missing email is written as JSON null, not left out.
    session.email.reset();
    EXPECT_EQ(event_line(event::SignedIn{session}).at("email"), nullptr);
}

TEST(ProbeLines, EveryEventHasItsLine) {
    driver::Workspace w{"w1", "Team", std::nullopt, "owner"};
    // In the Boards case the second board is an array, so its id is null while count is still 2.
    // The workspace's nullopt slug renders as null.
    const std::vector<std::pair<driver::CoreEvent, std::string>> cases = {
        {event::SignedOut{}, R"({"event":"SignedOut"})"},
        {event::Workspaces{{w}},
         R"({"event":"Workspaces","workspaces":[{"id":"w1","name":"Team","slug":null,"role":"owner"}]})"},
        {event::Boards{"w1", {bj::parse(R"({"id":"b1","name":"x"})"), bj::parse(R"([1])")}},
         R"({"event":"Boards","workspace_id":"w1","count":2,"ids":["b1",null]})"},
        {event::BoardChanged{"b1"}, R"({"event":"BoardChanged","board_id":"b1"})"},
        {event::SyncChanged{"b1", driver::SyncStatus::Sending},
         R"({"event":"SyncChanged","board_id":"b1","status":"Sending"})"},
        {event::SyncChanged{"b1", driver::SyncStatus::Waiting},
         R"({"event":"SyncChanged","board_id":"b1","status":"Waiting"})"},
        {event::Refused{"b1", "No."}, R"({"event":"Refused","board_id":"b1","message":"No."})"},
        {event::Warning{"Careful"}, R"({"event":"Warning","message":"Careful"})"},
    };
    for (const auto& [ev, expected] : cases) {
        EXPECT_EQ(serialize_line(event_line(ev)), expected);
    }
}

TEST(ProbeLines, ALineNeverBreaksInsideAText) {
    // The text holds \n, \r and U+2028. The test checks only that no raw CR or LF appears and that
    // parsing gives back the original text.
    auto text = serialize_line(mirl_probe::error_reply("download", "two\nlines\r\u2028"));
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    EXPECT_EQ(text.find('\r'), std::string::npos) << text;
    EXPECT_EQ(bj::parse(text).at("error"), "two\nlines\r\u2028");
}

TEST(ProbeLines, Sha256HexMatchesKnownDigests) {
    EXPECT_EQ(mirl_probe::sha256_hex(""),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(mirl_probe::sha256_hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The explicit length keeps the leading NUL byte, where a C-string constructor would stop.
    // Only the length is checked: 32 bytes as 64 hex characters.
    EXPECT_EQ(mirl_probe::sha256_hex(std::string("\0\xff", 2)).size(), 64u);
}

}  // namespace
