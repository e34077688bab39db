#include "files/clock.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace meshval {

namespace {

// The digits are written here rather than by strftime, which reloads the
// zone file (seven system calls, under a process-wide lock) on every call:
// every save stamps its result. `format` takes year, month, day, hour,
// minute and second, in that order; a format may stop after any of them.
std::string local_time(const char* format, std::time_t when) {
    std::tm parts{};
    localtime_r(&when, &parts);
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, format, parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
                          parts.tm_hour, parts.tm_min, parts.tm_sec);
    return {buf, n > 0 ? std::size_t(n) : 0};
}

// The precise clock, not time(): time() reads a coarse clock that still shows
// the old second a few milliseconds into the new one, and a file name retried
// just after the tick would then be taken again, every second.
std::time_t now() { return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()); }

constexpr const char display_time_format[] = "%04d-%02d-%02d %02d:%02d:%02d";

}  // namespace

std::string file_stamp() { return local_time("%04d%02d%02d%02d%02d%02d", now()); }
std::string display_time() { return local_time(display_time_format, now()); }
std::string display_time(std::time_t when) { return local_time(display_time_format, when); }
std::string display_date() { return local_time("%04d-%02d-%02d", now()); }

}  // namespace meshval
