// Helpers shared by the desktop tests.
#pragma once

#include <QCoreApplication>
#include <QImage>
#include <QString>
#include <chrono>
#include <functional>
#include <string>

namespace mirl_desktop::testing {

// Runs queued main-thread work until `done` holds or nothing is left to run
// after `rounds` passes. Never sleeps.
bool pump_until(const std::function<bool()>& done, int rounds = 200);
void pump();
// As pump_until, for work on other threads (the real core, a socket): waits
// for events, at most `limit`.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

// How many pixels of two pictures of one place differ by a contrast ratio of
// at least 3:1 (the least a focus indicator must change what it covers by).
// A ring one can see changes at least as many as the widget's perimeter.
int strong_changes(const QImage& a, const QImage& b);

// Where the screenshots go (MIRL_SCREENSHOT_DIR), made when missing; empty
// when the variable is unset.
QString screenshot_dir();

}  // namespace mirl_desktop::testing
