// Peak memory of the core while a service pages a board's tickets up to the
// fetch's ceilings: a board driver with a real store opens a board whose
// service sends pages of 500 tickets of one shape until the next ticket would
// pass the byte ceiling (or the board reaches the ticket ceiling), takes the
// snapshot, saves it and stops. The board listens to realtime as in the
// program: its topic joins while the first fetch runs, so the board is
// fetched once more after it, with the first board held. Each case runs in a
// process of its own, so that its peak resident size (getrusage's ru_maxrss)
// is its own; the resident size at rest is read once the second fetch is
// taken in and the board is stored. One shape is a real board: 200,000
// tickets with ordinary details, which must open. Text that JSON escapes
// (control characters, quotes, backslashes), many small parts (40 labels or
// 40 assignees a ticket, checklists of 200 items) and long ids cost more than
// their bytes; two cases page such tickets past the ceiling, which the fetch
// must refuse once.
//
//     build/release/bench/fetch-memory [ceiling in MiB]...
//     MIRL_FETCH_CASES=6,7 build/release/bench/fetch-memory   (only those cases)
//
// The pages are written as JSON text and parsed, as the API client does; the
// HTTP client's own buffer of one page (at most its 32 MiB body limit) comes
// on top.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "driver/driver.hpp"
#include "driver/hub.hpp"
#include "driver/snapshot.hpp"
#include "next_event.hpp"
#include "rt/future_await.hpp"
#include "rt/oneshot.hpp"
#include "rt/queue.hpp"
#include "rt/runtime.hpp"
#include "util/json.hpp"

namespace {

namespace bj = boost::json;
namespace api = mirl_core::api;
namespace rt = mirl_core::rt;
namespace drv = mirl_core::driver;
using namespace std::chrono_literals;

constexpr std::string_view board_id = "B";

enum class Shape {
    Text,
    Columns,
    Nesting,
    Count,
    Both,
    Details,
    Control,
    Quotes,
    ControlColumns,
    Labels,
    Assignees,
    Checklist,
    LongIds
};

const char* name_of(Shape s) {
    switch (s) {
        case Shape::Text:
            return "60 KB of text each";
        case Shape::Columns:
            return "250 small columns each";
        case Shape::Nesting:
            return "2,000 empty arrays each";
        case Shape::Count:
            return "the smallest tickets";
        case Shape::Both:
            return "400 bytes of text each";
        case Shape::Details:
            return "ordinary details";
        case Shape::Control:
            return "60 KB of control characters each";
        case Shape::Quotes:
            return "60 KB of quotes and backslashes each";
        case Shape::ControlColumns:
            return "100 columns of 40 control characters each";
        case Shape::Labels:
            return "ordinary details, 40 labels each";
        case Shape::Assignees:
            return "ordinary details, 40 assignees each";
        case Shape::Checklist:
            return "ordinary details, a checklist of 200 items each";
        case Shape::LongIds:
            return "ids of 8 KB";
    }
    return "?";
}

// An id written as the service writes them.
std::string uuid(std::uint32_t kind, std::int64_t n) {
    char out[40];
    std::snprintf(out, sizeof out, "%08x-%04x-4%03x-8%03x-%012llx", 0x7c2d4e6fU + kind,
                  static_cast<unsigned>(n & 0xffff), static_cast<unsigned>(kind & 0xfff),
                  static_cast<unsigned>((n >> 16) & 0xfff), static_cast<unsigned long long>(n));
    return out;
}

// What a ticket has more of than an ordinary one.
struct Details {
    int labels = 2;
    int assignees = 1;
    int checklist_items = 3;
};

// A ticket as the service sends it with its details: two labels, an
// assignee, a checklist of three items, a due date and 300 characters of
// description (about 1.4 KB of JSON), or more of the parts as `more` says.
void add_details(bj::object& t, std::int64_t n, Details more = {}) {
    const int labels = more.labels;
    const std::string stamp = "2025-01-14T09:30:00.123456+00:00";
    t["title"] = "Ticket " + std::to_string(n + 1) + " of the quarterly release";
    t.emplace("board_id", uuid(0, 0));
    t.emplace("ticket_number", n + 1);
    t.emplace("priority", "medium");
    t.emplace("due_date", "2026-03-14");
    std::string text = "<p>";
    while (text.size() < 303) {
        text += "Check the numbers with the team before the review. ";
    }
    text.resize(303);
    t.emplace("content", text + "</p>");
    t.emplace("content_format", "html");
    t.emplace("claim", nullptr);
    auto label = [](const char* name, const char* color) {
        return bj::object{{"labels", bj::object{{"name", name}, {"color", color}}}};
    };
    bj::array ticket_labels{label("design", "#7c3aed"), label("backend", "#059669")};
    for (int i = 2; i < labels; ++i) {
        ticket_labels.push_back(label(i % 2 == 0 ? "needs review" : "customer", "#d97706"));
    }
    t.emplace("ticket_labels", std::move(ticket_labels));
    bj::array assignees;
    for (int i = 0; i < more.assignees; ++i) {
        assignees.push_back(bj::object{{"profiles", bj::object{{"id", uuid(4, (n + i) % 47)},
                                                               {"display_name", "Ada Lovelace"},
                                                               {"username", "ada"}}}});
    }
    t.emplace("ticket_assignees", std::move(assignees));
    bj::array items;
    for (int i = 0; i < more.checklist_items; ++i) {
        items.push_back(bj::object{{"id", uuid(6, n * more.checklist_items + i)},
                                   {"text", "Step " + std::to_string(i + 1) + " of the work"},
                                   {"is_completed", i == 0}});
    }
    t.emplace("checklists", bj::array{bj::object{{"id", uuid(5, n)},
                                                 {"title", "Checklist"},
                                                 {"checklist_items", std::move(items)}}});
    t.emplace("comment_count", n % 4);
    t.emplace("created_at", stamp);
    t.emplace("updated_at", stamp);
    t.emplace("key", "REL-" + std::to_string(n + 1));
}

// Text that JSON writes escaped: every byte a control character written as
// \u0001 (six bytes) or, with `quotes`, a quote or a backslash (two).
std::string escaped_text(std::size_t size, bool quotes) {
    std::string text(size, '\x01');
    for (std::size_t i = 0; i < size; ++i) {
        if (quotes) {
            text[i] = i % 2 == 0 ? '"' : '\\';
        } else {
            // Every control character but the five with a two-byte escape.
            static constexpr std::string_view six =
                "\x01\x02\x03\x04\x05\x06\x07\x0b\x0e\x0f\x10\x1f";
            text[i] = six[i % six.size()];
        }
    }
    return text;
}

bj::object ticket(Shape shape, std::int64_t n) {
    const bool detailed = shape == Shape::Details || shape == Shape::Labels ||
                          shape == Shape::Assignees || shape == Shape::Checklist;
    std::string id = detailed ? uuid(1, n) : "t" + std::to_string(n);
    if (shape == Shape::LongIds) {
        id = uuid(1, n);
        id.resize(8192, 'x');
    }
    bj::object t{{"id", std::move(id)}, {"list_id", "L1"}, {"title", "T"}, {"position", n}};
    switch (shape) {
        case Shape::Text:
            t.emplace("description", std::string(60'000, 'x'));
            break;
        case Shape::Columns:
            for (int c = 0; c < 250; ++c) {
                std::string key = std::to_string(c);
                key.insert(key.begin(), 'c');
                t.emplace(key, 7);
            }
            break;
        case Shape::Nesting: {
            bj::array a;
            a.resize(2000, bj::array());
            t.emplace("x", std::move(a));
            break;
        }
        case Shape::Count:
            break;
        case Shape::Both:
            t.emplace("description", std::string(400, 'x'));
            break;
        case Shape::Details:
            add_details(t, n);
            break;
        case Shape::Control:
            t.emplace("description", escaped_text(60'000, false));
            break;
        case Shape::Quotes:
            t.emplace("description", escaped_text(60'000, true));
            break;
        case Shape::ControlColumns:
            for (int c = 0; c < 100; ++c) {
                std::string key = std::to_string(c);
                key.insert(key.begin(), 'c');
                t.emplace(key, escaped_text(40, false));
            }
            break;
        case Shape::Labels:
            add_details(t, n, Details{.labels = 40});
            break;
        case Shape::Assignees:
            add_details(t, n, Details{.assignees = 40});
            break;
        case Shape::Checklist:
            add_details(t, n, Details{.checklist_items = 200});
            break;
        case Shape::LongIds:
            break;
    }
    return t;
}

// A service that pages tickets of one shape up to just under the limits, or
// `past` them: on until a quarter more than the byte ceiling was sent.
class PagingService final : public api::Transport {
  public:
    PagingService(Shape shape, drv::SnapshotLimits limits, bool past)
        : shape_(shape), limits_(limits), past_(past) {}

    rt::Future<api::ApiResult> call(std::optional<std::string>, std::string tool,
                                    bj::value args) override {
        if (tool == "boards_get") {
            return ready(bj::object{
                {"id", board_id},
                {"title", "Board"},
                {"lists", bj::array{bj::object{{"id", "L1"}, {"title", "L"}, {"position", 0}}}}});
        }
        const std::int64_t offset = args.as_object().at("offset").as_int64();
        if (offset == 0) {
            // Every fetch is served the same board.
            ++fetches_;
            sent_bytes_ = 0;
            sent_text_ = 0;
            sent_tickets_ = 0;
            pages_ = 0;
        }
        bj::array page;
        bool more = true;
        for (std::int64_t n = offset; n < offset + drv::ticket_page_size; ++n) {
            bj::object t = ticket(shape_, n);
            const std::size_t size = drv::fetched_bytes(t);
            const std::size_t bytes = past_ ? limits_.bytes + limits_.bytes / 4 : limits_.bytes;
            if (sent_bytes_ + size > bytes || static_cast<std::size_t>(n) >= limits_.tickets) {
                more = false;
                break;
            }
            sent_bytes_ += size;
            ++sent_tickets_;
            page.push_back(std::move(t));
        }
        ++pages_;
        // Through text, as the API client reads an answer.
        const std::string text =
            bj::serialize(bj::object{{"tickets", std::move(page)}, {"has_more", more}});
        sent_text_ += text.size();
        auto parsed = mirl_core::json::parse(text);
        return ready(std::move(*parsed));
    }

    std::size_t sent_bytes_ = 0;
    std::size_t sent_text_ = 0;
    std::size_t sent_tickets_ = 0;
    std::size_t pages_ = 0;
    std::atomic<std::size_t> fetches_ = 0;

  private:
    static rt::Future<api::ApiResult> ready(bj::value v) {
        return rt::Future<api::ApiResult>::ready(api::ApiResult(std::move(v)));
    }

    Shape shape_;
    drv::SnapshotLimits limits_;
    bool past_;
};

// A realtime connection whose every topic joins at once, as the service's
// does a moment after the board is opened: the board's first fetch is under
// way then, so the join asks for one more fetch after it.
class JoiningLink final : public drv::RealtimeLink {
  public:
    explicit JoiningLink(rt::QueueSender<mirl_core::realtime::RealtimeEvent> events)
        : events_(std::move(events)) {}
    void subscribe(std::string topic, std::vector<mirl_core::realtime::PgChange>) override {
        (void)events_.try_send(mirl_core::realtime::realtime_event::Joined{std::move(topic)});
    }
    void unsubscribe(std::string) override {}
    void set_access_token(std::string) override {}

  private:
    rt::QueueSender<mirl_core::realtime::RealtimeEvent> events_;
};

class JoiningConnector final : public drv::Connector {
  public:
    std::shared_ptr<api::Transport> transport(std::shared_ptr<api::TokenSource>) override {
        return nullptr;
    }
    drv::LinkStart realtime(rt::Executor, std::string) override {
        auto [tx, rx] =
            rt::make_queue<mirl_core::realtime::RealtimeEvent>(mirl_core::realtime::event_capacity);
        return {std::make_unique<JoiningLink>(std::move(tx)), std::move(rx)};
    }
};

using mirl_bench::next_event;

double resident_mb() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            double kb = 0;
            status >> kb;
            return kb * 1024.0 / 1e6;
        }
        status.ignore(1 << 12, '\n');
    }
    return 0;
}

std::uintmax_t folder_bytes(const std::filesystem::path& folder) {
    std::uintmax_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        n += e.is_regular_file() ? e.file_size() : 0;
    }
    return n;
}

// One case, in the child process: prints its line and exits.
int run_case(Shape shape, bool past, std::size_t ceiling_mib) {
    drv::SnapshotLimits limits;
    limits.bytes = ceiling_mib << 20;
    auto started = rt::Runtime::start();
    if (!started) {
        std::fprintf(stderr, "runtime: %s\n", started.error().c_str());
        return 1;
    }
    auto runtime = std::move(*started);
    const auto folder = std::filesystem::temp_directory_path() /
                        ("mirl-fetch-memory-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    auto store = mirl_core::store::Store::open(folder / "core.sqlite");
    if (!store) {
        std::fprintf(stderr, "store: %s\n", store.error().text().c_str());
        return 1;
    }
    auto service = std::make_shared<PagingService>(shape, limits, past);
    auto [tx, rx] = drv::event_channel();
    auto hub = drv::Hub::create(std::make_shared<JoiningConnector>(), runtime->handle());
    hub->set_token("bench-token");
    drv::DriverDeps deps{service, *store, hub, std::move(tx),
                         std::make_shared<std::atomic<bool>>(false)};
    deps.fetch_limits = limits;
    auto driver = drv::spawn_driver(runtime->handle(), std::string(board_id), std::move(deps));
    (void)next_event(rx, 60s);  // loaded
    driver.shared->send(drv::cmd::Open{std::string("W")});
    std::string outcome = "no answer";
    // Loaded once the join's fetch, the second, is taken in too: nothing but
    // the two fetches changes the board.
    int taken_in = 0;
    while (auto e = next_event(rx, 600s)) {
        if (std::holds_alternative<drv::event::BoardChanged>(*e) && ++taken_in == 2) {
            outcome = "loaded";
            break;
        }
        if (const auto* r = std::get_if<drv::event::Refused>(&*e)) {
            outcome = r->message;
            break;
        }
    }
    // A refusal is for good: the board is not fetched again and again.
    int refusals = outcome.starts_with("Couldn't") ? 1 : 0;
    if (refusals > 0) {
        const auto until = std::chrono::steady_clock::now() + 3s;
        while (auto e = next_event(rx, std::chrono::duration_cast<std::chrono::seconds>(
                                           until - std::chrono::steady_clock::now()))) {
            refusals += std::holds_alternative<drv::event::Refused>(*e) ? 1 : 0;
        }
        outcome += " (" + std::to_string(refusals) + (refusals == 1 ? " time)" : " times)");
    }
    // At rest: the board open and stored, nothing under way (the save of
    // the second fetch's board starts 300 ms after it and takes seconds).
    double at_rest = 0;
    if (outcome == "loaded") {
        const auto deadline = std::chrono::steady_clock::now() + 600s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto keys = (*store)->keys("board:");
            if (keys && !keys->empty()) {
                break;
            }
            std::this_thread::sleep_for(100ms);
        }
        std::this_thread::sleep_for(5s);
        at_rest = resident_mb();
    }
    auto [stop_tx, stop_rx] = rt::make_oneshot<std::monostate>();
    driver.shared->send(drv::cmd::Stop{std::move(stop_tx)});
    auto stopped = rt::future_of(std::move(stop_rx), [](auto) { return 0; });
    (void)stopped.wait_for(600s);
    hub->stop();

    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const double peak = static_cast<double>(usage.ru_maxrss) * 1024.0 / 1e6;
    const double tickets = static_cast<double>(std::max<std::size_t>(service->sent_tickets_, 1));
    std::printf(
        "| %s%s | %zu MiB | %zu | %zu | %zu | %.0f MB | %.1f MiB | %.0f MB (%.1f KB each) | %.0f "
        "MB (%.1f KB each) | %.0f MB | %s |\n",
        name_of(shape), past ? ", past the ceiling" : "", ceiling_mib, service->fetches_.load(),
        service->sent_tickets_, service->pages_, static_cast<double>(service->sent_text_) / 1e6,
        static_cast<double>(service->sent_bytes_) / (1 << 20), peak, peak * 1e3 / tickets, at_rest,
        at_rest * 1e3 / tickets, static_cast<double>(folder_bytes(folder)) / 1e6, outcome.c_str());
    std::fflush(stdout);
    std::filesystem::remove_all(folder);
    std::_Exit(0);  // the peak is read; no need to tear down hundreds of MB
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::size_t> ceilings;
    for (int i = 1; i < argc; ++i) {
        ceilings.push_back(std::strtoull(argv[i], nullptr, 10));
    }
    if (ceilings.empty()) {
        ceilings.push_back(drv::SnapshotLimits{}.bytes >> 20);
    }
    std::printf(
        "| tickets of | byte ceiling | fetches | tickets | pages | JSON sent | counted | peak RSS "
        "| at rest | on disk | outcome |\n|---|---|---|---|---|---|---|---|---|---|---|\n");
    std::fflush(stdout);
    struct Case {
        Shape shape;
        bool past = false;
    };
    const Case cases[] = {{Shape::Text},      {Shape::Columns},       {Shape::Nesting},
                          {Shape::Count},     {Shape::Both},          {Shape::Details},
                          {Shape::Control},   {Shape::Quotes},        {Shape::ControlColumns},
                          {Shape::Labels},    {Shape::Control, true}, {Shape::Labels, true},
                          {Shape::Assignees}, {Shape::Checklist},     {Shape::LongIds}};
    // MIRL_FETCH_CASES=6,7 runs only those cases (counted from 0, in the order above).
    std::vector<bool> chosen(std::size(cases), true);
    if (const char* only = std::getenv("MIRL_FETCH_CASES"); only != nullptr && *only != '\0') {
        chosen.assign(std::size(cases), false);
        for (const char* at = only; *at != '\0';) {
            char* end = nullptr;
            const unsigned long n = std::strtoul(at, &end, 10);
            if (end == at) {
                ++at;
                continue;
            }
            if (n < chosen.size()) {
                chosen[n] = true;
            }
            at = end;
        }
    }
    for (std::size_t ceiling : ceilings) {
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            const Case& c = cases[i];
            if (!chosen[i]) {
                continue;
            }
            const pid_t child = ::fork();
            if (child == 0) {
                return run_case(c.shape, c.past, ceiling);
            }
            int status = 0;
            ::waitpid(child, &status, 0);
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                std::printf("| %s | %zu MiB | failed |\n", name_of(c.shape), ceiling);
            }
        }
    }
    return 0;
}
