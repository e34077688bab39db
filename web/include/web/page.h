// The testers' page, embedded at build time.
#pragma once

#include <string_view>

namespace meshval {

std::string_view index_html();

// The page's inline script and style, each as the Content-Security-Policy
// source of its hash ('sha256-...', space-separated), so that a policy can
// allow them and nothing else.
std::string_view index_script_sources();
std::string_view index_style_sources();

}  // namespace meshval
