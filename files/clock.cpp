#include "files/clock.h"

#include <chrono>
#include <ctime>

namespace meshval {

namespace {

// The precise clock, not time(): time() reads a coarse clock that still shows
// the old second a few milliseconds into the new one, and a file name retried
// just after the tick would then be taken again, every second.
std::string local_time(const char* format) {
    std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm parts{};
    localtime_r(&now, &parts);
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, format, &parts);
    return {buf, n};
}

}  // namespace

std::string file_stamp() { return local_time("%Y%m%d%H%M%S"); }
std::string display_time() { return local_time("%Y-%m-%d %H:%M:%S"); }
std::string display_date() { return local_time("%Y-%m-%d"); }

}  // namespace meshval
