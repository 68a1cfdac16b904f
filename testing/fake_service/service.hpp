// A fake of the hosted service on 127.0.0.1, for tests (in-process) and for
// trying the app end to end (the mirl-fake-service program).
//
// It serves HTTP/1.1 on its own io_context and thread; handlers are picked by
// path from a router, so further endpoints are added as routes. Every request
// is recorded with its raw body, and a test can make the service misbehave for
// the next request or for a given tool: answer some status, wait first, or
// drop the connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fake_service/app_api.hpp"
#include "fake_service/auth.hpp"
#include "fake_service/authorize.hpp"
#include "fake_service/downloads.hpp"
#include "fake_service/http.hpp"
#include "fake_service/realtime.hpp"
#include "fake_service/store.hpp"

namespace mirl_fake {

// Holds the requests it is given to until the test opens it: "the answer is
// on its way" for as long as the test needs, whatever the machine's load.
class Gate {
  public:
    void open() { open_.store(true); }
    bool is_open() const { return open_.load(); }

  private:
    std::atomic<bool> open_{false};
};

// How to misbehave for one request. Applied in this order: wait `delay`, and
// until `gate` is open; then close the connection when `drop`; otherwise
// answer `status` (or, without one, the real answer), cut short when
// `truncate`.
struct Fault {
    std::chrono::milliseconds delay{0};
    bool drop = false;
    std::optional<unsigned> status;
    // Body {"error": error}; without one the reason phrase stands in.
    std::optional<std::string> error;
    // A raw body in place of the {"error"} one (an HTML page, a bare array, "").
    std::optional<std::string> body;
    std::string content_type = "application/json";
    Headers headers;  // added to the answer, e.g. "retry-after"
    // Announce the whole body but send only its first half, then close.
    bool truncate = false;
    std::shared_ptr<Gate> gate;

    static Fault answer(unsigned status, std::optional<std::string> error = std::nullopt);
    static Fault raw(unsigned status, std::string body, std::string content_type);
    // 429 with "retry-after" (seconds) or "x-ratelimit-reset" (Unix seconds);
    // the value is sent as given, so malformed ones can be tried too.
    static Fault retry_after(std::string value);
    static Fault ratelimit_reset(std::string value);
    // Wait, then answer as usual.
    static Fault slow(std::chrono::milliseconds delay);
    // Wait until the gate is open, then answer as usual.
    static Fault held(std::shared_ptr<Gate> gate);
    static Fault dropped();
};

struct RecordedRequest {
    std::string method;
    std::string target;
    Headers headers;                  // names in lower case
    std::string body;                 // byte for byte as received
    std::optional<std::string> tool;  // the envelope's tool, for application API calls
};

struct Options {
    std::uint16_t port = 0;  // 0: a free port chosen by the system
    bool seed_demo = false;
    std::size_t body_limit = std::size_t{8} << 20;
    // The application API takes only access tokens that the auth endpoints
    // issued and that have not expired (otherwise any token not refused).
    bool require_issued_tokens = false;
    std::string publishable_key = std::string(default_publishable_key);
    std::chrono::seconds access_token_lifetime{3600};
    // With seed_demo, the demo user signs in with this password.
    std::optional<std::string> demo_password = std::nullopt;
    // Every application API call waits this long before it is carried out and
    // answered, as on a slow link: a client's queue of calls stays in flight
    // for a predictable time however fast the client is.
    std::chrono::milliseconds app_api_hold{0};
    // A call that wrote rows is answered this long after its rows went out
    // over realtime, so that a client hears them before the answer, as it
    // often does from a real service. 0: answered at once, the rows going out
    // at about the same time.
    std::chrono::milliseconds echo_lead{0};
};

class FakeService {
  public:
    // Binds 127.0.0.1 and starts serving; the error names what failed.
    static expected<FakeService, std::string> start(Options options = {});

    FakeService(FakeService&&) noexcept;
    FakeService& operator=(FakeService&&) noexcept;
    ~FakeService();  // stops and joins the service thread

    std::uint16_t port() const;
    std::string base_url() const;  // "http://127.0.0.1:PORT"

    Store& store();
    TokenPolicy& tokens();
    AuthBackend& auth();
    AuthorizePage& authorize();
    RealtimeEndpoint& realtime();
    // Served at release_manifest_path; the made-up files are under files_prefix.
    ReleaseManifest& release_manifest();

    // Handlers run on the service thread, one at a time; a later route for the
    // same path replaces the earlier one (the application API is the route
    // app_api_path).
    void add_route(std::string path, Handler handler);
    void add_prefix_route(std::string prefix, Handler handler);

    // Misbehave for calls of one tool: every call, or the next `times` calls.
    // A later rule for the same tool replaces the earlier one.
    void fail_tool(std::string tool, Fault fault, std::optional<std::size_t> times = std::nullopt);
    // Misbehave for the next request, whatever it is; queued faults are used
    // one per request, before any tool rule.
    void fail_next(Fault fault);
    void clear_faults();
    // Changes Options::app_api_hold while serving (0 ends the hold); calls
    // already waiting keep the hold they started with.
    void hold_app_api(std::chrono::milliseconds hold);
    // Changes Options::echo_lead while serving.
    void echo_first(std::chrono::milliseconds lead);

    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests_for(std::string_view tool) const;
    std::size_t request_count() const;
    std::size_t connection_count() const;  // connections accepted so far
    void clear_requests();
    // Waits until `count` requests have been recorded since the last clear.
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

    // Stops serving; open connections are cut. Also done by the destructor.
    void stop();

    struct Impl;

  private:
    explicit FakeService(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace mirl_fake
