#include "auth/auth.hpp"

namespace mirl_core::auth {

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

}  // namespace mirl_core::auth
