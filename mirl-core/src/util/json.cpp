#include "util/json.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>
#include <cmath>
#include <exception>
#include <vector>

namespace mirl_core::json {
namespace {

boost::json::parse_options options() {
    boost::json::parse_options o;
    o.max_depth = max_depth;
    return o;
}

// Sees every key as written, which the value builder cannot: it keeps one entry per key.
class DuplicateFinder {
public:
    constexpr static std::size_t max_object_size = std::size_t(-1);
    constexpr static std::size_t max_array_size = std::size_t(-1);
    constexpr static std::size_t max_key_size = std::size_t(-1);
    constexpr static std::size_t max_string_size = std::size_t(-1);

    std::map<std::string, std::set<std::string>> duplicates;

    bool on_document_begin(boost::system::error_code&) { return true; }
    bool on_document_end(boost::system::error_code&) { return true; }
    bool on_object_begin(boost::system::error_code&) {
        std::string at = child_pointer();
        frames_.push_back(Frame{true, std::move(at), {}, {}, 0});
        return true;
    }
    bool on_object_end(std::size_t, boost::system::error_code&) {
        frames_.pop_back();
        return true;
    }
    bool on_array_begin(boost::system::error_code&) {
        std::string at = child_pointer();
        frames_.push_back(Frame{false, std::move(at), {}, {}, 0});
        return true;
    }
    bool on_array_end(std::size_t, boost::system::error_code&) {
        frames_.pop_back();
        return true;
    }
    bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
        key_.append(s.data(), s.size());
        return true;
    }
    bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code&) {
        key_.append(s.data(), s.size());
        Frame& f = frames_.back();
        if (!f.keys.insert(key_).second) duplicates[f.pointer].insert(key_);
        f.key = std::move(key_);
        key_.clear();
        return true;
    }
    bool on_string_part(boost::json::string_view, std::size_t, boost::system::error_code&) {
        return true;
    }
    bool on_string(boost::json::string_view, std::size_t, boost::system::error_code&) {
        return scalar();
    }
    bool on_number_part(boost::json::string_view, boost::system::error_code&) { return true; }
    bool on_int64(std::int64_t, boost::json::string_view, boost::system::error_code&) {
        return scalar();
    }
    bool on_uint64(std::uint64_t, boost::json::string_view, boost::system::error_code&) {
        return scalar();
    }
    bool on_double(double, boost::json::string_view, boost::system::error_code&) {
        return scalar();
    }
    bool on_bool(bool, boost::system::error_code&) { return scalar(); }
    bool on_null(boost::system::error_code&) { return scalar(); }
    bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
    bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

private:
    struct Frame {
        bool object;
        std::string pointer;
        std::set<std::string> keys;
        std::string key;
        std::size_t index;
    };

    bool scalar() {
        if (!frames_.empty() && !frames_.back().object) ++frames_.back().index;
        return true;
    }

    std::string child_pointer() {
        if (frames_.empty()) return {};
        Frame& f = frames_.back();
        std::string p = f.pointer + "/";
        if (f.object) {
            for (char c : f.key) {
                if (c == '~') {
                    p += "~0";
                } else if (c == '/') {
                    p += "~1";
                } else {
                    p += c;
                }
            }
        } else {
            p += std::to_string(f.index++);
        }
        return p;
    }

    std::vector<Frame> frames_;
    std::string key_;
};

}  // namespace

bool has_non_finite(const boost::json::value& v) {
    switch (v.kind()) {
        case boost::json::kind::double_:
            return !std::isfinite(v.get_double());
        case boost::json::kind::array:
            for (const auto& e : v.get_array())
                if (has_non_finite(e)) return true;
            return false;
        case boost::json::kind::object:
            for (const auto& e : v.get_object())
                if (has_non_finite(e.value())) return true;
            return false;
        default:
            return false;
    }
}

expected<boost::json::value, std::string> parse(std::string_view text) {
    try {
        boost::system::error_code ec;
        boost::json::value v =
            boost::json::parse(boost::json::string_view(text.data(), text.size()), ec, {},
                               options());
        if (ec) return unexpected(ec.message());
        if (has_non_finite(v)) return unexpected(std::string("number out of range"));
        return v;
    } catch (const std::exception& e) {
        return unexpected(std::string(e.what()));
    }
}

expected<TracedValue, std::string> parse_traced(std::string_view text) {
    auto v = parse(text);
    if (!v) return unexpected(std::move(v.error()));
    try {
        boost::json::basic_parser<DuplicateFinder> p(options());
        boost::system::error_code ec;
        p.write_some(false, text.data(), text.size(), ec);
        if (ec) return unexpected(ec.message());
        return TracedValue{std::move(*v), std::move(p.handler().duplicates)};
    } catch (const std::exception& e) {
        return unexpected(std::string(e.what()));
    }
}

}  // namespace mirl_core::json
