// Translation of outbox mutations into the service's tool calls, and of its
// answers into push results. Pure; retries translate to the same call.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <initializer_list>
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
boost::json::object pick(const boost::json::object& source,
                         std::initializer_list<std::string_view> keys);

}  // namespace mirl_core::sync::transport
