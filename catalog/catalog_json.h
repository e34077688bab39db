// Inside the catalog: the bytes of catalog.json, embedded at build time.
#pragma once

#include <string_view>

namespace meshval {

std::string_view catalog_json();

}  // namespace meshval
