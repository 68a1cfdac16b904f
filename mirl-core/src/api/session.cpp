/*
 * Turns a sign-in error into the text a user reads, and into a labelled form for diagnostic
 * streams. display_text visits the AuthError variant and picks one message for each alternative.
 * The stream operator for the whole variant reuses that text and puts the alternative's name in
 * front of it. The operators for single alternatives print only the kind and any message they
 * carry.
 */
#include "api/session.hpp"

#include <ostream>
#include <string_view>

namespace mirl_core::api {

// Only Unreachable and Declined carry a message. Declined shows the service's own message
// unchanged, while Unreachable wraps its message in advice to retry.
std::string display_text(const AuthError& e) {
    struct Text {
        std::string operator()(const auth_error::Unreachable& u) const {
            return "Couldn't reach Mirl to sign in: " + u.message +
                   ". Check your connection and try again.";
        }
        std::string operator()(const auth_error::Declined& d) const { return d.message; }
        std::string operator()(const auth_error::Cancelled&) const {
            return "Sign-in was cancelled.";
        }
        std::string operator()(const auth_error::TimedOut&) const {
            return "Sign-in took too long. Start it again.";
        }
    };
    return std::visit(Text{}, e);
}

namespace auth_error {
std::ostream& operator<<(std::ostream& os, const Unreachable& e) {
    return os << "Unreachable(\"" << e.message << "\")";
}
std::ostream& operator<<(std::ostream& os, const Declined& e) {
    return os << "Declined(\"" << e.message << "\")";
}
std::ostream& operator<<(std::ostream& os, const Cancelled&) {
    return os << "Cancelled";
}
std::ostream& operator<<(std::ostream& os, const TimedOut&) {
    return os << "TimedOut";
}

std::ostream& operator<<(std::ostream& os, const AuthError& e) {
    struct Name {
        std::string_view operator()(const auth_error::Unreachable&) const { return "Unreachable"; }
        std::string_view operator()(const auth_error::Declined&) const { return "Declined"; }
        std::string_view operator()(const auth_error::Cancelled&) const { return "Cancelled"; }
        std::string_view operator()(const auth_error::TimedOut&) const { return "TimedOut"; }
    };
    // For example, Declined{"Invalid login credentials"} prints as "Declined: Invalid login
    // credentials".
    return os << std::visit(Name{}, e) << ": " << display_text(e);
}
}  // namespace auth_error

}  // namespace mirl_core::api
