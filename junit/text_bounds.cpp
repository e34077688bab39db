/*
 * Shortens UTF-8 text to a byte budget: collect gathers pieces only until the text is one byte too
 * long, and bounded later replaces the tail with the mark.
 */
#include "text_bounds.h"

#include <algorithm>

namespace meshval {

namespace {

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string bounded(std::string_view text, std::size_t bound) {
    if (text.size() <= bound) return std::string(text);
    std::size_t end = bound > cut_mark.size() ? bound - cut_mark.size() : 0;
    while (end > 0 && is_continuation_byte(text[end])) --end;
    std::string cut(text.substr(0, end));
    cut += cut_mark;
    return cut;
}

void collect(std::string& text, std::string_view piece, std::size_t bound) {
    if (text.size() > bound) return;
    // The early return above keeps this subtraction from wrapping.
    text.append(piece.substr(0, std::min(piece.size(), bound + 1 - text.size())));
}

}  // namespace meshval
