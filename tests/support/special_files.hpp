#pragma once
// Files that are not what their names promise, for the tests of the readers: a named pipe, a
// link to an endless device, a folder, and a sparse file of any size.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tavvel_test {

// The kinds of special file a reader must refuse.
enum class SpecialKind { NamedPipe, EndlessDevice, Folder };

inline const char* special_kind_name(SpecialKind kind) {
    switch (kind) {
        case SpecialKind::NamedPipe:
            return "named pipe";
        case SpecialKind::EndlessDevice:
            return "link to /dev/zero";
        case SpecialKind::Folder:
            return "folder";
    }
    return "?";
}

// Every kind, with the reason the program's bounded reader gives when it refuses one.
struct SpecialCase {
    SpecialKind kind;
    std::string reason;
};
inline std::vector<SpecialCase> special_cases() {
    return {
        {SpecialKind::NamedPipe, "Not a regular file."},
        {SpecialKind::EndlessDevice, "Not a regular file."},
        {SpecialKind::Folder, "Is a directory"},
    };
}

// A named pipe whose write end a thread keeps opening and closing without blocking, for as
// long as the object lives. A reader that opens the pipe and waits for data is thereby let
// go with an empty read instead of waiting forever, so a test of a reader that should have
// refused the pipe fails instead of hanging.
class NamedPipe {
  public:
    explicit NamedPipe(std::filesystem::path path) : path_(std::move(path)) {
        made_ = ::mkfifo(path_.c_str(), 0600) == 0;
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0) ::close(fd);
                std::this_thread::yield();
            }
        });
    }
    ~NamedPipe() {
        stop_ = true;
        thread_.join();
    }
    NamedPipe(const NamedPipe&) = delete;
    NamedPipe& operator=(const NamedPipe&) = delete;

    bool made() const { return made_; }

  private:
    std::filesystem::path path_;
    bool made_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// One special file of the given kind at `path`, removed with the object's folder.
class SpecialFile {
  public:
    SpecialFile(SpecialKind kind, const std::filesystem::path& path) {
        std::error_code ec;
        switch (kind) {
            case SpecialKind::NamedPipe:
                pipe_.emplace(path);
                made_ = pipe_->made();
                break;
            case SpecialKind::EndlessDevice:
                std::filesystem::create_symlink("/dev/zero", path, ec);
                made_ = !ec;
                break;
            case SpecialKind::Folder:
                made_ = std::filesystem::create_directories(path, ec);
                break;
        }
    }
    bool made() const { return made_; }

  private:
    std::optional<NamedPipe> pipe_;
    bool made_ = false;
};

// True when `path` (not followed) is still a pipe.
inline bool is_named_pipe(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

// A file of `size` bytes that takes no room on disk; `head` is written at its start.
inline bool make_sparse_file(const std::filesystem::path& path, off_t size,
                             const std::string& head = {}) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = ::ftruncate(fd, size) == 0;
    if (ok && !head.empty()) {
        ok = ::pwrite(fd, head.data(), head.size(), 0) == static_cast<ssize_t>(head.size());
    }
    return ::close(fd) == 0 && ok;
}

}  // namespace tavvel_test
