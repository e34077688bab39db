/*
 * Keeps one line of waiters per key under a single mutex: take() marks it held, and destroying the
 * Turn frees it and wakes one waiter.
 */
#include "files/turns.h"

namespace meshval {

WriteTurns::Turn::~Turn() {
    if (turns_) turns_->release(line_);
}

WriteTurns::Turn WriteTurns::take(const std::string& key, std::chrono::steady_clock::duration patience) {
    std::unique_lock lock(mutex_);
    auto line = lines_.try_emplace(key).first;
    Line& state = line->second;
    // Counted before waiting, so release() does not erase the line this iterator points at.
    ++state.waiting;
    bool free = state.free.wait_for(lock, patience, [&] { return !state.held; });
    --state.waiting;
    if (!free) return Turn();   // whoever holds it removes the line
    state.held = true;
    return Turn(this, line);
}

void WriteTurns::release(Lines::iterator line) {
    std::lock_guard lock(mutex_);
    line->second.held = false;
    if (line->second.waiting == 0) lines_.erase(line);
    else line->second.free.notify_one();
}

}  // namespace meshval
