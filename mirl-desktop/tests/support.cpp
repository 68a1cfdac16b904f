#include "support.hpp"

#include <QDir>
#include <QEventLoop>

namespace mirl_desktop::testing {

bool pump_until(const std::function<bool()>& done, int rounds) {
    for (int i = 0; i < rounds; ++i) {
        if (done()) {
            return true;
        }
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
    return done();
}

void pump() {
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
}

QString screenshot_dir() {
    const QString dir = qEnvironmentVariable("MIRL_SCREENSHOT_DIR");
    if (!dir.isEmpty()) {
        QDir().mkpath(dir);
    }
    return dir;
}

}  // namespace mirl_desktop::testing
