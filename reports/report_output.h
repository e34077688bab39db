// A report being made: its text so far, handed to the writer in pieces of
// about a mebibyte, so that a large session's report never sits whole in memory.
#pragma once

#include <algorithm>
#include <string>

#include "reports/layouts.h"

namespace meshval {

class ReportOutput {
public:
    // A small report reserves only about its own size: a whole piece would
    // be mapped and unmapped again for every export of an ordinary session.
    ReportOutput(const ReportWriter& write, std::size_t whole_size_estimate) : write_(write) {
        text.reserve(std::min(whole_size_estimate, piece_size + (piece_size >> 4)));
    }

    std::string text;

    // Called between rows, so that a piece never ends mid-row.
    void row_done() {
        if (text.size() >= piece_size) hand_on();
    }
    void finish() {
        if (!text.empty()) hand_on();
    }

private:
    static constexpr std::size_t piece_size = std::size_t(1) << 20;
    void hand_on() {
        write_(text);
        text.clear();
    }
    const ReportWriter& write_;
};

}  // namespace meshval
