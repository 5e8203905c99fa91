#pragma once
// The peak resident memory a piece of work adds beyond what its process held when it began,
// measured once in a fresh child process so that no earlier run's heap hides it.

#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <fstream>
#include <string>

namespace tavvel_bench {

// A field of /proc/self/status in kB ("VmRSS", "VmHWM"); -1 when it is not there.
inline long status_kb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string key, rest;
    long value = -1;
    while (in >> key) {
        if (key.size() == std::strlen(field) + 1 && key.compare(0, key.size() - 1, field) == 0) {
            in >> value;
            return value;
        }
        std::getline(in, rest);
    }
    return -1;
}

// Runs `work` (returning a nonzero size when it succeeded) once in a forked child and gives
// the kB its peak resident memory rose above the child's memory at the start; -1 when the
// work failed or the figure cannot be read. What the parent built before is already resident
// in the child, so it does not count.
template <class Work>
long peak_kb_beyond_start(Work&& work) {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return -1;
    }
    if (child == 0) {
        ::close(fds[0]);
        const long start = status_kb("VmRSS");
        const std::size_t result = work();
        const long peak = status_kb("VmHWM");
        const long out = result > 0 && start >= 0 && peak >= 0 ? peak - start : -1;
        (void)!::write(fds[1], &out, sizeof out);
        ::_exit(0);
    }
    ::close(fds[1]);
    long out = -1;
    if (::read(fds[0], &out, sizeof out) != static_cast<ssize_t>(sizeof out)) out = -1;
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return out;
}

}  // namespace tavvel_bench
