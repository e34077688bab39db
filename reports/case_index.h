// Catalog look-ups for many results at once: one stage's test cases by id.
#pragma once

#include <string_view>
#include <unordered_map>

#include "catalog/catalog.h"
#include "store/value.h"

namespace meshval {

// The first of equal ids wins, as in a walk of the stage's list in catalog order.
using CaseIndex = std::unordered_map<std::string_view, const TestCase*>;

CaseIndex index_stage(const Catalog& catalog, int stage);

// Empty unless the value is a whole number naming a catalog stage.
CaseIndex index_stage(const Catalog& catalog, const Value& stage_id);

// The test case whose id equals the text of `test_id`, or nullptr.
const TestCase* find_case(const CaseIndex& index, const Value& test_id);

}  // namespace meshval
