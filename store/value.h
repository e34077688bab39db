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

// Rows of project_info: name -> value (a later row with the same name wins).
using ProjectInfo = std::map<std::string, Value>;

}  // namespace meshval
