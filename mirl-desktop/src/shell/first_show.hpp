// The window's first show: held back until its shell is ready to show, so that
// the first frame is the start's real state in the desktop's own mode, and
// not a bare title bar, a list that is still on its way or a light window on
// a dark desktop. A keyring or portal that takes its time holds it back for
// `limit` at most.
#pragma once

#include <QObject>
#include <QPointer>
#include <chrono>
#include <functional>

class QTimer;
class QWidget;

namespace mirl_desktop::shell {

class Shell;

class FirstShow : public QObject {
    Q_OBJECT
  public:
    // `shown` runs once, right after the window first shows.
    FirstShow(QWidget& window, const Shell& shell, std::chrono::milliseconds limit,
              std::function<void()> shown, QObject* parent = nullptr);

    // Shows the window now if it has not shown yet (a second start asked for
    // it, or the limit passed).
    void show_now();
    bool shown() const { return shown_; }

  private:
    void check();

    QPointer<QWidget> window_;
    QPointer<const Shell> shell_;
    std::function<void()> on_shown_;
    QTimer* poll_ = nullptr;
    bool shown_ = false;
};

}  // namespace mirl_desktop::shell
