// Session databases: what create-session makes, how save-test stores and
// replaces a result, how load-results reads a file back, and how each of them
// fails on files and values it cannot use.
#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <future>
#include <regex>
#include <set>

#include "store/store.h"
#include "column_value.h"
#include "support.h"

namespace meshval::testing {
namespace {

using nlohmann::json;
using Row = std::vector<Value>;

// These helpers settle which kind a Value holds. The 64-bit parameter of integer also takes plain
// int literals and a bool, so integer(cid == 0) gives 1 or 0.
Value text(const std::string& s) { return Value{s}; }
Value integer(std::int64_t i) { return Value{i}; }
const Value null_value{};

// Opens a connection of its own for each query and closes it on return, so a test sees what has
// been committed to the file and not the state of the service. Read-only mode neither creates a
// missing file nor alters an existing one; opening a missing one throws.
std::vector<Row> query(const fs::path& path, const std::string& sql) {
    SQLite::Database db(path.string(), SQLite::OPEN_READONLY);
    SQLite::Statement statement(db, sql);
    std::vector<Row> rows;
    while (statement.executeStep()) {
        Row row;
        for (int i = 0; i < statement.getColumnCount(); ++i) row.push_back(column_value(statement.getColumn(i)));
        rows.push_back(std::move(row));
    }
    return rows;
}

// Unlike query, this creates the file when it is missing, which the cases with foreign tables
// depend on. One call may hold several statements separated by semicolons.
void exec(const fs::path& path, const std::string& sql) {
    SQLite::Database db(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec(sql);
}

// The static counter gives each call a file of its own, store_session_1.db, then
// store_session_2.db and so on, so no test sees rows of another. The prefix differs from
// mesh_test_, which keeps these files out of the listings that the create-session tests compare.
fs::path make_session() {
    static int counter = 0;
    return session_file(temp_dir() / ("store_session_" + std::to_string(++counter) + ".db"),
                        project_rows("Rooftop mesh", "Ana"));
}

// Collects names only, so comparing two listings reveals files that were added or removed but not
// changed contents. Tests that care about contents compare read_file as well.
std::set<std::string> temp_dir_listing() {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(temp_dir())) names.insert(entry.path().filename());
    return names;
}

const std::regex display_time_pattern(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})");

// ---------------------------------------------------------------- create-session

class CreateSession : public HttpTest {};

TEST_F(CreateSession, MakesOneFileWithBothTablesAndTheProjectRows) {
    // The date is taken on both sides of the request. If midnight passes in between, the stored
    // date equals one of the two, and the check on rows[2] accepts either.
    std::string before = display_date();
    std::string db_path = new_session({{"project_name", "Rooftop mesh"}, {"tester_name", "Ana"}});
    std::string after = display_date();

    fs::path path(db_path);
    EXPECT_EQ(path.parent_path(), temp_dir());
    EXPECT_TRUE(std::regex_match(path.filename().string(), std::regex(R"(mesh_test_\d{14}\.db)")))
        << path.filename();
    // The path handed to the client has to pass the rule that later requests apply to it, and come
    // out as the canonical path of the same file.
    EXPECT_EQ(accept_client_path(test_workspace(), db_path), fs::canonical(path));

    // cid, name, declared type, notnull, default, pk: exactly as the engine reports them.
    EXPECT_EQ(query(path, "PRAGMA table_info(project_info)"),
              (std::vector<Row>{{integer(0), text("name"), text("TEXT"), integer(0), null_value, integer(1)},
                                {integer(1), text("value"), text("TEXT"), integer(0), null_value, integer(0)}}));
    std::vector<Row> result_columns;
    int cid = 0;
    // Builds the expected columns in order. Columns 0 and 1, id and stage_id, are INTEGER and the
    // other five TEXT; the last value marks the primary key and is 1 for id alone.
    for (std::string name : {"id", "stage_id", "test_id", "status", "notes", "tester", "timestamp"}) {
        std::string type = cid <= 1 ? "INTEGER" : "TEXT";
        result_columns.push_back({integer(cid), text(name), text(type), integer(0), null_value, integer(cid == 0)});
        ++cid;
    }
    EXPECT_EQ(query(path, "PRAGMA table_info(test_results)"), result_columns);
    auto sql = query(path, "SELECT sql FROM sqlite_master WHERE name = 'test_results'");
    ASSERT_EQ(sql.size(), 1u);
    EXPECT_NE(display_text(sql[0][0]).find("PRIMARY KEY AUTOINCREMENT"), std::string::npos);

    // Rowid order is the order of insertion here. Without ORDER BY the engine would be free to
    // return the rows in another order, and the checks by index below would not hold.
    auto rows = query(path, "SELECT name, value FROM project_info ORDER BY rowid");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], (Row{text("project_name"), text("Rooftop mesh")}));
    EXPECT_EQ(rows[1], (Row{text("tester_name"), text("Ana")}));
    EXPECT_EQ(rows[2][0], text("test_date"));
    EXPECT_TRUE(rows[2][1] == text(before) || rows[2][1] == text(after)) << display_text(rows[2][1]);

    auto loaded = post("/api/load-results", {{"db_path", db_path}});
    EXPECT_EQ(loaded["success"], true);
    EXPECT_EQ(loaded["project_info"], (json{{"project_name", "Rooftop mesh"}, {"tester_name", "Ana"},
                                            {"test_date", display_text(rows[2][1])}}));
    EXPECT_TRUE(loaded["test_results"].is_object() && loaded["test_results"].empty()) << loaded;

    // After the first result: the engine's sequence table, and nothing else
    // beside the two tables and the index of the text key.
    ASSERT_EQ(post("/api/save-test", {{"db_path", db_path}, {"stage_id", 1}, {"test_id", "1.0"}, {"status", "Passed"}})
                  ["success"], true);
    EXPECT_EQ(query(path, "SELECT type, name FROM sqlite_master ORDER BY name"),
              (std::vector<Row>{{text("table"), text("project_info")},
                                {text("index"), text("sqlite_autoindex_project_info_1")},
                                {text("table"), text("sqlite_sequence")},
                                {text("table"), text("test_results")}}));
    // For an AUTOINCREMENT table seq is the largest id handed out so far, so a single insert
    // leaves 1.
    EXPECT_EQ(query(path, "SELECT name, seq FROM sqlite_sequence"), (std::vector<Row>{{text("test_results"), integer(1)}}));
    // A rollback journal, never WAL: bytes 18 and 19 of the header are 1 for it.
    std::string header = read_file(path).substr(0, 20);
    EXPECT_EQ(header[18], 1);
    EXPECT_EQ(header[19], 1);
    EXPECT_FALSE(fs::exists(db_path + "-wal"));
}

// A name that is left out is stored as empty text, while an explicit null is stored as NULL. A
// number is stored as its text, so 1.5 becomes "1.5", and unknown members of the body have no
// effect.
TEST_F(CreateSession, StoresTheNamesAsTheyArrive) {
    struct Case { json body; Value project_name, tester_name; };
    const std::vector<Case> cases = {
        {json::object(), text(""), text("")},
        {{{"project_name", nullptr}, {"tester_name", 1.5}, {"ignored", {1, 2}}}, null_value, text("1.5")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.dump());
        fs::path path = new_session(c.body);
        // The date row is filtered out, which leaves the project name first and the tester second.
        EXPECT_EQ(query(path, "SELECT value FROM project_info WHERE name IN ('project_name', 'tester_name') ORDER BY rowid"),
                  (std::vector<Row>{{c.project_name}, {c.tester_name}}));
    }
}

// 9223372036854775808 is one more than the largest signed 64-bit integer, the widest integer
// SQLite can store. It is sent as raw JSON text, and here the failure shows as status 500 and not
// as a reply with success false.
TEST_F(CreateSession, AnUnstorableNameIsA500AndLeavesNoFile) {
    auto sessions_before = files_starting_with("mesh_test_");
    auto res = client().Post("/api/create-session", R"({"project_name": "P", "tester_name": 9223372036854775808})",
                             "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    auto sessions_after = files_starting_with("mesh_test_");
    std::vector<std::string> added;
    // Only names new since the first listing remain, so sessions left in the directory by other
    // tests don't matter. std::set_difference needs both ranges in sorted order.
    std::set_difference(sessions_after.begin(), sessions_after.end(), sessions_before.begin(), sessions_before.end(),
                        std::back_inserter(added));
    // The names are converted before the file is made: no half-made session
    // is left for the list of sessions to show.
    EXPECT_TRUE(added.empty()) << added.front();
}

// Three parties want one name: a file that already exists and two sessions requested together.
// Neither session may reuse or overwrite the existing file, and they may not end up sharing one.
// If the clock is at 12.3 seconds, the test goes on at 13.005 and has nearly a full second left.
TEST_F(CreateSession, SessionsInTheSameSecondGetFilesOfTheirOwn) {
    // Start just after a second begins, so that everything below falls into it.
    std::this_thread::sleep_until(std::chrono::ceil<std::chrono::seconds>(std::chrono::system_clock::now()) +
                                  std::chrono::milliseconds(5));
    // Takes the name built from the current second, so a session made in that second has to find
    // another one.
    fs::path taken = temp_dir() / ("mesh_test_" + file_stamp() + ".db");
    write_file(taken, "someone else's file");

    // std::launch::async runs each request on a thread of its own. With the default policy the
    // library may put the call off until get(), and the two requests would then run one after the
    // other.
    auto start = [&](const std::string& project) {
        return std::async(std::launch::async, [this, project] { return new_session({{"project_name", project}}); });
    };
    auto first = start("first"), second = start("second");
    fs::path first_path = first.get(), second_path = second.get();

    EXPECT_EQ(read_file(taken), "someone else's file");
    EXPECT_NE(first_path, taken);
    EXPECT_NE(second_path, taken);
    EXPECT_NE(first_path, second_path);
    EXPECT_EQ(query(first_path, "SELECT value FROM project_info WHERE name = 'project_name'"),
              (std::vector<Row>{{text("first")}}));
    EXPECT_EQ(query(second_path, "SELECT value FROM project_info WHERE name = 'project_name'"),
              (std::vector<Row>{{text("second")}}));
    // Three rows in each file, together with the names checked above, show that neither session
    // wrote its rows into the other's file.
    EXPECT_EQ(query(first_path, "SELECT count(*) FROM project_info"), (std::vector<Row>{{integer(3)}}));
    EXPECT_EQ(query(second_path, "SELECT count(*) FROM project_info"), (std::vector<Row>{{integer(3)}}));
}

// Running init_db on a file that already has its tables must change neither rows nor schema.
TEST(InitDb, KeepsEveryRowOfAnExistingSession) {
    fs::path path = make_session();
    exec(path, "INSERT INTO test_results (stage_id, test_id, status, notes, tester, timestamp) VALUES "
               "(1, '1.0', 'Passed', 'ok', 'Ana', '2025-03-04 10:00:00'), (2, '2.0', 'Failed', NULL, NULL, 'x')");
    // Appends a row with the number of results to the project rows, so for this file the query
    // gives the three project rows and then ('results', 2). UNION ALL keeps equal rows, where
    // plain UNION would merge them.
    const std::string all = "SELECT * FROM project_info UNION ALL SELECT 'results', count(*) FROM test_results";
    auto rows = query(path, all);
    auto results = query(path, "SELECT * FROM test_results");
    // The sql column holds the text of each CREATE statement, so a table that was dropped and made
    // again with another definition would show up.
    auto schema = query(path, "SELECT type, name, sql FROM sqlite_master");

    init_db(path);

    EXPECT_EQ(query(path, all), rows);
    EXPECT_EQ(query(path, "SELECT * FROM test_results"), results);
    EXPECT_EQ(query(path, "SELECT type, name, sql FROM sqlite_master"), schema);
}

// ---------------------------------------------------------------- save-test

class SaveTest : public HttpTest {
protected:
    // Both helpers go through post, which also checks for status 200. A refused save or load is
    // therefore an ordinary reply with success false, and tests look for the reason in its error
    // member.
    json save(const json& body) const { return post("/api/save-test", body); }
    json load(const fs::path& path) const { return post("/api/load-results", {{"db_path", path.string()}}); }
};

TEST_F(SaveTest, RequiredFieldsCountAsMissingWhenFalsy) {
    fs::path path = make_session();
    const json complete = {{"db_path", path.string()}, {"stage_id", 1}, {"test_id", "1.0"}, {"status", "Passed"}};
    const std::string original = read_file(path);
    const auto listing = temp_dir_listing();

    // nullopt stands for leaving the member out and the other seven are sent as values. With four
    // fields that makes 32 bodies, and each differs from the complete one in a single field.
    const std::vector<std::optional<json>> missing_values = {
        std::nullopt, nullptr, false, 0, 0.0, "", json::array(), json::object()};
    for (std::string field : {"db_path", "stage_id", "test_id", "status"}) {
        for (const auto& value : missing_values) {
            json body = complete;
            if (value) body[field] = *value;
            else body.erase(field);
            SCOPED_TRACE(body.dump());
            EXPECT_EQ(save(body), (json{{"success", false}, {"error", "Missing required fields"}}));
        }
    }
    // Comparing inside EXPECT_TRUE keeps a failure from printing the whole binary file.
    EXPECT_TRUE(read_file(path) == original) << "the file changed";
    EXPECT_EQ(temp_dir_listing(), listing);

    // Anything else is present: text "0", true and 1.5 are stored, and as a
    // db_path they get as far as the path rule.
    for (const json& value : {json("0"), json(true), json(1.5)}) {
        // The db_path is left out of this loop because these values can't name a session. It is
        // tried separately below, where the error about the path shows that the check for missing
        // fields was passed.
        for (std::string field : {"stage_id", "test_id", "status"}) {
            json body = complete;
            body[field] = value;
            SCOPED_TRACE(body.dump());
            EXPECT_EQ(save(body)["success"], true);
        }
        json body = complete;
        body["db_path"] = value;
        EXPECT_EQ(save(body)["error"], "Invalid database path") << body;
    }
}

TEST_F(SaveTest, RefusesPathsOutsideTheTemporaryDirectoryAfterTheFieldCheck) {
    // Uses the canonical directory, so that the paths built from it are refused for where they
    // lead and not because the temporary directory is itself reached through a link.
    const std::string dir = fs::canonical(temp_dir()).string();
    fs::create_directories(temp_dir() / "sub");
    const auto listing = temp_dir_listing();
    // In order: an absolute path elsewhere, a relative one, one in a subdirectory, one that climbs
    // out through "..", and a number. The subdirectory exists, so its case is refused for its
    // depth and not for a missing parent.
    for (const json& db_path : {json("/etc/meshval.db"), json("relative.db"), json(dir + "/sub/x.db"),
                                json(dir + "/../x.db"), json(7)}) {
        SCOPED_TRACE(db_path.dump());
        json body = {{"db_path", db_path}, {"stage_id", 1}, {"test_id", "1.0"}, {"status", "Passed"}};
        EXPECT_EQ(save(body), (json{{"success", false}, {"error", "Invalid database path"}}));
        // The path is still bad, but now a field is missing too. Getting the error about fields
        // shows which check comes first.
        body.erase("status");
        EXPECT_EQ(save(body)["error"], "Missing required fields");
    }
    EXPECT_EQ(temp_dir_listing(), listing);
    EXPECT_TRUE(fs::is_empty(temp_dir() / "sub"));
    // A relative name would be resolved against the working directory of the process, which the
    // listing of the temporary directory doesn't cover.
    EXPECT_FALSE(fs::exists("relative.db"));
}

TEST_F(SaveTest, ALaterSaveReplacesTheValuesInPlace) {
    fs::path path = make_session();
    // Two pairs are stored, which get ids 1 and 2. The loop then saves only the first pair, so the
    // second shows whether a save touches rows that aren't its own.
    ASSERT_EQ(save({{"db_path", path}, {"stage_id", 1}, {"test_id", "1.1"}, {"status", "Failed"},
                    {"notes", "radio down"}, {"tester", "Ana"}})["success"], true);
    ASSERT_EQ(save({{"db_path", path}, {"stage_id", 2}, {"test_id", "2.0"}, {"status", "Passed"}})["success"], true);

    // The stage as text, as a whole-valued real and as true all name stage 1.
    // Each save leaves out notes, which clears what the first one stored.
    for (const json& stage : {json("1"), json(1.0), json(true), json("1.0")}) {
        SCOPED_TRACE(stage.dump());
        std::string before = display_time();
        ASSERT_EQ(save({{"db_path", path}, {"stage_id", stage}, {"test_id", "1.1"}, {"status", "Passed"},
                        {"tester", "Ben"}})["success"], true);
        std::string after = display_time();

        auto rows = query(path, "SELECT id, stage_id, test_id, status, notes, tester, timestamp FROM test_results");
        // Still two rows after each further save, and below the first still has id 1: the row was
        // updated, not deleted and inserted again, which would have given it a new id.
        ASSERT_EQ(rows.size(), 2u);
        // The timestamp is cut off because it depends on the clock; it is checked on its own
        // below.
        EXPECT_EQ(Row(rows[0].begin(), rows[0].end() - 1),
                  (Row{integer(1), integer(1), text("1.1"), text("Passed"), null_value, text("Ben")}));
        std::string stamp = display_text(rows[0].back());
        EXPECT_TRUE(std::regex_match(stamp, display_time_pattern)) << stamp;
        // Comparing text is enough here, since the pattern runs from year to second with fixed
        // widths and so sorts in order of time.
        EXPECT_TRUE(before <= stamp && stamp <= after) << stamp;
        EXPECT_EQ(rows[1][0], integer(2));
    }
    auto results = load(path)["test_results"];
    EXPECT_EQ(results["1"]["1.1"]["notes"], nullptr);
    EXPECT_EQ(results["1"]["1.1"]["tester"], "Ben");
}

TEST_F(SaveTest, StoresValuesByTheirKind) {
    fs::path path = make_session();
    // The stored kind follows from the declared column type. In the INTEGER stage_id, "3" becomes
    // the integer 3, while 1.5 stays real and "abc" stays text, as neither converts without loss.
    // The other columns are TEXT, so true is kept as "1", 5 as "5" and 2.5 as "2.5". Empty text
    // stays distinct from NULL, which is what a left-out or null member gives.
    const std::vector<json> saves = {
        {{"stage_id", 1}, {"test_id", "1.1"}, {"status", true}, {"notes", 5}, {"tester", 2.5}},
        {{"stage_id", 1.5}, {"test_id", 7}, {"status", "Exploded"}, {"notes", ""}, {"tester", ""}},
        {{"stage_id", "abc"}, {"test_id", "x"}, {"status", "Not Started"}, {"notes", "Zürich • ok"}},
        {{"stage_id", "3"}, {"test_id", "3.0"}, {"status", "Blocked"}, {"tester", nullptr}},
    };
    // Takes each body by value, because the path is added to it and the list is const.
    for (json body : saves) {
        body["db_path"] = path;
        ASSERT_EQ(save(body)["success"], true) << body;
    }
    EXPECT_EQ(query(path, "SELECT stage_id, typeof(stage_id), test_id, status, notes, typeof(notes), tester, "
                          "typeof(tester) FROM test_results"),
              (std::vector<Row>{
                  {integer(1), text("integer"), text("1.1"), text("1"), text("5"), text("text"), text("2.5"), text("text")},
                  {Value{1.5}, text("real"), text("7"), text("Exploded"), text(""), text("text"), text(""), text("text")},
                  {text("abc"), text("text"), text("x"), text("Not Started"), text("Zürich • ok"), text("text"),
                   null_value, text("null")},
                  {integer(3), text("integer"), text("3.0"), text("Blocked"), null_value, text("null"), null_value,
                   text("null")},
              }));

    auto results = load(path)["test_results"];
    // One entry for each stage, under the keys "1", "1.5", "abc" and "3". JSON keys are text, so
    // the kind of stage_id can't be told from the reply, only from the query above.
    EXPECT_EQ(results.size(), 4u) << results;
    EXPECT_EQ(results["1"]["1.1"]["status"], "1");
    EXPECT_EQ(results["1"]["1.1"]["notes"], "5");
    // The timestamp is copied from the reply itself, so the entry can be compared as a whole. That
    // proves it has these four members and no others, without having to predict the time.
    EXPECT_EQ(results["1.5"]["7"], (json{{"status", "Exploded"}, {"notes", ""}, {"tester", ""},
                                          {"timestamp", results["1.5"]["7"]["timestamp"]}}));
    EXPECT_EQ(results["abc"]["x"]["notes"], "Zürich • ok");
    EXPECT_EQ(results["3"]["3.0"]["tester"], nullptr);
}

// Five fields with four values each, plus two fields with two more, give 24 cases, and each runs
// against both an existing pair and a new one. A failure must leave nothing behind on either way
// through.
TEST_F(SaveTest, UnstorableValuesFailByNameAndLeaveTheFileUnchanged) {
    fs::path path = make_session();
    ASSERT_EQ(save({{"db_path", path}, {"stage_id", 1}, {"test_id", "1.1"}, {"status", "Passed"}})["success"], true);
    const std::string original = read_file(path);

    // The value is kept as raw JSON text. The two long numbers lie one above and one below the
    // signed 64-bit range, so they could not be written as ordinary integers in the test.
    struct Case { std::string field, value; };
    std::vector<Case> cases;
    for (std::string field : {"stage_id", "test_id", "status", "notes", "tester"})
        for (std::string value : {"[1]", R"({"k": 1})", "9223372036854775808", "-9223372036854775809"})
            cases.push_back({field, value});
    // Not required, so an empty array or object gets as far as binding.
    for (std::string field : {"notes", "tester"})
        for (std::string value : {"[]", "{}"}) cases.push_back({field, value});

    // Both ways through: the stored pair (update) and a new one (insert).
    for (std::string test_id : {"1.1", "1.2"}) {
        for (const auto& c : cases) {
            json body = {{"db_path", path}, {"stage_id", 1}, {"test_id", test_id}, {"status", "Failed"},
                         {"notes", "n"}, {"tester", "t"}};
            body[c.field] = "@value@";
            std::string raw = body.dump();
            // Swaps the marker for the raw value after the body has been written out. The 9 is the
            // length of the marker with its two quotes, seven characters plus two; removing the
            // quotes too is what makes the value a number, array or object and not text.
            raw.replace(raw.find("\"@value@\""), 9, c.value);
            SCOPED_TRACE(raw);
            auto res = client().Post("/api/save-test", raw, "application/json");
            ASSERT_TRUE(res);
            // Unlike create-session, which answers 500 for such a number, save-test reports it in
            // a reply with status 200.
            ASSERT_EQ(res->status, 200);
            auto reply = json::parse(res->body);
            EXPECT_EQ(reply["success"], false);
            // The error must name the offending field in single quotes, so that a client can tell
            // which of its values was refused.
            EXPECT_NE(reply["error"].get<std::string>().find("'" + c.field + "'"), std::string::npos) << reply;
        }
    }
    EXPECT_TRUE(read_file(path) == original) << "the file changed";
}

// ---------------------------------------------------------------- save-test with `expected`

// A save that names what its client last saw of the pair is made only while
// the stored result is still that; else it is refused with what is stored.
class SaveIfUnchanged : public SaveTest {
protected:
    // The JSON library reads a braced list as an object when each element is a pair that starts
    // with a string, so this is an object with two members and not an array.
    const json pair = {{"stage_id", 1}, {"test_id", "1.1"}};

    // Saves as Ben, whereas the stored results in these tests belong to Ana. Finding Ben as tester
    // afterwards therefore shows that the save went through.
    json save_seen(const fs::path& path, const json& expected, const std::string& status = "Passed") const {
        json body = pair;
        body.update({{"db_path", path}, {"status", status}, {"notes", "by Ben"}, {"tester", "Ben"}, {"expected", expected}});
        return save(body);
    }
    // Gives null when the pair has no result, because the non-const operator[] of the JSON library
    // adds a null for a missing key. The reply is a temporary, so adding to it does no harm.
    json shown(const fs::path& path) const { return load(path)["test_results"]["1"]["1.1"]; }
    // A refusal carries the stored result, timestamp included, or null if there is none. Comparing
    // the complete reply also makes sure that nothing else is in it.
    static json refused(const json& current) {
        return {{"success", false}, {"error", "Changed by someone else since you last saw it"}, {"current", current}};
    }
};

TEST_F(SaveIfUnchanged, SavesWhenEveryMemberGivenIsAsStored) {
    fs::path path = make_session();
    // Stored by kind: true is the text "1", which is what the client then reads.
    json first = pair;
    first.update({{"db_path", path}, {"status", true}, {"notes", ""}, {"tester", "Ana"}});
    // Puts Ana's result back before each try, as the try before it has replaced it with Ben's. An
    // ASSERT that fails in here leaves only the lambda, not the test.
    auto store_first = [&] { ASSERT_EQ(save(first)["success"], true); };

    store_first();   // the whole entry echoed: its timestamp is not compared
    EXPECT_EQ(save_seen(path, shown(path)), (json{{"success", true}}));
    EXPECT_EQ(shown(path)["tester"], "Ben");
    // Only the members present are compared: {"notes": ""} matches whatever the status and tester
    // are, and an empty object asks only that the pair has a result.
    for (const json& expected : {json{{"status", "1"}, {"notes", ""}, {"tester", "Ana"}}, json{{"notes", ""}},
                                 json::object()}) {
        SCOPED_TRACE(expected.dump());
        store_first();
        EXPECT_EQ(save_seen(path, expected), (json{{"success", true}}));
        EXPECT_EQ(shown(path)["tester"], "Ben");
    }

    // Null for a pair that has no result yet inserts it.
    json body = {{"db_path", path}, {"stage_id", 2}, {"test_id", "2.0"}, {"status", "Failed"}, {"expected", nullptr}};
    EXPECT_EQ(save(body), (json{{"success", true}}));
    EXPECT_EQ(load(path)["test_results"]["2"]["2.0"]["status"], "Failed");
}

TEST_F(SaveIfUnchanged, RefusesWhenAnyMemberDiffersAndWritesNothing) {
    fs::path path = make_session();
    json first = pair;
    first.update({{"db_path", path}, {"status", "Failed"}, {"notes", ""}, {"tester", "Ana"}});
    ASSERT_EQ(save(first)["success"], true);
    const json stored = shown(path);
    const std::string original = read_file(path);

    // The stored entry is Failed, empty notes and Ana. Comparison is exact, so "failed" differs by
    // case and "Ana " by its last space. In the case with three members two of them match, and the
    // one that differs is enough for a refusal.
    const std::vector<json> stale = {
        {{"status", "Passed"}},
        {{"status", nullptr}},
        {{"status", "failed"}},
        {{"notes", nullptr}},   // empty text is not NULL
        {{"notes", "radio down"}},
        {{"tester", "Ana "}},
        {{"tester", nullptr}},
        {{"status", "Failed"}, {"notes", ""}, {"tester", "Ben"}},
        nullptr,   // no result expected where there is one
    };
    for (const json& expected : stale) {
        SCOPED_TRACE(expected.dump());
        // The same stored entry can be expected in every round because a refused save writes
        // nothing, not even a new timestamp.
        EXPECT_EQ(save_seen(path, expected), refused(stored));
    }
    // An object where the pair has no result: nothing to compare it with.
    json other = {{"db_path", path}, {"stage_id", 1}, {"test_id", "1.2"}, {"status", "Passed"},
                  {"expected", {{"status", "Passed"}}}};
    EXPECT_EQ(save(other), refused(nullptr));
    // An empty object has no member that could differ, yet it is refused too, since it still
    // claims that a result exists. Only null stands for a pair without one.
    other["expected"] = json::object();
    EXPECT_EQ(save(other), refused(nullptr));
    EXPECT_TRUE(read_file(path) == original) << "the file changed";
}

// An uploaded file may hold several rows for a pair: the one compared is the
// one load-results shows, the last.
TEST_F(SaveIfUnchanged, ComparesWithTheRowLoadResultsShows) {
    fs::path path = make_session();
    exec(path, "INSERT INTO test_results (stage_id, test_id, status, notes, tester, timestamp) VALUES "
               "(1, '1.1', 'Failed', NULL, 'Ana', 't1'), (1, '1.1', 'Blocked', NULL, 'Ana', 't2')");
    const std::string original = read_file(path);
    // "Failed" does match the earlier row, t1, but the comparison uses t2, whose status is
    // Blocked, so the save is refused and t2 is returned. Naming Blocked then succeeds.
    EXPECT_EQ(save_seen(path, {{"status", "Failed"}}),
              refused({{"status", "Blocked"}, {"notes", nullptr}, {"tester", "Ana"}, {"timestamp", "t2"}}));
    EXPECT_TRUE(read_file(path) == original) << "the file changed";
    EXPECT_EQ(save_seen(path, {{"status", "Blocked"}}), (json{{"success", true}}));
}

// Client A reads, client B saves, and A's save from what it read is refused
// with B's result; once A has read again its save goes through.
TEST_F(SaveIfUnchanged, AResultSavedBetweenAReadAndAWriteIsNotOverwritten) {
    fs::path path = make_session();
    auto alice = client(), bob = client();
    // Sends through the client passed in, so that each person keeps a client of their own. It
    // throws when there is no reply, since ASSERT can't be used in a lambda that returns a value.
    auto call = [&](httplib::Client& http, const std::string& route, const json& body) {
        auto res = http.Post(route.c_str(), body.dump(), "application/json");
        if (!res) throw std::runtime_error("no reply from " + route);
        return json::parse(res->body);
    };
    // Returns null for a pair without a result, which is also the value that expected takes for
    // that state. What was read can thus be passed on to save_as unchanged.
    auto read_pair = [&](httplib::Client& http) {
        auto results = call(http, "/api/load-results", {{"db_path", path}})["test_results"];
        return results.contains("1") && results["1"].contains("1.1") ? results["1"]["1.1"] : json();
    };
    auto save_as = [&](httplib::Client& http, const std::string& who, const json& seen) {
        json body = pair;
        body.update({{"db_path", path}, {"status", who + " saw it"}, {"tester", who}, {"expected", seen}});
        return call(http, "/api/save-test", body);
    };

    // Once for a pair not yet recorded, once for one that is.
    for (int round = 0; round < 2; ++round) {
        // In the first round Alice reads null, Bob inserts, and Alice is refused although she
        // expected no row. In the second she reads the result she saved at the end of the first,
        // Bob replaces it, and she is refused because the status and tester differ.
        SCOPED_TRACE(round);
        json alice_saw = read_pair(alice);
        ASSERT_EQ(alice_saw.is_null(), round == 0);
        ASSERT_EQ(save_as(bob, "Bob", read_pair(bob))["success"], true);
        const json bobs = read_pair(bob);
        const std::string original = read_file(path);

        EXPECT_EQ(save_as(alice, "Alice", alice_saw), refused(bobs));
        EXPECT_TRUE(read_file(path) == original) << "the file changed";
        // The argument is read again just before the save, so it now holds Bob's result and
        // matches what is stored.
        EXPECT_EQ(save_as(alice, "Alice", read_pair(alice))["success"], true);
        EXPECT_EQ(read_pair(bob)["tester"], "Alice");
    }
}

TEST_F(SaveIfUnchanged, RefusesAnExpectedResultOfAnotherKind) {
    fs::path path = make_session();
    json first = pair;
    first.update({{"db_path", path}, {"status", "Failed"}});
    ASSERT_EQ(save(first)["success"], true);
    const std::string original = read_file(path);

    // What is accepted is null or an object whose status, notes and tester are text or null.
    // Values such as 0, false and an empty array are not taken as null here, although they count
    // as missing in the required fields. In the last case one wrong kind spoils an object whose
    // status does match.
    const std::vector<json> bad = {
        "Failed", 0, 1.5, true, false, json::array(), json::array({"Failed"}),
        {{"status", 5}}, {{"status", true}}, {{"notes", json::array()}}, {{"tester", json::object()}},
        {{"status", "Failed"}, {"tester", 1}},
    };
    for (const json& expected : bad) {
        SCOPED_TRACE(expected.dump());
        EXPECT_EQ(save_seen(path, expected), (json{{"success", false}, {"error", "Invalid expected result"}}));
    }
    EXPECT_TRUE(read_file(path) == original) << "the file changed";
}

// The link lies directly in the temporary directory, so its own location is acceptable, and the
// folder it points into exists. Opening it in a mode that creates files would therefore succeed
// and make planted.db outside the place for sessions.
TEST_F(SaveTest, NeverCreatesAFileThroughADanglingLink) {
    fs::create_directories(temp_dir() / "elsewhere");
    fs::path target = temp_dir() / "elsewhere" / "planted.db";
    fs::path link = temp_dir() / "dangling.db";
    fs::create_symlink(target, link);

    auto saved = save({{"db_path", link}, {"stage_id", 1}, {"test_id", "1.0"}, {"status", "Passed"}});
    EXPECT_EQ(saved["success"], false);
    auto loaded = load(link);
    EXPECT_EQ(loaded["success"], false);
    EXPECT_FALSE(fs::exists(target));
    // The link itself must remain as well: it may not be replaced by a new file of the same name.
    EXPECT_TRUE(fs::is_symlink(link));
}

// Only the final name is refused as a link: a temporary directory reached
// through one (a linked /tmp) still holds sessions.
TEST(SessionFiles, OpenThroughALinkedDirectoryButNotThroughALinkedName) {
    fs::path real = temp_dir() / "real_dir";
    fs::create_directories(real);
    fs::create_directory_symlink(real, temp_dir() / "linked_dir");
    init_db(temp_dir() / "linked_dir" / "x.db");
    // Reading through the real directory shows that the file was made there. The three tables are
    // project_info, test_results and sqlite_sequence, which SQLite adds along with an
    // AUTOINCREMENT table.
    EXPECT_EQ(query(real / "x.db", "SELECT count(*) FROM sqlite_master WHERE type = 'table'"),
              (std::vector<Row>{{integer(3)}}));

    fs::create_symlink(real / "planted.db", temp_dir() / "linked_name.db");
    // The target's directory exists and is writable, as x.db has just been made in it, so the link
    // in the final name is the only reason left for failing.
    EXPECT_THROW(init_db(temp_dir() / "linked_name.db"), std::exception);
    EXPECT_FALSE(fs::exists(real / "planted.db"));
}

// ---------------------------------------------------------------- load-results

class LoadResults : public SaveTest {};

TEST_F(LoadResults, ALaterDuplicateRowWinsButTheFirstKeepsItsPlace) {
    // Two rows for one pair only come from uploaded files: save-test never makes them.
    fs::path path = make_session();
    // The rows get ids 1 to 6 in this order. Stage 2 test 2.1 has ids 1 and 4, and stage 1 test
    // 1.2 has ids 2 and 6. The '1' in the last row is text, but the INTEGER column stores it as
    // the number 1, so that row belongs to the same pair.
    exec(path, "INSERT INTO test_results (stage_id, test_id, status, notes, tester, timestamp) VALUES "
               "(2, '2.1', 'Failed', 'first', 'Ana', 't1'), "
               "(1, '1.2', 'Passed', NULL, 'Ana', 't2'), "
               "(2, '2.0', 'Blocked', NULL, NULL, 't3'), "
               "(2, '2.1', 'Passed', 'second', 'Ben', 't4'), "
               "(1, '1.0', 'Failed', NULL, NULL, 't5'), "
               "('1', '1.2', 'Not Started', 'again', NULL, 't6')");

    // Reads the session directly and not through the reply, because the JSON library sorts the
    // keys of an object and the order of stages and tests would be lost.
    auto order = [&] {
        std::vector<std::pair<Value, std::vector<Value>>> seen;
        for (const auto& stage : read_session(path).results) {
            seen.push_back({stage.stage_id, {}});
            for (const auto& test : stage.tests) seen.back().second.push_back(test.test_id);
        }
        return seen;
    };
    // Stage 2 comes first because row 1 names it, and its test 2.1 stays ahead of 2.0 although the
    // row that supplies its values, id 4, comes after the one for 2.0.
    const std::vector<std::pair<Value, std::vector<Value>>> first_read = {
        {integer(2), {text("2.1"), text("2.0")}}, {integer(1), {text("1.2"), text("1.0")}}};
    EXPECT_EQ(order(), first_read);

    auto results = load(path)["test_results"];
    EXPECT_EQ(results["2"]["2.1"], (json{{"status", "Passed"}, {"notes", "second"}, {"tester", "Ben"}, {"timestamp", "t4"}}));
    EXPECT_EQ(results["1"]["1.2"], (json{{"status", "Not Started"}, {"notes", "again"}, {"tester", nullptr}, {"timestamp", "t6"}}));
    EXPECT_EQ(results["2"]["2.0"]["status"], "Blocked");

    // A save replaces every row of the pair, so no stale row can resurface.
    ASSERT_EQ(save({{"db_path", path}, {"stage_id", 2}, {"test_id", "2.1"}, {"status", "Passed"}, {"notes", "fixed"}})
                  ["success"], true);
    // Both rows keep their ids and receive the same values. Had only row 4 been updated, the old
    // values of row 1 would still be in the file.
    EXPECT_EQ(query(path, "SELECT id, status, notes FROM test_results WHERE test_id = '2.1'"),
              (std::vector<Row>{{integer(1), text("Passed"), text("fixed")}, {integer(4), text("Passed"), text("fixed")}}));
    EXPECT_EQ(order(), first_read);
}

// The reply is written out directly, not through the JSON library: it must
// read back as the library would have written it, byte for byte.
TEST_F(LoadResults, EveryCharacterAndKindOfValueComesBackAsWritten) {
    fs::path path = make_session();
    // Columns without a type, as an uploaded file may have them: numbers stay numbers.
    exec(path, "DROP TABLE test_results; DROP TABLE project_info;"
               "CREATE TABLE project_info (name, value);"
               "CREATE TABLE test_results (id INTEGER PRIMARY KEY, stage_id, test_id, status, notes, tester, timestamp);"
               "INSERT INTO project_info VALUES ('quote \"', 'back\\slash'), (7, 2.5);"
               "INSERT INTO test_results (stage_id, test_id, status, notes, tester, timestamp) VALUES "
               "(1, '1.1', 'Passed', 'a\"b\\c' || char(10, 9, 13, 8, 12, 1, 31, 127) || 'ü ✓ 🛰', 'Ana', 't1'), "
               "(1, 7, 1.5, 2.0, -9223372036854775808, 9223372036854775807), "
               "('x \"y', NULL, NULL, '', 1e300, 0.1), "
               "(2, '2.1', 'Failed', NULL, NULL, 't2'), "
               "('1', '1.0', 'Blocked', NULL, NULL, 't3')");

    auto res = client().Post("/api/load-results", json{{"db_path", path}}.dump(), "application/json");
    ASSERT_TRUE(res);
    const json reply = json::parse(res->body);
    // Parsing and writing again sorts the keys and drops repeated ones, so equality means the
    // reply had sorted keys, none twice, and the library's own escapes and number forms, such as
    // 2.0 and not 2.
    EXPECT_EQ(res->body, reply.dump());

    const json results = {
        {"1", {{"1.1", {{"status", "Passed"}, {"notes", "a\"b\\c\n\t\r\b\f\x01\x1f\x7f" "ü ✓ 🛰"},
                        {"tester", "Ana"}, {"timestamp", "t1"}}},
               {"7", {{"status", 1.5}, {"notes", 2.0}, {"tester", INT64_MIN}, {"timestamp", INT64_MAX}}},
               {"1.0", {{"status", "Blocked"}, {"notes", nullptr}, {"tester", nullptr}, {"timestamp", "t3"}}}}},
        {"x \"y", {{"null", {{"status", nullptr}, {"notes", ""}, {"tester", 1e300}, {"timestamp", 0.1}}}}},
        {"2", {{"2.1", {{"status", "Failed"}, {"notes", nullptr}, {"tester", nullptr}, {"timestamp", "t2"}}}}},
    };
    EXPECT_EQ(reply["test_results"], results);
    EXPECT_EQ(reply["project_info"]["quote \""], "back\\slash");
    // The name was stored as the number 7 and turns into text as a key, while the value 2.5
    // remains a number.
    EXPECT_EQ(reply["project_info"]["7"], 2.5);
    EXPECT_EQ(reply["success"], true);
}

TEST_F(LoadResults, ReturnsEveryProjectRowOfTheFile) {
    fs::path path = make_session();
    // SQLite allows NULL in a TEXT primary key, so the row without a name is legal. It is returned
    // under the key "null".
    exec(path, "INSERT INTO project_info VALUES ('site', 'Roof 3'), ('firmware', NULL), (NULL, 'no name')");
    EXPECT_EQ(load(path)["project_info"], (json{{"project_name", "Rooftop mesh"}, {"tester_name", "Ana"},
                                               {"test_date", "2025-03-04"}, {"site", "Roof 3"},
                                               {"firmware", nullptr}, {"null", "no name"}}));
}

TEST_F(LoadResults, RefusesPathsThatNameNothing) {
    const auto listing = temp_dir_listing();
    // Here a missing, empty or null db_path gets the same error as a bad one, whereas save-test
    // reports missing fields. The last body names a file directly in the temporary directory, so
    // it is refused only because the file doesn't exist.
    for (const json& body : {json::object(), json{{"db_path", ""}}, json{{"db_path", nullptr}},
                             json{{"db_path", "relative.db"}}, json{{"db_path", (temp_dir() / "absent.db").string()}}}) {
        SCOPED_TRACE(body.dump());
        EXPECT_EQ(post("/api/load-results", body), (json{{"success", false}, {"error", "Invalid database path"}}));
    }
    EXPECT_EQ(temp_dir_listing(), listing);
}

// ---------------------------------------------------------------- failures of files and values

// A save never creates a file: a network client must not be able to plant
// names (another program's, or the service's own next ones) in the shared
// directory. An existing empty file still gets the engine's own message.
TEST_F(SaveTest, NeverCreatesAFileButAnEmptyOneGetsTheEnginesMessage) {
    const auto listing = temp_dir_listing();
    // The name lies directly in the temporary directory, so nothing but the absence of the file
    // can be the reason for the refusal.
    fs::path path = temp_dir() / "never_created.db";
    auto saved = save({{"db_path", path}, {"stage_id", 1}, {"test_id", "1.0"}, {"status", "Passed"}});
    EXPECT_EQ(saved, (json{{"success", false}, {"error", "Invalid database path"}}));
    EXPECT_EQ(temp_dir_listing(), listing);

    // SQLite accepts a file of zero length as a database without tables, so opening it works and
    // the first statement fails. The messages differ because saving needs test_results while
    // loading reads project_info first.
    write_file(path, "");
    saved = save({{"db_path", path}, {"stage_id", 1}, {"test_id", "1.0"}, {"status", "Passed"}});
    EXPECT_EQ(saved, (json{{"success", false}, {"error", "no such table: test_results"}}));
    EXPECT_EQ(load(path), (json{{"success", false}, {"error", "no such table: project_info"}}));
    // Still zero bytes: neither request has written so much as a database header.
    EXPECT_EQ(fs::file_size(path), 0u);
}

// Each case builds a file with its own function and names the error expected from either request.
// With project_info present but no results table, loading gets past the first table and fails at
// the second, so both requests name test_results.
TEST_F(SaveTest, FilesThatAreNoSessionReportTheEnginesMessageAndStayUnchanged) {
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> make;
        std::string save_error, load_error;
    };
    const std::vector<Case> cases = {
        {"not a database", [](const fs::path& p) { write_file(p, std::string(2000, 'x')); },
         "file is not a database", "file is not a database"},
        {"other tables", [](const fs::path& p) { exec(p, "CREATE TABLE other (x)"); },
         "no such table: test_results", "no such table: project_info"},
        {"no results table", [](const fs::path& p) { exec(p, "CREATE TABLE project_info (name TEXT PRIMARY KEY, value TEXT)"); },
         "no such table: test_results", "no such table: test_results"},
        {"results without tester",
         [](const fs::path& p) {
             // Starts from a proper session and replaces only its results table, so the missing
             // tester column is what makes both requests fail. SQLite words this differently for
             // an INSERT, which names the table, and for a SELECT, which names just the column.
             init_db(p);
             exec(p, "DROP TABLE test_results; CREATE TABLE test_results (id INTEGER PRIMARY KEY, stage_id INTEGER, "
                     "test_id TEXT, status TEXT, notes TEXT, timestamp TEXT)");
         },
         "table test_results has no column named tester", "no such column: tester"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The address of c minus the start of the vector is the index of the case, 0 to 3, which
        // gives each a file of its own. This holds only while the loop takes c by reference; the
        // address of a copy would not lie in the vector.
        fs::path path = temp_dir() / ("no_session_" + std::to_string(&c - cases.data()) + ".db");
        c.make(path);
        const std::string original = read_file(path);
        EXPECT_EQ(save({{"db_path", path}, {"stage_id", 1}, {"test_id", "1.0"}, {"status", "Passed"}}),
                  (json{{"success", false}, {"error", c.save_error}}));
        EXPECT_EQ(load(path), (json{{"success", false}, {"error", c.load_error}}));
        EXPECT_TRUE(read_file(path) == original) << "the file changed";
    }
}

// A blob has no JSON form at all, and text has one only if it is valid UTF-8. The load must fail
// as a whole and name the column, and not drop or alter the value.
TEST_F(LoadResults, ValuesWithoutAJsonFormAreAClearFailure) {
    struct Case { std::string sql, column, problem; };
    const std::string insert = "INSERT INTO test_results (stage_id, test_id, status, notes, tester, timestamp) VALUES ";
    // CAST to TEXT keeps the bytes without checking them, which is how invalid text gets into the
    // file. X'e282' is the start of a three-byte character with its end missing, and in X'c328'
    // the second byte can't continue the first. X'6869' would be valid text, so it is refused for
    // being a blob and not for its bytes.
    const std::vector<Case> cases = {
        {"UPDATE project_info SET value = X'00ff' WHERE name = 'tester_name'", "value", "binary"},
        {"INSERT INTO project_info VALUES (X'6869', 'blob name')", "name", "binary"},
        {"INSERT INTO project_info VALUES (CAST(X'ff' AS TEXT), 'x')", "name", "UTF-8"},
        {insert + "(X'01', '1.0', 'Passed', NULL, NULL, 't')", "stage_id", "binary"},
        {insert + "(1, CAST(X'e282' AS TEXT), 'Passed', NULL, NULL, 't')", "test_id", "UTF-8"},
        {insert + "(1, '1.0', X'0102', NULL, NULL, 't')", "status", "binary"},
        {insert + "(1, '1.0', 'Passed', CAST(X'c328' AS TEXT), NULL, 't')", "notes", "UTF-8"},
        {insert + "(1, '1.0', 'Passed', NULL, CAST(X'eda080' AS TEXT), 't')", "tester", "UTF-8"},   // a surrogate
        {insert + "(1, '1.0', 'Passed', NULL, NULL, CAST(X'c0af' AS TEXT))", "timestamp", "UTF-8"},  // overlong
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        // A new session for each case means that the file has a single bad value, so the column
        // named in the error can only be meant for that one.
        fs::path path = make_session();
        exec(path, c.sql);
        auto reply = load(path);   // post() has checked the status is 200
        EXPECT_EQ(reply["success"], false);
        std::string error = reply["error"];
        // Looks for the name with its quotes, since a bare word such as "name" or "value" could
        // also occur elsewhere in the message.
        EXPECT_NE(error.find("'" + c.column + "'"), std::string::npos) << error;
        EXPECT_NE(error.find(c.problem), std::string::npos) << error;
    }
}

}  // namespace
}  // namespace meshval::testing
