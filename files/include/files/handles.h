// Open files owned by RAII, and the two ways the service creates a file in its
// workspace without ever replacing one: a name claimed exclusively, and a file
// written first and named only once it is complete.
#pragma once

#include <string>
#include <string_view>

#include "files/workspace.h"

namespace meshval {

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

// Names carry one-second stamps, so a name already taken frees up only with
// the next second. Whoever makes the file tries again then, without a thread
// waiting meanwhile (the server sets a timer), name_tries times in all. No
// std::exception: no handler's catch of failures takes it for one. The API
// words it for the client after the last try.
struct NameTaken {
    std::string prefix;   // of the name that was taken
};
inline constexpr int name_tries = 10;

// Creates prefix + stamp + extension directly in the workspace, exclusively
// and without following a symlink. A name already taken is never replaced:
// NameTaken.
fs::path create_new_file(const Workspace& workspace, std::string_view prefix, std::string_view extension);

// A file written before it has a name, so that a failed or cut-off write
// leaves nothing behind. publish() gives it its name, never replacing a file.
class PendingFile {
public:
    explicit PendingFile(const Workspace& workspace);
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;
    ~PendingFile();

    FileHandle& file() { return file_; }
    void write(std::string_view bytes) { file_.write_all(bytes); }

    // Flushes the bytes to disk and links them under prefix + stamp + extension;
    // NameTaken when this second's name is taken.
    fs::path publish(std::string_view prefix, std::string_view extension);
    // Links them without the flush, for a file that may yet be refused and
    // removed: its flush (file().sync()) is left to the one that keeps it.
    fs::path name(std::string_view prefix, std::string_view extension);

private:
    Workspace workspace_;
    FileHandle file_;
    fs::path private_name_;   // empty when the file is anonymous (O_TMPFILE)
};

}  // namespace meshval
