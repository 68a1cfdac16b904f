// MIRL_STARTUP_PROBE=1: after the first frame, prints how long start-up took,
// the resident memory and the open windows, then closes the window as a user
// would (and prints when). For the start-up benchmark and the end-to-end test.
// MIRL_STARTUP_PROBE_HOLD_MS keeps the window open a while before it closes.
//
// MIRL_STARTUP_FRAMES=N: prints what each of the first N frames shows, one
// line each ("mirl: frame 2 +35 ms: shell-root dark rows=3 ..."), and saves
// what the screen shows as start-frame-N-{light,dark}.png in
// MIRL_SCREENSHOT_DIR when that is set.
#pragma once

#include <chrono>

class QWidget;

namespace mirl_desktop::scripted::startup_probe {

// Watches `painted` (which the window owns) for its first paint.
void start(QWidget* painted, std::chrono::steady_clock::time_point main_entered);

// Watches every paint in `window` for the first `count` frames.
void watch_frames(QWidget* window, int count);

// A start that found Mirl already open shows a note instead of a window:
// prints its text ("mirl: note: ...") and closes it as a user would.
void note_shown(QWidget& note);

}  // namespace mirl_desktop::scripted::startup_probe
