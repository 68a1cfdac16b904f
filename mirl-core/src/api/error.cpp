/*
 * Gives the three ApiError kinds their user text and their diagnostic print, and decides whether
 * an error is a final refusal. display_text and operator<< each visit the variant with a local
 * visitor. no_answer builds the Unavailable used when no response arrived.
 */
#include "api/error.hpp"

#include <ostream>
#include <utility>

namespace mirl_core::api {

std::string display_text(const ApiError& e) {
    struct Text {
        std::string operator()(const api_error::Unavailable& u) const { return u.message; }
        std::string operator()(const api_error::Unauthorized&) const {
            return "Your session has expired. Sign in again.";
        }
        std::string operator()(const api_error::Rejected& r) const { return r.message; }
    };
    return std::visit(Text{}, e);
}

// The status stays absent, which tells a call with no answer apart from a 5xx or a 429 from the
// service.
ApiError no_answer(std::string_view why) {
    return api_error::Unavailable{
        "Couldn't reach Mirl (" + std::string(why) + "). Check your connection.", std::nullopt,
        std::nullopt};
}

// Only a Rejected with from_service set counts. Unavailable and Unauthorized never do, and a
// Rejected built from a proxy's page stays retryable.
bool is_final_refusal(const ApiError& e) {
    const auto* rejected = std::get_if<api_error::Rejected>(&e);
    return rejected != nullptr && rejected->from_service;
}

namespace api_error {

// The wait is printed in whole milliseconds, truncated by duration_cast, and an absent wait or
// status prints "none". For example, a 1.5 s wait with status 429 prints "wait: 1500 ms, status:
// 429".
std::ostream& operator<<(std::ostream& os, const ApiError& e) {
    struct Print {
        std::ostream& os;
        void operator()(const Unavailable& u) const {
            os << "Unavailable { message: \"" << u.message << "\", wait: ";
            if (u.wait) {
                os << std::chrono::duration_cast<std::chrono::milliseconds>(*u.wait).count()
                   << " ms";
            } else {
                os << "none";
            }
            os << ", status: ";
            if (u.status) {
                os << *u.status;
            } else {
                os << "none";
            }
            os << " }";
        }
        void operator()(const Unauthorized&) const { os << "Unauthorized"; }
        void operator()(const Rejected& r) const {
            os << "Rejected { message: \"" << r.message << "\", status: " << r.status
               << (r.from_service ? ", from the service" : ", not from the service") << " }";
        }
    };
    std::visit(Print{os}, e);
    return os;
}

}  // namespace api_error

}  // namespace mirl_core::api
