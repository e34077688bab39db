// What /proc tells about another process: its memory, its CPU time, its
// descriptors, and the machine's load.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace meshval::bench {

// A field of /proc/<pid>/status in KiB (VmRSS, VmHWM, RssAnon, ...); -1 when absent.
inline long proc_status_kib(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    return -1;
}

// The fields of /proc/<pid>/stat after the command name, the first being the
// state (field 3); empty when the process is gone.
inline std::vector<std::string> proc_stat_fields(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    std::size_t end_of_name = stat.rfind(')');
    if (end_of_name == std::string::npos) return {};
    std::istringstream words(stat.substr(end_of_name + 2));
    return {std::istream_iterator<std::string>(words), {}};
}

// User and system CPU time of a process (fields 14 and 15 of stat).
inline double process_cpu_seconds(pid_t pid) {
    std::vector<std::string> fields = proc_stat_fields(pid);
    if (fields.size() < 13) return 0;
    return (std::stod(fields[11]) + std::stod(fields[12])) / double(::sysconf(_SC_CLK_TCK));
}

// The parent's pid (field 4 of stat); -1 when the process is gone.
inline pid_t parent_pid(pid_t pid) {
    std::vector<std::string> fields = proc_stat_fields(pid);
    return fields.size() < 2 ? -1 : pid_t(std::stol(fields[1]));
}

inline long open_fds(pid_t pid) {
    long n = 0;
    for ([[maybe_unused]] const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++n;
    return n;
}

// The load averages over 1, 5 and 15 minutes, as text.
inline std::string load_average() {
    std::ifstream in("/proc/loadavg");
    double one = 0, five = 0, fifteen = 0;
    in >> one >> five >> fifteen;
    char text[64];
    std::snprintf(text, sizeof text, "%.2f %.2f %.2f", one, five, fifteen);
    return text;
}

}  // namespace meshval::bench
