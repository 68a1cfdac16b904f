#include "shell/first_show.hpp"

#include <QCoreApplication>
#include <QEvent>
#include <QTimer>
#include <QWidget>

#include "shell/shell.hpp"

namespace mirl_desktop::shell {

namespace {
// What is awaited (the portal's answer, the stored records read on the core's
// threads) tells nobody when it is done; asking this often costs nothing.
constexpr std::chrono::milliseconds poll_every{5};
}  // namespace

FirstShow::FirstShow(QWidget& window, const Shell& shell, std::chrono::milliseconds limit,
                     std::function<void()> shown, QObject* parent)
    : QObject(parent), window_(&window), shell_(&shell), on_shown_(std::move(shown)) {
    poll_ = new QTimer(this);
    poll_->setInterval(poll_every);
    connect(poll_, &QTimer::timeout, this, &FirstShow::check);
    poll_->start();
    QTimer::singleShot(limit, this, &FirstShow::show_now);
    check();
}

void FirstShow::check() {
    if (!shell_ || shell_->ready_to_show()) {
        show_now();
    }
}

void FirstShow::show_now() {
    if (shown_) {
        return;
    }
    shown_ = true;
    poll_->stop();
    if (!window_) {
        return;
    }
    // The last changes' layouts are done before anything is painted.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    window_->show();
    if (auto shown = std::exchange(on_shown_, nullptr)) {
        shown();
    }
}

}  // namespace mirl_desktop::shell
