// mirl-probe: the whole core driven from a shell. One command per line on
// standard input; one JSON line per event and per reply on standard output.
//
// Every line is written by the output loop on the main thread: commands run
// there in the order they were read, events are drained there, and the
// replies of asynchronous calls are posted there when their futures complete.
// A separate thread only reads standard input (and carries out `wait`, so that
// events keep arriving while it sleeps).

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "auth/session_store.hpp"
#include "probe/probe_lines.hpp"
#include "rt/queue.hpp"
#include "service/core.hpp"
#include "service/shared.hpp"
#include "sync/model.hpp"
#include "util/config.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace {

namespace bj = boost::json;
namespace rt = mirl_core::rt;
namespace service = mirl_core::service;
namespace driver = mirl_core::driver;
namespace auth = mirl_core::auth;
namespace api = mirl_core::api;
namespace util = mirl_core::util;
namespace download = mirl_core::download;
using mirl_probe::error_reply;
using mirl_probe::ok_reply;

// Printed to standard output for --help and to standard error, with exit code 2, for an unknown
// argument. The command list here mirrors the table in Probe::commands, including which commands
// take the rest of the line as their last argument.
constexpr std::string_view usage_text =
    R"(usage: mirl-probe [--memory-login] [--data-dir DIR] [--help]

Starts the core with the configuration the app reads from the environment
(MIRL_URL, MIRL_SUPABASE_URL, MIRL_SUPABASE_PUBLISHABLE_KEY), reads one command
per line on standard input and writes one JSON line per event and per reply on
standard output. Blank lines and lines starting with '#' are skipped.

  --memory-login   keep the login in memory instead of the system keychain
  --data-dir DIR   keep the users' databases in DIR instead of the default folder

Commands (replies of asynchronous calls print when they complete):
  sign_in EMAIL PASSWORD            {"reply":"sign_in","ok":true} or "error"
                                    (the password is the rest of the line)
  sign_up EMAIL PASSWORD [NAME]     ... "result":"SignedUp"|"ConfirmationSent"
                                    (the name is the rest of the line)
  sign_in_browser google|apple      {"reply":"sign_in_browser","url":...}, then the result
  cancel_browser                    ends a browser sign-in that is waiting
  select_workspace ID               the first board-list fetch's result
  open BOARD_ID                     keeps a handle of the board (the board goes live)
  close BOARD_ID                    drops the handle
  mutate BOARD_ID MUTATION_JSON     {"reply":"mutate","ok":true,"board_id":...,"id":OUTBOX_ID}
  state BOARD_ID                    the optimistic board state
  meta BOARD_ID                     the board's meta, or null
  unsent                            {"reply":"unsent","count":N}
  ui_get KEY                        {"reply":"ui_get","key":KEY,"value":V|null}
  ui_set KEY JSON
  latest_release BASE               {"reply":"latest_release","release":R|null}
  download URL                      {"reply":"download","ok":true,"bytes":N,"sha256":HEX}
  sign_out
  wait MS                           sleeps (events keep printing), then {"reply":"wait",...}
  quit                              saves and stops the core, then exits 0 (so does end of input)

Events: {"event":"SignedIn","user_id":...,"email":...}, {"event":"SignedOut"},
{"event":"Workspaces","workspaces":[...]}, {"event":"Boards","workspace_id":...,
"count":N,"ids":[...]}, {"event":"BoardChanged","board_id":...},
{"event":"SyncChanged","board_id":...,"status":"Synced"|"Sending"|"Waiting"},
{"event":"Refused","board_id":...,"message":...}, {"event":"Warning","message":...}.
A malformed command gets {"reply":NAME,"ok":false,"error":...} or
{"error":"unknown command NAME"}; the probe goes on. Every line also holds
"mono_ms", the monotonic clock in milliseconds when it was written. No line
carries a token or a password.
)";

// A login kept only for this run.
class MemoryLogins final : public auth::session_store::LoginStore {
  public:
    // Returns a copy of the last saved login, or none before any save and after clear.
    std::optional<auth::session_store::SavedLogin> load() override {
        std::lock_guard lock(mutex_);
        return saved_;
    }
    // Always succeeds and replaces any earlier login, so at most one login is held.
    mirl_core::expected<void, std::string> save(
        const auth::session_store::SavedLogin& login) override {
        std::lock_guard lock(mutex_);
        saved_ = login;
        return {};
    }
    void clear() override {
        std::lock_guard lock(mutex_);
        saved_.reset();
    }

  private:
    // The lock lets load, save and clear run on different threads without racing on saved_.
    std::mutex mutex_;
    std::optional<auth::session_store::SavedLogin> saved_;
};

// The output loop: jobs run one at a time on the thread that calls run().
// Jobs posted once it has stopped are dropped, as a Scheduler's contract asks.
class Loop {
  public:
    // The scheduler captures the shared State, not the Loop, so a scheduler copy held by the core
    // keeps the queue alive and can still post, or be dropped, after the Loop object itself is
    // gone.
    rt::Scheduler scheduler() const {
        return [state = state_](rt::Job job) { state->post(std::move(job)); };
    }
    void post(rt::Job job) const { state_->post(std::move(job)); }

    // Returns once a job has called stop(); what is still queued is dropped.
    void run() {
        for (;;) {
            rt::Job job;
            {
                std::unique_lock lock(state_->mutex);
                // The stopped flag is tested before the queue, so once stop() is called no further
                // job runs, even if jobs are waiting.
                state_->wake.wait(lock, [&] { return state_->stopped || !state_->jobs.empty(); });
                if (state_->stopped) {
                    break;
                }
                // The job is moved out and the lock released before it runs, because a job may
                // post (for example a continuation or stop()), and post takes the same mutex.
                job = std::move(state_->jobs.front());
                state_->jobs.pop_front();
            }
            job();
        }
        // `dropped` is declared before the lock_guard, so it is destroyed after the lock is
        // released; a dropped job whose destruction posts again then finds stopped set and is
        // discarded without deadlocking.
        std::deque<rt::Job> dropped;
        std::lock_guard lock(state_->mutex);
        dropped.swap(state_->jobs);
    }

    void stop() const {
        std::lock_guard lock(state_->mutex);
        state_->stopped = true;
        // notify_all wakes run() even when it is waiting on an empty queue.
        state_->wake.notify_all();
    }

  private:
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<rt::Job> jobs;
        bool stopped = false;

        // Once stopped, the moved-in job is not queued and is destroyed when this function
        // returns, after the inner block has released the lock.
        void post(rt::Job job) {
            {
                std::lock_guard lock(mutex);
                if (!stopped) {
                    jobs.push_back(std::move(job));
                    wake.notify_one();
                    return;
                }
            }
            // Dropped outside the lock: the job may own things whose
            // destruction posts again.
        }
    };

    // Shared with every scheduler handed out, so the queue lives as long as its longest holder.
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Only ever called on the loop's thread, so lines never interleave. Each line
// carries the monotonic clock's milliseconds when it was written, so that a
// script can tell when the probe answered however late it reads the line.
void emit(bj::object line) {
    // The steady clock's origin is arbitrary, so only differences between mono_ms values are
    // meaningful, e.g. a reply at 5200 after a command line written at 5000 took about 200 ms.
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    // insert_or_assign overwrites any mono_ms the caller already put in the line.
    line.insert_or_assign("mono_ms",
                          std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
    auto text = mirl_probe::serialize_line(line);
    text.push_back('\n');
    std::fwrite(text.data(), 1, text.size(), stdout);
    // Flushing after each line makes it reach a pipe at once instead of waiting in the buffer,
    // which standard output fills fully when it is not a terminal.
    std::fflush(stdout);
}

class Probe {
  public:
    Probe(service::Core core, Loop& loop) : core_(std::move(core)), loop_(loop) {}

    // Runs one command line on the loop's thread.
    void run_line(const std::string& text) {
        // Invalid UTF-8 is rejected before splitting, so the command name placed in an error line
        // is always valid text.
        if (!mirl_core::text::is_utf8(text)) {
            emit(bj::object{{"error", "the line is not valid UTF-8"}});
            return;
        }
        // No line comes back for lines the probe skips; per the usage text these are blank lines
        // and lines starting with '#', and they get no reply.
        auto line = mirl_probe::split_line(text);
        if (!line) {
            return;
        }
        const auto& name = line->name;
        const auto it = commands().find(name);
        if (it == commands().end()) {
            emit(bj::object{{"error", "unknown command " + name}});
            return;
        }
        const Command& command = it->second;
        // A command whose last argument may hold blanks takes the rest of the
        // line for it; any other gets one word more to find extra words.
        auto args = mirl_probe::split_words(
            line->rest, command.last_takes_rest ? command.max_args : command.max_args + 1);
        if (args.size() < command.min_args || args.size() > command.max_args) {
            emit(error_reply(name, "usage: " + std::string(command.usage)));
            return;
        }
        (this->*command.run)(args);
    }

    // Ends the session's work: every board saved, then the quit reply is the
    // last line and the loop stops.
    void quit() {
        // Runs on the loop's thread, so no other line is written while the core saves and stops.
        core_.shutdown_blocking();
        // Posting rather than emitting here lets jobs already queued, such as replies posted
        // during the shutdown, print first. stop() then makes run() drop anything queued after
        // this job.
        loop_.post([this] {
            emit(ok_reply("quit"));
            loop_.stop();
        });
    }

    // Drops the board handles; called once the loop has stopped.
    void close_boards() { boards_.clear(); }

  private:
    using Args = std::vector<std::string>;
    // Each entry gives the accepted argument counts, whether the last argument keeps its blanks,
    // the usage text for the error reply, and the member that runs the command.
    struct Command {
        std::size_t min_args;
        std::size_t max_args;
        bool last_takes_rest;
        std::string_view usage;
        void (Probe::*run)(const Args&);
    };

    static const std::map<std::string, Command, std::less<>>& commands() {
        // A function-local static is built once, on first use, which here is always on the loop's
        // thread.
        static const std::map<std::string, Command, std::less<>> table{
            {"sign_in", {2, 2, true, "sign_in EMAIL PASSWORD", &Probe::sign_in}},
            {"sign_up", {2, 3, true, "sign_up EMAIL PASSWORD [NAME]", &Probe::sign_up}},
            {"sign_in_browser",
             {1, 1, false, "sign_in_browser google|apple", &Probe::sign_in_browser}},
            {"cancel_browser", {0, 0, false, "cancel_browser", &Probe::cancel_browser}},
            {"select_workspace", {1, 1, false, "select_workspace ID", &Probe::select_workspace}},
            {"open", {1, 1, false, "open BOARD_ID", &Probe::open}},
            {"close", {1, 1, false, "close BOARD_ID", &Probe::close}},
            {"mutate", {2, 2, true, "mutate BOARD_ID MUTATION_JSON", &Probe::mutate}},
            {"state", {1, 1, false, "state BOARD_ID", &Probe::state}},
            {"meta", {1, 1, false, "meta BOARD_ID", &Probe::meta}},
            {"unsent", {0, 0, false, "unsent", &Probe::unsent}},
            {"ui_get", {1, 1, false, "ui_get KEY", &Probe::ui_get}},
            {"ui_set", {2, 2, true, "ui_set KEY JSON", &Probe::ui_set}},
            {"latest_release", {1, 1, false, "latest_release BASE", &Probe::latest_release}},
            {"download", {1, 1, false, "download URL", &Probe::download}},
            {"sign_out", {0, 0, false, "sign_out", &Probe::sign_out}},
            // The reader carries out these two; a line reaches here only when
            // its arguments are wrong.
            {"wait", {1, 1, false, "wait MS", &Probe::wait}},
            {"quit", {0, 0, false, "quit", &Probe::quit_command}},
        };
        return table;
    }

    // Runs `fn` with the future's result on the loop's thread.
    template <class T, class F>
    void when_done(rt::Future<T> future, F fn) {
        // The continuation is scheduled on the loop, so fn may call emit. Once the loop has
        // stopped, the job is dropped and that reply never prints.
        std::move(future).then(loop_.scheduler(), std::move(fn));
    }

    void sign_in(const Args& args) {
        // The reply holds only success or the error's display text; the email and password are not
        // echoed.
        when_done(core_.sign_in_password(args[0], args[1]), [](service::AuthResult r) {
            emit(r ? ok_reply("sign_in") : error_reply("sign_in", api::display_text(r.error())));
        });
    }

    void sign_up(const Args& args) {
        // The name is the third argument and may contain blanks, because sign_up takes the rest of
        // the line for its last argument.
        std::optional<std::string> full_name;
        if (args.size() > 2) {
            full_name = args[2];
        }
        when_done(
            core_.sign_up(args[0], args[1], std::move(full_name)), [](service::SignUpOutcome r) {
                if (!r) {
                    emit(error_reply("sign_up", api::display_text(r.error())));
                    return;
                }
                auto line = ok_reply("sign_up");
                line.emplace("result", *r == service::SignUpResult::SignedUp ? "SignedUp"
                                                                             : "ConfirmationSent");
                emit(std::move(line));
            });
    }

    void sign_in_browser(const Args& args) {
        // The value-initialised provider is always replaced below or the command returns early.
        api::Provider provider{};
        if (args[0] == "google") {
            provider = api::Provider::Google;
        } else if (args[0] == "apple") {
            provider = api::Provider::Apple;
        } else {
            // A word other than google or apple gets the usage reply even though the argument
            // count was right.
            emit(error_reply("sign_in_browser", "usage: sign_in_browser google|apple"));
            return;
        }
        // Called on a core thread: the address goes through the loop like
        // every other line.
        auto opener = [scheduler = loop_.scheduler()](std::string url) {
            // The opener may run on a core thread, so the URL is moved into a job and written by
            // the loop like every other line.
            scheduler([url = std::move(url)] {
                emit(bj::object{{"reply", "sign_in_browser"}, {"url", url}});
            });
        };
        when_done(core_.sign_in_browser(provider, std::move(opener)), [](service::AuthResult r) {
            emit(r ? ok_reply("sign_in_browser")
                   : error_reply("sign_in_browser", api::display_text(r.error())));
        });
    }

    void cancel_browser(const Args&) {
        core_.cancel_browser_sign_in();
        emit(ok_reply("cancel_browser"));
    }

    void select_workspace(const Args& args) {
        // The id is copied into the continuation because args is gone by the time the future
        // completes. Both success and failure lines carry workspace_id, so concurrent selections
        // can be told apart.
        when_done(core_.select_workspace(args[0]), [id = args[0]](service::SelectResult r) {
            auto line = r ? ok_reply("select_workspace")
                          : error_reply("select_workspace", api::display_text(r.error()));
            line.emplace("workspace_id", id);
            emit(std::move(line));
        });
    }

    void open(const Args& args) {
        const auto& id = args[0];
        // A second open of the same id reuses the existing handle and marks the reply
        // already_open, rather than opening the board again.
        if (boards_.contains(id)) {
            auto line = ok_reply("open");
            line.emplace("board_id", id);
            line.emplace("already_open", true);
            emit(std::move(line));
            return;
        }
        // An empty result from open_board is reported as not signed in.
        auto handle = core_.open_board(id);
        if (!handle) {
            emit(error_reply("open", "not signed in"));
            return;
        }
        // The handle stays in boards_ until close, or until close_boards at exit, which keeps the
        // board live meanwhile.
        boards_.emplace(id, std::move(*handle));
        auto line = ok_reply("open");
        line.emplace("board_id", id);
        emit(std::move(line));
    }

    // The open handle of the board, or none after an error line.
    service::BoardHandle* board(std::string_view command, const std::string& id) {
        auto it = boards_.find(id);
        if (it == boards_.end()) {
            emit(error_reply(command, "the board " + id + " is not open"));
            return nullptr;
        }
        return &it->second;
    }

    void close(const Args& args) {
        // erase returns the number removed, so 0 means the board was not open. Removing the entry
        // destroys its handle.
        if (boards_.erase(args[0]) == 0) {
            emit(error_reply("close", "the board " + args[0] + " is not open"));
            return;
        }
        auto line = ok_reply("close");
        line.emplace("board_id", args[0]);
        emit(std::move(line));
    }

    void mutate(const Args& args) {
        auto* handle = board("mutate", args[0]);
        if (handle == nullptr) {
            return;
        }
        // The mutation is parsed on the loop's thread, so malformed text never reaches the board's
        // driver.
        auto mutation = mirl_core::sync::read_mutation_text(args[1]);
        if (!mutation) {
            emit(error_reply("mutate", "not a mutation: " + mutation.error()));
            return;
        }
        auto id = handle->mutate(std::move(*mutation));
        // An empty outbox id is taken to mean the driver no longer accepts mutations.
        if (id.empty()) {
            emit(error_reply("mutate", "the board's driver has stopped"));
            return;
        }
        auto line = ok_reply("mutate");
        line.emplace("board_id", args[0]);
        line.emplace("id", id);
        emit(std::move(line));
    }

    void state(const Args& args) {
        auto* handle = board("state", args[0]);
        if (handle == nullptr) {
            return;
        }
        bj::object line{{"reply", "state"}, {"board_id", args[0]}};
        // Read from the handle on the spot; unlike the asynchronous commands, the reply follows
        // the command line immediately.
        line.emplace("state", mirl_core::sync::to_value(handle->state()));
        emit(std::move(line));
    }

    void meta(const Args& args) {
        auto* handle = board("meta", args[0]);
        if (handle == nullptr) {
            return;
        }
        bj::object line{{"reply", "meta"}, {"board_id", args[0]}};
        if (auto meta = handle->meta()) {
            line.emplace("meta", mirl_core::driver::to_value(*meta));
        } else {
            line.emplace("meta", nullptr);
        }
        emit(std::move(line));
    }

    void unsent(const Args&) {
        // A count the store could not make is written as null, never as 0.
        when_done(core_.unsent_count(), [](std::optional<std::uint64_t> count) {
            bj::object line{{"reply", "unsent"}};
            if (count) {
                line.emplace("count", *count);
            } else {
                line.emplace("count", nullptr);
            }
            emit(std::move(line));
        });
    }

    void ui_get(const Args& args) {
        when_done(core_.ui_get(args[0]), [key = args[0]](std::optional<bj::value> value) {
            bj::object line{{"reply", "ui_get"}, {"key", key}};
            // A missing key and a key holding JSON null both print as null.
            line.emplace("value", value ? std::move(*value) : bj::value(nullptr));
            emit(std::move(line));
        });
    }

    void ui_set(const Args& args) {
        // The value is parsed here, so the core's ui_set only ever receives well-formed JSON.
        auto value = mirl_core::json::parse(args[1]);
        if (!value) {
            emit(error_reply("ui_set", "not JSON: " + value.error()));
            return;
        }
        when_done(core_.ui_set(args[0], std::move(*value)), [key = args[0]](service::Done) {
            auto line = ok_reply("ui_set");
            line.emplace("key", key);
            emit(std::move(line));
        });
    }

    void latest_release(const Args& args) {
        when_done(core_.latest_release(args[0]),
                  [](std::optional<mirl_core::update::Release> release) {
                      bj::object line{{"reply", "latest_release"}};
                      if (release) {
                          // With no release the reply carries null rather than an error line.
                          line.emplace("release", mirl_probe::release_value(*release));
                      } else {
                          line.emplace("release", nullptr);
                      }
                      emit(std::move(line));
                  });
    }

    void download(const Args& args) {
        when_done(core_.download(args[0]), [](download::Result r) {
            if (!r) {
                emit(error_reply("download", download::display_text(r.error())));
                return;
            }
            auto line = ok_reply("download");
            // Only the body's size and SHA-256 digest are printed, never its bytes, so a large
            // download still yields one short line.
            line.emplace("bytes", r->size());
            line.emplace("sha256", mirl_probe::sha256_hex(*r));
            emit(std::move(line));
        });
    }

    void sign_out(const Args&) {
        when_done(core_.sign_out(), [](service::Done) { emit(ok_reply("sign_out")); });
    }

    void wait(const Args&) { emit(error_reply("wait", "usage: wait MS (0 to 600000)")); }

    void quit_command(const Args&) { emit(error_reply("quit", "usage: quit")); }

    service::Core core_;
    Loop& loop_;
    // Keyed with std::less<> so lookups by id need no extra string. Only the loop's thread touches
    // this map until close_boards.
    std::map<std::string, service::BoardHandle, std::less<>> boards_;
};

// How long `wait ARG` sleeps; none when ARG is not a count of milliseconds
// up to ten minutes.
std::optional<std::chrono::milliseconds> wait_length(std::string_view rest) {
    // Asking for up to two words makes any extra word show up as a second one, which is rejected
    // below.
    auto words = mirl_probe::split_words(rest, 2);
    // At most six digits keeps the value at or below 999999 before the ten-minute cap, so the loop
    // below cannot overflow.
    if (words.size() != 1 || words[0].empty() || words[0].size() > 6) {
        return std::nullopt;
    }
    long ms = 0;
    for (char c : words[0]) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        // For example, "000050" gives 50 ms and "600001" passes this loop but fails the cap.
        ms = ms * 10 + (c - '0');
    }
    if (ms > 600'000) {
        return std::nullopt;
    }
    return std::chrono::milliseconds(ms);
}

// Reads standard input until `quit` or its end, handing each line to the
// loop; end of input counts as `quit`.
void read_commands(Probe& probe, const Loop& loop) {
    std::string text;
    while (std::getline(std::cin, text)) {
        auto line = mirl_probe::split_line(text);
        // `wait` is carried out on this thread so the loop keeps writing events during the sleep.
        // Lines after it are not read until it ends, so their commands run after the wait reply is
        // posted.
        if (line && line->name == "wait" && mirl_core::text::is_utf8(text)) {
            auto length = wait_length(line->rest);
            if (!length) {
                // Even the error line goes through the loop, since only the loop's thread writes
                // to standard output.
                loop.post([] { emit(error_reply("wait", "usage: wait MS (0 to 600000)")); });
                continue;
            }
            std::this_thread::sleep_for(*length);
            loop.post([ms = length->count()] {
                auto reply = ok_reply("wait");
                reply.emplace("ms", ms);
                emit(std::move(reply));
            });
            continue;
        }
        // A `quit` with extra words is not treated as quit; it goes to the loop and gets the usage
        // reply there.
        if (line && line->name == "quit" && line->rest.empty()) {
            break;
        }
        // Each line is posted in reading order, and the loop runs jobs in posting order, so
        // commands run in the order they were read.
        loop.post([&probe, text = std::move(text)] { probe.run_line(text); });
        text = {};
    }
    // Reached on `quit` and on end of input alike. The quit job runs after every line posted
    // before it.
    loop.post([&probe] { probe.quit(); });
}

void drain_events(driver::EventReceiver* events, const Loop& loop) {
    // The callback runs on the loop's thread. It drains every queued event, then arms a new wait
    // by calling drain_events again.
    events->when_ready(loop.scheduler(), [events, &loop] {
        for (;;) {
            auto got = events->try_recv();
            if (!got) {
                // A closed receiver ends the chain without re-arming; any other failure means the
                // queue is empty for now.
                if (got.error() == rt::TryRecvError::Closed) {
                    return;
                }
                break;
            }
            emit(mirl_probe::event_line(*got));
        }
        // events points at main's local receiver, which outlives loop.run(), so the pointer stays
        // valid for every callback.
        drain_events(events, loop);
    });
}

}  // namespace

int main(int argc, char** argv) {
    bool memory_login = false;
    std::optional<std::string> data_dir;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fwrite(usage_text.data(), 1, usage_text.size(), stdout);
            return 0;
        }
        if (arg == "--memory-login") {
            memory_login = true;
        } else if (arg == "--data-dir" && i + 1 < argc) {
            data_dir = argv[++i];
        } else if (arg.starts_with("--data-dir=")) {
            // 11 is the length of "--data-dir="; a bare "--data-dir=" leaves an empty folder,
            // which is rejected below.
            data_dir = std::string(arg.substr(11));
        } else {
            std::fprintf(stderr, "mirl-probe: unknown argument %s\n", argv[i]);
            std::fwrite(usage_text.data(), 1, usage_text.size(), stderr);
            return 2;
        }
    }
    if (data_dir && data_dir->empty()) {
        std::fputs("mirl-probe: --data-dir needs a folder\n", stderr);
        return 2;
    }
    // A reader of our output that goes away must not kill the probe mid-save.
    std::signal(SIGPIPE, SIG_IGN);

    auto config = util::Config::from_env();
    auto options = service::CoreOptions::live(config);
    if (memory_login) {
        // Replaces the login store that the live options choose, so the login is forgotten when
        // the process exits.
        options.logins = std::make_shared<MemoryLogins>();
    }
    if (data_dir) {
        options.data_dir = *data_dir;
    }

    Loop loop;
    // The core and its event receiver come from the same start; events then feed drain_events for
    // the whole run.
    auto [core, events] = service::Core::start_with(config, std::move(options));
    Probe probe(core, loop);
    // Armed before run() starts; the first drain job simply waits in the queue until the loop
    // runs.
    drain_events(&events, loop);
    std::thread reader([&probe, &loop] { read_commands(probe, loop); });
    // Returns once the quit job has called stop(), whether it came from `quit` or from end of
    // input.
    loop.run();
    // The reader has already posted its quit job, so it is finishing or finished when joined.
    reader.join();
    // Handles are dropped only after the loop has stopped, so anything they post while being
    // destroyed is discarded rather than run.
    probe.close_boards();
    return 0;
}
