// Awaiting a core future on the main thread, on behalf of a view.
#pragma once

#include <QObject>
#include <QPointer>
#include <utility>

#include "platform/dispatcher.hpp"
#include "rt/future.hpp"

namespace mirl_desktop::ui {

// Runs `fn(result)` on the main thread once `future` completes, unless `guard`
// has been destroyed by then: a result whose view is gone is dropped. Nothing
// waits; the future's own thread only posts to the dispatcher.
template <class T, class F>
void await(QObject* guard, mirl_core::rt::Future<T> future, F fn) {
    std::move(future).then(platform::main_thread(),
                           [guard = QPointer<QObject>(guard), fn = std::move(fn)](T value) mutable {
                               if (guard) {
                                   fn(std::move(value));
                               }
                           });
}

}  // namespace mirl_desktop::ui
