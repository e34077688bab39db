/*
 * Builds each file name from the current second and lets the kernel refuse one already taken, so
 * no separate existence check can race with another writer. create_new_file opens the name
 * exclusively, while PendingFile gathers its bytes first and hard-links them to the name
 * afterwards. A taken name surfaces as NameTaken, other failed system calls here as
 * std::system_error.
 */
#include "files/handles.h"

#include "files/clock.h"
#include "files/kinds.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace meshval {

namespace {

[[noreturn]] void throw_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Calls try_create with this second's name; it returns false when the name
// was taken (EEXIST).
template <typename TryCreate>
fs::path claim_name(const Workspace& workspace, std::string_view prefix, std::string_view extension,
                    TryCreate try_create) {
    fs::path target = workspace.dir / (std::string(prefix) + file_stamp() + std::string(extension));
    if (!try_create(target)) throw NameTaken{std::string(prefix)};
    return target;
}

}  // namespace

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        // release() leaves `other` at -1, so only one of the two handles closes the descriptor.
        fd_ = other.release();
    }
    return *this;
}

FileHandle::~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
}

void FileHandle::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno("write");
        }
        // A write may be partial: after 3 of 10 bytes, the loop goes on with the remaining 7.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void FileHandle::sync() {
    if (::fsync(fd_) != 0) throw_errno("fsync");
}

fs::path create_new_file(const Workspace& workspace, std::string_view prefix, std::string_view extension) {
    return claim_name(workspace, prefix, extension, [](const fs::path& target) {
        int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        if (errno == EEXIST) return false;
        throw_errno(target.string());
    });
}

PendingFile::PendingFile(const Workspace& workspace) : workspace_(workspace) {
    const fs::path& dir = workspace_.dir;
    // O_EXCL is left out because with O_TMPFILE it would forbid linking the file to a name later.
    file_ = FileHandle(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644));
    if (file_) return;
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) throw_errno(dir.string());
    // File systems without anonymous files get a hidden private name instead.
    std::string name = (dir / (std::string(private_prefix) + "pending-XXXXXX")).string();
    // mkostemp replaces the X's inside `name`, which then holds the path to link and unlink.
    file_ = FileHandle(::mkostemp(name.data(), O_CLOEXEC));
    if (!file_) throw_errno(dir.string());
    ::fchmod(file_.get(), 0644);
    private_name_ = name;
}

PendingFile::~PendingFile() {
    if (!private_name_.empty()) ::unlink(private_name_.c_str());
}

fs::path PendingFile::publish(std::string_view prefix, std::string_view extension) {
    // Flushing comes before linking, so a crash cannot leave the final name on bytes that never
    // reached the disk.
    file_.sync();
    return name(prefix, extension);
}

// After NameTaken the bytes and any private name are still in place, so the same object can be
// named again in a later second.
fs::path PendingFile::name(std::string_view prefix, std::string_view extension) {
    fs::path target = claim_name(workspace_, prefix, extension, [this](const fs::path& name) {
        int rc;
        if (private_name_.empty()) {
            rc = ::linkat(file_.get(), "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH);
            if (rc != 0 && errno != EEXIST) {
                // Without CAP_DAC_READ_SEARCH the descriptor is linked through /proc.
                std::string proc = "/proc/self/fd/" + std::to_string(file_.get());
                rc = ::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW);
            }
        } else {
            // link fails with EEXIST where rename would replace the existing file.
            rc = ::link(private_name_.c_str(), name.c_str());
        }
        if (rc == 0) return true;
        if (errno == EEXIST) return false;
        throw_errno(name.string());
    });
    if (!private_name_.empty()) {
        ::unlink(private_name_.c_str());
        // Cleared so that the destructor does not unlink the private name again.
        private_name_.clear();
    }
    return target;
}

}  // namespace meshval
