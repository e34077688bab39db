#include "guarded_vfs.h"

#include <sqlite3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace meshval {

namespace {

// The first members of the default file layer's open file. No call of the
// engine hands out the descriptor, and the check must be made on the file
// the engine actually opened, not on a name that can change under it; the
// descriptor is cross-checked against the name below, so a mismatch refuses
// the file rather than trusting a wrong one.
struct UnixFileHead {
    const sqlite3_io_methods* methods;
    sqlite3_vfs* vfs;
    void* inode;
    int fd;
};

bool own_regular_file(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_uid == ::geteuid(); }

// Before the engine opens a name: refused when something other than the
// service's own regular file lies there. The look neither blocks nor follows
// a link (nothing is opened); a name with nothing there may be created.
bool may_open(const char* name) {
    struct stat st;
    if (::lstat(name, &st) != 0) return errno == ENOENT;
    return own_regular_file(st);
}

// After the engine opened it: the descriptor itself is the service's own
// regular file, and it is the file the name still leads to.
bool opened_own_file(sqlite3_file* file, const char* name) {
    int fd = reinterpret_cast<const UnixFileHead*>(file)->fd;
    struct stat opened, named;
    return fd >= 0 && ::fstat(fd, &opened) == 0 && own_regular_file(opened) &&
           ::lstat(name, &named) == 0 && opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

int guarded_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
    auto* base = static_cast<sqlite3_vfs*>(vfs->pAppData);
    bool checked = name && (flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_WAL));
    if (checked && !may_open(name)) return SQLITE_CANTOPEN;
    int rc = base->xOpen(base, name, file, flags, out_flags);
    if (rc != SQLITE_OK || !checked) return rc;
    if (!opened_own_file(file, name)) {
        file->pMethods->xClose(file);
        file->pMethods = nullptr;
        return SQLITE_CANTOPEN;
    }
    // The service's reads leave a session's access time as the last reader
    // from outside left it: a copy carries it over, and a copy made again
    // (its name taken that second) finds it as the first one did.
    int fd = reinterpret_cast<const UnixFileHead*>(file)->fd;
    int status = ::fcntl(fd, F_GETFL);
    if (status >= 0) ::fcntl(fd, F_SETFL, status | O_NOATIME);
    return SQLITE_OK;
}

const char* register_guarded_vfs() {
    // Lives as long as the process: the engine keeps a pointer to it.
    static sqlite3_vfs guarded;
    sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
    if (!base || std::strncmp(base->zName, "unix", 4) != 0)
        throw std::runtime_error("the engine's default file layer is not the unix one");
    guarded = *base;
    guarded.zName = "meshval-guarded";
    guarded.pAppData = base;
    guarded.xOpen = guarded_open;
    if (sqlite3_vfs_register(&guarded, 0) != SQLITE_OK) throw std::runtime_error("cannot register the file layer");
    return guarded.zName;
}

}  // namespace

int main_file_descriptor(sqlite3* db) {
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file || !file->pMethods)
        return -1;
    return reinterpret_cast<const UnixFileHead*>(file)->fd;
}

const char* guarded_vfs_name() {
    static const char* const name = register_guarded_vfs();
    return name;
}

}  // namespace meshval
