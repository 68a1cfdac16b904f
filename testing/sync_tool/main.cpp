// mirl-sync-tool: a JSON-lines front end to the pure board sync functions, for
// golden-file tests and for trying the reducer and the translation by hand.

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <exception>
#include <initializer_list>
#include <iostream>
#include <string>
#include <string_view>

#include "sync/engine.hpp"
#include "sync/model.hpp"
#include "sync/reduce.hpp"
#include "sync/transport.hpp"
#include "util/expected.hpp"
#include "util/json.hpp"

namespace {

namespace bj = boost::json;
namespace sync = mirl_core::sync;

// Printed to stdout for --help and to stderr for bad arguments. It describes the line protocol
// that handle implements.
constexpr std::string_view usage = R"(usage: mirl-sync-tool [--help]

Reads one JSON object per line on standard input and writes one compact JSON
line per input line on standard output. States (S), rows (R) and mutations (M)
use the board model's JSON forms; times are Unix milliseconds.

  {"op":"apply_mutation","state":S,"mutation":M}
      -> {"state":S2}
  {"op":"apply_server_row","state":S,"table":"lists"|"tickets","deleted":B,"row":R}
      -> {"state":S2}
  {"op":"merge_snapshot","local":S,"snapshot":S1,"time":MS}
      -> {"state":S2}
  {"op":"sorted","state":S,"list_id":L}
      -> {"ids":[...]}  the list's tickets in display order; without "list_id",
                        the board's lists in display order
  {"op":"parse_ms","text":T}
      -> {"ms":N} or {"ms":null}
  {"op":"read_mutation_text","text":T}
      -> {"mutation":M} or {"error":"..."}  (T is read as text: repeated
                                             fields fail)
  {"op":"tool_call","mutation":M,"board_id":B}
      -> {"tool":NAME,"args":{...}}  arguments in wire order
  {"op":"push_result","mutation":M,"reply":V}
      -> {"rows":[{"table":"lists"|"tickets","row":R},...],
          "deleted":[{"table":"lists"|"tickets","id":ID},...]}
         both arrays always present, in the order the engine applies them

A line that is not valid JSON, names no known op or lacks what the op needs
gets {"error":"..."}; the tool then goes on with the next line.
)";

using Line = mirl_core::expected<std::string, std::string>;

// Wraps a message as the error side, so any function returning an expected with a string error can
// return it directly.
mirl_core::unexpected<std::string> error(std::string text) {
    return mirl_core::unexpected<std::string>(std::move(text));
}

std::string concat(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (std::string_view p : parts)
        out.append(p);
    return out;
}

// Looks up a required member; the error names the member.
mirl_core::expected<const bj::value*, std::string> member(const bj::object& in,
                                                          std::string_view key) {
    // A key that is present with a JSON null value still succeeds here; each op checks the value's
    // type itself.
    if (const bj::value* v = in.if_contains(key))
        return v;
    return error(concat({"missing `", key, "`"}));
}

// Expands to two declarations in the enclosing scope, var##_result and var, so each name can be
// used only once per scope. On failure it returns from the enclosing function with the same error
// text, so it works only where that function returns an expected with a std::string error.
#define TRY_ASSIGN(var, expr)               \
    auto var##_result = (expr);             \
    if (!var##_result)                      \
        return error(var##_result.error()); \
    auto var = std::move(*var##_result)

// Errors are prefixed with the key, so merge_snapshot reports "local: ..." or "snapshot: ..." for
// whichever state failed to read.
mirl_core::expected<sync::BoardState, std::string> state_at(const bj::object& in,
                                                            std::string_view key) {
    TRY_ASSIGN(v, member(in, key));
    auto s = sync::read_board_state(*v);
    if (!s)
        return error(concat({key, ": ", s.error()}));
    return std::move(*s);
}

mirl_core::expected<sync::Mutation, std::string> mutation_at(const bj::object& in) {
    TRY_ASSIGN(v, member(in, "mutation"));
    auto m = sync::read_mutation(*v);
    if (!m)
        return error(concat({"mutation: ", m.error()}));
    return std::move(*m);
}

mirl_core::expected<std::string, std::string> string_at(const bj::object& in,
                                                        std::string_view key) {
    TRY_ASSIGN(v, member(in, key));
    if (!v->is_string())
        return error(concat({"`", key, "` must be a string"}));
    return std::string(v->get_string());
}

// The state is appended as text by sync::append_json rather than built as a boost::json value, and
// then wrapped by hand as {"state":...}.
std::string state_line(const sync::BoardState& s) {
    std::string out = "{\"state\":";
    sync::append_json(out, s);
    out.push_back('}');
    return out;
}

// Any value other than Lists is named "tickets".
std::string_view table_name(sync::SyncTable t) {
    return t == sync::SyncTable::Lists ? "lists" : "tickets";
}

Line apply_mutation(const bj::object& in) {
    TRY_ASSIGN(state, state_at(in, "state"));
    TRY_ASSIGN(m, mutation_at(in));
    return state_line(sync::reduce::apply_mutation(state, m));
}

Line apply_server_row(const bj::object& in) {
    TRY_ASSIGN(state, state_at(in, "state"));
    TRY_ASSIGN(table_text, string_at(in, "table"));
    // Members are checked in order: state, table, deleted, row. A line with several problems
    // therefore reports only the first one.
    sync::SyncTable table;
    if (table_text == "lists") {
        table = sync::SyncTable::Lists;
    } else if (table_text == "tickets") {
        table = sync::SyncTable::Tickets;
    } else {
        return error("`table` must be \"lists\" or \"tickets\"");
    }
    TRY_ASSIGN(deleted, member(in, "deleted"));
    if (!deleted->is_bool())
        return error("`deleted` must be true or false");
    TRY_ASSIGN(row, member(in, "row"));
    return state_line(sync::reduce::apply_server_row(state, table, deleted->get_bool(), *row));
}

Line merge_snapshot(const bj::object& in) {
    TRY_ASSIGN(local, state_at(in, "local"));
    TRY_ASSIGN(snapshot, state_at(in, "snapshot"));
    TRY_ASSIGN(time, member(in, "time"));
    // Only a value stored as a signed 64-bit integer passes; 1.5 or a string of digits is
    // rejected.
    if (!time->is_int64())
        return error("`time` must be an integer of Unix milliseconds");
    return state_line(sync::reduce::merge_snapshot(local, snapshot, time->get_int64()));
}

Line sorted(const bj::object& in) {
    TRY_ASSIGN(state, state_at(in, "state"));
    bj::array ids;
    // Whether list_id is present chooses the mode. A list_id that is present but not a string
    // gives an error; it does not fall back to the board's lists.
    if (in.contains("list_id")) {
        TRY_ASSIGN(list_id, string_at(in, "list_id"));
        for (const sync::SyncTicket* t : sync::reduce::sorted_tickets(state, list_id))
            ids.emplace_back(t->id);
    } else {
        for (const sync::SyncList* l : sync::reduce::sorted_lists(state))
            ids.emplace_back(l->id);
    }
    return bj::serialize(bj::object{{"ids", std::move(ids)}});
}

Line parse_ms(const bj::object& in) {
    TRY_ASSIGN(text, string_at(in, "text"));
    bj::object out;
    // When parse_ms gives no value, the reply is {"ms":null}, not an error line.
    if (auto ms = sync::reduce::parse_ms(text)) {
        out["ms"] = *ms;
    } else {
        out["ms"] = nullptr;
    }
    return bj::serialize(out);
}

Line read_mutation_text(const bj::object& in) {
    TRY_ASSIGN(text, string_at(in, "text"));
    auto m = sync::read_mutation_text(text);
    // The reader's message is returned as it is, without the "mutation: " prefix that mutation_at
    // adds.
    if (!m)
        return error(m.error());
    std::string out = "{\"mutation\":";
    sync::append_json(out, *m);
    out.push_back('}');
    return out;
}

Line tool_call(const bj::object& in) {
    TRY_ASSIGN(m, mutation_at(in));
    TRY_ASSIGN(board_id, string_at(in, "board_id"));
    auto call = sync::transport::to_tool_call(m, board_id);
    bj::object out;
    out["tool"] = call.tool;
    out["args"] = std::move(call.args);
    return bj::serialize(out);
}

Line push_result(const bj::object& in) {
    TRY_ASSIGN(m, mutation_at(in));
    TRY_ASSIGN(reply, member(in, "reply"));
    const sync::PushResult result = sync::transport::to_push_result(m, *reply);
    bj::array rows;
    // Entries keep the order of result.rows and result.deleted. Both arrays are set even when
    // empty, so a reader can rely on both keys.
    for (const auto& [table, row] : result.rows)
        rows.emplace_back(bj::object{{"table", table_name(table)}, {"row", row}});
    bj::array deleted;
    for (const auto& [table, id] : result.deleted)
        deleted.emplace_back(bj::object{{"table", table_name(table)}, {"id", id}});
    bj::object out;
    out["rows"] = std::move(rows);
    out["deleted"] = std::move(deleted);
    return bj::serialize(out);
}

Line handle(std::string_view line) {
    // Checks run in order: valid JSON, then an object, then a string op. Each failure becomes one
    // {"error":...} line in main.
    auto parsed = mirl_core::json::parse(line);
    if (!parsed)
        return error(concat({"invalid JSON: ", parsed.error()}));
    const bj::object* in = parsed->if_object();
    if (!in)
        return error("each line must be a JSON object");
    const bj::value* op = in->if_contains("op");
    if (!op || !op->is_string())
        return error("missing `op`");
    const std::string_view name = op->get_string();
    // Op names must match exactly, including case; any other name reaches the unknown-op error,
    // which quotes it.
    if (name == "apply_mutation")
        return apply_mutation(*in);
    if (name == "apply_server_row")
        return apply_server_row(*in);
    if (name == "merge_snapshot")
        return merge_snapshot(*in);
    if (name == "sorted")
        return sorted(*in);
    if (name == "parse_ms")
        return parse_ms(*in);
    if (name == "read_mutation_text")
        return read_mutation_text(*in);
    if (name == "tool_call")
        return tool_call(*in);
    if (name == "push_result")
        return push_result(*in);
    return error(concat({"unknown op `", name, "`"}));
}

}  // namespace

int main(int argc, char** argv) {
    // Only a single argument of exactly --help or -h prints usage to stdout with status 0. Any
    // other argument list prints usage to stderr and exits with 2.
    if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
        std::cout << usage;
        return 0;
    }
    if (argc != 1) {
        std::cerr << usage;
        return 2;
    }
    std::string line;
    // Every input line, blank or malformed ones included, gets exactly one output line, so output
    // line n answers input line n.
    while (std::getline(std::cin, line)) {
        Line out = error("internal error");
        // An exception from parsing or from the sync functions becomes an error line for that
        // input, and the loop goes on to the next line.
        try {
            out = handle(line);
        } catch (const std::exception& e) {
            out = error(concat({"internal error: ", e.what()}));
        }
        if (out) {
            std::cout << *out << '\n';
        } else {
            // The error message goes through boost::json, so quotes and control characters in it
            // are escaped and the reply stays on one line.
            std::cout << bj::serialize(bj::object{{"error", out.error()}}) << '\n';
        }
        // Flushing after each reply lets a process that feeds the tool through a pipe read each
        // answer before it sends the next line.
        std::cout.flush();
    }
    return 0;
}
