#include "platform/started.hpp"

#include <unistd.h>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace mirl_desktop::platform {

namespace {

// How long ago the process started: the system's uptime less the start time
// the kernel keeps for it (field 22 of /proc/self/stat, in clock ticks since
// boot). None where /proc can't be read.
std::optional<std::chrono::steady_clock::duration> age() {
    std::ifstream stat("/proc/self/stat");
    std::string line;
    if (!std::getline(stat, line)) {
        return std::nullopt;
    }
    // The command name may hold spaces and brackets; the fields after its
    // last ")" are plain.
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 > line.size()) {
        return std::nullopt;
    }
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    unsigned long long start_ticks = 0;
    bool found = false;
    for (int i = 3; i <= 22 && rest >> field; ++i) {
        if (i == 22) {
            try {
                start_ticks = std::stoull(field);
                found = true;
            } catch (const std::exception&) {
                return std::nullopt;
            }
        }
    }
    std::ifstream uptime_file("/proc/uptime");
    double uptime = 0;
    const long hz = sysconf(_SC_CLK_TCK);
    if (!found || !(uptime_file >> uptime) || hz <= 0) {
        return std::nullopt;
    }
    const double seconds = uptime - static_cast<double>(start_ticks) / static_cast<double>(hz);
    if (seconds < 0) {
        return std::nullopt;  // a misread
    }
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds));
}

}  // namespace

std::chrono::steady_clock::time_point process_started() {
    static const std::chrono::steady_clock::time_point started = [] {
        const auto now = std::chrono::steady_clock::now();
        const auto ago = age();
        return ago ? now - *ago : now;
    }();
    return started;
}

}  // namespace mirl_desktop::platform
