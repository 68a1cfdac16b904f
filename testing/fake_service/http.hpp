// Plain request and answer records of the fake service, and the router that
// picks a handler by path. Free of Asio and Beast so that handlers and tests
// including this header stay cheap to compile.
#pragma once

#include <boost/json/fwd.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirl_fake {

// Header names are kept in lower case; order and repeats as received.
using Headers = std::vector<std::pair<std::string, std::string>>;

// First value of a header, name compared without regard to case.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

struct HttpRequest {
    std::string method;  // "POST", "GET", ...
    std::string target;  // as sent, query included
    std::string path;    // target up to "?"
    Headers headers;
    std::string body;

    std::optional<std::string_view> header(std::string_view name) const {
        return find_header(headers, name);
    }
};

struct HttpResponse {
    unsigned status = 200;
    std::string content_type = "application/json";
    Headers headers;  // sent after content type and length
    std::string body;

    // How the body travels. Anything but a true Content-Length ends the
    // connection after the answer.
    enum class Framing {
        Length,      // Content-Length
        Chunked,     // Transfer-Encoding: chunked, in chunks of chunk_size bytes
        UntilClose,  // neither: the body ends where the connection does
    };
    Framing framing = Framing::Length;
    std::size_t chunk_size = 64 * 1024;
    // With Framing::Length, a Content-Length sent in place of the true one.
    std::optional<std::uint64_t> declared_length;
};

HttpResponse json_response(unsigned status, const boost::json::value& body);
// {"error": message} with the status; the form every failure of the service takes.
HttpResponse error_response(unsigned status, std::string_view message);
// The standard reason phrase ("Too Many Requests"), or "Error" for an unknown status.
std::string_view reason_phrase(unsigned status);

using Handler = std::function<HttpResponse(const HttpRequest&)>;

// Exact paths win over prefixes, and among prefixes the longest wins; a later
// route for the same path replaces the earlier one.
class Router {
  public:
    void add(std::string path, Handler handler);
    void add_prefix(std::string prefix, Handler handler);
    // The handler for a path, or none (the server answers 404).
    const Handler* find(std::string_view path) const;

  private:
    std::vector<std::pair<std::string, Handler>> exact_;
    std::vector<std::pair<std::string, Handler>> prefixes_;
};

}  // namespace mirl_fake
