// A value as SQLite stores it, and the results map built from a session database.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace meshval {

struct Blob {
    std::string bytes;
    auto operator<=>(const Blob&) const = default;
};

// NULL, INTEGER, REAL, TEXT or BLOB, exactly as the engine returned it.
using Value = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;

inline bool is_null(const Value& v) { return std::holds_alternative<std::monostate>(v); }

// How a value reads in a report: NULL as "None", integers in decimal, reals in
// their shortest round-trip form ("1.5", "2.0"), text and blob bytes unchanged.
std::string display_text(const Value& v);

struct Result {
    Value status;
    Value notes;
    Value tester;
    Value timestamp;
};

struct TestEntry {
    Value test_id;
    Result result;
};

// One stage of the results map: its tests in the order their first row was read.
struct StageEntry {
    Value stage_id;   // an integer for every stage sent as a whole number
    std::vector<TestEntry> tests;
};

// Stages in the order their first row was read; a later row for the same
// stage and test replaces the values but keeps the place.
using ResultsMap = std::vector<StageEntry>;

// The rows of project_info in table order, each name of the kind it is stored as.
struct ProjectRow {
    Value name;
    Value value;
};
using ProjectRows = std::vector<ProjectRow>;

// Project information by display name, as the reports look it up (a later row
// with the same name wins).
using ProjectInfo = std::map<std::string, Value>;
ProjectInfo by_display_name(const ProjectRows& rows);

}  // namespace meshval
