// The service's log, for the journal: a line for each request that creates
// or changes a file and for each that fails, each line opened by the
// journal's level marker. Every loop writes it, one line at a time, and it
// never waits: a line the output cannot take at once (a full pipe, a paused
// terminal) is dropped and counted, and the count goes out before the next
// line that can.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "replies.h"

namespace meshval {

class Log {
public:
    explicit Log(int fd) : fd_(fd) {}   // -1: nothing is logged

    // `level`: '6' for a write, '4' for a refusal, '3' for a failure of the service.
    void line(char level, std::string_view text);

private:
    bool put(const std::string& text);
    const int fd_;
    std::mutex mutex_;   // held for a write that cannot block
    std::uint64_t dropped_ = 0;
};

// `text` cut to at most `limit` bytes ("..." marking the cut), with control
// characters, quotes and backslashes escaped, so that a field can neither
// grow a line without bound nor forge another.
std::string log_field(std::string_view text, std::size_t limit);

// One request as the log sees it.
struct Exchanged {
    std::string_view method, target, client;
    bool writes = false;   // its route creates or changes a file
    const Outcome& outcome;
    std::chrono::steady_clock::duration took;
};

// The request's line and its level, or nothing for a request that neither
// wrote nor failed (every open page polls: reads would drown the writes).
struct LogLine {
    char level;
    std::string text;
};
std::optional<LogLine> request_line(const Exchanged& exchanged);

}  // namespace meshval
