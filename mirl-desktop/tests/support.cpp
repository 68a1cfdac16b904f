/*
 * Helpers that drive the Qt event loop and compare images for the desktop tests. pump and
 * pump_until run posted main-thread work in a fixed number of passes without blocking, while
 * wait_until blocks on the event loop in short slices until a wall-clock limit, for results coming
 * from other threads. strong_changes counts pixels whose relative luminance changed by at least a
 * 3:1 contrast ratio.
 */
#include "support.hpp"

#include <QColor>
#include <QDir>
#include <QEventLoop>
#include <algorithm>
#include <cmath>

namespace mirl_desktop::testing {

// done is checked before each pass and once after the last, so zero rounds still checks it once.
bool pump_until(const std::function<bool()>& done, int rounds) {
    for (int i = 0; i < rounds; ++i) {
        if (done()) {
            return true;
        }
        // Posted events go out first so that processEvents handles what they caused in the same
        // pass.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
    return done();
}

namespace {

// sRGB relative luminance: each channel is linearised around the 0.04045 knee and then weighted.
// White gives 1.0 and black gives 0.
double luminance(QRgb rgb) {
    const auto channel = [](int c) {
        const double v = c / 255.0;
        return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(qRed(rgb)) + 0.7152 * channel(qGreen(rgb)) +
           0.0722 * channel(qBlue(rgb));
}

}  // namespace

int strong_changes(const QImage& a, const QImage& b) {
    const QImage x = a.convertToFormat(QImage::Format_RGB32);
    const QImage y = b.convertToFormat(QImage::Format_RGB32);
    // Images of different sizes count as no change.
    if (x.size() != y.size()) {
        return 0;
    }
    int n = 0;
    for (int row = 0; row < x.height(); ++row) {
        for (int col = 0; col < x.width(); ++col) {
            const double l1 = luminance(x.pixel(col, row));
            const double l2 = luminance(y.pixel(col, row));
            // The 0.05 offsets form the standard contrast ratio; black against white gives 1.05 /
            // 0.05 = 21.
            if ((std::max(l1, l2) + 0.05) / (std::min(l1, l2) + 0.05) >= 3.0) {
                ++n;
            }
        }
    }
    return n;
}

void pump() {
    // Five passes are fixed, so work that keeps queuing further work after that is left for later.
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        // Blocks until an event arrives or 20 ms pass, so done and the deadline are rechecked at
        // least that often.
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    }
    return true;
}

QString screenshot_dir() {
    const QString dir = qEnvironmentVariable("MIRL_SCREENSHOT_DIR");
    if (!dir.isEmpty()) {
        // The directory is created only when the variable is set.
        QDir().mkpath(dir);
    }
    return dir;
}

}  // namespace mirl_desktop::testing
