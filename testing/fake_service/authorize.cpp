/*
 * Serves the fake authorization page. handle checks the query, then redirects to the loopback
 * address with either the stored failure or a one-time code from AuthBackend::issue_code tied to
 * the challenge. Tests steer the outcome through sign_in_as, deny, fail and allow, which only
 * change fields under mutex_. The default user is made lazily through the backend.
 */
#include "fake_service/authorize.hpp"

#include <boost/json/value.hpp>

#include <algorithm>
#include <random>
#include <utility>

#include "util/text.hpp"

namespace mirl_fake {

namespace {

namespace bj = boost::json;

// Always written in the current error shape, whatever the backend's error shape is set to.
HttpResponse refuse(std::string_view message) {
    return json_response(
        400, bj::value{{"code", 400}, {"error_code", "validation_failed"}, {"msg", message}});
}

// http://127.0.0.1:PORT or http://localhost:PORT, then nothing, a path or a
// query.
bool is_loopback_address(std::string_view address) {
    for (std::string_view origin : {"http://127.0.0.1:", "http://localhost:"}) {
        if (!address.starts_with(origin)) {
            continue;
        }
        auto rest = address.substr(origin.size());
        std::size_t digits = 0;
        while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') {
            ++digits;
        }
        // The port must have one to five digits.
        if (digits == 0 || digits > 5) {
            return false;
        }
        rest.remove_prefix(digits);
        return rest.empty() || rest.front() == '/' || rest.front() == '?';
    }
    return false;
}

std::string lower(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), [](unsigned char c) {
        // Lowers ASCII letters only; all other bytes pass through unchanged.
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    });
    return out;
}

HttpResponse redirect(std::string_view to, std::string_view query) {
    HttpResponse response;
    response.status = 302;
    response.content_type = "text/html";
    std::string location(to);
    location.push_back(location.find('?') == std::string::npos ? '?' : '&');
    location.append(query);
    response.headers.emplace_back("location", std::move(location));
    return response;
}

}  // namespace

void AuthorizePage::sign_in_as(std::string user_id) {
    std::lock_guard lock(mutex_);
    user_id_ = std::move(user_id);
}

std::string AuthorizePage::user_id() {
    std::lock_guard lock(mutex_);
    if (!user_id_) {
        // Nobody signs in with this password: it is random and never shown.
        std::random_device random;
        std::string password = "pw-";
        for (int i = 0; i < 4; ++i) {
            password += std::to_string(random());
        }
        user_id_ = auth_.add_user("browser.user@example.com", std::move(password));
    }
    return *user_id_;
}

void AuthorizePage::deny() {
    fail("access_denied", "The user denied the request");
}

void AuthorizePage::fail(std::string error, std::optional<std::string> description) {
    std::lock_guard lock(mutex_);
    failure_ = Failure{std::move(error), std::move(description)};
}

void AuthorizePage::allow() {
    std::lock_guard lock(mutex_);
    failure_.reset();
}

HttpResponse AuthorizePage::handle(const HttpRequest& request) {
    if (request.method != "GET") {
        return error_response(405, "The authorization page is opened with GET");
    }
    const auto provider = query_param(request.target, "provider");
    if (provider != "google" && provider != "apple") {
        return refuse("Unsupported provider: provider is not enabled");
    }
    const auto redirect_to = query_param(request.target, "redirect_to");
    if (!redirect_to || !is_loopback_address(*redirect_to)) {
        return refuse("redirect_to must be an http address on this computer");
    }
    const auto challenge = query_param(request.target, "code_challenge");
    const auto method = query_param(request.target, "code_challenge_method");
    // Lowered here, so "S256" passes the check and is handed on as "s256".
    const auto method_name = method ? lower(*method) : std::string();
    if (!challenge || challenge->empty() || (method_name != "s256" && method_name != "plain")) {
        return refuse("PKCE flow requires code_challenge_method and code_challenge");
    }

    std::optional<Failure> failure;
    {
        std::lock_guard lock(mutex_);
        failure = failure_;
    }
    if (failure) {
        // Both values are form-encoded, so spaces or '&' in them cannot break the query.
        std::string query = "error=" + mirl_core::text::form_encode(failure->error);
        if (failure->description) {
            query += "&error_description=" + mirl_core::text::form_encode(*failure->description);
        }
        return redirect(*redirect_to, query);
    }
    const auto code = auth_.issue_code(user_id(), *challenge, method_name);
    return redirect(*redirect_to, "code=" + mirl_core::text::form_encode(code));
}

}  // namespace mirl_fake
