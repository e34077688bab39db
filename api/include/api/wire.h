// The words of the wire: the JSON field names the API reads and writes and
// the error texts it answers with, each written here once. The domain below
// knows none of them; its refusals arrive as kinds (SessionRefusal) and are worded
// by failure_of().
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "junit/junit.h"
#include "store/store.h"

namespace meshval::field {

inline constexpr char success[] = "success";
inline constexpr char error[] = "error";
inline constexpr char db_path[] = "db_path";
inline constexpr char report_path[] = "report_path";
inline constexpr char download_path[] = "download_path";
inline constexpr char project_name[] = "project_name";
inline constexpr char tester_name[] = "tester_name";
inline constexpr char test_date[] = "test_date";
inline constexpr char stage_id[] = "stage_id";
inline constexpr char test_id[] = "test_id";
inline constexpr char status[] = "status";
inline constexpr char notes[] = "notes";
inline constexpr char tester[] = "tester";
inline constexpr char timestamp[] = "timestamp";
inline constexpr char expected[] = "expected";
inline constexpr char current[] = "current";
inline constexpr char format[] = "format";
inline constexpr char sessions[] = "sessions";
inline constexpr char file[] = "file";
inline constexpr char counts[] = "counts";
inline constexpr char modified[] = "modified";
// load-results' reply.
inline constexpr char project_info[] = "project_info";
inline constexpr char test_results[] = "test_results";
// The catalog, as test-structure answers it.
inline constexpr char stages[] = "stages";
inline constexpr char test_cases[] = "test_cases";
inline constexpr char id[] = "id";
inline constexpr char name[] = "name";
inline constexpr char description[] = "description";
inline constexpr char details[] = "details";
inline constexpr char priority[] = "priority";
// The change history and sign-off.
inline constexpr char saved_by[] = "saved_by";
inline constexpr char before[] = "before";
inline constexpr char after[] = "after";
inline constexpr char limit[] = "limit";
inline constexpr char entries[] = "entries";
inline constexpr char more[] = "more";
inline constexpr char last_saved[] = "last_saved";
inline constexpr char kind[] = "kind";
inline constexpr char time[] = "time";
inline constexpr char client[] = "client";
inline constexpr char old_values[] = "old";
inline constexpr char new_values[] = "new";
inline constexpr char note[] = "note";
inline constexpr char signed_by[] = "signed_by";
inline constexpr char sign_off[] = "sign_off";
inline constexpr char sign_offs[] = "sign_offs";
inline constexpr char results_digest[] = "results_digest";
inline constexpr char history_digest[] = "history_digest";
inline constexpr char changed[] = "changed";
inline constexpr char changed_since[] = "changed_since";
inline constexpr char changed_count[] = "changed_count";
inline constexpr char signed_result[] = "signed";
inline constexpr char saves[] = "saves";
inline constexpr char outside[] = "outside";
inline constexpr char intact[] = "intact";
inline constexpr char checked[] = "checked";
inline constexpr char head[] = "head";
inline constexpr char problems[] = "problems";
inline constexpr char problem[] = "problem";
inline constexpr char entry[] = "entry";
inline constexpr char problem_count[] = "problem_count";
// The list of sessions' standing of a session, and set-aside's request.
inline constexpr char set_aside[] = "set_aside";
inline constexpr char uploaded_from[] = "uploaded_from";
inline constexpr char uploaded[] = "uploaded";
// import-results: its form's option, and its reply's lists of cases and testcases.
inline constexpr char replace_recorded[] = "replace_recorded";
inline constexpr char recorded[] = "recorded";
inline constexpr char kept[] = "kept";
inline constexpr char unchanged[] = "unchanged";
inline constexpr char without_result[] = "without_result";
inline constexpr char unmatched[] = "unmatched";
inline constexpr char duplicates[] = "duplicates";
inline constexpr char testcase[] = "testcase";
inline constexpr char testcases[] = "testcases";
inline constexpr char line[] = "line";
inline constexpr char reason[] = "reason";
inline constexpr char in_file[] = "in_file";

}  // namespace meshval::field

namespace meshval::limit {

// The longest name a client may give (saved_by, signed_by), and note, in characters.
inline constexpr std::size_t name_characters = 200;
inline constexpr std::size_t note_characters = 2000;
// The text fields an upload form may have, and the bytes of each (the
// server keeps no more of them).
inline constexpr std::size_t form_fields = 16;
inline constexpr std::size_t form_field_bytes = 4096;
// The entries one read of the history returns unless it asks for fewer or
// more, and the most it may ask for.
inline constexpr std::size_t history_page = 100;
inline constexpr std::size_t history_most = 500;

}  // namespace meshval::limit

namespace meshval::entry_source {

// The kind of the history entries import-results writes.
inline constexpr char imported[] = "import";

}  // namespace meshval::entry_source

namespace meshval::error_text {

inline constexpr char invalid_path[] = "Invalid database path";
inline constexpr char invalid_format[] = "Invalid database file format";
inline constexpr char invalid_report_format[] = "Invalid report format";
inline constexpr char missing_fields[] = "Missing required fields";
inline constexpr char invalid_expected[] = "Invalid expected result";
inline constexpr char changed_since_seen[] = "Changed by someone else since you last saw it";
inline constexpr char no_file_part[] = "No file part";
inline constexpr char no_selected_file[] = "No selected file";
inline const std::string invalid_saved_by =
    "saved_by must be text of at most " + std::to_string(limit::name_characters) + " characters";
inline const std::string invalid_sign_off = "signed_by must be text of at most " +
                                            std::to_string(limit::name_characters) +
                                            " characters, and note text of at most " +
                                            std::to_string(limit::note_characters);
inline constexpr char invalid_replace_recorded[] = "replace_recorded must be \"true\" or \"false\"";
inline constexpr char changed_while_importing[] =
    "The session changed while the file was being imported; nothing was recorded: import it again";
inline const std::string form_fields_over = "The form has more than " + std::to_string(limit::form_fields) +
                                            " text fields, or one longer than " +
                                            std::to_string(limit::form_field_bytes) + " bytes";
inline const std::string invalid_history_query =
    "stage_id and test_id go together, before and after are entries' ids, and limit a whole number from 0 to " +
    std::to_string(limit::history_most);
inline constexpr char invalid_set_aside[] = "set_aside must be true or false";

// How the check of the history words what it found wrong with an entry.
inline constexpr char entry_altered[] = "altered";
inline constexpr char entry_removed[] = "removed";
inline constexpr char sign_off_altered[] = "signed results altered";

// The store's refusal of `kind`, as a client reads it.
std::string refusal(SessionRefusal kind);

// Why a JUnit file was refused, with where its reading stopped.
std::string junit_refusal(const JunitRefused& refused);

// Why a testcase of an imported file matched no case of the campaign.
std::string unmatched_reason(const UnmatchedCase& testcase);

// The refusal of a request whose Host is none of the server's names: the
// host it named, and the setting that adds a name.
std::string unknown_host(std::string_view host, std::string_view setting);

// A name found taken at every try (NameTaken), as a client reads it.
std::string no_free_name(const NameTaken& taken);

}  // namespace meshval::error_text

