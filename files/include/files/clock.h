// The local clock as the service writes it: in file names, in results and
// for the times of files.
#pragma once

#include <ctime>
#include <string>

namespace meshval {

std::string file_stamp();     // "%Y%m%d%H%M%S"
std::string display_time();   // "%Y-%m-%d %H:%M:%S"
std::string display_time(std::time_t when);   // the same, of another moment (a file's time)
std::string display_date();   // "%Y-%m-%d"

}  // namespace meshval
