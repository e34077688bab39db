#include "server/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace meshval {

namespace {

// The precise clock, not time(): time() reads a coarse clock that still shows
// the old second a few milliseconds into the new one, and a file name retried
// just after the tick would then be taken again, every second.
std::string local_time(const char* format) {
    std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm parts{};
    localtime_r(&now, &parts);
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, format, &parts);
    return {buf, n};
}

[[noreturn]] void throw_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Names carry one-second stamps, so a taken name frees up only with the next second.
void wait_for_next_second() {
    using namespace std::chrono;
    auto now = system_clock::now();
    auto next = ceil<seconds>(now + milliseconds(1));
    std::this_thread::sleep_until(next + milliseconds(2));
}

constexpr int max_name_tries = 10;

// Calls try_create with each fresh name until it returns true; false means
// the name was taken (EEXIST) and the next second's stamp should be tried.
template <typename TryCreate>
fs::path claim_name(std::string_view prefix, std::string_view extension, TryCreate try_create) {
    for (int attempt = 0; attempt < max_name_tries; ++attempt) {
        if (attempt > 0) wait_for_next_second();
        fs::path target = temp_dir() / (std::string(prefix) + file_stamp() + std::string(extension));
        if (try_create(target)) return target;
    }
    throw std::runtime_error("No free file name for " + std::string(prefix) + " files");
}

// No empty, "." or ".." segment after the leading "/".
bool plain_segments(std::string_view text) {
    for (std::size_t at = 1; at <= text.size();) {
        std::size_t end = std::min(text.find('/', at), text.size());
        std::string_view segment = text.substr(at, end - at);
        if (segment.empty() || segment == "." || segment == "..") return false;
        at = end + 1;
    }
    return true;
}

}  // namespace

fs::path temp_dir() { return fs::temp_directory_path(); }
std::string file_stamp() { return local_time("%Y%m%d%H%M%S"); }
std::string display_time() { return local_time("%Y-%m-%d %H:%M:%S"); }
std::string display_date() { return local_time("%Y-%m-%d"); }

std::optional<fs::path> accept_client_path(const nlohmann::json& db_path) {
    if (!db_path.is_string()) return std::nullopt;
    const auto& text = db_path.get_ref<const std::string&>();
    // An embedded NUL would make the checked path and the opened path differ.
    if (text.empty() || text.front() != '/' || text.find('\0') != std::string::npos)
        return std::nullopt;
    std::error_code ec;
    fs::path dir = fs::weakly_canonical(temp_dir(), ec);
    if (ec) return std::nullopt;
    fs::path given(text);
    // Nearly every request names a file the service handed out, already in
    // canonical form: resolving it would walk every directory once more. A
    // link as the final name still goes through the full resolution.
    struct stat st;
    if (plain_segments(text) && given.parent_path() == dir &&
        (::lstat(text.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)))
        return given;
    fs::path canonical = fs::weakly_canonical(given, ec);
    if (ec) return std::nullopt;
    if (canonical.filename().empty() || canonical.parent_path() != dir) return std::nullopt;
    return canonical;
}

bool path_exists(const fs::path& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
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
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void FileHandle::sync() {
    if (::fsync(fd_) != 0) throw_errno("fsync");
}

fs::path create_new_file(std::string_view prefix, std::string_view extension) {
    return claim_name(prefix, extension, [](const fs::path& target) {
        int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        if (errno == EEXIST) return false;
        throw_errno(target.string());
    });
}

PendingFile::PendingFile() : dir_(temp_dir()) {
    file_ = FileHandle(::open(dir_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644));
    if (file_) return;
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) throw_errno(dir_.string());
    // File systems without anonymous files get a hidden private name instead.
    std::string name = (dir_ / ".meshval-pending-XXXXXX").string();
    file_ = FileHandle(::mkostemp(name.data(), O_CLOEXEC));
    if (!file_) throw_errno(dir_.string());
    ::fchmod(file_.get(), 0644);
    private_name_ = name;
}

PendingFile::~PendingFile() {
    if (!private_name_.empty()) ::unlink(private_name_.c_str());
}

fs::path PendingFile::publish(std::string_view prefix, std::string_view extension) {
    file_.sync();
    fs::path target = claim_name(prefix, extension, [this](const fs::path& name) {
        int rc;
        if (private_name_.empty()) {
            rc = ::linkat(file_.get(), "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH);
            if (rc != 0 && errno != EEXIST) {
                // Without CAP_DAC_READ_SEARCH the descriptor is linked through /proc.
                std::string proc = "/proc/self/fd/" + std::to_string(file_.get());
                rc = ::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW);
            }
        } else {
            rc = ::link(private_name_.c_str(), name.c_str());
        }
        if (rc == 0) return true;
        if (errno == EEXIST) return false;
        throw_errno(name.string());
    });
    if (!private_name_.empty()) {
        ::unlink(private_name_.c_str());
        private_name_.clear();
    }
    return target;
}

}  // namespace meshval
