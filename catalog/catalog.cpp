#include "catalog/catalog.h"

#include <nlohmann/json.hpp>

#include "catalog_json.h"

namespace meshval {

namespace {

// catalog.json writes a test case's details one line an entry, so that the
// bullet, sub-item and numbered-step layout the testers read stays visible
// when the campaign is reviewed; the catalog joins them with line feeds.
std::string joined_lines(const nlohmann::json& lines) {
    std::string details;
    for (const auto& line : lines) {
        if (!details.empty()) details += '\n';
        details += line.get<std::string>();
    }
    return details;
}

Catalog parse_catalog(std::string_view text) {
    const nlohmann::json data = nlohmann::json::parse(text);
    Catalog catalog;
    for (const auto& stage : data.at("stages")) {
        const int id = stage.at("id").get<int>();
        catalog.stages.push_back({id, stage.at("name").get<std::string>()});
        auto& cases = catalog.test_cases[id];
        for (const auto& test : stage.at("test_cases"))
            cases.push_back({test.at("id").get<std::string>(), test.at("description").get<std::string>(),
                             joined_lines(test.at("details")), test.at("priority").get<std::string>()});
    }
    return catalog;
}

}  // namespace

const Catalog& load_test_structure() {
    static const Catalog catalog = parse_catalog(catalog_json());
    return catalog;
}

}  // namespace meshval
