#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <cerrno>
#include <set>
#include <system_error>
#include <vector>

#include "database.h"
#include "files/handles.h"
#include "files/kinds.h"
#include "history_file.h"
#include "store/history.h"
#include "store/store.h"

namespace meshval {

bool in_wal_mode(int fd) {
    std::array<unsigned char, 20> header{};
    if (::pread(fd, header.data(), header.size(), 0) != ssize_t(header.size())) return false;
    static constexpr char magic[] = "SQLite format 3";
    return std::equal(magic, magic + sizeof magic, header.begin()) && (header[18] == 2 || header[19] == 2);
}

bool has_session_tables(SQLite::Database& db) {
    SQLite::Statement names(db, "SELECT name FROM sqlite_master WHERE type='table'");
    std::set<std::string> tables;
    while (names.executeStep()) tables.insert(names.getColumn(0).getString());
    return tables.count("project_info") && tables.count("test_results");
}

namespace {

void copy_bytes(int from, PendingFile& to) {
    std::vector<char> buffer(1 << 16);   // large, so on the heap rather than a thread's stack
    for (off_t offset = 0;;) {
        ssize_t n = ::pread(from, buffer.data(), buffer.size(), offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::system_error(errno, std::generic_category(), "read");
        if (n == 0) return;
        to.write({buffer.data(), std::size_t(n)});
        offset += n;
    }
}

// Permission bits, access and modification times, and extended attributes
// where the file system keeps them.
void copy_metadata(int from, const struct stat& source, int to) {
    if (::fchmod(to, source.st_mode & 07777) != 0)
        throw std::system_error(errno, std::generic_category(), "chmod");
    std::array<char, 4096> names;
    ssize_t length = ::flistxattr(from, names.data(), names.size());
    for (ssize_t at = 0; at < length;) {
        const char* name = names.data() + at;
        std::array<char, 4096> value;
        ssize_t size = ::fgetxattr(from, name, value.data(), value.size());
        if (size >= 0) ::fsetxattr(to, name, value.data(), std::size_t(size), 0);
        at += ssize_t(std::strlen(name)) + 1;
    }
    const struct timespec times[2] = {source.st_atim, source.st_mtim};
    if (::futimens(to, times) != 0) throw std::system_error(errno, std::generic_category(), "utimens");
}

// Copies a session database's bytes (and, when asked, its metadata) from the
// very descriptor the guarded layer opened and checked, inside the read
// transaction of the session check, on a connection that waits out a
// committing save: the engine's shared lock then keeps any save from
// committing while the bytes are read. It is released before the copy is
// flushed to disk, so saves wait only for the reading. Only session
// databases leave through a copy: the temporary directory is shared with
// other programs and users. The times copied are those the file had before:
// the guarded layer's reads leave its access time alone.
struct stat copy_under_shared_lock(const fs::path& source, PendingFile& to, bool with_metadata, const LockWait& wait) {
    return with_session_errors(wait, [&] {
        Connection connection = get_db_connection(source, wait);
        return read_session_file(connection, [&](int fd) {
            struct stat status;
            if (::fstat(fd, &status) != 0) throw std::system_error(errno, std::generic_category(), "stat");
            copy_bytes(fd, to);
            if (with_metadata) copy_metadata(fd, status, to.file().get());
            return status;
        });
    });
}

}  // namespace

bool is_session_database(const fs::path& file) {
    const LockWait wait;
    return with_session_errors(wait, [&] {
        Connection connection(file, SQLite::OPEN_READONLY | SQLite::OPEN_NOFOLLOW, wait);
        try {
            return read_session_file(connection, [&](int) {
                return connection.db.execAndGet("PRAGMA quick_check").getString() == "ok";
            });
        } catch (const Refused& refused) {
            if (refused.kind != SessionRefusal::invalid_format) throw;
            return false;
        }
    });
}

fs::path copy_session(History& history, const Workspace& workspace, const fs::path& source, const Author& author,
                      const LockWait& wait) {
    PendingFile copy(workspace);
    copy_under_shared_lock(source, copy, true, wait);
    fs::path published = copy.publish(copy_prefix, database_extension);
    try {
        EntryDraft draft = draft_entry(entry_kind::copy, source, author);
        draft.detail = published.filename().string();
        append_entries(history, {draft}, false);
    } catch (...) {
        std::error_code ignored;
        fs::remove(published, ignored);
        throw;
    }
    return published;
}

Snapshot snapshot_session(const Workspace& workspace, const fs::path& source) {
    PendingFile copy(workspace);
    struct stat status = copy_under_shared_lock(source, copy, false, {});
    return {std::move(copy.file()), std::uint64_t(status.st_size)};
}

}  // namespace meshval
