#include "shell/first_show.hpp"

#include <QCoreApplication>
#include <QEvent>
#include <QTimer>
#include <QWidget>

#include "platform/theme.hpp"
#include "shell/shell.hpp"

namespace mirl_desktop::shell {

namespace {
// What is awaited (the portal's answer, the stored records read on the core's
// threads) tells nobody when it is done; asking this often costs nothing.
constexpr std::chrono::milliseconds poll_every{5};

std::chrono::milliseconds until(std::chrono::steady_clock::time_point t) {
    const auto left = t - std::chrono::steady_clock::now();
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::ceil<std::chrono::milliseconds>(left));
}
}  // namespace

FirstShow::FirstShow(QWidget& window, const Shell& shell, FirstShowWaits waits,
                     std::function<void()> shown, QObject* parent)
    : QObject(parent),
      window_(&window),
      shell_(&shell),
      waits_(waits),
      on_shown_(std::move(shown)) {
    poll_ = new QTimer(this);
    poll_->setInterval(poll_every);
    connect(poll_, &QTimer::timeout, this, &FirstShow::check);
    poll_->start();
    QTimer::singleShot(until(waits_.appearance_by), Qt::PreciseTimer, this, &FirstShow::check);
    QTimer::singleShot(until(waits_.at_latest), Qt::PreciseTimer, this, &FirstShow::show_now);
    check();
}

void FirstShow::check() {
    if (!shell_) {
        show_now();
        return;
    }
    const bool mode_known =
        shell_->appearance()->settled() || std::chrono::steady_clock::now() >= waits_.appearance_by;
    if (mode_known && shell_->content_ready()) {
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
