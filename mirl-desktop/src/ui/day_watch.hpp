// Tells when the local date may have changed other than by time passing
// while the program runs: the computer woke from a suspend, the time zone
// changed, or the wall clock jumped. A change of zone shows as a new UTC
// offset at the next check (Qt re-reads the zone for every local time). Views that show dates
// relative to today re-derive them then, besides at local midnight.
#pragma once

#include <QDateTime>
#include <QObject>
#include <chrono>
#include <functional>

class QTimer;

namespace mirl_desktop::ui {

class DayWatch : public QObject {
    Q_OBJECT
  public:
    // Wall-clock time with its UTC offset, and a clock that never jumps.
    struct Clocks {
        std::function<QDateTime()> wall = [] { return QDateTime::currentDateTime(); };
        std::function<std::chrono::milliseconds()> steady = [] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now().time_since_epoch());
        };
    };
    static constexpr std::chrono::seconds check_every{60};

    explicit DayWatch(QObject* parent);
    DayWatch(QObject* parent, Clocks clocks);

    // What the timer runs: compares the clocks with the last check.
    void check();

  public Q_SLOTS:
    // logind's PrepareForSleep: false once the computer is awake again.
    void on_prepare_for_sleep(bool sleeping);

  Q_SIGNALS:
    void changed();

  private:
    void remember();

    Clocks clocks_;
    QTimer* timer_ = nullptr;
    qint64 wall_ms_ = 0;
    int offset_s_ = 0;
    std::chrono::milliseconds steady_{0};
};

}  // namespace mirl_desktop::ui
