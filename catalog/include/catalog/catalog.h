// The built-in validation campaign: five stages and their test cases.
// The table is constant (catalog/catalog.json, compiled in), so callers
// share one read-only copy.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace meshval {

struct Stage {
    int id;
    std::string name;
};

struct TestCase {
    std::string id;
    std::string description;
    std::string details;   // lines joined by '\n', no trailing line feed
    std::string priority;
};

struct Catalog {
    std::vector<Stage> stages;                       // stages 1 to 5, in order
    std::map<int, std::vector<TestCase>> test_cases; // stage id -> catalog order
};

const Catalog& load_test_structure();

}  // namespace meshval
