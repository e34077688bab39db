// import-results over HTTP: what it records beside what people recorded and
// what it answers; every refusal leaves the session and its history as they
// were; each case written is one history entry; and a session exported and
// imported into a new one holds the same results.
#include <future>
#include <regex>

#include "junit_fixtures.h"
#include "support.h"

namespace meshval::testing {
namespace {

using nlohmann::json;

// Sends JUnit files to import-results as multipart forms and checks the reply, the stored results
// and the history against each other. The helpers wrap the routes the tests combine: one imports,
// one saves by hand as a person would, and the others read results and history back. Most checks
// follow from who wrote a case last, since a person's differing result is kept unless replacement
// is asked for, while an import's own result is written over. The order of calls within a test
// therefore matters, each step building on the session the earlier ones left.
class ImportTest : public HttpTest {
protected:
    // The form as a page sends it: the file, then the text fields.
    json import(const std::string& db_path, const std::string& xml, httplib::MultipartFormDataItems fields = {},
                const std::string& filename = "rig.xml") const {
        httplib::MultipartFormDataItems items = {{"file", xml, filename, "application/xml"}};
        // An empty db_path leaves the part out of the form altogether, which is how the refusal
        // test sends a form without one.
        if (!db_path.empty()) items.push_back({"db_path", db_path, "", ""});
        items.insert(items.end(), fields.begin(), fields.end());
        auto res = client().Post("/api/import-results", items);
        // An ASSERT macro returns without a value and cannot be used in a function returning json,
        // so a lost connection is thrown and ends the test.
        if (!res) throw std::runtime_error("no reply from import-results");
        // A refused import is answered with 200 as well. What tells it apart is success in the
        // body, which is left to the caller.
        EXPECT_EQ(res->status, 200) << res->body;
        return json::parse(res->body);
    }
    json save(const std::string& db_path, const std::string& test_id, json fields) const {
        json body = {{"db_path", db_path}, {"stage_id", 1}, {"test_id", test_id}};
        // update overwrites keys already present, so fields can replace the defaults: a stage_id
        // of 5 in fields wins over the 1 set above.
        body.update(fields);
        return post("/api/save-test", body);
    }
    json results(const std::string& db_path) const {
        return post("/api/load-results", {{"db_path", db_path}})["test_results"];
    }
    json entries(const std::string& db_path) const {
        // The limit must stay above what a test writes, or the counts taken from this list fall
        // short. The most here comes from the test with 20 rounds, with 40 saves and at most 40
        // imported cases.
        return post("/api/history", {{"db_path", db_path}, {"limit", 500}})["entries"];
    }
    // Each history entry of kind import, newest first: its test, saved_by and new status.
    std::vector<std::vector<json>> imports_in(const std::string& db_path) const {
        std::vector<std::vector<json>> found;
        for (const auto& e : entries(db_path))
            if (e["kind"] == "import") found.push_back({e["test_id"], e["saved_by"], e["new"]["status"]});
        return found;
    }
    // Turns each item into text such as 1:1.1, stage before test, so that a whole list can be
    // compared at once, order included.
    static std::vector<std::string> ids_in(const json& list) {
        std::vector<std::string> ids;
        for (const auto& item : list) ids.push_back(std::to_string(item["stage_id"].get<int>()) + ":" +
                                                    item["test_id"].get<std::string>());
        return ids;
    }
};

TEST_F(ImportTest, RecordsNewAndImportedCasesKeepsAPersonsAndAnswersForEveryTestcase) {
    const std::string db = new_session({{"project_name", "Mesh 4.2"}});
    // Saved by hand before the import, so that the file's failing 1.0 meets a person's result.
    ASSERT_EQ(save(db, "1.0", {{"status", "Passed"}, {"notes", "checked by hand"}, {"tester", "Bruno"}})["success"], true);
    const std::string xml = suite_of(testcase("1.0 boot", "<failure message=\"no beacon\"/>") +   // line 3
                                     testcase("1.1 bring-up") +                                    // line 4
                                     testcase("1.2 first run", "<failure message=\"lost\"/>") +     // line 5
                                     testcase("roaming after reboot") +                             // line 6
                                     testcase("rerun", with_property("test_id", "1.2")) +           // line 7
                                     testcase("soak", with_property("test_id", "9.9")));            // line 8

    json reply = import(db, xml, {{"saved_by", "ci-runner", "", ""}});
    ASSERT_EQ(reply["success"], true) << reply;
    // Six testcases are accounted for: 1.1 and 1.2 are recorded, 1.0 is kept, two match no case,
    // and the second testcase for 1.2 makes one duplicate.
    EXPECT_EQ(reply["counts"], (json{{"recorded", 2}, {"kept", 1}, {"unchanged", 0}, {"without_result", 0},
                                     {"unmatched", 2}, {"duplicates", 1}}));
    EXPECT_EQ(ids_in(reply["recorded"]), (std::vector<std::string>{"1:1.1", "1:1.2"}));
    EXPECT_EQ(reply["recorded"][1]["status"], "Passed");
    EXPECT_EQ(reply["recorded"][1]["testcase"], (json{{"name", "rerun"}, {"line", 7}}));
    ASSERT_EQ(reply["kept"].size(), 1u);
    // A reference into reply, valid until reply is assigned again below.
    const json& kept = reply["kept"][0];
    EXPECT_EQ(kept["test_id"], "1.0");
    EXPECT_EQ(kept["current"]["notes"], "checked by hand");
    EXPECT_EQ(kept["current"]["tester"], "Bruno");
    // The kept entry shows both sides, the stored result and the one the file would have written,
    // with saved_by as the tester of the latter.
    EXPECT_EQ(kept["in_file"]["status"], "Failed");
    EXPECT_EQ(kept["in_file"]["tester"], "ci-runner");
    EXPECT_EQ(reply["unmatched"], (json{{{"name", "roaming after reboot"}, {"line", 6},
                                         {"reason", "no test_id or case_id property, and no case id first in its name"}},
                                        {{"name", "soak"}, {"line", 8},
                                         {"reason", "its property names 9.9, which is no case of the campaign"}}}));
    EXPECT_EQ(reply["duplicates"][0]["test_id"], "1.2");
    EXPECT_EQ(reply["duplicates"][0]["testcase"]["line"], 7);
    // Lists the testcases that claimed the case in file order, including the one whose result was
    // used.
    EXPECT_EQ(reply["duplicates"][0]["testcases"], (json{{{"name", "1.2 first run"}, {"line", 5}},
                                                         {{"name", "rerun"}, {"line", 7}}}));

    json stored = results(db);
    EXPECT_EQ(stored["1"]["1.0"]["notes"], "checked by hand");
    EXPECT_EQ(stored["1"]["1.1"]["status"], "Passed");
    EXPECT_EQ(stored["1"]["1.1"]["tester"], "ci-runner");
    // The file gives this testcase no text of its own, so the notes say where the result came
    // from.
    EXPECT_EQ(stored["1"]["1.1"]["notes"], "Imported from JUnit: suite \"rig\", host rig-7");
    // Newest first, so 1.2 stands before 1.1, the reverse of the order in which they were written.
    // The kept 1.0 has no entry.
    EXPECT_EQ(imports_in(db), (std::vector<std::vector<json>>{{"1.2", "ci-runner", "Passed"},
                                                              {"1.1", "ci-runner", "Passed"}}));

    // The same file again changes nothing and writes no entry.
    reply = import(db, xml, {{"saved_by", "ci-runner", "", ""}});
    EXPECT_EQ(ids_in(reply["unchanged"]), (std::vector<std::string>{"1:1.1", "1:1.2"}));
    EXPECT_EQ(reply["recorded"], json::array());
    EXPECT_EQ(imports_in(db).size(), 2u);

    // A later run's file writes over what an import wrote, and the person's
    // result goes only when the import is told to replace it.
    const std::string rerun = suite_of(testcase("1.0 boot", "<failure message=\"no beacon\"/>") +
                                       testcase("1.1 bring-up", "<error message=\"rig lost power\"/>"));
    reply = import(db, rerun, {{"saved_by", "ci-runner", "", ""}});
    // 1.1 was last written by an import, so its new result goes in without replace_recorded. Its
    // error element counts as Failed, just as a failure does.
    EXPECT_EQ(ids_in(reply["recorded"]), std::vector<std::string>{"1:1.1"});
    EXPECT_EQ(ids_in(reply["kept"]), std::vector<std::string>{"1:1.0"});
    reply = import(db, rerun, {{"saved_by", "ci-runner", "", ""}, {"replace_recorded", "true", "", ""}});
    // 1.1 already holds what this file says since the previous import, so replacing touches 1.0
    // alone.
    EXPECT_EQ(ids_in(reply["recorded"]), std::vector<std::string>{"1:1.0"});
    EXPECT_EQ(results(db)["1"]["1.0"]["status"], "Failed");
    EXPECT_EQ(imports_in(db), (std::vector<std::vector<json>>{{"1.0", "ci-runner", "Failed"},
                                                              {"1.1", "ci-runner", "Failed"},
                                                              {"1.2", "ci-runner", "Passed"},
                                                              {"1.1", "ci-runner", "Passed"}}));

    // Once a person saves a case again, it is theirs.
    ASSERT_EQ(save(db, "1.1", {{"status", "Passed"}, {"notes", "power fixed"}, {"tester", "Bruno"}})["success"], true);
    reply = import(db, rerun, {{"saved_by", "ci-runner", "", ""}});
    // The hand save took 1.1 back from the import, so the differing file no longer overwrites it.
    // 1.0 still equals the file and counts as unchanged, not as kept.
    EXPECT_EQ(ids_in(reply["kept"]), std::vector<std::string>{"1:1.1"});
    EXPECT_EQ(ids_in(reply["unchanged"]), std::vector<std::string>{"1:1.0"});
}

TEST_F(ImportTest, EveryRefusalLeavesTheSessionAndItsHistoryAsTheyWere) {
    const std::string db = new_session();
    ASSERT_EQ(save(db, "1.0", {{"status", "Passed"}, {"tester", "Bruno"}})["success"], true);
    // A file that would import without trouble, so that the form cases below can be refused only
    // for what is wrong with the form.
    const std::string good = suite_of(testcase("1.1 bring-up"));
    // filename comes last with a default, so that cases can leave it out. The one with an empty
    // name stands for a form sent with no file chosen.
    struct Case {
        std::string what, db_path, xml;
        httplib::MultipartFormDataItems fields;
        std::string error;   // a part of it
        std::string filename = "rig.xml";
    };
    std::vector<Case> cases;
    for (const RefusedFile& file : refused_files()) cases.push_back({file.what, db, file.xml, {}, file.words});
    httplib::MultipartFormDataItems many;
    // Seventeen extra fields, one more than the limit of 16 before db_path is even counted.
    for (int i = 0; i < 17; ++i) many.push_back({"note" + std::to_string(i), "x", "", ""});
    const std::vector<Case> form_cases = {
        {"no file chosen", db, good, {}, "No selected file", ""},
        {"no db_path", "", good, {}, "Missing required fields"},
        {"a path outside the sessions", "/etc/passwd", good, {}, "Invalid database path"},
        {"a session that does not exist", (temp_dir() / "mesh_test_none.db").string(), good, {},
         "Invalid database path"},
        {"a saved_by too long", db, good, {{"saved_by", std::string(201, 'a'), "", ""}}, "saved_by must be text"},
        {"a saved_by that is no UTF-8", db, good, {{"saved_by", "\xff", "", ""}}, "saved_by must be text"},
        {"a replace that is no yes or no", db, good, {{"replace_recorded", "yes", "", ""}},
         "replace_recorded must be \"true\" or \"false\""},
        {"more fields than a form may have", db, good, many, "more than 16 text fields"},
        {"a field too long", db, good, {{"note", std::string(5000, 'n'), "", ""}}, "longer than 4096 bytes"},
    };
    cases.insert(cases.end(), form_cases.begin(), form_cases.end());
    // Taken once, before the loop. Each case is compared with this same state, so a change made by
    // one refusal would also show in the cases after it.
    const json stored = results(db), history = entries(db);
    // The directory listing catches files left behind by a refused upload, which neither the
    // results nor the history would show.
    const auto files = temp_dir_entries();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        json reply = import(c.db_path, c.xml, c.fields, c.filename);
        EXPECT_EQ(reply["success"], false);
        EXPECT_NE(reply["error"].get<std::string>().find(c.error), std::string::npos) << reply;
        EXPECT_EQ(results(db), stored);
        EXPECT_EQ(entries(db), history);
        EXPECT_EQ(temp_dir_entries(), files);
    }

    // A body that is no form has no file part.
    auto res = client().Post("/api/import-results", json{{"db_path", db}}.dump(), "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(json::parse(res->body)["error"], "No file part");
    EXPECT_EQ(results(db), stored);
}

// An import runs in its session's queue: a person's saves of the same cases
// at the same moment land wholly before or after it, so that no import finds
// its plan overtaken, and every write is in the history.
TEST_F(ImportTest, ImportsAndSavesOfTheSameCasesTakeTurns) {
    const std::string db = new_session();
    const std::string xml = suite_of(testcase("1.1 bring-up", "<failure message=\"x\"/>") + testcase("1.2 onboarding"));
    constexpr int rounds = 20;
    // launch::async forces a second thread; a deferred call would run the saves only at get(),
    // after the imports. A failed save is handed back as false and checked on the main thread.
    auto saves = std::async(std::launch::async, [&] {
        for (int i = 0; i < rounds; ++i)
            for (const char* id : {"1.1", "1.2"})
                if (save(db, id, {{"status", "Passed"}, {"notes", "by hand " + std::to_string(i)}})["success"] != true)
                    return false;
        return true;
    });
    std::vector<json> replies;
    // With replace_recorded the hand saves do not hold the import back, so each round can write
    // the same two cases the other thread is saving.
    for (int i = 0; i < rounds; ++i)
        replies.push_back(import(db, xml, {{"replace_recorded", "true", "", ""}}));
    // get() waits for the saving thread, so the history is complete before it is counted below.
    EXPECT_TRUE(saves.get());
    for (const json& reply : replies) EXPECT_EQ(reply["success"], true) << reply;
    // How many cases an import records depends on timing: up to two, and none if no save came in
    // since the last import. So no fixed number is expected, only that the replies and the history
    // agree.
    std::size_t imported = 0;
    for (const json& reply : replies) imported += reply["recorded"].size();
    EXPECT_EQ(imports_in(db).size(), imported);
    std::size_t saved = 0;
    // The comparison gives true or false, which adds 1 or 0. Two saves in each of 20 rounds must
    // make 40 entries, none lost to an import.
    for (const auto& e : entries(db)) saved += e["kind"] == "save";
    EXPECT_EQ(saved, std::size_t(2 * rounds));
}

// What export-junit writes, imported into a new session, is the session's
// results again: statuses of every word, notes (NULL, empty, blank-edged,
// several lines) and testers (none among them) to the letter, and no
// result for the cases nobody ran.
TEST_F(ImportTest, ASessionExportedAndImportedIntoANewOneHoldsTheSameResults) {
    const std::string source = new_session({{"project_name", "Rooftop mesh"}});
    // The rows differ in what they leave out: 1.2 has empty notes and no tester, 1.3 has no notes,
    // and 5.1 has an empty tester and another stage. 1.3 is saved as Not Started, which is a
    // stored result and must come back as one, unlike a case never saved.
    const std::vector<json> saves = {
        {{"test_id", "1.0"}, {"status", "Passed"}, {"notes", "ok <fast> & \"clean\""}, {"tester", "Alice"}},
        {{"test_id", "1.1"}, {"status", "Failed"}, {"notes", " lost agent 2\n\tafter reboot "}, {"tester", "rig-7"}},
        {{"test_id", "1.2"}, {"status", "Blocked"}, {"notes", ""}},
        {{"test_id", "1.3"}, {"status", "Not Started"}, {"tester", "Bruno"}},
        {{"stage_id", 5}, {"test_id", "5.1"}, {"status", "Passed"}, {"notes", "Prüfung ✓"}, {"tester", ""}},
    };
    for (const json& fields : saves) ASSERT_EQ(save(source, fields["test_id"], fields)["success"], true);
    auto exported = post("/api/export-junit", {{"db_path", source}});
    ASSERT_EQ(exported["success"], true);
    auto file = client().Get(("/api/download-report/" + exported["report_path"].get<std::string>()).c_str());
    ASSERT_TRUE(file);

    const std::string copy = new_session();
    // No saved_by is sent, so the testers compared below have to come from the file.
    json reply = import(copy, file->body, {}, exported["report_path"]);
    ASSERT_EQ(reply["success"], true) << reply;
    EXPECT_EQ(reply["counts"]["recorded"], 5);
    // The file holds 72 testcases, 5 with a result and 67 without one. Those 67 must be counted
    // but not stored, or the copy would hold more than the source.
    EXPECT_EQ(reply["counts"]["without_result"], 67);
    EXPECT_EQ(reply["counts"]["unmatched"], 0);

    // Takes the results by value, so the timestamps are erased from a copy. They are left out
    // because the two sessions were written at different moments.
    auto without_time = [](json results) {
        for (auto& [stage, tests] : results.items())
            for (auto& [id, result] : tests.items()) result.erase("timestamp");
        return results;
    };
    EXPECT_EQ(without_time(results(copy)), without_time(results(source)));
    EXPECT_EQ(imports_in(copy).size(), 5u);

    // Into the session it came from, nothing changes.
    reply = import(source, file->body);
    // These results were saved by hand, yet they are unchanged and not kept: a result equal to the
    // file's is no conflict, whoever recorded it.
    EXPECT_EQ(reply["counts"]["unchanged"], 5);
    EXPECT_EQ(reply["counts"]["recorded"], 0);
}

// The form's text fields are upload-db's to ignore: a form with more of them,
// or longer, than import-results takes is stored as before.
TEST_F(ImportTest, UploadDbStillIgnoresTheFormsTextFields) {
    const std::string db = new_session({{"project_name", "Rooftop mesh"}});
    auto saved = post("/api/save-db", {{"db_path", db}});
    ASSERT_EQ(saved["success"], true);
    const std::string bytes = read_file(temp_dir() / saved["download_path"].get<std::string>());
    httplib::MultipartFormDataItems items;
    // Twenty fields of 6,000 bytes exceed both limits of import-results, 16 fields and 4,096 bytes
    // each. They stand before the file, so the upload has to get past them to reach it.
    for (int i = 0; i < 20; ++i) items.push_back({"field" + std::to_string(i), std::string(6000, 'f'), "", ""});
    items.push_back({"file", bytes, "copy.db", "application/octet-stream"});
    auto res = client().Post("/api/upload-db", items);
    ASSERT_TRUE(res);
    json reply = json::parse(res->body);
    ASSERT_EQ(reply["success"], true) << reply;
    // The stored file must equal the upload byte for byte, so none of the ignored fields may end
    // up in it.
    EXPECT_EQ(read_file(reply["db_path"].get<std::string>()), bytes);
}

}  // namespace
}  // namespace meshval::testing
