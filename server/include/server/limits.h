// The hard limits of the HTTP layer, in one place, so that no client can make
// the process grow or wait on it beyond them. The head, body and time limits
// are checked as the bytes arrive, before more of the part they guard is
// read; the JSON counts are checked while the body is parsed, before the
// tree grows further.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace meshval::limits {

using namespace std::chrono_literals;

// The request head.
inline constexpr std::size_t header_bytes = 16 * 1024;     // request line and fields: else 431
inline constexpr std::size_t header_fields = 100;          // else 431
inline constexpr std::size_t target_bytes = 8 * 1024;      // else 414

// Bodies.
inline constexpr std::uint64_t json_body_bytes = 4u << 20;     // else 413
inline constexpr std::size_t json_values = 10'000;             // while parsing: else 400
inline constexpr std::size_t json_depth = 64;                  // while parsing: else 400
inline constexpr std::uint64_t json_budget_bytes = 64u << 20;  // all JSON bodies held at once: else 503
inline constexpr std::uint64_t upload_bytes = 256u << 20;      // else 413
inline constexpr std::size_t form_part_header_bytes = 8 * 1024; // one part's header block in an upload

// Time. A body, and a reply, must move at least progress_bytes in every
// progress_window; a connection that sends nothing after a reply is closed.
inline constexpr auto header_time = 10s;
inline constexpr auto progress_window = 10s;
inline constexpr std::uint64_t progress_bytes = 1024;
inline constexpr auto keep_alive_idle = 5s;
inline constexpr auto linger_time = 5s;   // draining an unread body after an early reply
inline constexpr auto stop_time = 10s;    // answering what has begun once asked to stop

// File descriptors kept free for handler work (sessions, journals, reports,
// uploads) when connections fill the process's limit: the oldest waiting
// connection is closed instead.
inline constexpr std::size_t descriptors_for_handlers = 192;

// A limit's size as the refusals name it: "4 MiB", "8 KiB", else in bytes,
// so that a refusal's text follows its limit.
inline std::string size_text(std::uint64_t bytes) {
    if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
    if (bytes >= (1u << 10) && bytes % (1u << 10) == 0) return std::to_string(bytes >> 10) + " KiB";
    return std::to_string(bytes) + " bytes";
}

}  // namespace meshval::limits
