// The window's first show: held back until its shell is ready to show, so that
// the first frame is the start's real state in the desktop's own mode, and
// not a bare title bar, a list that is still on its way or a light window on
// a dark desktop. Each wait has its own end, counted from the process's
// start: a portal that takes its time holds the window back until
// `appearance_by` at most, so the first frame comes soon whatever the portal
// does (its late answer still turns the window dark); a keyring that asks for
// its password, or stored records slow to read, until `at_latest`.
#pragma once

#include <QObject>
#include <QPointer>
#include <chrono>
#include <functional>

class QTimer;
class QWidget;

namespace mirl_desktop::shell {

class Shell;

struct FirstShowWaits {
    // The desktop's light or dark is awaited until then.
    std::chrono::steady_clock::time_point appearance_by;
    // The window shows then, whatever is still on its way.
    std::chrono::steady_clock::time_point at_latest;
};

class FirstShow : public QObject {
    Q_OBJECT
  public:
    // `shown` runs once, right after the window first shows.
    FirstShow(QWidget& window, const Shell& shell, FirstShowWaits waits,
              std::function<void()> shown, QObject* parent = nullptr);

    // Shows the window now if it has not shown yet (a second start asked for
    // it, or the limit passed).
    void show_now();
    bool shown() const { return shown_; }

  private:
    void check();

    QPointer<QWidget> window_;
    QPointer<const Shell> shell_;
    FirstShowWaits waits_;
    std::function<void()> on_shown_;
    QTimer* poll_ = nullptr;
    bool shown_ = false;
};

}  // namespace mirl_desktop::shell
