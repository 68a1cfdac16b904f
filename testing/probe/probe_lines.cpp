/*
 * Turns probe command lines into words, and turns core events, replies and releases into JSON
 * objects that are written one per output line. split_line strips a final carriage return, trims
 * blanks, skips blank and '#' lines, and cuts off the first word; split_words cuts a text into at
 * most max words, and the last word keeps any blanks inside it. event_line visits each CoreEvent
 * alternative and builds an object that starts with an "event" key, while error_reply and ok_reply
 * build objects that start with "reply". serialize_line gives the compact text of any of these
 * objects, and sha256_hex gives a lower-case hex digest.
 */
#include "probe/probe_lines.hpp"

#include <openssl/evp.h>

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>
#include <type_traits>
#include <utility>
#include <variant>

namespace mirl_probe {

namespace {

namespace bj = boost::json;
namespace service = mirl_core::service;
namespace driver = mirl_core::driver;
namespace event = mirl_core::driver::event;

// Only space and tab count as blanks; a carriage return is not one, which is why split_line
// removes it separately.
bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// Every event object starts from this, so "event" is always its first key; boost::json objects
// keep insertion order and serialize in it, and the exact-text expectations in the tests rely on
// that order.
bj::object named(std::string_view name) {
    bj::object o;
    o.emplace("event", name);
    return o;
}

// The board's id when the service gave one as text, else null.
bj::value board_id_of(const bj::value& board) {
    // A board that is not an object, has no "id", or has a non-string id such as a number all give
    // null, so the ids array still has one entry per board.
    if (const auto* o = board.if_object()) {
        if (const auto* id = o->if_contains("id"); id != nullptr && id->is_string()) {
            return *id;
        }
    }
    return nullptr;
}

}  // namespace

std::optional<Line> split_line(std::string_view text) {
    // Only a CR in the very last position is removed, and this happens before trimming: "  open
    // B1  \r" becomes "  open  B1  ", which trims to "open  B1".
    if (!text.empty() && text.back() == '\r') {
        text.remove_suffix(1);
    }
    text = trim(text);
    if (text.empty() || text.front() == '#') {
        return std::nullopt;
    }
    // end stops at the first blank: for "open  B1", end is 4, the name is "open" and the rest "
    // B1" trims to "B1"; with no blank at all the rest is empty.
    std::size_t end = 0;
    while (end < text.size() && !is_blank(text[end])) {
        ++end;
    }
    return Line{std::string(text.substr(0, end)), std::string(trim(text.substr(end)))};
}

std::vector<std::string> split_words(std::string_view text, std::size_t max) {
    std::vector<std::string> words;
    text = trim(text);
    // A max of 0 returns no words. Each pass either takes all the remaining text as the final word
    // once max-1 words are stored, or cuts one word and trims what follows. For example, "a b c"
    // with max 2 gives "a" on the first pass; on the next pass 1+1 == 2, so "b c" is taken whole.
    while (!text.empty() && max > 0) {
        if (words.size() + 1 == max) {
            words.emplace_back(text);
            break;
        }
        std::size_t end = 0;
        while (end < text.size() && !is_blank(text[end])) {
            ++end;
        }
        words.emplace_back(text.substr(0, end));
        // Trimming here also drops trailing blanks, so the final word never ends in a blank but
        // keeps the runs of blanks inside it.
        text = trim(text.substr(end));
    }
    return words;
}

bj::object event_line(const driver::CoreEvent& event) {
    // Each branch handles one alternative. The last branch's static_assert makes any alternative
    // not handled above, other than Warning, a compile error, so it is never printed as a warning.
    return std::visit(
        [](const auto& e) -> bj::object {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, event::SignedIn>) {
                auto o = named("SignedIn");
                // Only user_id and email are copied from the session, so its tokens never reach
                // the output.
                o.emplace("user_id", e.session.user_id);
                if (e.session.email) {
                    o.emplace("email", *e.session.email);
                } else {
                    o.emplace("email", nullptr);
                }
                return o;
            } else if constexpr (std::is_same_v<E, event::SignedOut>) {
                return named("SignedOut");
            } else if constexpr (std::is_same_v<E, event::Workspaces>) {
                auto o = named("Workspaces");
                o.emplace("workspaces", driver::to_value(e.workspaces));
                return o;
            } else if constexpr (std::is_same_v<E, event::Boards>) {
                auto o = named("Boards");
                o.emplace("workspace_id", e.workspace_id);
                // count is the number of boards, including boards whose id comes out null.
                o.emplace("count", e.boards.size());
                bj::array ids;
                for (const auto& board : e.boards) {
                    ids.push_back(board_id_of(board));
                }
                o.emplace("ids", std::move(ids));
                return o;
            } else if constexpr (std::is_same_v<E, event::BoardChanged>) {
                auto o = named("BoardChanged");
                o.emplace("board_id", e.board_id);
                return o;
            } else if constexpr (std::is_same_v<E, event::SyncChanged>) {
                auto o = named("SyncChanged");
                o.emplace("board_id", e.board_id);
                o.emplace("status", driver::to_string(e.status));
                return o;
            } else if constexpr (std::is_same_v<E, event::Refused>) {
                auto o = named("Refused");
                o.emplace("board_id", e.board_id);
                o.emplace("message", e.message);
                return o;
            } else {
                static_assert(std::is_same_v<E, event::Warning>);
                auto o = named("Warning");
                o.emplace("message", e.message);
                return o;
            }
        },
        event);
}

// The serialized key order is reply, ok, error, following the emplace order.
bj::object error_reply(std::string_view name, std::string_view text) {
    bj::object o;
    o.emplace("reply", name);
    o.emplace("ok", false);
    o.emplace("error", text);
    return o;
}

bj::object ok_reply(std::string_view name) {
    bj::object o;
    o.emplace("reply", name);
    o.emplace("ok", true);
    return o;
}

bj::object release_value(const mirl_core::update::Release& release) {
    bj::object o;
    o.emplace("version", release.version);
    o.emplace("url", release.url);
    o.emplace("sha256", release.sha256);
    o.emplace("published_at", release.published_at);
    return o;
}

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // If the digest fails, the result is an empty string, not an exception.
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
        return {};
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    // Each digest byte becomes two characters, high nibble first: a byte of 0xa5 gives "a" then
    // "5". SHA-256's 32 bytes therefore give 64 characters.
    for (unsigned int i = 0; i < size; ++i) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 0xf]);
    }
    return out;
}

std::string serialize_line(const bj::object& line) {
    return bj::serialize(line);
}

}  // namespace mirl_probe
