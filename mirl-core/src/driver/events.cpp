/*
 * Converts workspaces to and from JSON, names each sync status, and prints events for diagnostics.
 * Reading goes through make_workspace, which needs all four fields to read or gives nothing. The
 * per-entry reader skips what fails, while the all-or-nothing reader gives up at the first
 * failure.
 */
#include "driver/events.hpp"

#include <boost/json/serialize.hpp>
#include <ostream>

namespace mirl_core::driver {

namespace {

// A missing value or one that is not a string gives nullopt; otherwise the characters are copied.
std::optional<std::string> text_of(const boost::json::value* v) {
    if (v == nullptr || !v->is_string())
        return std::nullopt;
    const auto& s = v->get_string();
    return std::string(s.data(), s.size());
}

// A slug is a string or null; nullopt inside means "absent", the outer one "unreadable".
std::optional<std::optional<std::string>> slug_of(const boost::json::value* v) {
    // A missing or null slug gives an engaged outer optional holding nothing. A string gives its
    // text, and any other type makes the whole slug unreadable.
    if (v == nullptr || v->is_null())
        return std::optional<std::string>{};
    if (auto s = text_of(v))
        return std::optional<std::string>(std::move(*s));
    return std::nullopt;
}

std::optional<Workspace> make_workspace(const boost::json::value* id,
                                        const boost::json::value* name,
                                        const boost::json::value* slug,
                                        const boost::json::value* role) {
    auto id_text = text_of(id);
    auto name_text = text_of(name);
    auto slug_value = slug_of(slug);
    auto role_text = text_of(role);
    // One unreadable field rejects the workspace. A slug given as a number, for example, gives
    // nothing.
    if (!id_text || !name_text || !slug_value || !role_text)
        return std::nullopt;
    return Workspace{std::move(*id_text), std::move(*name_text), std::move(*slug_value),
                     std::move(*role_text)};
}

}  // namespace

std::string_view to_string(SyncStatus s) {
    switch (s) {
        case SyncStatus::Synced:
            return "Synced";
        case SyncStatus::Sending:
            return "Sending";
        case SyncStatus::Waiting:
            return "Waiting";
    }
    // A value outside the enum falls through to "Synced".
    return "Synced";
}

std::ostream& operator<<(std::ostream& os, SyncStatus s) {
    return os << to_string(s);
}

std::ostream& operator<<(std::ostream& os, const Workspace& w) {
    // Printed as the serialized JSON object, in to_value's key order.
    return os << boost::json::serialize(to_value(w));
}

boost::json::object to_value(const Workspace& w) {
    boost::json::object o;
    o.reserve(4);
    o.emplace("id", w.id);
    o.emplace("name", w.name);
    if (w.slug) {
        o.emplace("slug", *w.slug);
    } else {
        // An absent slug is written as an explicit null, which read_workspace takes back as
        // absent.
        o.emplace("slug", nullptr);
    }
    o.emplace("role", w.role);
    return o;
}

boost::json::array to_value(const std::vector<Workspace>& list) {
    boost::json::array a;
    a.reserve(list.size());
    for (const auto& w : list)
        a.emplace_back(to_value(w));
    return a;
}

std::optional<Workspace> read_workspace(const boost::json::value& v) {
    // A missing key gives a null pointer, which fails every field but the slug.
    if (const auto* o = v.if_object()) {
        return make_workspace(o->if_contains("id"), o->if_contains("name"), o->if_contains("slug"),
                              o->if_contains("role"));
    }
    // Only an array of exactly four elements is read; any other size gives nothing.
    if (const auto* a = v.if_array(); a != nullptr && a->size() == 4) {
        // In the array form the slug's place must be filled, if only with null.
        return make_workspace(&(*a)[0], &(*a)[1], &(*a)[2], &(*a)[3]);
    }
    return std::nullopt;
}

std::vector<Workspace> read_workspaces_each(std::span<const boost::json::value> items) {
    std::vector<Workspace> out;
    out.reserve(items.size());
    for (const auto& item : items) {
        // Unreadable entries are dropped, so the result may be shorter than items.
        if (auto w = read_workspace(item))
            out.push_back(std::move(*w));
    }
    return out;
}

std::optional<std::vector<Workspace>> read_workspaces_all(const boost::json::value& v) {
    const auto* a = v.if_array();
    // Anything but an array gives nothing. An empty array gives an engaged empty list.
    if (a == nullptr)
        return std::nullopt;
    std::vector<Workspace> out;
    out.reserve(a->size());
    for (const auto& item : *a) {
        auto w = read_workspace(item);
        // The first entry that fails drops the whole list.
        if (!w)
            return std::nullopt;
        out.push_back(std::move(*w));
    }
    return out;
}

namespace event {

std::ostream& operator<<(std::ostream& os, const SignedIn& e) {
    return os << "SignedIn(" << e.session << ")";
}
std::ostream& operator<<(std::ostream& os, const SignedOut&) {
    return os << "SignedOut";
}
std::ostream& operator<<(std::ostream& os, const Workspaces& e) {
    os << "Workspaces([";
    for (std::size_t i = 0; i < e.workspaces.size(); ++i) {
        // ", " goes before every element except the first, so an empty list prints
        // "Workspaces([])".
        os << (i == 0 ? "" : ", ") << e.workspaces[i];
    }
    return os << "])";
}
std::ostream& operator<<(std::ostream& os, const Boards& e) {
    os << "Boards(\"" << e.workspace_id << "\", [";
    for (std::size_t i = 0; i < e.boards.size(); ++i) {
        // Each board is printed as its serialized JSON.
        os << (i == 0 ? "" : ", ") << boost::json::serialize(e.boards[i]);
    }
    return os << "])";
}
std::ostream& operator<<(std::ostream& os, const BoardChanged& e) {
    return os << "BoardChanged(\"" << e.board_id << "\")";
}
std::ostream& operator<<(std::ostream& os, const SyncChanged& e) {
    return os << "SyncChanged(\"" << e.board_id << "\", " << e.status << ")";
}
std::ostream& operator<<(std::ostream& os, const Refused& e) {
    return os << "Refused(\"" << e.board_id << "\", \"" << e.message << "\")";
}
std::ostream& operator<<(std::ostream& os, const Warning& e) {
    return os << "Warning(\"" << e.message << "\")";
}

}  // namespace event

}  // namespace mirl_core::driver
