// The status words an import writes and an export reads, as the session stores them.
#pragma once

#include <string_view>

namespace meshval::status_word {

inline constexpr std::string_view passed = "Passed";
inline constexpr std::string_view failed = "Failed";
inline constexpr std::string_view not_started = "Not Started";

}  // namespace meshval::status_word
