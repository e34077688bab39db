// How the HTTP layer spends its threads and trips: choices of speed, not
// limits a client meets.
#pragma once

#include <sched.h>

#include <algorithm>
#include <cstddef>

#include "server/limits.h"

namespace meshval::tuning {

// The cores this process may run on (its affinity, as nproc counts them).
inline std::size_t cores() {
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return std::max(1, CPU_COUNT(&set));
}

// Connections are served by one loop a core, each run by a thread of its own.
inline std::size_t loops() { return cores(); }

// Handler work (SQLite, files) runs on a pool of one thread a core, and at
// least four: a session whose lock another program holds keeps one of them
// waiting, and the rest serve everyone else. More than one a core made most
// jobs wake a sleeping thread: on two cores, load-results at 8 clients ran 20
// to 40% slower with 8 or 16 threads than with 4.
inline constexpr std::size_t most_handler_threads = 16;
inline std::size_t handler_threads() { return std::clamp<std::size_t>(cores(), 4, most_handler_threads); }
static_assert(limits::descriptors_for_handlers >= 64 + 8 * most_handler_threads,
              "each handler thread may hold a session, its journal, a copy and a report at once");

// An upload's bytes go to its file a piece at a time: whatever has arrived,
// once it reaches this much or the client pauses. Each piece is one trip to
// a handler thread and back.
inline constexpr std::size_t upload_piece_bytes = 64 * 1024;

}  // namespace meshval::tuning
