// Translation of outbox mutations into the service's tool calls, and of its
// answers into push results. Pure; retries translate to the same call.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "sync/engine.hpp"
#include "sync/model.hpp"

namespace mirl_core::sync::transport {

struct ToolCall {
    std::string tool;
    boost::json::object args;  // insertion order is wire order
};

ToolCall to_tool_call(const Mutation& mutation, std::string_view board_id);
PushResult to_push_result(const Mutation& mutation, const boost::json::value& reply);
// What the service refusing the sent mutation with `status` and `message` (in
// its own words) means for it. A deletion answered 404 finds nothing left to
// delete, and a list creation answered 409 "A list with this id already
// exists" finds the list made (the id is this client's own random one): most
// often an earlier try went through and its answer was lost. Such a change is
// done, and the result confirms it like a success would. Every other refusal
// gives none: the entry is dropped as refused.
std::optional<PushResult> refusal_as_done(const Mutation& mutation, std::uint16_t status,
                                          std::string_view message);
boost::json::object pick(const boost::json::object& source,
                         std::initializer_list<std::string_view> keys);

}  // namespace mirl_core::sync::transport
