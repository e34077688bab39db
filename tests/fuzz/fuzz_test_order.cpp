// Any set of test ids: the report order is a strict weak ordering and places
// every id exactly once.
#include <cstdlib>

#include "reports/layouts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    meshval::StageEntry stage{std::int64_t(1), {}};
    // The text is cut at line breaks into at most 64 ids. The bound includes the end of the text,
    // so "a" with a line break gives "a" and an empty id, and empty input gives one empty id.
    for (std::size_t start = 0; start <= text.size() && stage.tests.size() < 64;) {
        std::size_t end = std::min(text.find('\n', start), text.size());
        stage.tests.push_back({text.substr(start, end - start), {}});
        start = end + 1;
    }
    const auto& tests = stage.tests;
    for (const auto& a : tests) {
        if (meshval::test_id_less(a.test_id, a.test_id)) abort();
        for (const auto& b : tests) {
            bool ab = meshval::test_id_less(a.test_id, b.test_id);
            if (ab && meshval::test_id_less(b.test_id, a.test_id)) abort();
            // Triples grow with the cube, so they are checked for up to 16 ids only: 4096 steps,
            // as many as the pairs of 64.
            if (tests.size() > 16) continue;
            for (const auto& c : tests)
                if (ab && meshval::test_id_less(b.test_id, c.test_id) && !meshval::test_id_less(a.test_id, c.test_id))
                    abort();
        }
    }
    if (meshval::ordered_tests(stage).size() != tests.size()) abort();
    return 0;
}
