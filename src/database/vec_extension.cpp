/*
 * Finds the extension's library, loads it and hands its entry point to SQLite, which runs it on
 * connections opened later. A mutex and a flag, both static, let registration succeed once per
 * process: after that, calls return ok without looking at their argument. A failed call leaves the
 * flag unset, so the next one tries again.
 */
#include "database/vec_extension.hpp"

#include <dlfcn.h>
#include <sqlite3.h>

#include <mutex>

#include "util/log.hpp"
#include "util/thread_annotations.hpp"

namespace tavvel_lib::database {

Result<std::filesystem::path> executable_dir() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        return fail(Error::from_errno(ec.value(),
                                      "Could not find the running executable: " + ec.message()));
    return exe.parent_path();
}

Status register_vec_extension(const std::filesystem::path& library) {
    static util::Mutex mutex;
    static bool registered = false;
    util::MutexLock lock(mutex);
    if (registered) return ok();

    std::filesystem::path lib = library;
    if (lib.empty()) lib = TRY(executable_dir()) / "vec0.so";
    // The handle stays open for the life of the process: every later connection uses it.
    void* handle = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        return fail("Could not load the vector extension " + lib.string() + ": " +
                    (why ? why : "unknown error"));
    }
    void* init = dlsym(handle, "sqlite3_vec_init");
    if (!init) {
        dlclose(handle);
        return fail("The vector extension " + lib.string() + " has no sqlite3_vec_init.");
    }
    // SQLite declares the parameter as a function without arguments, though it calls it with those
    // of an extension entry point, hence the cast.
    int rc = sqlite3_auto_extension(reinterpret_cast<void (*)()>(init));
    if (rc != SQLITE_OK)
        return fail(std::string("Could not register the vector extension: ") + sqlite3_errstr(rc));
    registered = true;
    log::debug("Registered the vector extension from {}", lib.string());
    return ok();
}

}  // namespace tavvel_lib::database
