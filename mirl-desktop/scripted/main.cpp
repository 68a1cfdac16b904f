// mirl-scripted: the desktop program with what the end-to-end tests and the
// start-up benchmark drive it by, and which the installed `mirl` leaves out:
// the UI script (MIRL_UI_SCRIPT, whose `mutate` step records changes through
// the signed-in session) and the start-up probe (MIRL_STARTUP_PROBE).
#include <QString>
#include <QWidget>
#include <QtGlobal>
#include <chrono>
#include <cstdio>
#include <string>
#include <utility>

#include "app/program.hpp"
#include "service/core.hpp"
#include "shell/window.hpp"
#include "startup_probe.hpp"
#include "sync/model.hpp"
#include "ui_script.hpp"

namespace {

// The UI script's "mutate": a change recorded on a board through the core.
mirl_desktop::scripted::ui_script::Mutate ui_script_mutate(const mirl_core::service::Core& core) {
    return [core](const std::string& board, const std::string& json) -> std::string {
        auto mutation = mirl_core::sync::read_mutation_text(json);
        if (!mutation) {
            return "not a change: " + mutation.error();
        }
        auto handle = core.open_board(board);
        if (!handle) {
            return "nobody is signed in";
        }
        return handle->mutate(std::move(*mutation)).empty() ? "the board has stopped" : "";
    };
}

}  // namespace

int main(int argc, char** argv) {
    const auto main_entered = std::chrono::steady_clock::now();
    mirl_desktop::app::Extras extras;
    extras.after_show = [main_entered](mirl_desktop::shell::MainWindow& window,
                                       const mirl_core::service::Core& core) {
        if (const QString script = qEnvironmentVariable("MIRL_UI_SCRIPT"); !script.isEmpty()) {
            if (!mirl_desktop::scripted::ui_script::start(&window, script,
                                                          ui_script_mutate(core))) {
                std::fputs("mirl: cannot read the UI script\n", stderr);
                return false;
            }
        }
        if (qEnvironmentVariableIntValue("MIRL_STARTUP_PROBE") == 1) {
            mirl_desktop::scripted::startup_probe::start(&window.root(), main_entered);
        }
        if (const int frames = qEnvironmentVariableIntValue("MIRL_STARTUP_FRAMES"); frames > 0) {
            mirl_desktop::scripted::startup_probe::watch_frames(&window, frames);
        }
        return true;
    };
    extras.already_open_shown = [](QWidget& note) {
        if (qEnvironmentVariableIntValue("MIRL_STARTUP_PROBE") == 1) {
            mirl_desktop::scripted::startup_probe::note_shown(note);
        }
    };
    // A machine that is busy running tests may take longer than a user's to
    // read what the first frame shows, or to answer from its portal.
    if (const int limit = qEnvironmentVariableIntValue("MIRL_FIRST_SHOW_LIMIT_MS"); limit > 0) {
        extras.first_show_limit = std::chrono::milliseconds(limit);
        extras.appearance_wait = std::chrono::milliseconds(limit);
    }
    const int status = mirl_desktop::app::main(argc, argv, extras);
    // The program's own work is done here; what follows (static destructors and,
    // in the sanitizer builds, the leak check) is the toolchain's. The end-to-end
    // tests time the closing up to this line.
    std::puts("mirl: leaving main");
    std::fflush(stdout);
    return status;
}
