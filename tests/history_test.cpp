// The change history: who changed what and when, for saves from pages and
// rigs, creations, uploads and copies; refused and failed saves leave no
// entry; the history is the service's own file; a sign-off shows what
// changed after it; and the check names an entry altered or removed.
#include <unistd.h>

#include <atomic>
#include <regex>
#include <thread>

#include "files/kinds.h"
#include "store/history.h"
#include "support.h"

namespace meshval::testing {
namespace {

using nlohmann::json;

// The history lies directly in the server's directory, beside the sessions. The tests below that
// spell its name out expect it as .meshval-history.db.
const fs::path history_path() { return temp_dir() / std::string(history_file_name); }

// Most tests here talk to the service as a page or a rig would: save() writes a result and returns
// the reply unjudged, so a refusal can be looked at, while history() expects success, and
// saves_in() cuts a reply down to what can be compared in one line.
class HistoryTest : public HttpTest {
protected:
    // Stage 1 is filled in, and what a test leaves out of `fields` is left out of the request too:
    // a save without saved_by sends no such member, and one without expected asks for no
    // comparison with what the saver had seen.
    json save(const std::string& db_path, const std::string& test_id, json fields) const {
        json body = {{"db_path", db_path}, {"stage_id", 1}, {"test_id", test_id}};
        // A member of `fields` replaces one of the same name in the body, so a caller can also
        // override the stage or the test.
        body.update(fields);
        return post("/api/save-test", body);
    }
    // The selection is taken by value because the path is added to it. The success check is an
    // EXPECT, since an ASSERT returns without a value and so cannot stand in a function that
    // returns one; the reply in the message then explains what fails further on.
    json history(const std::string& db_path, json selection = json::object()) const {
        selection["db_path"] = db_path;
        auto reply = post("/api/history", selection);
        EXPECT_EQ(reply["success"], true) << reply;
        return reply;
    }
    // What a history reply's save entries say, newest first: test, saver, old and new status.
    static std::vector<std::vector<json>> saves_in(const json& reply) {
        // The first save of a case has a null "old", and reading "status" out of a null value
        // would throw, so null is put in its place. Entries of other kinds, such as the creation,
        // are passed over; a test that cares about them reads the entries itself.
        std::vector<std::vector<json>> saves;
        for (const auto& e : reply["entries"])
            if (e["kind"] == "save")
                saves.push_back({e["test_id"], e["saved_by"], e["old"].is_null() ? json() : e["old"]["status"],
                                 e["new"]["status"]});
        return saves;
    }
};

// Four saves to two cases, then the same history read whole, by case and by page. The second save
// carries the status its page saw, and is accepted because that is what is stored; the third and
// fourth carry none.
TEST_F(HistoryTest, TwoPagesAndARigAreRecordedInOrderWithWhatTheyChanged) {
    const std::string db = new_session({{"project_name", "Mesh 4.2"}, {"tester_name", "Alice"}});
    // Alice's page records a failure; Bruno's page, having seen it, passes the
    // case; a rig records another case without a name; Bruno changes only a note.
    ASSERT_EQ(save(db, "1.0", {{"status", "Failed"}, {"notes", "panic"}, {"tester", "Alice"}, {"saved_by", "Alice"},
                               {"expected", nullptr}})["success"], true);
    // `expected` names the status alone and is still a match, although the stored row also has
    // notes and a tester.
    ASSERT_EQ(save(db, "1.0", {{"status", "Passed"}, {"notes", "panic"}, {"tester", "Alice"}, {"saved_by", "Bruno"},
                               {"expected", {{"status", "Failed"}}}})["success"], true);
    // Neither a name nor a tester is sent. The entry must record that as null and not borrow a
    // name from another save.
    ASSERT_EQ(save(db, "1.1", {{"status", "Blocked"}})["success"], true);
    // The status stays Passed and the notes alone change, which must still give an entry of its
    // own: it is the Passed to Passed line in the list below.
    ASSERT_EQ(save(db, "1.0", {{"status", "Passed"}, {"notes", "fixed in RC2"}, {"tester", "Alice"},
                               {"saved_by", "Bruno"}})["success"], true);

    // With no case selected the reply covers the whole session: four saves and, oldest of all, its
    // creation.
    json all = history(db);
    EXPECT_EQ(saves_in(all), (std::vector<std::vector<json>>{{"1.0", "Bruno", "Passed", "Passed"},
                                                             {"1.1", nullptr, nullptr, "Blocked"},
                                                             {"1.0", "Bruno", "Failed", "Passed"},
                                                             {"1.0", "Alice", nullptr, "Failed"}}));
    // Newest first, so entry 0 is Bruno's change of the note. This is a reference into `all`,
    // which has to stay unchanged while it is used.
    const json& note_change = all["entries"][0];
    // Whole objects are compared, so "old" and "new" must hold the status, notes and tester and
    // nothing more; a timestamp inside them would fail here.
    EXPECT_EQ(note_change["old"], (json{{"status", "Passed"}, {"notes", "panic"}, {"tester", "Alice"}}));
    EXPECT_EQ(note_change["new"], (json{{"status", "Passed"}, {"notes", "fixed in RC2"}, {"tester", "Alice"}}));
    // The address is the connection's, recorded by the service without the request naming it; the
    // test's client connects over loopback.
    EXPECT_EQ(note_change["client"], "127.0.0.1");
    EXPECT_EQ(all["entries"].back()["kind"], "create");
    // The time of a save is the timestamp it wrote.
    auto loaded = post("/api/load-results", {{"db_path", db}});
    EXPECT_EQ(note_change["time"], loaded["test_results"]["1"]["1.0"]["timestamp"]);
    // "Last saved" names who saved, not the tester the row names.
    EXPECT_EQ(all["last_saved"]["1"]["1.0"]["saved_by"], "Bruno");
    // An unnamed save still counts as the last one: the case is listed with a null name, and the
    // address is what tells where it came from.
    EXPECT_EQ(all["last_saved"]["1"]["1.1"]["saved_by"], nullptr);
    EXPECT_EQ(all["last_saved"]["1"]["1.1"]["client"], "127.0.0.1");

    // One case's entries, a page at a time, the stage given as text.
    json first = history(db, {{"stage_id", "1"}, {"test_id", "1.0"}, {"limit", 2}});
    // Case 1.0 has three saves, so a limit of 2 returns Bruno's two and "more" announces Alice's.
    EXPECT_EQ(first["entries"].size(), 2u);
    EXPECT_EQ(first["more"], true);
    // `before` excludes the entry it names: given the id of the second entry, the next page starts
    // with the third. The stage is a number this time and must select the same case as the text
    // "1" did.
    json rest = history(db, {{"stage_id", 1}, {"test_id", "1.0"}, {"before", first["entries"][1]["id"]}});
    EXPECT_EQ(saves_in(rest), (std::vector<std::vector<json>>{{"1.0", "Alice", nullptr, "Failed"}}));
    EXPECT_EQ(rest["more"], false);
    // "last_saved" follows the selection too: the case asked for is there, and 1.1 is not.
    EXPECT_EQ(first["last_saved"], (json{{"1", {{"1.0", all["last_saved"]["1"]["1.0"]}}}}));
}

// Saves are turned down for what the saver had seen, for a bad name, for notes of a wrong type and
// by the engine itself. In each case the reply gives the reason and the history must read as it
// did before.
TEST_F(HistoryTest, RefusedAndFailedSavesAddNone) {
    const std::string db = new_session();
    // This leaves case 1.0 at Failed, which is what the first two cases below conflict with: one
    // claims to have seen Blocked, the other claims to have seen no result.
    ASSERT_EQ(save(db, "1.0", {{"status", "Failed"}, {"saved_by", "Alice"}})["success"], true);
    // A session whose results table lacks the tester column. The request itself is valid, so the
    // save gets as far as the SQL statement and fails there, which is the point at which an entry
    // could be left behind.
    const fs::path no_tester =
        session_file(temp_dir() / "mesh_test_no_tester.db",
                     "DROP TABLE test_results; CREATE TABLE test_results (id INTEGER PRIMARY KEY, "
                     "stage_id INTEGER, test_id TEXT, status TEXT, notes TEXT, timestamp TEXT);");
    struct Case {
        std::string name, db_path;
        json fields;
        std::string error;
    };
    // Every case saves to 1.0. The ones that go to `db` must leave its history alone; the last
    // goes to the file without a tester column, whose history is looked at separately.
    const std::vector<Case> cases = {
        {"seen another result", db, {{"status", "Passed"}, {"expected", {{"status", "Blocked"}}}},
         "Changed by someone else since you last saw it"},
        {"seen none", db, {{"status", "Passed"}, {"expected", nullptr}},
         "Changed by someone else since you last saw it"},
        {"a name too long", db, {{"status", "Passed"}, {"saved_by", std::string(201, 'x')}},
         "saved_by must be text of at most 200 characters"},
        {"a name that is no text", db, {{"status", "Passed"}, {"saved_by", {{"name", "x"}}}},
         "saved_by must be text of at most 200 characters"},
        {"notes that cannot be stored", db, {{"status", "Passed"}, {"notes", {1, 2}}},
         "Field 'notes' is an array, which cannot be stored"},
        {"a file the engine cannot write", no_tester.string(), {{"status", "Passed"}, {"saved_by", "Alice"}},
         "table test_results has no column named tester"},
    };
    // The whole reply is kept, "last_saved" included, so that the comparison after the loop also
    // catches a refused save that changed who saved last.
    const json before = history(db);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json reply = save(c.db_path, "1.0", c.fields);
        EXPECT_EQ(reply["success"], false);
        EXPECT_EQ(reply["error"], c.error);
    }
    EXPECT_EQ(history(db), before);
    // This file was put there by the test and not created through the service, so it has no
    // creation entry either, and the failed save must leave its list empty.
    EXPECT_EQ(history(no_tester.string())["entries"], json::array());
    // 200 characters are not bytes: a name in another script fits.
    std::string long_name;
    // In UTF-8 this letter takes two bytes, so the name is 200 characters in 400 bytes; a limit
    // counted in bytes would refuse it.
    for (int i = 0; i < 200; ++i) long_name += "ü";
    EXPECT_EQ(save(db, "1.1", {{"status", "Passed"}, {"saved_by", long_name}})["success"], true);
}

// One copy is followed from both ends: the source's history names the file it was copied to, and
// the upload of that file starts a history of its own.
TEST_F(HistoryTest, ACreationAnUploadAndACopyAppearWithTheirFiles) {
    const std::string db = new_session();
    ASSERT_EQ(save(db, "1.0", {{"status", "Passed"}})["success"], true);
    auto copied = post("/api/save-db", {{"db_path", db}});
    ASSERT_EQ(copied["success"], true) << copied;
    // The reply gives a bare file name, not a path. It is joined to the temporary directory to
    // read the copy below, and is also what the entries record as their file.
    const std::string copy_name = copied["download_path"];

    json source = history(db);
    std::vector<json> kinds;
    for (const auto& e : source["entries"]) kinds.push_back(e["kind"]);
    EXPECT_EQ(kinds, (std::vector<json>{"copy", "save", "create"}));
    EXPECT_EQ(source["entries"][0]["file"], copy_name);

    const std::string bytes = read_file(temp_dir() / copy_name);
    // The copy is sent back under its own name, so the same text must appear as the file of the
    // copy entry in one history and of the upload entry in the other.
    auto res = client().Post("/api/upload-db", httplib::MultipartFormDataItems{{"file", bytes, copy_name, ""}});
    ASSERT_TRUE(res);
    json uploaded = json::parse(res->body);
    ASSERT_EQ(uploaded["success"], true) << uploaded;
    // The upload is a session with a path of its own. Its history holds one entry, the upload: the
    // creation, save and copy stay with the session they happened to, although the bytes came from
    // it.
    json of_upload = history(uploaded["db_path"]);
    ASSERT_EQ(of_upload["entries"].size(), 1u) << of_upload;
    EXPECT_EQ(of_upload["entries"][0]["kind"], "upload");
    EXPECT_EQ(of_upload["entries"][0]["file"], copy_name);
    EXPECT_EQ(of_upload["entries"][0]["client"], "127.0.0.1");
}

// The list shows a copy as one, and what is set aside only as set aside,
// until it is put back; the file itself is never touched.
TEST_F(HistoryTest, TheListShowsUploadsAsCopiesAndSessionsSetAside) {
    const std::string db = new_session();
    // The content is read before anything is set aside. It serves both as the upload and as the
    // reference that the original file is compared with later.
    const std::string bytes = read_file(db);
    auto res = client().Post("/api/upload-db", httplib::MultipartFormDataItems{{"file", bytes, "lab-a.db", ""}});
    ASSERT_TRUE(res);
    const std::string copy = json::parse(res->body)["db_path"];
    // The list is fetched anew at each call, so it shows the state at that moment. A path that is
    // not in the list gives null.
    auto listed = [&](const std::string& path) {
        json list = json::parse(client().Get("/api/sessions")->body);
        for (const auto& s : list["sessions"])
            if (s["db_path"] == path) return s;
        return json();
    };
    const json plain = listed(db);
    // A plain session has no such members at all, as opposed to members that are null or false.
    EXPECT_FALSE(plain.contains("uploaded_from") || plain.contains("set_aside")) << plain;
    EXPECT_EQ(listed(copy)["uploaded_from"], "lab-a.db");
    EXPECT_TRUE(std::regex_match(listed(copy)["uploaded"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));

    // Content and modification time are both compared, as a mark written into the session and
    // taken out again could leave equal bytes behind.
    const auto before = fs::last_write_time(db);
    EXPECT_EQ(post("/api/set-aside", {{"db_path", db}, {"set_aside", true}}), (json{{"success", true}, {"set_aside", true}}));
    EXPECT_EQ(listed(db)["set_aside"], true);
    EXPECT_EQ(read_file(db), bytes);
    EXPECT_EQ(fs::last_write_time(db), before);
    ASSERT_EQ(post("/api/set-aside", {{"db_path", db}, {"set_aside", false}})["success"], true);
    // Putting a session back removes the member; it does not stay as false.
    EXPECT_FALSE(listed(db).contains("set_aside"));
    const json entries = history(db)["entries"];
    std::vector<json> kinds;
    for (const auto& e : entries) kinds.push_back(e["kind"]);
    // Setting aside and putting back are changes too and have an entry each, newest first.
    EXPECT_EQ(kinds, (std::vector<json>{"put-back", "set-aside", "create"}));

    // One body lacks the flag and the other gives it as text. A missing flag is not read as false,
    // and "yes" is not read as true.
    for (const json& bad : {json{{"db_path", db}}, json{{"db_path", db}, {"set_aside", "yes"}}})
        EXPECT_EQ(post("/api/set-aside", bad)["error"], "set_aside must be true or false");
    // The flag is valid here and the file does not exist, so the path is what is refused.
    EXPECT_EQ(post("/api/set-aside", {{"db_path", temp_dir() / "none.db"}, {"set_aside", true}})["error"],
              "Invalid database path");
}

TEST_F(HistoryTest, ASignOffShowsEachCaseChangedSinceWithWhoChangedIt) {
    // Signs two results, changes one through the service and one behind its back, and expects both
    // to be found but told apart; then a second sign-off becomes the point that changes are
    // counted from.
    const std::string db = new_session();
    ASSERT_EQ(save(db, "1.0", {{"status", "Passed"}, {"tester", "Alice"}})["success"], true);
    ASSERT_EQ(save(db, "1.1", {{"status", "Blocked"}})["success"], true);
    auto signed_off = post("/api/sign-off", {{"db_path", db}, {"signed_by", "Dana"}, {"note", "RC1"}});
    ASSERT_EQ(signed_off["success"], true) << signed_off;
    // The counts are by status: one Passed for 1.0 and one Blocked for 1.1.
    EXPECT_EQ(signed_off["sign_off"]["counts"], (json{{"Blocked", 1}, {"Passed", 1}}));

    auto state = post("/api/sign-offs", {{"db_path", db}});
    EXPECT_EQ(state["changed"], false);
    // With nothing changed, the digest kept at the sign-off equals the one taken of the results
    // now. That equality is how a client can see for itself that the signed results still stand.
    EXPECT_EQ(state["sign_offs"][0]["results_digest"], state["results_digest"]);
    EXPECT_EQ(state["sign_offs"][0]["history_digest"], signed_off["sign_off"]["history_digest"]);

    // A save through the service, and a change made to the file by another program.
    ASSERT_EQ(save(db, "1.0", {{"status", "Failed"}, {"tester", "Alice"}, {"saved_by", "Bruno"}})["success"], true);
    // The connection is a temporary and closes at the end of the statement, so no lock of it is
    // left when the next request reads the file.
    SQLite::Database(db, SQLite::OPEN_READWRITE)
        .exec("UPDATE test_results SET status = 'Passed' WHERE test_id = '1.1'");

    state = post("/api/sign-offs", {{"db_path", db}});
    EXPECT_EQ(state["changed"], true);
    // ASSERT, because the two elements are indexed below. They come in the order of their cases,
    // 1.0 before 1.1, not in the order of the changes' kinds.
    ASSERT_EQ(state["changed_since"].size(), 2u) << state;
    EXPECT_EQ(state["changed_count"], 2);
    const json& saved = state["changed_since"][0];
    EXPECT_EQ(saved["test_id"], "1.0");
    EXPECT_EQ(saved["signed"]["status"], "Passed");
    EXPECT_EQ(saved["current"]["status"], "Failed");
    // One save and not two: Alice's save of this case came before the sign-off and is not part of
    // what changed since.
    ASSERT_EQ(saved["saves"].size(), 1u);
    EXPECT_EQ(saved["saves"][0]["saved_by"], "Bruno");
    // The save recorded after the sign-off accounts for the current result, so nothing from
    // outside is reported.
    EXPECT_EQ(saved["outside"], false);
    // The row differs from the signed one and the history has no save to explain it. That
    // combination, a change with an empty list of saves, is what "outside" reports.
    const json& outside = state["changed_since"][1];
    EXPECT_EQ(outside["test_id"], "1.1");
    EXPECT_EQ(outside["signed"]["status"], "Blocked");
    EXPECT_EQ(outside["current"]["status"], "Passed");
    EXPECT_EQ(outside["saves"], json::array());
    EXPECT_EQ(outside["outside"], true);

    // Signed off again, as it now is.
    ASSERT_EQ(post("/api/sign-off", {{"db_path", db}, {"signed_by", "Dana"}})["success"], true);
    state = post("/api/sign-offs", {{"db_path", db}});
    // The newest sign-off comes first, so index 0 is the one just made, with a null note since
    // none was given, and index 1 is the earlier RC1.
    EXPECT_EQ(state["sign_offs"].size(), 2u);
    EXPECT_EQ(state["sign_offs"][0]["note"], nullptr);
    EXPECT_EQ(state["sign_offs"][1]["note"], "RC1");
    // Changes are counted from the newest sign-off, so the results that differed from RC1 no
    // longer count, the outside change included.
    EXPECT_EQ(state["changed"], false);
    EXPECT_EQ(state["changed_since"], json::array());
}

// However long a campaign runs after its sign-off, the answer stays the
// newest save a case and a bounded number of cases, and says how many changed.
TEST_F(HistoryTest, WhatChangedSinceASignOffStaysBounded) {
    const std::string db = new_session();
    // Signed while the session has no results, so each case saved from here on counts as changed.
    ASSERT_EQ(post("/api/sign-off", {{"db_path", db}, {"signed_by", "Dana"}})["success"], true);
    // Each save is signed with its own status, so that the single save kept in the reply can be
    // recognised: the fifth must come back, with the fourth, Failed, as its old result.
    for (const char* status : {"Failed", "Blocked", "Passed", "Failed", "Passed"})
        ASSERT_EQ(save(db, "1.0", {{"status", status}, {"saved_by", status}})["success"], true);
    // 205 further cases with 1.0 make 206 changed. The count must say 206 although the list stops
    // at 100.
    for (int n = 0; n < 205; ++n)
        ASSERT_EQ(save(db, "x." + std::to_string(n), {{"status", "Passed"}})["success"], true);

    const json state = post("/api/sign-offs", {{"db_path", db}});
    EXPECT_EQ(state["changed_count"], 206);
    ASSERT_EQ(state["changed_since"].size(), 100u);
    // 1.0 sorts ahead of the cases named x., so it is among the hundred listed, at the front.
    const json& first = state["changed_since"][0];
    ASSERT_EQ(first["test_id"], "1.0");
    ASSERT_EQ(first["saves"].size(), 1u) << "the newest save alone";
    EXPECT_EQ(first["saves"][0]["saved_by"], "Passed");
    EXPECT_EQ(first["saves"][0]["old"]["status"], "Failed");
    // The older four saves are left out of the reply, which must not make the change look like one
    // from outside.
    EXPECT_EQ(first["outside"], false);
}

// The sign-offs' reply is written a piece at a time; it must read exactly as
// the tree of it dumps: members by name, texts escaped alike.
TEST_F(HistoryTest, TheSignOffsReplyReadsAsItsTreeDumps) {
    const std::string db = new_session();
    // The notes need each kind of escaping: a tab with a short form, quotes, a backslash, a
    // control character without a short form, and letters outside ASCII. The blank after \x01 also
    // ends the hex escape in the C++ literal.
    ASSERT_EQ(save(db, "1.0", {{"status", "Passed"}, {"notes", "tab\t \"quoted\" \\ \x01 é ✓"}})["success"], true);
    // The stage is sent as text here and the test as a number in the next save, so the reply is
    // built from cases that were addressed in both forms.
    ASSERT_EQ(post("/api/save-test", {{"db_path", db}, {"stage_id", "1"}, {"test_id", "1.0"}, {"status", "Failed"},
                                      {"saved_by", "Ünal \"Ü\""}})["success"], true);
    ASSERT_EQ(post("/api/save-test", {{"db_path", db}, {"stage_id", 2}, {"test_id", 7}, {"status", "Blocked"}})["success"],
              true);
    // A row with nothing but its case leaves the status, notes, tester and timestamp null, so the
    // signed results contain nulls that the reply has to write out once the row is deleted below.
    SQLite::Database(db, SQLite::OPEN_READWRITE)
        .exec("INSERT INTO test_results (stage_id, test_id) VALUES (3, '3.0')");
    ASSERT_EQ(post("/api/sign-off", {{"db_path", db}, {"signed_by", "Dana"}, {"note", "RC\n1"}})["success"], true);
    // This save falls between the two sign-offs, so it differs from the first and is already part
    // of the second; it does not count among the changes at the end.
    ASSERT_EQ(save(db, "1.0", {{"status", "Passed"}, {"saved_by", "Bruno"}})["success"], true);
    ASSERT_EQ(post("/api/sign-off", {{"db_path", db}, {"signed_by", "Dana"}})["success"], true);
    ASSERT_EQ(save(db, "1.1", {{"status", "Failed"}})["success"], true);
    SQLite::Database(db, SQLite::OPEN_READWRITE).exec("DELETE FROM test_results WHERE stage_id = 3");

    // Posted through the client itself because the raw text of the answer is needed, not the
    // parsed value.
    auto res = client().Post("/api/sign-offs", json{{"db_path", db}}.dump(), "application/json");
    ASSERT_TRUE(res);
    const json state = json::parse(res->body);
    // json keeps object members sorted by name and dumps without blanks, so parsing the text and
    // dumping it again gives the same bytes only if the service wrote sorted members, no spacing
    // and the same escapes.
    EXPECT_EQ(state.dump(), res->body);
    EXPECT_EQ(state["sign_offs"].size(), 2u);
    EXPECT_EQ(state["changed_count"], 2) << "1.1 added, 3.0 gone: " << state;
}

// A check made while saves go on finds the chain whole: what is saved after
// it began is not taken for an entry removed.
TEST_F(HistoryTest, ACheckWhileSavesGoOnFindsTheChainWhole) {
    // One thread saves while this one asks for checks, so that a check is likely to start between
    // two entries and see the chain grow under it.
    const std::string db = new_session();
    std::atomic<bool> done{false};
    std::thread saver([&] {
        // The 300 saves go round twenty cases, 1.0 to 1.19. `done` is set after the last reply, so
        // the loop below keeps checking for as long as entries are being added.
        for (int n = 0; n < 300; ++n) save(db, "1." + std::to_string(n % 20), {{"status", n % 2 ? "Passed" : "Failed"}});
        done = true;
    });
    int checks = 0;
    while (!done) {
        const json check = json::parse(client().Get("/api/history-check")->body);
        EXPECT_EQ(check["intact"], true) << check;
        ++checks;
    }
    saver.join();
    // More than one check has to have run, or the test would say little about checks that overlap
    // saves.
    EXPECT_GT(checks, 1);
    const json after = json::parse(client().Get("/api/history-check")->body);
    EXPECT_EQ(after["intact"], true);
    // The creation and the 300 saves make 301 entries, the least a check may report as looked at
    // once the saver has finished.
    EXPECT_GE(after["checked"].get<int>(), 301);
}

// A request that names the history, directly, through a link or by its write-ahead file, gets the
// same answer as one with a bad path, on the routes that read and on those that write.
TEST_F(HistoryTest, TheHistoryIsNoClientsFile) {
    const std::string db = new_session();
    ASSERT_EQ(save(db, "1.0", {{"status", "Passed"}})["success"], true);
    // The save above makes the service create its history, so the refusals below are about a file
    // that is there and not about a missing one.
    ASSERT_TRUE(fs::exists(history_path()));
    // A link with a session's name leads to the history all the same.
    const fs::path link = temp_dir() / "mesh_test_link.db";
    fs::create_symlink(history_path(), link);
    for (const fs::path& named : {history_path(), link, fs::path(history_path().string() + "-wal")}) {
        SCOPED_TRACE(named);
        for (const char* route : {"/api/load-results", "/api/save-db", "/api/export-report", "/api/history",
                                  "/api/sign-offs"})
            EXPECT_EQ(post(route, {{"db_path", named}})["error"], "Invalid database path") << route;
        // These two routes need more than a path, so they get complete bodies; with a member
        // missing, the refusal could be about that instead of the path.
        const json save = {{"db_path", named}, {"stage_id", 1}, {"test_id", "1.0"}, {"status", "x"}};
        EXPECT_EQ(post("/api/save-test", save)["error"], "Invalid database path");
        EXPECT_EQ(post("/api/sign-off", {{"db_path", named}, {"signed_by", "x"}})["error"], "Invalid database path");
        // Downloads take a file name and not a path, so this way in is tried with the last
        // component of each name.
        auto download = client().Get(("/api/download-report/" + named.filename().string()).c_str());
        ASSERT_TRUE(download);
        EXPECT_EQ(download->status, 404);
    }
    auto listed = json::parse(client().Get("/api/sessions")->body);
    for (const auto& s : listed["sessions"]) EXPECT_EQ(std::string(s["file"]).find(".meshval"), std::string::npos) << s;
    fs::remove(link);
    // `struct` has to be written out, since the function stat hides the type of the same name.
    struct stat st;
    ASSERT_EQ(::stat(history_path().c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also holds and leaves the permissions: read
    // and write for the owner, nothing for group and others.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "readable by the service alone";
}

// A history the service cannot trust as its own is not written to, and
// nothing it would record is done either.
TEST(HistoryFile, ANameTakenByAnotherFileOrALinkStopsChangesAndSaysWhy) {
    // Each round gets a directory and a server of its own, with the history's name taken before
    // the server starts. The server comes up all the same, and the save is what reports the
    // trouble.
    for (const char* taken : {"link", "folder"}) {
        SCOPED_TRACE(taken);
        const fs::path dir = temp_dir() / (std::string("taken-") + taken);
        fs::create_directories(dir);
        const fs::path name = dir / std::string(history_file_name);
        // The link dangles: elsewhere.db does not exist. SQLite would create it if the link were
        // followed, which is what the check at the end of the round looks for.
        if (std::string(taken) == "link") fs::create_symlink(dir / "elsewhere.db", name);
        else fs::create_directories(name);
        const fs::path session = session_file(dir / "mesh_test_taken.db");
        const std::string bytes = read_file(session);
        RunningServer server(workspace_at(dir));
        auto reply = json::parse(server.client()
                                     .Post("/api/save-test",
                                           json{{"db_path", session}, {"stage_id", 1}, {"test_id", "1.0"},
                                                {"status", "Passed"}}.dump(), "application/json")
                                     ->body);
        EXPECT_EQ(reply["success"], false);
        EXPECT_EQ(reply["error"], "The change history failed: .meshval-history.db is not a regular file of the "
                                  "service's own");
        // Compared inside EXPECT_TRUE so that a failure prints the message and not two database
        // files.
        EXPECT_TRUE(read_file(session) == bytes) << "the session changed";
        EXPECT_FALSE(fs::exists(dir / "elsewhere.db"));
    }
}

// A folder of its own with its history and one session made in it, for the
// tests that call the store directly.
struct InProcess {
    // The creation is recorded without a name and with "rig" as its client, so a history read from
    // here has one entry before a test has done anything.
    explicit InProcess(const char* name)
        : dir(made(temp_dir() / name)), workspace(workspace_at(dir)), history(workspace),
          session(create_session(history, workspace, {{"project_name", std::string("x")}}, {{}, "rig"})) {}
    // The folder has to exist before workspace_at is given it. Making it inside the initializer of
    // `dir` places that step ahead of the members that follow.
    static fs::path made(fs::path folder) {
        fs::create_directories(folder);
        return folder;
    }
    // Members are built in the order they are declared, and each one here needs those above it:
    // the workspace its folder, the history its workspace, the session both. Moving one changes
    // that order, whatever the initializer list says.
    fs::path dir;
    Workspace workspace;
    History history;
    fs::path session;
};

// The session's commit fails after the entry was written (another program
// reads the file for longer than the save may wait): the entry is voided.
TEST(HistoryFile, ASaveWhoseCommitFailsLeavesNoEntry) {
    // First the save runs into a held read lock and must leave neither result nor entry; then the
    // same save is made again without the reader and must go through.
    InProcess store("failed-commit");
    History& history = store.history;
    const fs::path& session = store.session;
    // The last field is the result the saver had seen; with none given the save compares nothing,
    // so the held lock is the reason left for it to fail.
    const ResultRecord record{std::int64_t(1), std::string("1.0"), std::string("Passed"), {}, {}, std::nullopt};
    {
        SQLite::Database reader(session.string(), SQLite::OPEN_READONLY);
        // A deferred transaction takes no lock when it begins; the SELECT after it does, and the
        // lock lasts until the transaction ends with this block. Without the read there would be
        // nothing in the save's way.
        SQLite::Transaction reading(reader, SQLite::TransactionBehavior::DEFERRED);
        reader.execAndGet("SELECT count(*) FROM test_results");
        LockWait brief;
        // The save may wait 200 ms for the lock, far less than the reader holds it, so the wait
        // runs out and the test stays short.
        brief.until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        try {
            record_result(history, session, record, {"Alice", "rig"}, brief);
            ADD_FAILURE() << "the save went through a held read lock";
        } catch (const std::exception& e) {
            EXPECT_STREQ(e.what(), "database is locked");
        }
    }
    EXPECT_TRUE(read_session(session).results.empty());
    HistoryPage page = read_history(history, session, {});
    // The creation is the one entry shown, and last_saved is empty as well: a voided entry counts
    // nowhere as a save.
    ASSERT_EQ(page.entries.size(), 1u);
    EXPECT_EQ(page.entries[0].kind, entry_kind::create);
    EXPECT_TRUE(page.last_saved.empty());
    // Voiding must also keep the chain sound. An entry that had simply been deleted would be
    // reported as removed.
    EXPECT_EQ(check_history(history).fault_count, 0u);

    record_result(history, session, record, {"Alice", "rig"});
    EXPECT_EQ(read_history(history, session, {}).entries.size(), 2u);
}

// What an importer writes: every result of a batch with its entry, in one
// transaction, or none of them.
TEST(HistoryFile, ABatchOfResultsIsRecordedWholeOrNotAtAll) {
    // A batch that names one case twice is recorded result by result; then a batch with one
    // refused result, and one under a kind that is not allowed, must leave everything as it was.
    InProcess store("batch");
    History& history = store.history;
    const fs::path& session = store.session;
    // The stage is given as text on purpose: the entry is later expected to hold the integer 1, as
    // the session has it.
    auto result = [](const char* test, const char* status, std::optional<SeenResult> seen = std::nullopt) {
        return ResultRecord{std::string("1"), std::string(test), std::string(status), {}, {}, std::move(seen)};
    };
    const Author importer{"ci", "10.0.0.9"};
    ASSERT_TRUE(record_results(history, session, {result("1.0", "Passed"), result("1.1", "Failed"),
                                                 result("1.0", "Blocked")}, importer, "import").saved);
    HistoryPage page = read_history(history, session, {});
    // Three results and the creation make four. 1.0 occurs twice in the batch and gets an entry
    // for each time.
    ASSERT_EQ(page.entries.size(), 4u);   // newest first, the creation last
    std::vector<std::string> seen;
    // An entry becomes one line of kind, test and status. The creation has neither test nor
    // status, and display_text shows a null as None.
    for (const auto& e : page.entries)
        seen.push_back(e.kind + " " + display_text(e.test_id) + " " + display_text(e.after.status));
    EXPECT_EQ(seen, (std::vector<std::string>{"import 1.0 Blocked", "import 1.1 Failed", "import 1.0 Passed",
                                             "create None None"}));
    // The later result for 1.0 has the earlier one of the same batch as its "before", so results
    // within a batch build on each other in the order given.
    EXPECT_EQ(page.entries[0].before->status, Value(std::string("Passed")));
    EXPECT_EQ(page.entries[0].stage_id, Value(std::int64_t(1))) << "the stage as the session stores it";
    EXPECT_EQ(page.entries[0].saved_by, "ci");
    EXPECT_EQ(page.entries[0].client, "10.0.0.9");

    // One refused result (it saw no result where there is one) stops the whole batch.
    const SeenResult none_yet{false, {}, {}, {}};
    // 1.2 comes first and could be saved on its own; 1.1 then claims to have seen no result
    // although Failed is stored. What was done for 1.2 has to be undone with it.
    SaveOutcome refused = record_results(history, session, {result("1.2", "Passed"), result("1.1", "Passed", none_yet)},
                                         importer, "import");
    EXPECT_FALSE(refused.saved);
    EXPECT_EQ(read_history(history, session, {}).entries.size(), 4u);
    // Still the two cases 1.0 and 1.1: a third would be the 1.2 of the refused batch.
    EXPECT_EQ(read_session(session).results[0].tests.size(), 2u);
    // "save" is not accepted as the kind of a batch. This is a mistake of the caller and throws,
    // where a conflict with a stored result is reported in the outcome.
    EXPECT_THROW(record_results(history, session, {result("1.2", "Passed")}, importer, "save"), std::invalid_argument);
    EXPECT_EQ(check_history(history).fault_count, 0u);
}

// Each case alters the history of a fresh server as a tool from outside
// would while the service is stopped (a running one keeps the file to
// itself), and the check of the service started again names the entry.
TEST(HistoryCheck, NamesTheEntryAlteredOrRemoved) {
    // `sql` is run on the history file between two runs of the service, and `problems` is exactly
    // what the check must then report, entry by entry.
    struct Case {
        std::string name, sql;
        json problems;
    };
    // Entries: 1 create, 2 to 4 saves, 5 sign-off, 6 save.
    const std::vector<Case> cases = {
        {"nothing", "", json::array()},
        {"a status rewritten", "UPDATE entries SET new_status = 'Passed' WHERE id = 3",
         {{{"entry", 3}, {"problem", "altered"}}}},
        {"who saved rewritten", "UPDATE entries SET saved_by = 'Alice' WHERE id = 2",
         {{{"entry", 2}, {"problem", "altered"}}}},
        {"an entry and its digest swapped for another's",
         "UPDATE entries SET (new_status, digest) = (SELECT new_status, digest FROM entries WHERE id = 4) WHERE id = 3",
         {{{"entry", 3}, {"problem", "altered"}}}},
        {"an entry removed", "DELETE FROM entries WHERE id = 3", {{{"entry", 3}, {"problem", "removed"}}}},
        {"the newest entries removed", "DELETE FROM entries WHERE id >= 5",
         {{{"entry", 5}, {"problem", "removed"}}, {{"entry", 6}, {"problem", "removed"}}}},
        {"a signed result rewritten", "UPDATE signed_results SET status = 'Failed' WHERE place = 0",
         {{{"entry", 5}, {"problem", "signed results altered"}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // c refers to an element of `cases`, so the distance from the start of the vector is its
        // index: the directories are check-0, check-1 and so on, and no case sees another's
        // history.
        const fs::path dir = temp_dir() / ("check-" + std::to_string(&c - cases.data()));
        fs::create_directories(dir);
        {
            // The block ends this server before the file is altered, and the next one starts on
            // what was left on the disk.
            RunningServer server(workspace_at(dir));
            auto post = [&](const char* route, const json& body) {
                return json::parse(server.client().Post(route, body.dump(), "application/json")->body);
            };
            const std::string db = post("/api/create-session", json::object())["db_path"];
            // These become entries 2, 3 and 4 with Failed, Blocked and Passed. Entry 3 must not be
            // Passed already, or the rewritten status above would change nothing.
            for (const char* status : {"Failed", "Blocked", "Passed"})
                ASSERT_EQ(post("/api/save-test", {{"db_path", db}, {"stage_id", 1}, {"test_id", "1.0"},
                                                  {"status", status}, {"saved_by", "Bruno"}})["success"], true);
            ASSERT_EQ(post("/api/sign-off", {{"db_path", db}, {"signed_by", "Dana"}})["success"], true);
            // Entry 6 comes after the sign-off, so that the newest entries can be removed as a
            // pair: no later entry remains whose link to them would be broken, and both must still
            // be missed.
            const json last = {{"db_path", db}, {"stage_id", 1}, {"test_id", "1.1"}, {"status", "Passed"}};
            ASSERT_EQ(post("/api/save-test", last)["success"], true);
        }
        // The case named "nothing" has no statement. It shows that stopping and starting the
        // service alone raises no problem.
        if (!c.sql.empty())
            SQLite::Database((dir / std::string(history_file_name)).string(), SQLite::OPEN_READWRITE).exec(c.sql);

        RunningServer server(workspace_at(dir));
        auto check = json::parse(server.client().Get("/api/history-check")->body);
        EXPECT_EQ(check["problems"], c.problems) << check;
        EXPECT_EQ(check["intact"], c.problems.empty());
        EXPECT_EQ(check["problem_count"], c.problems.size());
    }
}

}  // namespace
}  // namespace meshval::testing
