// The engine's C API in three small RAII classes, for the in-process limits
// and the fixtures: the statements the store runs, with none of the service's
// own layers in between, so that a limit shows what those layers cost.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

namespace meshval::bench::raw {

// What a statement does that finds the file locked: fail at once, or the
// service's policy of retrying every half millisecond for up to 5 s.
enum class WhenBusy { fail, wait };

// An open database, closed (rolling back whatever is still open) when it goes out of scope.
class Database {
public:
    Database(const std::filesystem::path& path, int flags, WhenBusy busy = WhenBusy::fail) {
        int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
        if (rc != SQLITE_OK) {
            std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
            sqlite3_close_v2(db_);
            throw std::runtime_error(message);
        }
        if (busy == WhenBusy::wait) sqlite3_busy_handler(db_, wait_for_lock, &busy_since_);
    }
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    ~Database() { sqlite3_close_v2(db_); }

    sqlite3* get() const { return db_; }

    void exec(const char* sql) {
        if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail();
    }

    [[noreturn]] void fail() const { throw std::runtime_error(sqlite3_errmsg(db_)); }

private:
    static int wait_for_lock(void* context, int attempt) {
        auto& since = *static_cast<std::chrono::steady_clock::time_point*>(context);
        auto now = std::chrono::steady_clock::now();
        if (attempt == 0) since = now;
        if (now - since >= std::chrono::seconds(5)) return 0;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        return 1;
    }

    sqlite3* db_ = nullptr;
    std::chrono::steady_clock::time_point busy_since_;
};

// BEGIN with the given behaviour; rolled back unless committed.
class Transaction {
public:
    Transaction(Database& db, const char* begin) : db_(db) { db_.exec(begin); }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction() {
        if (!done_) sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
    void commit() {
        db_.exec("COMMIT");
        done_ = true;
    }

private:
    Database& db_;
    bool done_ = false;
};

// One prepared statement, finalized when it goes out of scope.
class Statement {
public:
    Statement(Database& db, std::string_view sql) : db_(db) {
        if (sqlite3_prepare_v2(db.get(), sql.data(), int(sql.size()), &stmt_, nullptr) != SQLITE_OK) db.fail();
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement() { sqlite3_finalize(stmt_); }

    void bind(int index, std::int64_t value) { check(sqlite3_bind_int64(stmt_, index, value)); }
    void bind(int index, int value) { bind(index, std::int64_t(value)); }
    void bind(int index, std::string_view text) {
        check(sqlite3_bind_text(stmt_, index, text.data(), int(text.size()), SQLITE_TRANSIENT));
    }

    // True with a row to read, false once the statement is done.
    bool step() {
        int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        db_.fail();
    }
    void run() { while (step()) {} }
    void reset() { check(sqlite3_reset(stmt_)); }

    int type(int column) const { return sqlite3_column_type(stmt_, column); }
    std::int64_t integer(int column) const { return sqlite3_column_int64(stmt_, column); }
    double real(int column) const { return sqlite3_column_double(stmt_, column); }
    std::string text(int column) const {
        const void* bytes = sqlite3_column_blob(stmt_, column);
        return bytes ? std::string(static_cast<const char*>(bytes), std::size_t(sqlite3_column_bytes(stmt_, column)))
                     : std::string();
    }

private:
    void check(int rc) const {
        if (rc != SQLITE_OK) db_.fail();
    }

    Database& db_;
    sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace meshval::bench::raw
