/*
 * Indexes one stage's catalog test cases by id, so that each result finds its case by hash instead
 * of a list scan. The index holds pointers into the catalog, which must outlive it.
 */
#include "case_index.h"

#include <cstdint>
#include <limits>

namespace meshval {

CaseIndex index_stage(const Catalog& catalog, int stage) {
    CaseIndex index;
    auto it = catalog.test_cases.find(stage);
    if (it == catalog.test_cases.end()) return index;
    index.reserve(it->second.size());
    for (const TestCase& test_case : it->second) index.emplace(test_case.id, &test_case);
    return index;
}

CaseIndex index_stage(const Catalog& catalog, const Value& stage_id) {
    const std::int64_t* number = std::get_if<std::int64_t>(&stage_id);
    // Checked before narrowing: with a 32-bit int, 4294967297 would otherwise become stage 1.
    if (!number || *number < std::numeric_limits<int>::min() || *number > std::numeric_limits<int>::max())
        return {};
    return index_stage(catalog, static_cast<int>(*number));
}

const TestCase* find_case(const CaseIndex& index, const Value& test_id) {
    const std::string* text = std::get_if<std::string>(&test_id);
    if (!text) return nullptr;
    auto it = index.find(*text);
    return it == index.end() ? nullptr : it->second;
}

}  // namespace meshval
