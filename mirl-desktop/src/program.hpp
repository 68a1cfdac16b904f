// Process entry and start-up: the order in which the application, the theme,
// the core and the window come up, and the quit hook that stops the core.
#pragma once

#include <QObject>
#include <functional>

namespace mirl_desktop {

namespace ui {
class Dispatcher;
}

int main(int argc, char** argv);

// Runs once when the application is about to quit: closes the dispatcher, so
// that no core thread posts into what is being torn down, then stops the core
// (at most 5 s) and lets go of its handle.
class QuitHook : public QObject {
    Q_OBJECT
  public:
    QuitHook(ui::Dispatcher& dispatcher, std::function<void()> stop, QObject* parent = nullptr);
    void run();
    int runs() const { return runs_; }

  private:
    ui::Dispatcher& dispatcher_;
    std::function<void()> stop_;
    int runs_ = 0;
};

}  // namespace mirl_desktop
