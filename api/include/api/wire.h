// The words of the wire: the JSON field names the API reads and writes and
// the error texts it answers with, each written here once. The domain below
// knows none of them; its refusals arrive as kinds (SessionRefusal) and are worded
// by failure_of().
#pragma once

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

}  // namespace meshval::field

namespace meshval::error_text {

inline constexpr char invalid_path[] = "Invalid database path";
inline constexpr char invalid_format[] = "Invalid database file format";
inline constexpr char invalid_report_format[] = "Invalid report format";
inline constexpr char missing_fields[] = "Missing required fields";
inline constexpr char invalid_expected[] = "Invalid expected result";
inline constexpr char changed_since_seen[] = "Changed by someone else since you last saw it";
inline constexpr char no_file_part[] = "No file part";
inline constexpr char no_selected_file[] = "No selected file";

// The store's refusal of `kind`, as a client reads it.
std::string refusal(SessionRefusal kind);

// Why a JUnit file was refused, with where its reading stopped.
std::string junit_refusal(const JunitRefused& refused);

// The refusal of a request whose Host is none of the server's names: the
// host it named, and the setting that adds a name.
std::string unknown_host(std::string_view host, std::string_view setting);

// A name found taken at every try (NameTaken), as a client reads it.
std::string no_free_name(const NameTaken& taken);

}  // namespace meshval::error_text
