// Writers of one file take turns: a waiting writer is handed the file the
// moment the one before it is done, instead of polling the file's lock beside
// the others as the database engine's busy handler does. Keys are the
// writers' own (canonical paths); files other programs write still meet at
// the engine's lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace meshval {

class WriteTurns {
    struct Line {
        std::condition_variable free;
        bool held = false;
        int waiting = 0;
    };
    using Lines = std::map<std::string, Line, std::less<>>;

public:
    class Turn {
    public:
        Turn() = default;   // no turn held
        Turn(Turn&& other) noexcept : turns_(std::exchange(other.turns_, nullptr)), line_(other.line_) {}
        Turn& operator=(Turn&&) = delete;
        ~Turn();

    private:
        friend class WriteTurns;
        Turn(WriteTurns* turns, Lines::iterator line) : turns_(turns), line_(line) {}
        WriteTurns* turns_ = nullptr;
        Lines::iterator line_;
    };

    // Waits until nobody else holds `key`'s turn, for at most `patience`:
    // past that the work goes ahead without one and the engine's lock decides,
    // as it would without turns.
    Turn take(const std::string& key, std::chrono::steady_clock::duration patience);

private:
    void release(Lines::iterator line);

    std::mutex mutex_;
    Lines lines_;   // only keys held or waited for
};

}  // namespace meshval
