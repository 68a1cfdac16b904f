// The one door from the core's threads into the Qt main thread.
//
// Core threads never post to a view: a view may be dying while they run. They
// post to the Dispatcher, a long-lived object owned by the program's main,
// which runs the job on the main thread. Once closed (at quit, before anything
// is torn down) every job, queued or late, is dropped unrun.
#pragma once

#include <QObject>
#include <memory>

#include "rt/types.hpp"

namespace mirl_desktop::platform {

class Dispatcher : public QObject {
    Q_OBJECT
  public:
    // Becomes the process's dispatcher (main_thread() posts to it) until it
    // is closed or destroyed. Made on the main thread.
    explicit Dispatcher(QObject* parent = nullptr);
    ~Dispatcher() override;

    // A scheduler any thread may call; jobs run on the main thread.
    mirl_core::rt::Scheduler scheduler() const;
    // From here on jobs are dropped, including those already queued.
    void close();
    bool is_open() const;

    struct Gate;

  private:
    std::shared_ptr<Gate> gate_;
};

// The current dispatcher's scheduler; with none open, jobs are dropped.
mirl_core::rt::Scheduler main_thread();

}  // namespace mirl_desktop::platform
