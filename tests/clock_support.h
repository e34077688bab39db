// Names are stamped by the second; tests and benchmarks that call a route
// creating a file start just after a tick.
#pragma once

#include <chrono>
#include <thread>

namespace meshval::testing {

// Starting just after a tick keeps a few quick requests inside one second (so
// that their names collide), or gives a single request a name of its own.
inline void wait_for_fresh_second() {
    using namespace std::chrono;
    std::this_thread::sleep_until(ceil<seconds>(system_clock::now()) + milliseconds(20));
}

}  // namespace meshval::testing
