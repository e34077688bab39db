// The testers' page, embedded at build time.
#pragma once

#include <string_view>

namespace meshval {

std::string_view index_html();

}  // namespace meshval
