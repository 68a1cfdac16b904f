#include "ui/day_watch.hpp"

#include <QDBusConnection>
#include <QTimer>
#include <cstdlib>

namespace mirl_desktop::ui {

namespace {

// More apart than this, the wall clock and the steady one tell of a jump (a
// suspend, which the steady clock does not count, or a clock set by hand).
constexpr qint64 jump_ms = 5000;

}  // namespace

DayWatch::DayWatch(QObject* parent) : DayWatch(parent, Clocks{}) {}

DayWatch::DayWatch(QObject* parent, Clocks clocks) : QObject(parent), clocks_(std::move(clocks)) {
    remember();
    timer_ = new QTimer(this);
    timer_->setInterval(check_every);
    connect(timer_, &QTimer::timeout, this, &DayWatch::check);
    timer_->start();
    // Without a system bus (or logind) the clock check still catches a wake.
    QDBusConnection::systemBus().connect(
        QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
        QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"), this,
        SLOT(on_prepare_for_sleep(bool)));
}

void DayWatch::remember() {
    const QDateTime now = clocks_.wall();
    wall_ms_ = now.toMSecsSinceEpoch();
    offset_s_ = now.offsetFromUtc();
    steady_ = clocks_.steady();
}

void DayWatch::check() {
    const QDateTime now = clocks_.wall();
    const qint64 wall_passed = now.toMSecsSinceEpoch() - wall_ms_;
    const qint64 steady_passed = (clocks_.steady() - steady_).count();
    const bool moved =
        now.offsetFromUtc() != offset_s_ || std::llabs(wall_passed - steady_passed) > jump_ms;
    remember();
    if (moved) {
        Q_EMIT changed();
    }
}

void DayWatch::on_prepare_for_sleep(bool sleeping) {
    if (!sleeping) {
        remember();
        Q_EMIT changed();
    }
}

}  // namespace mirl_desktop::ui
