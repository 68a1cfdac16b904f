// mirl-fake-service: the fake of the hosted service as a program, seeded with
// a demo user, workspace and board, for trying the app end to end.
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "fake_service/service.hpp"

namespace {

void usage(std::FILE* to) {
    std::fputs(
        "usage: mirl-fake-service [--port N] [--issued-tokens-only] [--hold-app-api MS]\n"
        "                         [--echo-first MS] [--untold-renumbering]\n"
        "Serves the fake service on 127.0.0.1:N (0, the default, picks a free port),\n"
        "prints its address and then the demo user's e-mail and password (new for each\n"
        "run) on standard output, and runs until interrupted.\n"
        "The application API takes any bearer token, for trying calls by hand; with\n"
        "--issued-tokens-only it takes only unexpired access tokens from /auth/v1/token,\n"
        "as the hosted service does.\n"
        "With --hold-app-api every application API call waits MS milliseconds (up to\n"
        "600000) before it is carried out and answered, as on a slow link; SIGUSR1\n"
        "ends the hold.\n"
        "Every list or ticket row a call writes goes out over realtime as it is\n"
        "written, the siblings a placement renumbered included; with --echo-first a\n"
        "call that wrote rows is answered MS milliseconds (up to 600000) later, so that\n"
        "the client hears its rows before the answer, as a real service often tells\n"
        "them; with --untold-renumbering the renumbered siblings are not told.\n"
        "It also serves the release manifest at\n"
        "/storage/v1/object/public/desktop-releases/latest-mac.json and made-up files for\n"
        "downloads: /files/bytes/N (?framing=length|chunked|close, &chunk=K, &declare=M),\n"
        "/files/redirect/K?to=ADDRESS (&status=3xx) and /files/status/CODE.\n",
        to);
}

// A decimal count from 0 to `max`; none for anything else.
std::optional<unsigned> parse_count(std::string_view text, unsigned max) {
    // Allowing at most six digits keeps value below 1,000,000, so the unsigned arithmetic can't
    // overflow before the max check. "1234567" is refused on length alone.
    if (text.empty() || text.size() > 6) {
        return std::nullopt;
    }
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    // "600001" passes the digit loop and is refused here against a max of 600000.
    if (value > max) {
        return std::nullopt;
    }
    return value;
}

// A fresh password for each run, so that none is built into the program.
std::string random_password() {
    static constexpr char alphabet[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::random_device source;
    // sizeof counts the terminating NUL, so the last index to pick is sizeof - 2.
    std::uniform_int_distribution<std::size_t> pick(0, sizeof alphabet - 2);
    std::string out;
    // Sixteen characters, each drawn independently through random_device.
    for (int i = 0; i < 16; ++i) {
        out += alphabet[pick(source)];
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    mirl_fake::Options options;
    // The program's defaults are seeded demo data, any bearer token accepted, and a password made
    // for this run.
    options.seed_demo = true;
    options.require_issued_tokens = false;
    options.demo_password = random_password();
    bool untold_renumbering = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return 0;
        }
        // Switches that take no value set their option and move on to the next argument.
        if (arg == "--issued-tokens-only") {
            options.require_issued_tokens = true;
            continue;
        }
        if (arg == "--untold-renumbering") {
            untold_renumbering = true;
            continue;
        }
        std::string_view value;
        bool hold = false;
        bool echo = false;
        // The "i + 1 < argc" guard sends a trailing "--port" with no value to the unknown-argument
        // branch, which exits with code 2.
        if (arg == "--port" && i + 1 < argc) {
            value = argv[++i];
        } else if (arg.starts_with("--port=")) {
            // 7 is the length of "--port=", so "--port=8080" leaves "8080".
            value = arg.substr(7);
        } else if (arg == "--hold-app-api" && i + 1 < argc) {
            value = argv[++i];
            hold = true;
        } else if (arg.starts_with("--hold-app-api=")) {
            // 15 is the length of "--hold-app-api=".
            value = arg.substr(15);
            hold = true;
        } else if (arg == "--echo-first" && i + 1 < argc) {
            value = argv[++i];
            echo = true;
        } else if (arg.starts_with("--echo-first=")) {
            // 13 is the length of "--echo-first=".
            value = arg.substr(13);
            echo = true;
        } else {
            std::fprintf(stderr, "mirl-fake-service: unknown argument %s\n", argv[i]);
            usage(stderr);
            return 2;
        }
        // echo and hold are set only by their own switches, so any value that gets past these two
        // checks came from a --port form.
        if (echo) {
            auto ms = parse_count(value, 600'000);
            if (!ms) {
                std::fprintf(stderr,
                             "mirl-fake-service: --echo-first takes milliseconds from 0 to "
                             "600000\n");
                return 2;
            }
            options.echo_lead = std::chrono::milliseconds(*ms);
            continue;
        }
        if (hold) {
            auto ms = parse_count(value, 600'000);
            if (!ms) {
                std::fprintf(stderr,
                             "mirl-fake-service: --hold-app-api takes milliseconds from 0 to "
                             "600000\n");
                return 2;
            }
            options.app_api_hold = std::chrono::milliseconds(*ms);
            continue;
        }
        // Port 0 passes this check and, as usage says, lets the service pick a free port.
        auto port = parse_count(value, 65535);
        if (!port) {
            std::fprintf(stderr, "mirl-fake-service: --port takes a number from 0 to 65535\n");
            return 2;
        }
        options.port = static_cast<std::uint16_t>(*port);
    }

    // Block the signals before the service thread starts, so that only
    // sigwait below receives them.
    sigset_t signals;
    // SIGUSR1 is in the set as well, so it reaches the loop below to end a hold instead of ending
    // the process by its default action.
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    sigaddset(&signals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    auto service = mirl_fake::FakeService::start(options);
    // start returns either a service or an error text. Failing to start exits with 1, apart from
    // the 2 used for bad arguments.
    if (!service) {
        std::fprintf(stderr, "mirl-fake-service: %s\n", service.error().c_str());
        return 1;
    }
    // Renumbered siblings are told over realtime unless --untold-renumbering was given.
    service->realtime().tell_renumbering(!untold_renumbering);
    // The address first, alone on its line, for scripts; then the demo
    // login, which only this terminal gets to see.
    std::printf("%s\n", service->base_url().c_str());
    // The e-mail is printed by size and data with "%.*s", which needs no terminating NUL.
    std::printf("demo login: %.*s %s\n", static_cast<int>(mirl_fake::demo::user_email.size()),
                mirl_fake::demo::user_email.data(), options.demo_password->c_str());
    // Flushed so that a script reading the pipe gets both lines now rather than when the buffer
    // fills.
    std::fflush(stdout);
    std::fprintf(
        stderr,
        "mirl-fake-service: workspace %.*s, board %.*s; publishable key %s; the application "
        "API takes %s\n",
        static_cast<int>(mirl_fake::demo::workspace_id.size()),
        mirl_fake::demo::workspace_id.data(), static_cast<int>(mirl_fake::demo::board_id.size()),
        mirl_fake::demo::board_id.data(), options.publishable_key.c_str(),
        options.require_issued_tokens ? "only access tokens from /auth/v1/token"
                                      : "any bearer token");

    for (;;) {
        int received = 0;
        // sigwait blocks until one of the four blocked signals arrives and stores its number in
        // received.
        sigwait(&signals, &received);
        if (received != SIGUSR1) {
            break;
        }
        // SIGUSR1 ends a hold by setting it to zero milliseconds, and the loop then waits again;
        // any other signal leaves the loop.
        service->hold_app_api(std::chrono::milliseconds(0));
    }
    // The service is stopped the same way whether SIGINT, SIGTERM or SIGHUP ended the wait.
    service->stop();
    return 0;
}
