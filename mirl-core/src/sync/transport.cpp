#include "sync/transport.hpp"

#include <variant>

#include "sync/reduce.hpp"
#include "util/text.hpp"

namespace mirl_core::sync::transport {
namespace {

namespace bj = boost::json;

// Whether the text holds anything besides white space. A byte that does not
// start a well-formed UTF-8 sequence counts as something.
bool has_visible(std::string_view s) {
    return !text::is_blank(s);
}

bool mentions_image(std::string_view s) {
    // Only ASCII letters matter here: no other character lower-cases to "i", "m" or "g".
    static constexpr std::string_view needle = "<img";
    if (s.size() < needle.size())
        return false;
    for (std::size_t i = 0; i + needle.size() <= s.size(); ++i) {
        bool match = true;
        for (std::size_t k = 0; k < needle.size() && match; ++k) {
            char c = s[i + k];
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
            match = c == needle[k];
        }
        if (match)
            return true;
    }
    return false;
}

// Tags do not nest: a "<" inside a tag only keeps it open.
std::string strip_tags(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    bool in_tag = false;
    for (char c : s) {
        if (c == '<') {
            in_tag = true;
        } else if (c == '>' && in_tag) {
            in_tag = false;
        } else if (!in_tag) {
            out.push_back(c);
        }
    }
    return out;
}

std::string replace_nbsp(std::string s) {
    static constexpr std::string_view entity = "&nbsp;";
    std::string out;
    out.reserve(s.size());
    std::size_t from = 0;
    for (auto at = s.find(entity); at != std::string::npos; at = s.find(entity, from)) {
        out.append(s, from, at - from);
        out.push_back(' ');
        from = at + entity.size();
    }
    out.append(s, from);
    return out;
}

// Whether the content shows anything once its markup is gone; an image counts.
bool content_is_sent(std::string_view content) {
    if (mentions_image(content))
        return true;
    return has_visible(replace_nbsp(strip_tags(content)));
}

void merge(bj::object& args, const bj::object& picked) {
    for (const auto& kv : picked)
        args.insert_or_assign(kv.key(), kv.value());
}

ToolCall tool_call(const TicketCreate& m, std::string_view board_id) {
    const SyncTicket& t = m.ticket;
    bj::object args;
    args["id"] = t.id;
    args["board_id"] = board_id;
    args["list_id"] = t.list_id;
    args["title"] = t.title;
    args["position"] = m.index;
    merge(args, pick(t.extra, {"priority", "due_date"}));
    if (const bj::value* content = t.extra.if_contains("content");
        content && content->is_string() && content_is_sent(content->get_string())) {
        args.insert_or_assign("content", *content);
        args.insert_or_assign("content_format", "html");
    }
    args["idempotency_key"] = t.id;
    return {"tickets_create", std::move(args)};
}

ToolCall tool_call(const TicketUpdate& m, std::string_view) {
    bj::object args;
    args["ticket_id"] = m.id;
    merge(args, pick(m.patch, {"title", "priority", "due_date"}));
    if (m.labels) {
        bj::array add;
        bj::array remove;
        for (const auto& [name, on] : *m.labels)
            (on ? add : remove).emplace_back(name);
        if (!add.empty())
            args.insert_or_assign("add_labels", std::move(add));
        if (!remove.empty())
            args.insert_or_assign("remove_labels", std::move(remove));
    }
    return {"tickets_update", std::move(args)};
}

ToolCall tool_call(const TicketMove& m, std::string_view) {
    bj::object args;
    args["ticket_id"] = m.id;
    args["target_list_id"] = m.listId;
    args["position"] = m.index;
    return {"tickets_move", std::move(args)};
}

ToolCall tool_call(const TicketDelete& m, std::string_view) {
    bj::object args;
    args["ticket_id"] = m.id;
    return {"tickets_delete", std::move(args)};
}

ToolCall tool_call(const ListCreate& m, std::string_view board_id) {
    const SyncList& l = m.list;
    bj::object args;
    args["id"] = l.id;
    args["board_id"] = board_id;
    args["title"] = l.title;
    args["position"] = m.index;
    merge(args, pick(l.extra, {"color"}));
    return {"lists_create", std::move(args)};
}

ToolCall tool_call(const ListUpdate& m, std::string_view) {
    bj::object args;
    args["list_id"] = m.id;
    merge(args, pick(m.patch, {"title", "color"}));
    return {"lists_update", std::move(args)};
}

// A list is moved by updating its position; the service has no move tool for lists.
ToolCall tool_call(const ListMove& m, std::string_view) {
    bj::object args;
    args["list_id"] = m.id;
    args["position"] = m.index;
    return {"lists_update", std::move(args)};
}

ToolCall tool_call(const ListDelete& m, std::string_view) {
    bj::object args;
    args["list_id"] = m.id;
    return {"lists_delete", std::move(args)};
}

}  // namespace

bj::object pick(const bj::object& source, std::initializer_list<std::string_view> keys) {
    bj::object out;
    for (std::string_view key : keys) {
        if (const bj::value* v = source.if_contains(key))
            out.insert_or_assign(key, *v);
    }
    return out;
}

ToolCall to_tool_call(const Mutation& mutation, std::string_view board_id) {
    return std::visit([&](const auto& m) { return tool_call(m, board_id); }, mutation);
}

PushResult to_push_result(const Mutation& mutation, const bj::value& reply) {
    PushResult result;
    if (const auto* del = std::get_if<TicketDelete>(&mutation)) {
        result.deleted.emplace_back(SyncTable::Tickets, del->id);
        return result;
    }
    if (const auto* del = std::get_if<ListDelete>(&mutation)) {
        result.deleted.emplace_back(SyncTable::Lists, del->id);
        return result;
    }
    if (!reply.is_object() || !reply.get_object().contains("id"))
        return result;
    bj::object row = reply.get_object();
    // erase() moves the last key into the removed key's place, as the wire form expects.
    row.erase("replayed");
    const bool ticket = std::holds_alternative<TicketCreate>(mutation) ||
                        std::holds_alternative<TicketUpdate>(mutation) ||
                        std::holds_alternative<TicketMove>(mutation);
    if (ticket) {
        result.rows.emplace_back(SyncTable::Tickets, reduce::board_ticket_row(std::move(row)));
    } else {
        result.rows.emplace_back(SyncTable::Lists, std::move(row));
    }
    return result;
}

std::optional<PushResult> refusal_as_done(const Mutation& mutation, std::uint16_t status,
                                          std::string_view message) {
    const bool deletion = std::holds_alternative<TicketDelete>(mutation) ||
                          std::holds_alternative<ListDelete>(mutation);
    const bool gone = deletion && status == 404;
    // The service's words for an id in use; a list made by someone else
    // under this client's random id is not to be feared.
    const bool made = std::holds_alternative<ListCreate>(mutation) && status == 409 &&
                      message == "A list with this id already exists";
    if (!gone && !made)
        return std::nullopt;
    // Neither result looks at the reply: a deletion's never does, and the
    // created list is confirmed as it was sent (the next fetch brings the
    // service's row).
    return to_push_result(mutation, bj::value(nullptr));
}

}  // namespace mirl_core::sync::transport
