// How every bench tool answers its arguments: --help prints the usage and
// succeeds; an argument it cannot use prints what is wrong, then the usage,
// and fails. Numbers are read whole, so "3x" or "" is an error, not 3 or 0.
#pragma once

#include <charconv>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace meshval::bench {

inline int usage_asked(const char* usage) {
    std::fputs(usage, stdout);
    return 0;
}

inline int usage_error(const char* usage, const std::string& problem) {
    std::fprintf(stderr, "%s\n%s", problem.c_str(), usage);
    return 2;
}

// `text` as a number in [low, high], or nothing when it is not all one such number.
template <typename Number>
std::optional<Number> number_in(std::string_view text, Number low, Number high) {
    Number value{};
    const char* end = text.data() + text.size();
    auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || stop != end || !(value >= low && value <= high)) return std::nullopt;   // NaN too
    return value;
}

}  // namespace meshval::bench
