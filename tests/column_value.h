// A column as a Value, exactly as the engine returned it: for suites and
// benchmarks that read a session's files straight from SQLite.
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include "store/value.h"

namespace meshval::testing {

inline Value column_value(const SQLite::Column& column) {
    switch (column.getType()) {
    case SQLITE_INTEGER: return column.getInt64();
    case SQLITE_FLOAT: return column.getDouble();
    case SQLITE_TEXT: return column.getString();
    case SQLITE_BLOB: return Blob{column.getString()};
    default: return std::monostate{};
    }
}

}  // namespace meshval::testing
