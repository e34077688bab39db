// Any results map, with values of every kind the engine can return: both
// writers produce a report and never throw.
#include <fuzzer/FuzzedDataProvider.h>

#include "catalog/catalog.h"
#include "report_text.h"

namespace {

// The input picks one of the kinds. The narrow range 0 to 6 has its own case because a random
// 64-bit number would hardly ever hit a stage of the catalog.
meshval::Value any_value(FuzzedDataProvider& input) {
    switch (input.ConsumeIntegralInRange(0, 5)) {
    case 0: return std::monostate{};
    case 1: return input.ConsumeIntegral<std::int64_t>();
    case 2: return input.ConsumeFloatingPoint<double>();
    case 3: return meshval::Blob{input.ConsumeRandomLengthString(16)};
    case 4: return std::int64_t(input.ConsumeIntegralInRange(0, 6));
    default: return input.ConsumeRandomLengthString(40);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    meshval::ResultsMap results;
    meshval::ProjectInfo project;
    // A key drawn twice overwrites its earlier value, so the project may end up with fewer entries
    // than the count drawn.
    for (int i = input.ConsumeIntegralInRange(0, 4); i > 0; --i)
        project[input.ConsumeRandomLengthString(16)] = any_value(input);
    // At most 12 stages are built, and their ids may repeat or not be numbers at all.
    while (input.remaining_bytes() > 0 && results.size() < 12) {
        meshval::StageEntry stage{any_value(input), {}};
        for (int i = input.ConsumeIntegralInRange(0, 8); i > 0; --i)
            stage.tests.push_back({any_value(input),
                                   {any_value(input), any_value(input), any_value(input), any_value(input)}});
        results.push_back(std::move(stage));
    }
    const auto& catalog = meshval::load_test_structure();
    // The time is fixed, so the same input gives the same report again.
    auto text = meshval::render_text_report(project, results, catalog, "2025-01-01 00:00:00");
    auto csv = meshval::render_csv_report(results, catalog);
    // Even an empty results map must give some text, and an exception from either writer ends the
    // run as a crash.
    if (text.empty() || csv.empty()) __builtin_trap();
    return 0;
}
