// The status words an import writes and an export reads, as the session stores them.
#pragma once

#include <string_view>

namespace meshval::status_word {

inline constexpr std::string_view passed = "Passed";
inline constexpr std::string_view failed = "Failed";
inline constexpr std::string_view blocked = "Blocked";
inline constexpr std::string_view not_started = "Not Started";

// The words a campaign records; a testcase that states one of them in its
// status property is taken at its word.
inline constexpr std::string_view campaign[] = {passed, failed, blocked, not_started};

}  // namespace meshval::status_word
