// The local clock as the service writes it: in file names and in results.
#pragma once

#include <string>

namespace meshval {

std::string file_stamp();     // "%Y%m%d%H%M%S"
std::string display_time();   // "%Y-%m-%d %H:%M:%S"
std::string display_date();   // "%Y-%m-%d"

}  // namespace meshval
