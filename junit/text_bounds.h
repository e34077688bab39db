// Texts kept within a bound, cut on a character boundary.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace meshval {

inline constexpr std::string_view cut_mark = "…";

// `text` whole when it fits in `bound` bytes, else its first characters
// within bound - cut_mark.size() bytes followed by cut_mark.
std::string bounded(std::string_view text, std::size_t bound);

// Appends to `text` no more of `piece` than takes it one byte past `bound`:
// enough for bounded() to see that it was longer, never more held.
void collect(std::string& text, std::string_view piece, std::size_t bound);

}  // namespace meshval
