// Feeds arbitrary bytes to the reader of inbound realtime frames. It may
// find nothing, never crash; what it reads is consistent, and the texts it
// reads travel back through the frame writers unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "realtime/protocol.hpp"
#include "util/json.hpp"

using namespace mirl_core;

namespace {

void check(bool ok) {
    if (!ok)
        std::abort();
}

// A close naming `join_ref`, written by the writers and read back.
void round_trip(const std::string& topic, const std::string& join_ref) {
    auto frame = realtime::leave_message(topic, "1", join_ref);
    frame["event"] = "phx_close";
    auto again = realtime::parse_incoming(realtime::frame_text(frame));
    check(again.has_value());
    const auto* error = std::get_if<realtime::incoming::ChannelError>(&*again);
    check(error != nullptr && error->topic == topic && error->join_ref == join_ref &&
          error->message == "channel closed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto got = realtime::parse_incoming(text);
    if (!got) {
        return 0;
    }
    // Whatever was read names a topic that also parses as JSON text once written.
    if (const auto* reply = std::get_if<realtime::incoming::Reply>(&*got)) {
        check(reply->reason.has_value() == !reply->ok);
        round_trip(reply->topic, reply->ref.value_or(""));
        if (reply->bindings) {
            for (const auto& b : *reply->bindings) {
                realtime::PgChange c{b.event, b.table, b.filter};
                auto join = realtime::join_message(reply->topic, "1", {c}, b.schema);
                check(json::parse(realtime::frame_text(join)).has_value());
            }
        }
    } else if (const auto* error = std::get_if<realtime::incoming::ChannelError>(&*got)) {
        check(!error->message.empty());
        round_trip(error->topic, error->join_ref.value_or(""));
    } else if (const auto* change = std::get_if<realtime::incoming::Change>(&*got)) {
        round_trip(change->topic, change->change.table);
        // The rows are values as received: they write out as JSON again.
        std::string out;
        json::append_value(out, change->change.record);
        check(json::parse(out).has_value());
        out.clear();
        json::append_value(out, change->change.old_record);
        check(json::parse(out).has_value());
    } else {
        round_trip(std::get<realtime::incoming::Subscribed>(*got).topic, "x");
    }
    return 0;
}
