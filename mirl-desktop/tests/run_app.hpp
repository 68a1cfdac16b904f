// Runs the real program as a child process for the end-to-end tests, with
// its standard output collected and a hard time limit.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace mirl_desktop::testing {

using Clock = std::chrono::steady_clock;

struct AppRun {
    int status = -1;
    std::string out;
    Clock::duration close_to_exit{};
};

// Runs the program with `env` added to this process's environment; kills it
// after `limit`.
inline AppRun run_app(const std::vector<std::string>& env, std::chrono::seconds limit) {
    std::vector<std::string> all;
    for (char** e = environ; *e; ++e) {
        all.emplace_back(*e);
    }
    all.insert(all.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& s : all) {
        envp.push_back(s.data());
    }
    envp.push_back(nullptr);
    int pipe_fds[2];
    EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    std::string path = MIRL_APP_PATH;
    char* argv[] = {path.data(), nullptr};
    pid_t pid = -1;
    AppRun run;
    if (posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp.data()) != 0) {
        ADD_FAILURE() << "cannot start " << path;
        return run;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    const auto deadline = Clock::now() + limit;
    std::optional<Clock::time_point> closed_at;
    std::optional<Clock::time_point> left_main;
    bool eof = false;
    while (!eof && Clock::now() < deadline) {
        pollfd p{pipe_fds[0], POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) {
            char buf[512];
            const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
            if (n <= 0) {
                eof = true;
            } else {
                run.out.append(buf, static_cast<std::size_t>(n));
            }
        }
        if (!closed_at && run.out.find("mirl: closing the window") != std::string::npos) {
            closed_at = Clock::now();
        }
        if (closed_at && !left_main && run.out.find("mirl: leaving main") != std::string::npos) {
            left_main = Clock::now();
        }
    }
    int wstatus = 0;
    pid_t done = 0;
    while ((done = ::waitpid(pid, &wstatus, WNOHANG)) == 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(
            std::chrono::milliseconds(10));  // a child process has no fake clock
    }
    if (done == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &wstatus, 0);
        ADD_FAILURE() << "the program was still running after " << limit.count() << " s";
    }
    ::close(pipe_fds[0]);
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    if (closed_at) {
        // Up to the end of the program's own work; a sanitizer's leak check at
        // exit takes seconds on a loaded machine and says nothing about the program.
        run.close_to_exit = left_main.value_or(Clock::now()) - *closed_at;
        std::printf("e2e: from closing the window to leaving main: %.2f s\n",
                    std::chrono::duration<double>(run.close_to_exit).count());
    }
    return run;
}

// The environment that points the program at a fake service at `base_url`,
// keeps its data under `home` and has it run the UI script `script`.
inline std::vector<std::string> scripted_env(const std::string& base_url,
                                             const std::string& publishable_key,
                                             const std::string& home, const std::string& script) {
    return {"MIRL_URL=" + base_url,
            "MIRL_SUPABASE_URL=" + base_url,
            "MIRL_SUPABASE_PUBLISHABLE_KEY=" + publishable_key,
            "XDG_DATA_HOME=" + home + "/data",
            "QT_QPA_PLATFORM=xcb",
            "MIRL_UI_SCRIPT=" + script};
}

}  // namespace mirl_desktop::testing
