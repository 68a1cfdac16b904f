/*
 * Answers the release manifest and the made-up "/files/" routes. handle_files splits the path
 * after the prefix into a kind and an argument, passes "bytes" and "redirect" to helpers and
 * answers "status" itself. Every number, whether from the path or from a query pair, goes through
 * read_number, and any bad value gets a 400 in the error_response form. ReleaseManifest keeps an
 * optional body behind one mutex, so set and remove from a test meet handle on the service thread,
 * and an empty body is answered 404.
 */
#include "fake_service/downloads.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <charconv>
#include <utility>

#include "fake_service/auth.hpp"
#include "util/text.hpp"

namespace mirl_fake {

namespace {

// Plain decimal, no sign or spaces, at most `limit`.
std::optional<std::uint64_t> read_number(std::string_view text, std::uint64_t limit) {
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // from_chars reads no sign and skips no space, so "+5" and " 5" fail. The end check refuses
    // "10x", and a value past 2^64-1 comes back as an error.
    if (ec != std::errc() || end != text.data() + text.size() || n > limit) {
        return std::nullopt;
    }
    return n;
}

HttpResponse bytes(const HttpRequest& request, std::string_view size_text) {
    // The size is checked before any body is built, so /files/bytes/999999999 costs only the 400.
    const auto size = read_number(size_text, max_test_file);
    if (!size) {
        return error_response(400,
                              "The size must be a number up to " + std::to_string(max_test_file));
    }
    HttpResponse r;
    r.content_type = "application/octet-stream";
    r.body = test_file_bytes(static_cast<std::size_t>(*size));
    // With no framing pair the body goes with a true Content-Length. Any word but the three is a
    // 400, even though the body is already built.
    const auto framing = query_param(request.target, "framing").value_or("length");
    if (framing == "chunked") {
        r.framing = HttpResponse::Framing::Chunked;
    } else if (framing == "close") {
        r.framing = HttpResponse::Framing::UntilClose;
    } else if (framing != "length") {
        return error_response(400, "framing is one of length, chunked and close");
    }
    if (auto chunk = query_param(request.target, "chunk")) {
        const auto n = read_number(*chunk, max_test_file);
        if (!n || *n == 0) {
            return error_response(400, "chunk must be a positive number");
        }
        r.chunk_size = static_cast<std::size_t>(*n);
    }
    if (auto declare = query_param(request.target, "declare")) {
        const auto n = read_number(*declare, UINT64_MAX);
        // Framing has already been read, so declare with chunked or close is a 400 whatever order
        // the pairs come in. Any 64-bit value is taken: declare=100 on /files/bytes/10 claims 90
        // bytes more than the body holds.
        if (!n || r.framing != HttpResponse::Framing::Length) {
            return error_response(400, "declare is a number, with framing=length");
        }
        r.declared_length = *n;
    }
    return r;
}

HttpResponse redirect(const HttpRequest& request, std::string_view hops_text) {
    // Hop counts run from 1 to 1000. The status text defaults to "302" and, with the check below,
    // must be 300 to 399.
    const auto hops = read_number(hops_text, 1000);
    const auto to = query_param(request.target, "to");
    const auto status_text = query_param(request.target, "status").value_or("302");
    const auto status = read_number(status_text, 399);
    if (!hops || *hops == 0 || !to || !status || *status < 300) {
        return error_response(400, "Give a hop count of at least 1, \"to\" and a 3xx status");
    }
    std::string location;
    if (*hops == 1) {
        location = *to;
    } else {
        // Appended piece by piece: g++ 12 misreads a chain of "+" on
        // temporaries as an overflow (-Warray-bounds) in some builds.
        location.append(files_prefix);
        location.append("redirect/");
        location.append(std::to_string(*hops - 1));
        location.append("?to=");
        mirl_core::text::append_form_encoded(location, *to);
        location.append("&status=");
        location.append(status_text);
    }
    HttpResponse r;
    r.status = static_cast<unsigned>(*status);
    r.content_type = "text/plain";
    r.body = "moved";
    r.headers.emplace_back("location", std::move(location));
    return r;
}

}  // namespace

std::string test_file_bytes(std::size_t size) {
    // For size 300 the bytes run 0 to 250 and then 0 to 48 again, since index 251 wraps to 0.
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        out[i] = static_cast<char>(i % 251);
    }
    return out;
}

std::string ReleaseManifest::default_body() {
    return boost::json::serialize(boost::json::object{
        {"version", "0.1.0"},
        {"url", "https://127.0.0.1/downloads/mirl-0.1.0.dmg"},
        {"sha256", "0000000000000000000000000000000000000000000000000000000000000000"},
        {"published_at", "2025-01-01T00:00:00Z"},
    });
}

void ReleaseManifest::set(std::string body) {
    std::lock_guard lock(mutex_);
    body_ = std::move(body);
}

void ReleaseManifest::remove() {
    std::lock_guard lock(mutex_);
    body_.reset();
}

HttpResponse ReleaseManifest::handle(const HttpRequest& request) const {
    if (request.method != "GET") {
        return error_response(405, "Method not allowed");
    }
    // The lock is taken after the method check and held while the body is copied, so a concurrent
    // set or remove lands wholly before or after the copy.
    std::lock_guard lock(mutex_);
    if (!body_) {
        return error_response(404, "Object not found");
    }
    HttpResponse r;
    r.body = *body_;
    return r;
}

HttpResponse handle_files(const HttpRequest& request) {
    if (request.method != "GET") {
        return error_response(405, "Method not allowed");
    }
    std::string_view rest = request.path;
    // "/files/bytes/10" leaves "bytes/10", which splits into kind "bytes" and argument "10".
    // "/files/bytes" has no second slash, so it gives an empty argument, which read_number
    // refuses.
    rest.remove_prefix(files_prefix.size());
    const auto slash = rest.find('/');
    const std::string_view kind = rest.substr(0, slash);
    const std::string_view arg =
        slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (kind == "bytes") {
        return bytes(request, arg);
    }
    if (kind == "redirect") {
        return redirect(request, arg);
    }
    if (kind == "status") {
        const auto code = read_number(arg, 999);
        // Codes below 200 are refused. Anything from 200 to 999 is answered, even ones no standard
        // defines.
        if (!code || *code < 200) {
            return error_response(400, "The status must be a number from 200 to 999");
        }
        const auto status = static_cast<unsigned>(*code);
        HttpResponse r = error_response(status, reason_phrase(status));
        if (status == 204 || status == 304) {
            r.body.clear();  // these never carry one
        }
        return r;
    }
    return error_response(404, "Not found");
}

}  // namespace mirl_fake
