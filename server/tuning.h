// How the HTTP layer spends its threads and trips: choices of speed, not
// limits a client meets.
#pragma once

#include <cstddef>

#include "server/limits.h"

namespace meshval::tuning {

// Handler work (SQLite, files) runs on a pool of this many threads, so that
// saves waiting on a session's lock never hold up other sessions' requests.
inline constexpr std::size_t handler_threads = 16;
static_assert(limits::descriptors_for_handlers >= 64 + 8 * handler_threads,
              "each handler thread may hold a session, its journal, a copy and a report at once");

// An upload's bytes go to its file a piece at a time: whatever has arrived,
// once it reaches this much or the client pauses. Each piece is one trip to
// a handler thread and back.
inline constexpr std::size_t upload_piece_bytes = 64 * 1024;

}  // namespace meshval::tuning
