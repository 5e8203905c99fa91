// The update package's unpacker over any bytes: whatever it writes stays in the folder it was
// given, holds only files, folders and links that lead to no parent, and nothing is set-id.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "check.hpp"
#include "updater/unpack.hpp"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int in = ::memfd_create("package", MFD_CLOEXEC);
    FUZZ_REQUIRE(in >= 0);
    FUZZ_REQUIRE(::write(in, data, size) == static_cast<ssize_t>(size));
    char pattern[] = "/tmp/fuzz-update-XXXXXX";
    FUZZ_REQUIRE(::mkdtemp(pattern) != nullptr);
    const fs::path root = pattern;
    fs::create_directory(root / "into");
    int out = ::open((root / "into").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    FUZZ_REQUIRE(out >= 0);
    (void)tavvel_lib::updater::unpack_package(in, out, {.max_entries = 200, .max_bytes = 1 << 20});
    ::close(out);
    ::close(in);
    // Only the folder it was given was written to.
    for (const auto& e : fs::directory_iterator(root)) FUZZ_REQUIRE(e.path().filename() == "into");
    for (auto it = fs::recursive_directory_iterator(root / "into");
         it != fs::recursive_directory_iterator(); ++it) {
        struct stat st {};
        FUZZ_REQUIRE(::lstat(it->path().c_str(), &st) == 0);
        FUZZ_REQUIRE(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode));
        FUZZ_REQUIRE((st.st_mode & (S_ISUID | S_ISGID)) == 0);
        if (S_ISLNK(st.st_mode)) {
            const std::string target = fs::read_symlink(it->path()).string();
            FUZZ_REQUIRE(!target.empty() && target[0] != '/');
            for (const auto& part : fs::path(target)) FUZZ_REQUIRE(part != "..");
        }
    }
    fs::remove_all(root);
    return 0;
}
