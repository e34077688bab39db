// Whole reports as one string, for tests that compare bytes.
#pragma once

#include <string>
#include <string_view>

#include "reports/layouts.h"

namespace meshval {

// Runs the report writers with a callback that appends each piece to a string in the order it
// comes, so that a test gets the whole report, and the bytes are those a file would receive.
inline std::string render_text_report(const ProjectInfo& project, const ResultsMap& results,
                                      const Catalog& catalog, std::string_view generated) {
    std::string text;
    write_text_report(project, results, catalog, generated, [&](std::string_view piece) { text += piece; });
    return text;
}

inline std::string render_csv_report(const ResultsMap& results, const Catalog& catalog) {
    std::string text;
    write_csv_report(results, catalog, [&](std::string_view piece) { text += piece; });
    return text;
}

}  // namespace meshval
