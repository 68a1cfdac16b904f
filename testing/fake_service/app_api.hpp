// The application API endpoint of the fake service: one POST of a JSON
// envelope {"tool", "args", "workspaceId", "apiVersion": 2} with a bearer
// token, answered {"data": ...} on success and {"error": text} otherwise.
#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "fake_service/http.hpp"
#include "fake_service/store.hpp"

namespace mirl_fake {

inline constexpr std::string_view app_api_path = "/api/app/v1";
inline constexpr std::int64_t app_api_version = 2;

// Which bearer tokens the service takes: any non-empty one unless refused.
class TokenPolicy {
  public:
    void refuse(std::string token);
    void accept(const std::string& token);
    bool accepts(std::string_view token) const;

  private:
    mutable std::mutex mutex_;
    std::set<std::string, std::less<>> refused_;
};

// The token of an "authorization: Bearer <token>" header (scheme in any
// case), or none when the header is missing, of another scheme or empty.
std::optional<std::string> bearer_token(const HttpRequest& request);

// The envelope's "tool" when the body is a JSON object holding a text there;
// used to match faults and to label recorded requests.
std::optional<std::string> envelope_tool(std::string_view body);

HttpResponse handle_app_api(Store& store, const TokenPolicy& tokens, const HttpRequest& request);

}  // namespace mirl_fake
