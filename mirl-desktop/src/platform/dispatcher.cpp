/*
 * Moves jobs from any thread onto the thread of a Qt object, through a Gate that the Dispatcher
 * and every scheduler it hands out share. post() checks the gate under its mutex and queues a
 * copyable wrapper to the target with a queued connection. The wrapper checks the gate again when
 * it runs, so close() also drops jobs already queued. The constructor also records its gate,
 * weakly, as the process's current one for main_thread(); the last Dispatcher built wins.
 */
#include "platform/dispatcher.hpp"

#include <QMetaObject>
#include <mutex>
#include <utility>

namespace mirl_desktop::platform {

struct Dispatcher::Gate {
    std::mutex mutex;
    QObject* target = nullptr;  // valid while open
    bool open = true;
};

namespace {

std::mutex current_mutex;
// Weak, so this record alone never keeps a gate alive; once every owner is gone, main_thread()
// finds it expired.
std::weak_ptr<Dispatcher::Gate> current_gate;

void post(const std::shared_ptr<Dispatcher::Gate>& gate, mirl_core::rt::Job job) {
    // The job is dropped outside the lock: its captures may be heavy.
    mirl_core::rt::Job dropped;
    {
        std::lock_guard lock(gate->mutex);
        if (!gate->open) {
            dropped = std::move(job);
        } else {
            // QMetaObject wants a copyable functor; the job is move-only.
            auto shared = std::make_shared<mirl_core::rt::Job>(std::move(job));
            QMetaObject::invokeMethod(
                gate->target,
                [gate, shared] {
                    // Read again at run time: a job queued before close() but run after it is
                    // skipped here.
                    bool open;
                    {
                        std::lock_guard lock(gate->mutex);
                        open = gate->open;
                    }
                    if (open && *shared) {
                        (*shared)();
                    }
                },
                Qt::QueuedConnection);
        }
    }
}

}  // namespace

Dispatcher::Dispatcher(QObject* parent) : QObject(parent), gate_(std::make_shared<Gate>()) {
    gate_->target = this;
    std::lock_guard lock(current_mutex);
    current_gate = gate_;
}

Dispatcher::~Dispatcher() {
    close();
}

mirl_core::rt::Scheduler Dispatcher::scheduler() const {
    // The closure owns the gate, so a scheduler called after the Dispatcher is destroyed finds it
    // closed and drops the job.
    return [gate = gate_](mirl_core::rt::Job job) { post(gate, std::move(job)); };
}

void Dispatcher::close() {
    std::lock_guard lock(gate_->mutex);
    gate_->open = false;
    gate_->target = nullptr;
}

bool Dispatcher::is_open() const {
    std::lock_guard lock(gate_->mutex);
    return gate_->open;
}

mirl_core::rt::Scheduler main_thread() {
    std::shared_ptr<Dispatcher::Gate> gate;
    {
        std::lock_guard lock(current_mutex);
        gate = current_gate.lock();
    }
    if (!gate) {
        // With no live gate, each job is simply destroyed unrun.
        return [](mirl_core::rt::Job) {};
    }
    return [gate](mirl_core::rt::Job job) { post(gate, std::move(job)); };
}

}  // namespace mirl_desktop::platform
