// The hard limits of the HTTP layer, in one place. Each is enforced before
// the part of the request it guards is read, so no client can make the
// process grow or wait on it beyond them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace meshval::limits {

using namespace std::chrono_literals;

// The request head.
inline constexpr std::size_t header_bytes = 16 * 1024;     // request line and fields: else 431
inline constexpr std::size_t header_fields = 100;          // else 431
inline constexpr std::size_t target_bytes = 8 * 1024;      // else 414

// Bodies.
inline constexpr std::uint64_t json_body_bytes = 4u << 20;     // else 413
inline constexpr std::size_t json_values = 10'000;             // else 400
inline constexpr std::size_t json_depth = 64;                  // else 400
inline constexpr std::uint64_t json_budget_bytes = 64u << 20;  // all JSON bodies held at once: else 503
inline constexpr std::uint64_t upload_bytes = 256u << 20;      // else 413
inline constexpr std::size_t form_part_header_bytes = 8 * 1024; // one part's header block in an upload
// An upload's bytes go to its file a piece at a time: whatever has arrived,
// once it reaches this much or the client pauses. Each piece costs a trip
// to a handler thread and back.
inline constexpr std::size_t upload_piece_bytes = 64 * 1024;

// Time. A body, and a reply, must move at least progress_bytes in every
// progress_window; a connection that sends nothing after a reply is closed.
inline constexpr auto header_time = 10s;
inline constexpr auto progress_window = 10s;
inline constexpr std::uint64_t progress_bytes = 1024;
inline constexpr auto keep_alive_idle = 5s;
inline constexpr auto linger_time = 5s;   // draining an unread body after an early reply
inline constexpr auto session_turn_wait = 5s;   // a save waiting for the one before it on its session

// Handler work (SQLite, files) runs on this many threads; connections never hold one.
inline constexpr std::size_t handler_threads = 16;
// File descriptors kept free for handler work when connections fill the process's limit.
inline constexpr std::size_t descriptors_for_handlers = 64 + 8 * handler_threads;

}  // namespace meshval::limits
