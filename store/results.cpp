#include <SQLiteCpp/Transaction.h>

#include <map>
#include <optional>

#include "database.h"
#include "files/clock.h"
#include "store/store.h"

namespace meshval {

namespace {

ProjectRows read_project_rows(SQLite::Database& db) {
    ProjectRows rows;
    SQLite::Statement select(db, "SELECT name, value FROM project_info");
    while (select.executeStep())
        rows.push_back({column_value(select.getColumn(0)), column_value(select.getColumn(1))});
    return rows;
}

ResultsMap read_results(SQLite::Database& db, ResultColumns columns) {
    ResultsMap results;
    std::map<Value, std::size_t> stage_place;
    std::vector<std::map<Value, std::size_t>> test_place;
    const bool all = columns == ResultColumns::all;
    SQLite::Statement rows(db, all ? "SELECT stage_id, test_id, status, notes, tester, timestamp FROM test_results"
                                   : "SELECT stage_id, test_id, status FROM test_results");
    while (rows.executeStep()) {
        Value stage = column_value(rows.getColumn(0));
        auto [stage_it, new_stage] = stage_place.try_emplace(stage, results.size());
        if (new_stage) {
            results.push_back({std::move(stage), {}});
            test_place.emplace_back();
        }
        auto& tests = results[stage_it->second].tests;
        Value test = column_value(rows.getColumn(1));
        Result result{column_value(rows.getColumn(2)), {}, {}, {}};
        if (all) {
            result.notes = column_value(rows.getColumn(3));
            result.tester = column_value(rows.getColumn(4));
            result.timestamp = column_value(rows.getColumn(5));
        }
        auto [test_it, new_test] = test_place[stage_it->second].try_emplace(test, tests.size());
        if (new_test) tests.push_back({std::move(test), std::move(result)});
        else tests[test_it->second].result = std::move(result);
    }
    return results;
}

void bind_pair(SQLite::Statement& statement, const ResultRecord& record) {
    bind_value(statement, 1, record.stage_id);
    bind_value(statement, 2, record.test_id);
}

// The result load-results shows for the pair: of the rows the save would
// change, the last in table order.
std::optional<Result> stored_result(SQLite::Database& db, const ResultRecord& record) {
    SQLite::Statement rows(db, "SELECT status, notes, tester, timestamp FROM test_results "
                               "WHERE stage_id = ? AND test_id = ?");
    bind_pair(rows, record);
    std::optional<Result> last;
    while (rows.executeStep())
        last = Result{column_value(rows.getColumn(0)), column_value(rows.getColumn(1)),
                      column_value(rows.getColumn(2)), column_value(rows.getColumn(3))};
    return last;
}

// Values compare as load-results shows them: the text "5" is not the number
// 5 an uploaded file may hold, and empty text is not NULL.
bool still_as_seen(const std::optional<Result>& stored, const SeenResult& seen) {
    if (!stored || !seen.recorded) return !stored && !seen.recorded;
    auto same = [](const std::optional<Value>& saw, const Value& value) { return !saw || *saw == value; };
    return same(seen.status, stored->status) && same(seen.notes, stored->notes) &&
           same(seen.tester, stored->tester);
}

bool pair_stored(SQLite::Database& db, const ResultRecord& record) {
    SQLite::Statement lookup(db, "SELECT 1 FROM test_results WHERE stage_id = ? AND test_id = ? LIMIT 1");
    bind_pair(lookup, record);
    return lookup.executeStep();
}

SaveOutcome record_on_own_connection(const fs::path& session, const ResultRecord& record, const LockWait& wait) {
    Connection connection = get_db_connection(session, wait);
    // Look-up, comparison and write in one write transaction: two saves of
    // the same test at the same moment can never both insert, and no save
    // can slip in between the comparison and the write.
    SQLite::Transaction transaction(connection.db, SQLite::TransactionBehavior::IMMEDIATE);
    bool exists;
    if (record.seen) {
        std::optional<Result> stored = stored_result(connection.db, record);
        if (!still_as_seen(stored, *record.seen)) return {false, std::move(stored)};
        exists = stored.has_value();
    } else {
        exists = pair_stored(connection.db, record);
    }

    SQLite::Statement write(connection.db,
        exists ? "UPDATE test_results SET status = ?, notes = ?, tester = ?, timestamp = ? "
                 "WHERE stage_id = ? AND test_id = ?"
               : "INSERT INTO test_results (status, notes, tester, timestamp, stage_id, test_id) "
                 "VALUES (?, ?, ?, ?, ?, ?)");
    bind_value(write, 1, record.status);
    bind_value(write, 2, record.notes);
    bind_value(write, 3, record.tester);
    write.bind(4, display_time());
    bind_value(write, 5, record.stage_id);
    bind_value(write, 6, record.test_id);
    write.exec();
    transaction.commit();
    return {};
}

}  // namespace

SaveOutcome record_result(const fs::path& session, const ResultRecord& record, const LockWait& wait) {
    return with_session_errors(wait, [&] { return record_on_own_connection(session, record, wait); });
}

// One read transaction: a save committing between the two reads would
// otherwise show project rows and results of different moments.
Session read_session(const fs::path& session, const LockWait& wait) {
    return with_session_errors(wait, [&] {
        Connection connection = get_db_connection(session, wait);
        SQLite::Transaction reading(connection.db, SQLite::TransactionBehavior::DEFERRED);
        return read_contents(connection.db, ResultColumns::all);
    });
}

Session read_contents(SQLite::Database& db, ResultColumns columns) {
    return {read_project_rows(db), read_results(db, columns)};
}

}  // namespace meshval
