// When this process started, on the steady clock: waits that promise the user
// something "within so long of the start" count from here, so that loading
// the libraries and connecting to the display count too.
#pragma once

#include <chrono>

namespace mirl_desktop::platform {

// The kernel's record of the process's start (10 ms steps); where it can't be
// read, the first call.
std::chrono::steady_clock::time_point process_started();

}  // namespace mirl_desktop::platform
