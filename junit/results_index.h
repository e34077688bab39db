// A session's results by campaign case, for the import's plan and the export.
#pragma once

#include <cstdint>
#include <limits>
#include <map>

#include "junit/junit.h"

namespace meshval {

// Stages that are no whole number, and ids that are no text, name no case and are left out.
inline std::map<CaseKey, const Result*> index_results(const ResultsMap& results) {
    std::map<CaseKey, const Result*> index;
    for (const StageEntry& stage : results) {
        const auto* number = std::get_if<std::int64_t>(&stage.stage_id);
        if (!number || *number < std::numeric_limits<int>::min() || *number > std::numeric_limits<int>::max())
            continue;
        for (const TestEntry& test : stage.tests)
            if (const auto* id = std::get_if<std::string>(&test.test_id))
                index[CaseKey{int(*number), *id}] = &test.result;
    }
    return index;
}

}  // namespace meshval
