// The temporary directory and the files the service creates in it: clock
// stamps, the rule a client's db_path must pass, and names that never collide.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace meshval {

namespace fs = std::filesystem;

fs::path temp_dir();          // the OS's, looked up at each call
std::string file_stamp();     // local time, "%Y%m%d%H%M%S"
std::string display_time();   // local time, "%Y-%m-%d %H:%M:%S"
std::string display_date();   // local time, "%Y-%m-%d"

// The canonical path of a db_path sent by a client when it names a file
// directly in the temporary directory; nullopt for anything else.
std::optional<fs::path> accept_client_path(const nlohmann::json& db_path);

// True when something exists at `path` (a dangling symlink counts).
bool path_exists(const fs::path& path);

// An open file descriptor, closed when it goes out of scope.
class FileHandle {
public:
    FileHandle() = default;
    explicit FileHandle(int fd) : fd_(fd) {}
    FileHandle(FileHandle&& other) noexcept : fd_(other.release()) {}
    FileHandle& operator=(FileHandle&& other) noexcept;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle();

    int get() const { return fd_; }
    int release() { int fd = fd_; fd_ = -1; return fd; }
    explicit operator bool() const { return fd_ >= 0; }

    void write_all(std::string_view bytes);   // throws std::system_error
    void sync();

private:
    int fd_ = -1;
};

// Creates prefix + stamp + extension directly in the temporary directory,
// exclusively and without following a symlink. A name already taken is never
// replaced: the next second's stamp is tried instead, up to ten times.
fs::path create_new_file(std::string_view prefix, std::string_view extension);

// A file written before it has a name, so that a failed or cut-off write
// leaves nothing behind. publish() gives it its name, never replacing a file.
class PendingFile {
public:
    PendingFile();                              // in the temporary directory
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;
    ~PendingFile();

    FileHandle& file() { return file_; }
    void write(std::string_view bytes) { file_.write_all(bytes); }

    // Flushes the bytes to disk and links them under prefix + stamp + extension.
    fs::path publish(std::string_view prefix, std::string_view extension);

private:
    FileHandle file_;
    fs::path dir_;
    fs::path private_name_;   // empty when the file is anonymous (O_TMPFILE)
};

}  // namespace meshval
