// Fixtures shared by the benchmarks.
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>

#include <string>

#include "catalog/catalog.h"
#include "server/files.h"
#include "store/store.h"

namespace meshval::bench {

// The whole campaign once: every catalog case with a result, as a finished
// session looks when it is exported, copied or downloaded.
inline void make_campaign_session(const fs::path& path) {
    init_db(path);
    SQLite::Database db(path.string(), SQLite::OPEN_READWRITE);
    SQLite::Transaction transaction(db);
    db.exec("INSERT INTO project_info VALUES ('project_name', 'Rooftop mesh'), "
            "('tester_name', 'lab-a'), ('test_date', '2025-03-04')");
    SQLite::Statement insert(db, "INSERT INTO test_results (stage_id, test_id, status, notes, tester, timestamp) "
                                 "VALUES (?, ?, ?, ?, ?, '2025-03-04 10:00:00')");
    const char* statuses[] = {"Passed", "Passed", "Failed", "Blocked", "Not Started"};
    std::size_t n = 0;
    for (const auto& [stage, cases] : load_test_structure().test_cases) {
        for (const auto& test_case : cases) {
            insert.bind(1, stage);
            insert.bind(2, test_case.id);
            insert.bind(3, statuses[n % 5]);
            insert.bind(4, n % 3 ? "Throughput within limits, roaming clean, see log " + std::to_string(n)
                                 : std::string());
            insert.bind(5, "tester " + std::to_string(n % 4));
            insert.exec();
            insert.reset();
            ++n;
        }
    }
    transaction.commit();
}

}  // namespace meshval::bench
