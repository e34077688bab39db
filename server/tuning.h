// How the HTTP layer spends its threads and trips: choices of speed, not
// limits a client meets.
#pragma once

#include <cstddef>

#include "server/limits.h"

namespace meshval::tuning {

// Handler work (SQLite, files) runs on a pool of this many threads: enough
// that saves taking turns on one session leave threads for every other
// request, few enough that a burst finds threads still awake. With 8 or 16,
// most jobs had to wake a sleeping thread, and load-results at 8 clients ran
// 20 to 40% slower than with 4.
inline constexpr std::size_t handler_threads = 4;
static_assert(limits::descriptors_for_handlers >= 64 + 8 * handler_threads,
              "each handler thread may hold a session, its journal, a copy and a report at once");

// An upload's bytes go to its file a piece at a time: whatever has arrived,
// once it reaches this much or the client pauses. Each piece is one trip to
// a handler thread and back.
inline constexpr std::size_t upload_piece_bytes = 64 * 1024;

}  // namespace meshval::tuning
