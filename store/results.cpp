#include <SQLiteCpp/Transaction.h>

#include <map>
#include <optional>
#include <stdexcept>

#include "database.h"
#include "files/clock.h"
#include "history_file.h"
#include "store/history.h"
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

// Values compare as load-results shows them: the text "5" is not the number
// 5 an uploaded file may hold, and empty text is not NULL.
bool still_as_seen(const std::optional<StoredRow>& stored, const SeenResult& seen) {
    if (!stored || !seen.recorded) return !stored && !seen.recorded;
    auto same = [](const std::optional<Value>& saw, const Value& value) { return !saw || *saw == value; };
    const Result& result = stored->result;
    return same(seen.status, result.status) && same(seen.notes, result.notes) && same(seen.tester, result.tester);
}

StoredRow stored_row(SQLite::Statement& row) {
    return {column_value(row.getColumn(0)), column_value(row.getColumn(1)),
            {column_value(row.getColumn(2)), column_value(row.getColumn(3)), column_value(row.getColumn(4)),
             column_value(row.getColumn(5))}};
}

constexpr const char* last_row_sql = "SELECT stage_id, test_id, status, notes, tester, timestamp FROM test_results "
                                     "WHERE stage_id = ? AND test_id = ?";

// The pair's last row on a prepared look-up, run again for each use.
std::optional<StoredRow> last_row(SQLite::Statement& rows, const Value& stage_id, const Value& test_id) {
    rows.reset();
    bind_value(rows, 1, stage_id);
    bind_value(rows, 2, test_id);
    std::optional<StoredRow> last;
    while (rows.executeStep()) last = stored_row(rows);
    return last;
}

bool pair_stored(SQLite::Database& db, const ResultRecord& record) {
    SQLite::Statement lookup(db, "SELECT 1 FROM test_results WHERE stage_id = ? AND test_id = ? LIMIT 1");
    bind_value(lookup, 1, record.stage_id);
    bind_value(lookup, 2, record.test_id);
    return lookup.executeStep();
}

void write_result(SQLite::Database& db, const ResultRecord& record, bool exists, const std::string& time);

// A file from elsewhere whose table lacks a column the look-up reads: the
// statements a save ran before it kept a history name what is missing, in
// the engine's words, as they always did.
[[noreturn]] void fail_as_before(SQLite::Database& db, const ResultRecord& record, const std::string& time) {
    if (record.seen) {
        SQLite::Statement rows(db, "SELECT status, notes, tester, timestamp FROM test_results "
                                   "WHERE stage_id = ? AND test_id = ?");
        rows.executeStep();
    } else {
        write_result(db, record, pair_stored(db, record), time);
    }
    throw;
}

void write_result(SQLite::Database& db, const ResultRecord& record, bool exists, const std::string& time) {
    SQLite::Statement write(db,
        exists ? "UPDATE test_results SET status = ?, notes = ?, tester = ?, timestamp = ? "
                 "WHERE stage_id = ? AND test_id = ?"
               : "INSERT INTO test_results (status, notes, tester, timestamp, stage_id, test_id) "
                 "VALUES (?, ?, ?, ?, ?, ?)");
    bind_value(write, 1, record.status);
    bind_value(write, 2, record.notes);
    bind_value(write, 3, record.tester);
    write.bind(4, time);
    bind_value(write, 5, record.stage_id);
    bind_value(write, 6, record.test_id);
    write.exec();
}

// True when the result's columns are declared TEXT, as in every session the
// service makes: text and NULL are then stored as they are given.
bool stores_text_as_given(SQLite::Database& db) {
    for (const char* column : {"status", "notes", "tester", "timestamp"}) {
        const char* declared = nullptr;
        if (sqlite3_table_column_metadata(db.getHandle(), "main", "test_results", column, &declared, nullptr, nullptr,
                                          nullptr, nullptr) != SQLITE_OK ||
            !declared || sqlite3_stricmp(declared, "TEXT") != 0)
            return false;
    }
    return true;
}

bool text_or_null(const Value& value) { return is_null(value) || std::holds_alternative<std::string>(value); }

// The entry of a save: the case and its values before and after as the
// session stores them.
EntryDraft save_entry(std::string_view kind, const fs::path& session, const Author& author,
                      const std::optional<StoredRow>& before, const StoredRow& after, const std::string& time) {
    EntryDraft draft = draft_entry(kind, session, author, time);
    draft.changes_result = true;
    draft.stage_id = after.stage_id;
    draft.test_id = after.test_id;
    if (before) draft.before = ResultValues{before->result.status, before->result.notes, before->result.tester};
    draft.after = ResultValues{after.result.status, after.result.notes, after.result.tester};
    return draft;
}

SaveOutcome record_on_own_connection(History& history, const fs::path& session,
                                     const std::vector<ResultRecord>& records, const Author& author,
                                     std::string_view kind, const LockWait& wait) {
    Connection connection = get_db_connection(session, wait);
    // Look-up, comparison and write in one write transaction: two saves of
    // the same test at the same moment can never both insert, and no save
    // can slip in between the comparison and the write.
    SQLite::Transaction transaction(connection.db, SQLite::TransactionBehavior::IMMEDIATE);
    settle_pending(history, session.filename().string(), connection.db);
    const std::string time = display_time();
    std::optional<SQLite::Statement> look_up;   // the pair's rows before the save and after
    std::optional<bool> text_as_given;
    std::vector<EntryDraft> entries;
    for (const ResultRecord& record : records) {
        std::optional<StoredRow> before;
        try {
            if (!look_up) look_up.emplace(connection.db, last_row_sql);
            before = last_row(*look_up, record.stage_id, record.test_id);
        } catch (const SQLite::Exception&) {
            fail_as_before(connection.db, record, time);
        }
        if (record.seen && !still_as_seen(before, *record.seen))
            return {false, before ? std::optional(before->result) : std::nullopt};
        write_result(connection.db, record, before.has_value(), time);
        // As the session stored them (the stage "1" as 1): known without
        // reading them again where the row kept its pair and took text as
        // given; a pair that cannot be found again as it was sent is
        // recorded as sent.
        const StoredRow given{record.stage_id, record.test_id, {record.status, record.notes, record.tester, time}};
        if (before && !text_as_given) text_as_given = stores_text_as_given(connection.db);
        StoredRow after = before && *text_as_given && text_or_null(record.status) && text_or_null(record.notes) &&
                                  text_or_null(record.tester)
                              ? StoredRow{before->stage_id, before->test_id, given.result}
                              : last_row(*look_up, record.stage_id, record.test_id).value_or(given);
        entries.push_back(save_entry(kind, session, author, before, after, time));
    }
    if (entries.empty()) return {};
    // The entries are committed first, marked pending: a crash before the
    // session commits leaves them to be voided, one after it to be settled.
    const std::int64_t batch = append_entries(history, entries, true);
    try {
        transaction.commit();
    } catch (...) {
        forget(history, batch, session.filename().string());
        throw;
    }
    committed(history, batch);
    return {};
}

bool reserved_kind(std::string_view source) {
    for (std::string_view kind : {entry_kind::save, entry_kind::create, entry_kind::upload, entry_kind::copy,
                                  entry_kind::sign_off, void_kind})
        if (source == kind) return true;
    return source.empty();
}

}  // namespace

std::optional<StoredRow> last_row(SQLite::Database& db, const Value& stage_id, const Value& test_id) {
    SQLite::Statement rows(db, last_row_sql);
    return last_row(rows, stage_id, test_id);
}

SaveOutcome record_result(History& history, const fs::path& session, const ResultRecord& record,
                          const Author& author, const LockWait& wait) {
    return with_session_errors(
        wait, [&] { return record_on_own_connection(history, session, {record}, author, entry_kind::save, wait); });
}

SaveOutcome record_results(History& history, const fs::path& session, const std::vector<ResultRecord>& results,
                           const Author& author, std::string_view source, const LockWait& wait) {
    if (reserved_kind(source)) throw std::invalid_argument("A batch of results needs a source of its own, not \"" +
                                                           std::string(source) + "\"");
    return with_session_errors(
        wait, [&] { return record_on_own_connection(history, session, results, author, source, wait); });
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
