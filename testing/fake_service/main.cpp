// mirl-fake-service: the fake of the hosted service as a program, seeded with
// a demo user, workspace and board, for trying the app end to end.
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>

#include "fake_service/service.hpp"

namespace {

void usage(std::FILE* to) {
    std::fputs(
        "usage: mirl-fake-service [--port N] [--issued-tokens-only]\n"
        "Serves the fake service on 127.0.0.1:N (0, the default, picks a free port),\n"
        "prints its address and then the demo user's e-mail and password (new for each\n"
        "run) on standard output, and runs until interrupted.\n"
        "The application API takes any bearer token, for trying calls by hand; with\n"
        "--issued-tokens-only it takes only unexpired access tokens from /auth/v1/token,\n"
        "as the hosted service does.\n"
        "It also serves the release manifest at\n"
        "/storage/v1/object/public/desktop-releases/latest-mac.json and made-up files for\n"
        "downloads: /files/bytes/N (?framing=length|chunked|close, &chunk=K, &declare=M),\n"
        "/files/redirect/K?to=ADDRESS (&status=3xx) and /files/status/CODE.\n",
        to);
}

bool parse_port(std::string_view text, std::uint16_t& port) {
    if (text.empty() || text.size() > 5) {
        return false;
    }
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) {
        return false;
    }
    port = static_cast<std::uint16_t>(value);
    return true;
}

// A fresh password for each run, so that none is built into the program.
std::string random_password() {
    static constexpr char alphabet[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::random_device source;
    std::uniform_int_distribution<std::size_t> pick(0, sizeof alphabet - 2);
    std::string out;
    for (int i = 0; i < 16; ++i) {
        out += alphabet[pick(source)];
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    mirl_fake::Options options;
    options.seed_demo = true;
    options.require_issued_tokens = false;
    options.demo_password = random_password();
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return 0;
        }
        if (arg == "--issued-tokens-only") {
            options.require_issued_tokens = true;
            continue;
        }
        std::string_view value;
        if (arg == "--port" && i + 1 < argc) {
            value = argv[++i];
        } else if (arg.starts_with("--port=")) {
            value = arg.substr(7);
        } else {
            std::fprintf(stderr, "mirl-fake-service: unknown argument %s\n", argv[i]);
            usage(stderr);
            return 2;
        }
        if (!parse_port(value, options.port)) {
            std::fprintf(stderr, "mirl-fake-service: --port takes a number from 0 to 65535\n");
            return 2;
        }
    }

    // Block the stop signals before the service thread starts, so that only
    // sigwait below receives them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    auto service = mirl_fake::FakeService::start(options);
    if (!service) {
        std::fprintf(stderr, "mirl-fake-service: %s\n", service.error().c_str());
        return 1;
    }
    // The address first, alone on its line, for scripts; then the demo
    // login, which only this terminal gets to see.
    std::printf("%s\n", service->base_url().c_str());
    std::printf("demo login: %.*s %s\n", static_cast<int>(mirl_fake::demo::user_email.size()),
                mirl_fake::demo::user_email.data(), options.demo_password->c_str());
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

    int received = 0;
    sigwait(&stop_signals, &received);
    service->stop();
    return 0;
}
