// Saves to one session take turns inside the service: a waiting save is
// handed the session the moment the one before it ends, instead of polling
// the file's lock every half millisecond beside the others as the engine's
// busy handler does. Turns go by the db_path as the client spelled it; two
// spellings of one file, and other programs, still meet at the engine's lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace meshval {

class SessionTurns {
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
        friend class SessionTurns;
        Turn(SessionTurns* turns, Lines::iterator line) : turns_(turns), line_(line) {}
        SessionTurns* turns_ = nullptr;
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
