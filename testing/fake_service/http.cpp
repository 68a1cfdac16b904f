/*
 * Implements the header lookup, the JSON answers and the Router declared in http.hpp. find_header
 * scans in order with a case-blind compare, and error_response wraps its message for
 * json_response. Router keeps exact routes and prefix routes in two lists, in the order added.
 * find searches the exact routes first, latest first, and then picks the longest matching prefix.
 */
#include "fake_service/http.hpp"

#include <algorithm>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <cctype>

namespace mirl_fake {

namespace {

bool iequals(std::string_view a, std::string_view b) {
    // The size check comes first, so std::equal never reads past the end of b.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        // When a name repeats, the first match in list order is returned.
        if (iequals(key, name)) {
            return std::string_view(value);
        }
    }
    return std::nullopt;
}

HttpResponse json_response(unsigned status, const boost::json::value& body) {
    HttpResponse r;
    r.status = status;
    // The content type stays at the HttpResponse default, application/json.
    r.body = boost::json::serialize(body);
    return r;
}

HttpResponse error_response(unsigned status, std::string_view message) {
    return json_response(status, boost::json::object{{"error", message}});
}

std::string_view reason_phrase(unsigned status) {
    switch (status) {
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 204:
            return "No Content";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 413:
            return "Payload Too Large";
        case 422:
            return "Unprocessable Entity";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        default:
            return "Error";
    }
}

void Router::add(std::string path, Handler handler) {
    exact_.emplace_back(std::move(path), std::move(handler));
}

void Router::add_prefix(std::string prefix, Handler handler) {
    prefixes_.emplace_back(std::move(prefix), std::move(handler));
}

const Handler* Router::find(std::string_view path) const {
    // Scanned from the back so that the latest add for a path wins.
    for (auto it = exact_.rbegin(); it != exact_.rend(); ++it) {
        if (it->first == path) {
            return &it->second;
        }
    }
    const Handler* best = nullptr;
    std::size_t best_len = 0;
    for (const auto& [p, h] : prefixes_) {
        // With ">=", a later prefix of the same length takes over. With "/files/" and
        // "/files/bytes/" both added, "/files/bytes/3" goes to the longer one, and "/f" matches
        // neither.
        if (path.starts_with(p) && (best == nullptr || p.size() >= best_len)) {
            best = &h;
            best_len = p.size();
        }
    }
    // The pointer is into exact_ or prefixes_, so a later add may move what it points at.
    return best;
}

}  // namespace mirl_fake
