// Process entry and start-up: the order in which the application, the theme,
// the core and the window come up, and the quit hook that stops the core.
#pragma once

#include <QObject>
#include <chrono>
#include <functional>

#include "platform/instance.hpp"

class QWidget;

namespace mirl_core::service {
class Core;
}

namespace mirl_desktop::platform {
class Dispatcher;
}
namespace mirl_desktop::shell {
class MainWindow;
}
namespace mirl_desktop::ui {
class WindowRoot;
}

namespace mirl_desktop::app {

// Runs once the window shows, for a program that adds to this one (the
// scripted program of the end-to-end tests and the start-up benchmark). False
// when it cannot start: the window then closes and the program exits with 2.
using AfterShow =
    std::function<bool(shell::MainWindow& window, const mirl_core::service::Core& core)>;

// Runs once the note that another Mirl holds the data folder shows (when
// that Mirl cannot be asked to come forward); the start ends when the note
// closes.
using NoteShown = std::function<void(QWidget& note)>;

// What a program that adds to this one may change.
struct Extras {
    AfterShow after_show;
    NoteShown already_open_shown;
    // How long after the process's start the window waits, at most, for what
    // its first frame shows (the saved login, the last board read from the
    // disk): the stored records take tens of milliseconds; a keyring that
    // asks for its password takes longer, and then the window shows what it
    // has.
    std::chrono::milliseconds first_show_limit{1000};
    // How long after the start it waits, at most, for the desktop's light or
    // dark: a portal that answers at once is waited for, one that is still
    // starting is not; its answer turns the window when it comes. Applying
    // the dark brand and painting take up to 100 ms more, so the first frame
    // comes within 0.5 s of the start.
    std::chrono::milliseconds appearance_wait{400};
};

int main(int argc, char** argv, const Extras& extras = {});

// Where no lock works in the data folder, says so once in the window: the
// start goes on, but a second one won't be kept out.
void tell_about_seat(ui::WindowRoot& root, platform::instance::SeatState state);

// Runs once when the application is about to quit: closes the dispatcher, so
// that no core thread posts into what is being torn down, then stops the core
// (at most 5 s) and lets go of its handle.
class QuitHook : public QObject {
    Q_OBJECT
  public:
    QuitHook(platform::Dispatcher& dispatcher, std::function<void()> stop,
             QObject* parent = nullptr);
    void run();
    int runs() const { return runs_; }

  private:
    platform::Dispatcher& dispatcher_;
    std::function<void()> stop_;
    int runs_ = 0;
};

}  // namespace mirl_desktop::app
