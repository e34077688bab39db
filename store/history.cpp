// The history's file: its tables, the chain of entries, the marks of saves
// in flight, reading a session's entries, sign-offs and the check.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <SQLiteCpp/Transaction.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <tuple>

#include "database.h"
#include "files/clock.h"
#include "files/kinds.h"
#include "guarded_vfs.h"
#include "history_file.h"

namespace meshval {

namespace {

// A session is known by its file name: the workspace is the history's too.
std::string session_key(const fs::path& session) { return session.filename().string(); }

// ------------------------------------------------------------ the file

constexpr const char* schema =
    // Each column the digest covers, in the order it reads them (see
    // entry_digest). Each is stored as it is given, of whatever kind: the
    // test case and its values as the session stores them, so that they
    // compare with the session's own, and the digest is made before the
    // entry is written.
    "CREATE TABLE IF NOT EXISTS entries (\n"
    "    id INTEGER PRIMARY KEY,\n"
    "    batch INTEGER NOT NULL,\n"    // the first entry of those written together
    "    refers INTEGER,\n"            // a void entry's batch
    "    kind TEXT NOT NULL,\n"
    "    session TEXT NOT NULL,\n"
    "    stage_id, test_id,\n"
    "    result_before INTEGER,\n"     // a change of a result: 1 when the case had one, else 0
    "    old_status, old_notes, old_tester,\n"
    "    new_status, new_notes, new_tester,\n"
    "    saved_by TEXT,\n"
    "    client TEXT NOT NULL,\n"
    "    time TEXT NOT NULL,\n"
    "    detail TEXT,\n"
    "    results_digest BLOB,\n"
    "    previous BLOB NOT NULL,\n"
    "    digest BLOB NOT NULL\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS entries_of_session ON entries (session, id);\n"
    "CREATE INDEX IF NOT EXISTS voids ON entries (refers) WHERE refers IS NOT NULL;\n"
    // One row, written with each entry: the highest id ever given (entries
    // removed from the end leave it behind), and the batches of saves not
    // known to have committed, as each one's first id and number of entries.
    "CREATE TABLE IF NOT EXISTS head (\n"
    "    id INTEGER PRIMARY KEY CHECK (id = 0),\n"
    "    highest INTEGER NOT NULL,\n"
    "    marks BLOB\n"
    ");\n"
    "INSERT OR IGNORE INTO head VALUES (0, 0, NULL);\n"
    // A sign-off's results, in the order load-results showed them.
    "CREATE TABLE IF NOT EXISTS signed_results (\n"
    "    entry INTEGER NOT NULL,\n"
    "    place INTEGER NOT NULL,\n"
    "    stage_id, test_id, status, notes, tester, timestamp,\n"
    "    PRIMARY KEY (entry, place)\n"
    ") WITHOUT ROWID;\n";

constexpr const char* entry_columns =
    "e.id, e.batch, e.refers, e.kind, e.session, e.stage_id, e.test_id, e.result_before, "
    "e.old_status, e.old_notes, e.old_tester, e.new_status, e.new_notes, e.new_tester, "
    "e.saved_by, e.client, e.time, e.detail, e.results_digest, e.previous, e.digest";
enum Column : std::size_t {
    id_column, batch_column, refers_column, kind_column, session_column, stage_column, test_column, before_column,
    old_status_column, new_status_column = old_status_column + 3, saved_by_column = new_status_column + 3,
    client_column, time_column, detail_column, results_digest_column,
    chained_columns,   // the columns above are what the digest covers
    previous_column = chained_columns, digest_column
};



// The history's file, or one beside it, as the service's own regular file:
// made exclusively where there is none, so that nobody else's file or link
// can be there when the engine opens the name; refused where one is.
void claim(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
        return;
    }
    if (errno != EEXIST) throw std::system_error(errno, std::generic_category(), path.filename().string());
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
        throw HistoryFailure(path.filename().string() + " is not a regular file of the service's own");
}

// The history and its log beside it, which the engine would otherwise make
// itself where it is missing.
void claim_files(const fs::path& path) {
    claim(path);
    claim(path.string() + "-wal");
}

// The one connection, held by this process alone (exclusive locking: no
// lock is taken or given back around each transaction, and the log's index
// lives in memory, not in a -shm file beside it). Another process that
// finds the history in use says so at once rather than wait.
SQLite::Database open_history(const fs::path& path) {
    claim_files(path);
    SQLite::Database db(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_NOFOLLOW | SQLite::OPEN_NOMUTEX, 200,
                        guarded_vfs_name());
    sqlite3_db_config(db.getHandle(), SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
    sqlite3_db_config(db.getHandle(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    db.exec("PRAGMA locking_mode = EXCLUSIVE; PRAGMA synchronous = NORMAL; PRAGMA cache_size = -1024");
    if (db.execAndGet("PRAGMA journal_mode = WAL").getString() != "wal")
        throw HistoryFailure("its file cannot be put in WAL mode");
    return db;
}

Value value_at(SQLite::Statement& row, std::size_t column) { return column_value(row.getColumn(int(column))); }

std::vector<Value> row_values(SQLite::Statement& row, std::size_t from = 0) {
    std::vector<Value> values;
    for (std::size_t column = from; column < std::size_t(row.getColumnCount()); ++column)
        values.push_back(value_at(row, column));
    return values;
}

// A column the history writes as text, read back as text whatever it holds.
std::string text_of(const Value& value) { return is_null(value) ? std::string() : display_text(value); }
std::optional<std::string> text_or_none(const Value& value) {
    if (is_null(value)) return std::nullopt;
    return display_text(value);
}
std::string stored_bytes(const Value& value) {
    if (const auto* blob = std::get_if<Blob>(&value)) return blob->bytes;
    return text_of(value);
}

// SHA-256 of the entry before (as the entry recorded it) and of every
// chained column, as stored: a row in the order of entry_columns, its own
// digest aside.
Digest entry_digest(const std::vector<Value>& row) {
    DigestInput input;
    input.add_bytes(stored_bytes(row[previous_column]));
    for (std::size_t column = 0; column < chained_columns; ++column) input.add(row[column]);
    return input.digest();
}

std::string hex_of(const Value& value) {
    std::string bytes = stored_bytes(value);
    Digest digest{};
    std::copy_n(bytes.begin(), std::min(bytes.size(), digest.size()), digest.begin());
    return bytes.size() == digest.size() ? hex(digest) : std::string();
}

HistoryEntry entry_of(const std::vector<Value>& row) {
    HistoryEntry entry;
    if (const auto* id = std::get_if<std::int64_t>(&row[id_column])) entry.id = *id;
    entry.kind = text_of(row[kind_column]);
    entry.time = text_of(row[time_column]);
    entry.saved_by = text_or_none(row[saved_by_column]);
    entry.client = text_of(row[client_column]);
    entry.changes_result = !is_null(row[before_column]);
    entry.stage_id = row[stage_column];
    entry.test_id = row[test_column];
    auto values_at = [&](std::size_t at) { return ResultValues{row[at], row[at + 1], row[at + 2]}; };
    if (row[before_column] == Value(std::int64_t(1))) entry.before = values_at(old_status_column);
    entry.after = values_at(new_status_column);
    entry.detail = text_or_none(row[detail_column]);
    entry.digest = hex_of(row[digest_column]);
    return entry;
}

std::vector<HistoryEntry> entries_of(SQLite::Statement& rows) {
    std::vector<HistoryEntry> entries;
    while (rows.executeStep()) entries.push_back(entry_of(row_values(rows)));
    return entries;
}

void bind_all(SQLite::Statement& statement, const std::vector<Value>& values) {
    for (std::size_t i = 0; i < values.size(); ++i) bind_value(statement, int(i + 1), values[i]);
}

// ------------------------------------------------------------ a session's results, as signed

// A session's test cases, by reference into its results: in the order
// load-results shows them, and their places in that order sorted by test
// case, which is how the digest reads them and how one is found.
struct Cases {
    struct Case {
        const Value* stage_id;
        const TestEntry* test;
    };
    std::vector<Case> in_order;
    std::vector<std::size_t> sorted;

    explicit Cases(const ResultsMap& results) {
        for (const auto& stage : results)
            for (const auto& test : stage.tests) in_order.push_back({&stage.stage_id, &test});
        sorted.resize(in_order.size());
        for (std::size_t place = 0; place < sorted.size(); ++place) sorted[place] = place;
        std::sort(sorted.begin(), sorted.end(), [&](std::size_t a, std::size_t b) { return key(a) < key(b); });
    }

    std::pair<const Value&, const Value&> key(std::size_t place) const {
        return {*in_order[place].stage_id, in_order[place].test->test_id};
    }

    // The place of the test case in in_order, if the results hold it.
    std::optional<std::size_t> find(const Value& stage_id, const Value& test_id) const {
        const std::pair<const Value&, const Value&> wanted{stage_id, test_id};
        auto it = std::lower_bound(sorted.begin(), sorted.end(), wanted,
                                   [&](std::size_t place, const auto& k) { return key(place) < k; });
        if (it == sorted.end() || key(*it) != wanted) return std::nullopt;
        return *it;
    }

    // The results' digest does not depend on the order of the rows behind them.
    Digest digest() const {
        DigestInput input;
        input.add(std::int64_t(sorted.size()));
        for (std::size_t place : sorted) {
            const Result& r = in_order[place].test->result;
            input.add(*in_order[place].stage_id).add(in_order[place].test->test_id).add(r.status).add(r.notes)
                .add(r.tester).add(r.timestamp);
        }
        return input.digest();
    }
};

Digest results_digest(const ResultsMap& results) { return Cases(results).digest(); }

ResultsMap signed_results(SQLite::Database& db, std::int64_t entry) {
    SQLite::Statement rows(db, "SELECT stage_id, test_id, status, notes, tester, timestamp FROM signed_results "
                               "WHERE entry = ? ORDER BY place");
    rows.bind(1, entry);
    ResultsMap results;
    while (rows.executeStep()) {
        std::vector<Value> v = row_values(rows);
        if (results.empty() || results.back().stage_id != v[0]) results.push_back({v[0], {}});
        results.back().tests.push_back({v[1], {v[2], v[3], v[4], v[5]}});
    }
    return results;
}

bool same_result(const Result& a, const Result& b) {
    return a.status == b.status && a.notes == b.notes && a.tester == b.tester && a.timestamp == b.timestamp;
}

// What a save left as the stored result, as the session would show it.
bool leaves(const HistoryEntry& save, const Result& result) {
    return save.after == ResultValues{result.status, result.notes, result.tester} &&
           result.timestamp == Value(save.time);
}

// Pending batches of a session: each with the last of its entries for each test case.
struct PendingBatch {
    std::int64_t batch;
    std::vector<HistoryEntry> saves;
};

PendingBatch pending_batch(SQLite::Database& db, const Unsettled& unsettled) {
    SQLite::Statement rows(db, std::string("SELECT ") + entry_columns +
                                   " FROM entries e WHERE e.id >= ? AND e.id < ? ORDER BY e.id");
    rows.bind(1, unsettled.batch);
    rows.bind(2, unsettled.batch + unsettled.entries);
    PendingBatch batch{unsettled.batch, {}};
    for (HistoryEntry& entry : entries_of(rows)) {
        std::erase_if(batch.saves, [&](const HistoryEntry& save) {
            return save.stage_id == entry.stage_id && save.test_id == entry.test_id;
        });
        batch.saves.push_back(std::move(entry));
    }
    return batch;
}

// The head's marks: each batch's first id and number of entries.
std::string marks_of(const std::vector<Unsettled>& unsettled) {
    std::string marks;
    for (const Unsettled& u : unsettled)
        for (std::int64_t n : {u.batch, u.entries}) marks.append(reinterpret_cast<const char*>(&n), sizeof n);
    return marks;
}

std::vector<std::pair<std::int64_t, std::int64_t>> marked(const std::string& marks) {
    std::vector<std::pair<std::int64_t, std::int64_t>> batches;
    for (std::size_t at = 0; at + 2 * sizeof(std::int64_t) <= marks.size(); at += 2 * sizeof(std::int64_t)) {
        std::int64_t batch, entries;
        std::memcpy(&batch, marks.data() + at, sizeof batch);
        std::memcpy(&entries, marks.data() + at + sizeof batch, sizeof entries);
        batches.push_back({batch, entries});
    }
    return batches;
}

// An entry the history shows: no void entry, none of a batch not known to
// have committed, and none of one a void entry names.
// The entries the list of sessions reads: uploads, and sessions set aside or put back.
std::string standing_kinds() {
    return "kind IN ('" + std::string(entry_kind::upload) + "', '" + std::string(entry_kind::set_aside) + "', '" +
           std::string(entry_kind::put_back) + "')";
}

std::string shown(const History::File& file) {
    std::string hidden;
    for (const Unsettled& u : file.unsettled) hidden += (hidden.empty() ? "" : ", ") + std::to_string(u.batch);
    return "e.kind <> '" + std::string(void_kind) + "' " +
           (hidden.empty() ? "" : "AND e.batch NOT IN (" + hidden + ") ") +
           "AND NOT EXISTS (SELECT 1 FROM entries v WHERE v.refers = e.batch AND v.kind = '" +
           std::string(void_kind) + "')";
}

}  // namespace

// ------------------------------------------------------------ writing

struct HistoryWriter {
    SQLite::Database db;
    // The id the next entry gets (past any removed from the end too) and the
    // newest entry's digest, read when the file is opened and kept since:
    // this process alone writes it.
    std::int64_t next_id = 1;
    std::string head;
    SQLite::Statement update_head{db, "UPDATE head SET highest = ?, marks = ? WHERE id = 0"};
    SQLite::Statement insert{db,
        "INSERT INTO entries (id, batch, refers, kind, session, stage_id, test_id, result_before, old_status, "
        "old_notes, old_tester, new_status, new_notes, new_tester, saved_by, client, time, detail, "
        "results_digest, previous, digest) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"};

    explicit HistoryWriter(SQLite::Database opened) : db(std::move(opened)) {
        SQLite::Statement last(db, "SELECT max(coalesce((SELECT max(id) FROM entries), 0), "
                                   "coalesce((SELECT highest FROM head), 0)) + 1, "
                                   "(SELECT digest FROM entries ORDER BY id DESC LIMIT 1)");
        last.executeStep();
        next_id = last.getColumn(0).getInt64();
        head = last.isColumnNull(1) ? std::string(Digest().size(), '\0') : stored_bytes(column_value(last.getColumn(1)));
    }

    static SQLite::Database opened(const fs::path& path) {
        SQLite::Database db = open_history(path);
        db.exec(schema);
        db.exec("CREATE INDEX IF NOT EXISTS standings ON entries (id) WHERE " + standing_kinds());
        // The log is copied into the file (which waits for the disk) once
        // it holds this many pages, 16 MiB: the fewer times, the less waiting.
        sqlite3_wal_autocheckpoint(db.getHandle(), 4000);
        return db;
    }
};

History::File::File(fs::path at) : path(std::move(at)) {}
History::File::~File() = default;

History::History(const Workspace& workspace)
    : file_(std::make_unique<File>(workspace.dir / std::string(history_file_name))) {}

namespace {

// The writer, opened on first use, with the batches an earlier process left
// marked; the caller holds the mutex.
HistoryWriter& writer(History::File& file) {
    if (!file.writer) {
        auto opened = std::make_unique<HistoryWriter>(HistoryWriter::opened(file.path));
        SQLite::Statement head(opened->db, "SELECT marks FROM head");
        std::string marks = head.executeStep() ? stored_bytes(column_value(head.getColumn(0))) : std::string();
        SQLite::Statement session_of(opened->db, "SELECT session FROM entries WHERE id = ?");
        for (const auto& [batch, entries] : marked(marks)) {
            session_of.reset();
            session_of.bind(1, batch);
            if (session_of.executeStep())
                file.unsettled.push_back({batch, entries, session_of.getColumn(0).getString(), true});
        }
        file.writer = std::move(opened);
    }
    return *file.writer;
}

// No history yet: nothing to read, and none is made for a read.
bool no_history_yet(History::File& file) {
    struct stat st;
    return !file.writer && ::lstat(file.path.c_str(), &st) != 0 && errno == ENOENT;
}

// A statement of the writer's, reset for its next use however this one ends.
struct Using {
    SQLite::Statement& statement;
    ~Using() {
        statement.reset();
        statement.clearBindings();
    }
};

// The head's highest id and marks as they now are, in the caller's transaction.
void write_head(History::File& file, HistoryWriter& w, std::int64_t highest) {
    Using using_head{w.update_head};
    w.update_head.bind(1, highest);
    const std::string marks = marks_of(file.unsettled);
    w.update_head.bind(2, marks.data(), int(marks.size()));
    w.update_head.exec();
    file.marks_written = true;
}

// Runs `read(db, file)` on the writer's connection, under the mutex, in one
// read transaction; whatever it returns, or `none` when there is no history yet.
template <typename Read>
auto read_history_file(History& history, Read&& read,
                       decltype(read(std::declval<SQLite::Database&>(), std::declval<History::File&>())) none = {}) {
    return in_history([&] {
        History::File& file = history.file();
        std::lock_guard lock(file.mutex);
        if (no_history_yet(file)) return none;
        HistoryWriter& w = writer(file);
        SQLite::Transaction transaction(w.db, SQLite::TransactionBehavior::DEFERRED);
        auto result = read(w.db, file);
        transaction.commit();
        return result;
    });
}

bool left_pending(History& history, const std::string& session) {
    return read_history_file(history, [&](SQLite::Database&, History::File& file) {
        return std::any_of(file.unsettled.begin(), file.unsettled.end(),
                           [&](const Unsettled& u) { return u.left && u.session == session; });
    });
}

// Before a session's history is read: what an earlier process left pending
// is settled first, under the session's write lock. Nothing of the session
// changes.
void settle_before_reading(History& history, const fs::path& session, const LockWait& wait) {
    if (left_pending(history, session_key(session)))
        with_session_errors(wait, [&] {
            Connection connection = get_db_connection(session, wait);
            SQLite::Transaction transaction(connection.db, SQLite::TransactionBehavior::IMMEDIATE);
            settle_pending(history, session_key(session), connection.db);
        });
}

}  // namespace

History::~History() {
    // The marks as they are at the end, so that the next process settles
    // only what this one left in flight.
    try {
        in_history([&] {
            std::lock_guard lock(file_->mutex);
            if (!file_->writer || file_->marks_written) return;
            SQLite::Transaction transaction(file_->writer->db, SQLite::TransactionBehavior::IMMEDIATE);
            write_head(*file_, *file_->writer, file_->writer->next_id - 1);
            transaction.commit();
        });
    } catch (const std::exception&) {   // left for the next process to settle
    }
}

EntryDraft draft_entry(std::string_view kind, const fs::path& session, const Author& author, std::string time) {
    EntryDraft draft;
    draft.kind = kind;
    draft.session = session_key(session);
    draft.saved_by = author.saved_by;
    draft.client = author.client;
    draft.time = std::move(time);
    return draft;
}

EntryDraft draft_entry(std::string_view kind, const fs::path& session, const Author& author) {
    return draft_entry(kind, session, author, display_time());
}

std::int64_t append_entries(History& history, const std::vector<EntryDraft>& drafts, bool pending,
                            const std::function<void(SQLite::Database&, std::int64_t)>& also) {
    return in_history([&] {
        History::File& file = history.file();
        std::lock_guard lock(file.mutex);
        HistoryWriter& w = writer(file);
        SQLite::Transaction transaction(w.db, SQLite::TransactionBehavior::IMMEDIATE);
        std::int64_t id = w.next_id;
        std::string previous = w.head;
        const std::int64_t batch = id;
        for (const EntryDraft& draft : drafts) {
            auto text = [](const std::optional<std::string>& t) { return t ? Value(*t) : Value(); };
            const ResultValues before = draft.before.value_or(ResultValues{});
            std::vector<Value> row = {
                id, batch, draft.refers ? Value(*draft.refers) : Value(), draft.kind, draft.session,
                draft.stage_id, draft.test_id, draft.changes_result ? Value(std::int64_t(draft.before ? 1 : 0)) : Value(),
                before.status, before.notes, before.tester, draft.after.status, draft.after.notes, draft.after.tester,
                text(draft.saved_by), draft.client, draft.time, text(draft.detail),
                draft.results_digest ? Value(Blob{std::string(bytes_of(*draft.results_digest))}) : Value(),
                Blob{previous}};
            const Digest digest = entry_digest(row);
            row.push_back(Blob{std::string(bytes_of(digest))});
            {
                Using using_insert{w.insert};
                bind_all(w.insert, row);
                w.insert.exec();
            }
            previous = bytes_of(digest);
            ++id;
        }
        if (pending) file.unsettled.push_back({batch, std::int64_t(drafts.size()), drafts.front().session, false});
        try {
            write_head(file, w, id - 1);
            if (also) also(w.db, batch);
            transaction.commit();
        } catch (...) {
            if (pending) file.unsettled.pop_back();
            throw;
        }
        w.next_id = id;
        w.head = previous;
        return batch;
    });
}

void committed(History& history, std::int64_t batch) {
    History::File& file = history.file();
    std::lock_guard lock(file.mutex);
    std::erase_if(file.unsettled, [&](const Unsettled& u) { return u.batch == batch; });
    file.marks_written = false;
}

void forget(History& history, std::int64_t batch, const std::string& session) noexcept {
    try {
        EntryDraft draft;
        draft.kind = void_kind;
        draft.session = session;
        draft.refers = batch;
        draft.time = display_time();
        std::optional<Unsettled> was;
        {
            History::File& file = history.file();
            std::lock_guard lock(file.mutex);
            auto it = std::find_if(file.unsettled.begin(), file.unsettled.end(),
                                   [&](const Unsettled& u) { return u.batch == batch; });
            if (it != file.unsettled.end()) {
                was = *it;
                file.unsettled.erase(it);
            }
        }
        try {
            append_entries(history, {draft}, false);
        } catch (...) {
            // Not written: still unsettled, for this process's reads and the next one's settling.
            History::File& file = history.file();
            std::lock_guard lock(file.mutex);
            if (was) file.unsettled.push_back(*was);
        }
    } catch (...) {
    }
}

void settle_pending(History& history, const std::string& session, SQLite::Database& db) {
    std::vector<PendingBatch> batches = in_history([&] {
        History::File& file = history.file();
        std::lock_guard lock(file.mutex);
        HistoryWriter& w = writer(file);
        std::vector<PendingBatch> left;
        for (const Unsettled& u : file.unsettled)
            if (u.left && u.session == session) left.push_back(pending_batch(w.db, u));
        return left;
    });
    // A batch's session commits whole or not at all: it committed when the
    // session holds what each of its last saves of a test case left. (Had it
    // not, and the session held those very values already, the two are alike.)
    for (const PendingBatch& pending : batches) {
        bool saved = std::all_of(pending.saves.begin(), pending.saves.end(), [&](const HistoryEntry& save) {
            std::optional<StoredRow> row = last_row(db, save.stage_id, save.test_id);
            return row && leaves(save, row->result);
        });
        if (saved) committed(history, pending.batch);
        else forget(history, pending.batch, session);
    }
}

// ------------------------------------------------------------ the changes other than saves

fs::path create_session(History& history, const Workspace& workspace,
                        const std::vector<std::pair<std::string, Value>>& project_rows, const Author& author) {
    fs::path path = create_session_file(workspace);
    try {
        write_project_rows(path, project_rows);
        append_entries(history, {draft_entry(entry_kind::create, path, author)}, false);
    } catch (...) {
        std::error_code ignored;
        fs::remove(path, ignored);
        throw;
    }
    return path;
}

void record_upload(History& history, const fs::path& session, const std::string& came_from, const Author& author) {
    EntryDraft draft = draft_entry(entry_kind::upload, session, author);
    draft.detail = came_from;
    append_entries(history, {draft}, false);
}

void set_aside(History& history, const fs::path& session, bool aside, const Author& author) {
    append_entries(history, {draft_entry(aside ? entry_kind::set_aside : entry_kind::put_back, session, author)}, false);
}

// ------------------------------------------------------------ reading

std::map<std::string, SessionStanding> session_standings(History& history) {
    return read_history_file(history, [](SQLite::Database& db, History::File& file) {
        std::map<std::string, SessionStanding> standings;
        // Read through their own index (the same words, so that SQLite uses it):
        // the list is asked for often, and a long campaign's saves are many.
        SQLite::Statement rows(db, "SELECT e.session, e.kind, e.detail, e.time FROM entries e WHERE " +
                                       standing_kinds() + " AND " + shown(file) + " ORDER BY e.id");
        while (rows.executeStep()) {
            SessionStanding& standing = standings[rows.getColumn(0).getString()];
            const std::string kind = rows.getColumn(1).getString();
            if (kind == entry_kind::upload) {
                standing.uploaded_from = rows.getColumn(2).isNull() ? std::nullopt
                                                                    : std::optional(rows.getColumn(2).getString());
                standing.uploaded_at = rows.getColumn(3).getString();
            } else {
                standing.set_aside = kind == entry_kind::set_aside;
            }
        }
        return standings;
    });
}

namespace {

// A test case as the session stores it (the stage "1" as the number 1, say),
// which is how its entries hold it; as given when the session has no row for it.
std::pair<Value, Value> stored_case(const fs::path& session, const std::pair<Value, Value>& given, const LockWait& wait) {
    return with_session_errors(wait, [&] {
        Connection connection = get_db_connection(session, wait);
        std::optional<StoredRow> row = last_row(connection.db, given.first, given.second);
        return row ? std::pair(row->stage_id, row->test_id) : given;
    });
}

}  // namespace

HistoryPage read_history(History& history, const fs::path& session, const HistoryQuery& asked, const LockWait& wait) {
    settle_before_reading(history, session, wait);
    HistoryQuery query = asked;
    if (query.test_case) query.test_case = stored_case(session, *query.test_case, wait);
    return read_history_file(history, [&](SQLite::Database& db, History::File& file) {
        const std::string selection = std::string(query.test_case ? " AND e.stage_id = ? AND e.test_id = ?" : "") +
                                      (query.after ? " AND e.id > ?" : "");
        auto bind_selection = [&](SQLite::Statement& statement) {
            int next = 1;
            statement.bind(next++, session_key(session));
            if (query.test_case) {
                bind_value(statement, next++, query.test_case->first);
                bind_value(statement, next++, query.test_case->second);
            }
            if (query.after) statement.bind(next++, *query.after);
            return next;
        };
        HistoryPage page;
        SQLite::Statement rows(db, std::string("SELECT ") + entry_columns +
                                            " FROM entries e WHERE e.session = ? " + selection +
                                            (query.before ? " AND e.id < ?" : "") + " AND " + shown(file) +
                                            " ORDER BY e.id DESC LIMIT ?");
        int next = bind_selection(rows);
        if (query.before) rows.bind(next++, *query.before);
        rows.bind(next, std::int64_t(query.limit + 1));
        page.entries = entries_of(rows);
        page.more = page.entries.size() > query.limit;
        if (page.more) page.entries.pop_back();

        // Each case's newest entry is found by its id alone, and then read:
        // grouping whole entries sorts every change of the session, columns
        // and all, where a page opening a long campaign asks for them all.
        SQLite::Statement last(db, std::string("SELECT ") + entry_columns + " FROM entries e WHERE e.id IN "
                                            "(SELECT MAX(e.id) FROM entries e WHERE e.session = ? " + selection +
                                            " AND e.result_before IS NOT NULL AND " + shown(file) +
                                            " GROUP BY e.stage_id, e.test_id) ORDER BY e.id");
        bind_selection(last);
        page.last_saved = entries_of(last);
        return page;
    });
}

// ------------------------------------------------------------ sign-off

namespace {

SignOff sign_off_of(SQLite::Database& db, HistoryEntry entry, const Value& digest) {
    SignOff sign_off{std::move(entry), hex_of(digest), {}};
    SQLite::Statement counts(db, "SELECT status, count(*) FROM signed_results WHERE entry = ? GROUP BY status");
    counts.bind(1, sign_off.entry.id);
    while (counts.executeStep()) sign_off.counts.push_back({column_value(counts.getColumn(0)), counts.getColumn(1).getInt64()});
    sign_off.counts.shrink_to_fit();   // held for the whole read beside every other sign-off's
    return sign_off;
}

// What changed since the sign-off `entry`, in the order of the results now
// and then of those signed that are gone, each case with its newest saves
// since; `count` counts them all. The signed results are compared with the
// results now case by case as they are read, neither held whole beside the
// other, and only the cases listed are read again, with their saves.
std::vector<CaseChange> changes_since(SQLite::Database& db, const History::File& file, const fs::path& session,
                                      std::int64_t entry, const Cases& now, std::size_t& count) {
    // For each case now: signed as it is, not signed, or the place of its signed result.
    constexpr std::int64_t not_signed = -1, as_signed = -2;
    std::vector<std::int64_t> signed_place(now.in_order.size(), not_signed);
    std::vector<std::int64_t> gone;   // places of signed cases the results no longer hold, as many as are listed
    std::size_t gone_count = 0;
    SQLite::Statement rows(db, "SELECT place, stage_id, test_id, status, notes, tester, timestamp FROM signed_results "
                               "WHERE entry = ? ORDER BY place");
    rows.bind(1, entry);
    while (rows.executeStep()) {
        const std::int64_t place = rows.getColumn(0).getInt64();
        std::vector<Value> v = row_values(rows, 1);
        if (auto at = now.find(v[0], v[1])) {
            if (signed_place[*at] == not_signed)
                signed_place[*at] = same_result(now.in_order[*at].test->result, {v[2], v[3], v[4], v[5]}) ? as_signed : place;
        } else if (gone_count++ < SignOffs::most_changes_shown) {
            gone.push_back(place);
        }
    }

    SQLite::Statement signed_at(db, "SELECT stage_id, test_id, status, notes, tester, timestamp FROM signed_results "
                                    "WHERE entry = ? AND place = ?");
    auto signed_row = [&](std::int64_t place) {
        signed_at.reset();
        signed_at.bind(1, entry);
        signed_at.bind(2, place);
        signed_at.executeStep();
        return row_values(signed_at);
    };
    std::vector<CaseChange> changes;
    for (std::size_t at = 0; at < now.in_order.size(); ++at) {
        if (signed_place[at] == as_signed || ++count > SignOffs::most_changes_shown) continue;
        const auto& [stage_id, test] = now.in_order[at];
        CaseChange change{*stage_id, test->test_id, std::nullopt, test->result, {}, false};
        if (signed_place[at] != not_signed) {
            std::vector<Value> v = signed_row(signed_place[at]);
            change.signed_result = Result{v[2], v[3], v[4], v[5]};
        }
        changes.push_back(std::move(change));
    }
    count += gone_count;
    for (std::int64_t place : gone) {
        if (changes.size() == SignOffs::most_changes_shown) break;
        std::vector<Value> v = signed_row(place);
        changes.push_back({v[0], v[1], Result{v[2], v[3], v[4], v[5]}, std::nullopt, {}, false});
    }

    // The newest saves of the cases listed (the first listed of a case, should
    // the signed results name it twice), kept as they are read: however many
    // saves came since, what is held stays a few a case.
    std::map<std::pair<Value, Value>, std::size_t> listed;
    for (std::size_t i = 0; i < changes.size(); ++i) listed.emplace(std::pair(changes[i].stage_id, changes[i].test_id), i);
    SQLite::Statement since(db, std::string("SELECT ") + entry_columns +
                                    " FROM entries e WHERE e.session = ? AND e.id > ? "
                                    "AND e.result_before IS NOT NULL AND " + shown(file) + " ORDER BY e.id");
    since.bind(1, session_key(session));
    since.bind(2, entry);
    while (since.executeStep()) {
        auto found = listed.find({value_at(since, stage_column), value_at(since, test_column)});
        if (found == listed.end()) continue;
        auto& kept = changes[found->second].saves;
        if (kept.size() == SignOffs::most_saves_shown) kept.erase(kept.begin());
        kept.push_back(entry_of(row_values(since)));
    }
    for (CaseChange& change : changes)
        change.outside = !change.current || change.saves.empty() || !leaves(change.saves.back(), *change.current);
    return changes;
}

}  // namespace

SignOff sign_off(History& history, const fs::path& session, const std::string& signed_by,
                 const std::optional<std::string>& note, const std::string& client, const LockWait& wait) {
    settle_before_reading(history, session, wait);
    return with_session_errors(wait, [&] {
        // The results are held as they are until the entry is written: no
        // other program's save falls between what is signed and the entry.
        Connection connection = get_db_connection(session, wait);
        SQLite::Transaction reading(connection.db, SQLite::TransactionBehavior::DEFERRED);
        ResultsMap results = read_contents(connection.db, ResultColumns::all).results;
        EntryDraft draft = draft_entry(entry_kind::sign_off, session, {signed_by, client});
        draft.detail = note;
        const Cases cases(results);
        draft.results_digest = cases.digest();
        SignOff signed_off;
        append_entries(history, {draft}, false, [&](SQLite::Database& db, std::int64_t entry) {
            SQLite::Statement insert(db, "INSERT INTO signed_results VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
            for (std::size_t place = 0; place < cases.in_order.size(); ++place) {
                const auto& [stage_id, test] = cases.in_order[place];
                const Result& r = test->result;
                bind_all(insert, {entry, std::int64_t(place), *stage_id, test->test_id, r.status, r.notes, r.tester,
                                  r.timestamp});
                insert.exec();
                insert.reset();
            }
            SQLite::Statement written(db, std::string("SELECT ") + entry_columns + " FROM entries e WHERE e.id = ?");
            written.bind(1, entry);
            written.executeStep();
            std::vector<Value> row = row_values(written);
            signed_off.entry = entry_of(row);
            signed_off.results_digest = hex_of(row[results_digest_column]);
        });
        std::map<Value, std::int64_t> counts;
        for (const auto& c : cases.in_order) ++counts[c.test->result.status];
        signed_off.counts.assign(counts.begin(), counts.end());
        return signed_off;
    });
}

SignOffs read_sign_offs(History& history, const fs::path& session, const LockWait& wait) {
    settle_before_reading(history, session, wait);
    const Session now = read_session(session, wait);
    const Cases cases(now.results);
    SignOffs state = read_history_file(history, [&](SQLite::Database& db, History::File& file) {
        SignOffs read;
        SQLite::Statement rows(db, std::string("SELECT ") + entry_columns + " FROM entries e WHERE e.session = ? "
                                       "AND e.kind = ? AND " + shown(file) + " ORDER BY e.id DESC");
        rows.bind(1, session_key(session));
        rows.bind(2, std::string(entry_kind::sign_off));
        while (rows.executeStep()) {
            std::vector<Value> row = row_values(rows);
            read.sign_offs.push_back(sign_off_of(db, entry_of(row), row[results_digest_column]));
        }
        if (!read.sign_offs.empty())
            read.changed = changes_since(db, file, session, read.sign_offs.front().entry.id, cases, read.changed_count);
        return read;
    });
    state.results_digest = hex(cases.digest());
    return state;
}

// ------------------------------------------------------------ the check

HistoryCheck check_history(History& history) {
    HistoryCheck check;
    std::set<std::pair<std::int64_t, HistoryProblem>> found;
    auto fault = [&](std::int64_t entry, HistoryProblem problem) {
        if (!found.insert({entry, problem}).second) return;
        ++check.fault_count;
        if (check.faults.size() < HistoryCheck::most_faults) check.faults.push_back({entry, problem});
    };
    auto gone = [&](std::int64_t from, std::int64_t to) {
        for (std::int64_t id = from; id <= to; ++id) {
            if (check.faults.size() == HistoryCheck::most_faults) {
                check.fault_count += std::size_t(to - id + 1);
                return;
            }
            fault(id, HistoryProblem::removed);
        }
    };

    // The entries there are as the check begins, and the highest id ever
    // given (entries removed from the end leave it behind): saves made
    // while it reads come after, for the next check.
    const std::int64_t highest = read_history_file(history, [](SQLite::Database& db, History::File&) {
        SQLite::Statement head(db, "SELECT max(coalesce((SELECT highest FROM head), 0), "
                                   "coalesce((SELECT max(id) FROM entries), 0))");
        return head.executeStep() ? head.getColumn(0).getInt64() : std::int64_t(0);
    });
    // A piece at a time, so that saves wait for no more than one piece.
    constexpr std::int64_t piece = 2000;
    std::int64_t last_id = 0;
    std::string last_digest(Digest().size(), '\0');
    for (std::int64_t read = piece; read == piece;) {
        read = read_history_file(history, [&](SQLite::Database& db, History::File&) {
            SQLite::Statement rows(db, std::string("SELECT ") + entry_columns +
                                           " FROM entries e WHERE e.id > ? AND e.id <= ? ORDER BY e.id LIMIT ?");
            rows.bind(1, last_id);
            rows.bind(2, highest);
            rows.bind(3, piece);
            std::int64_t count = 0;
            while (rows.executeStep()) {
                std::vector<Value> row = row_values(rows);
                ++count;
                const std::int64_t at = std::get<std::int64_t>(row[id_column]);
                const bool intact = stored_bytes(row[digest_column]) == bytes_of(entry_digest(row));
                if (!intact) fault(at, HistoryProblem::altered);
                if (at > last_id + 1) {
                    gone(last_id + 1, at - 1);
                } else if (stored_bytes(row[previous_column]) != last_digest && intact) {
                    // This entry is as written, so the one before is not: its
                    // digest is no longer the one this entry recorded (the
                    // first entry records none).
                    fault(last_id > 0 ? last_id : at, HistoryProblem::altered);
                }
                if (row[kind_column] == Value(std::string(entry_kind::sign_off)) &&
                    stored_bytes(row[results_digest_column]) != bytes_of(results_digest(signed_results(db, at))))
                    fault(at, HistoryProblem::snapshot_altered);
                last_id = at;
                last_digest = stored_bytes(row[digest_column]);
            }
            return count;
        });
        check.entries += read;
    }
    if (highest > last_id) gone(last_id + 1, highest);
    if (check.entries > 0) check.head = hex_of(Value(Blob{last_digest}));
    std::sort(check.faults.begin(), check.faults.end(),
              [](const HistoryFault& a, const HistoryFault& b) { return a.entry < b.entry; });
    return check;
}

}  // namespace meshval
