/*
 * Builds what an update feed publishes and then serves it. entries_of turns a folder into an entry
 * list, write_tar_gz packs such a list, MinisignKey signs the resulting file, and LoopbackFeed
 * answers requests for packages and manifests from its own server thread. A failed archive open,
 * entry header or minisign run prints to standard error and aborts, so callers get no error value
 * to check. The feed's routes and its log of paths are shared by the test and the server, and one
 * mutex guards both.
 */
#include "support/update_release.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "support/process.hpp"
#include "util/hash.hpp"

namespace tavvel_test {
namespace fs = std::filesystem;

void write_tar_gz(const fs::path& path, const std::vector<TarEntry>& entries) {
    std::unique_ptr<struct archive, decltype(&archive_write_free)> a(archive_write_new(),
                                                                     archive_write_free);
    archive_write_add_filter_gzip(a.get());
    archive_write_set_format_pax_restricted(a.get());
    if (archive_write_open_filename(a.get(), path.c_str()) != ARCHIVE_OK) {
        std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), archive_error_string(a.get()));
        std::abort();
    }
    for (const auto& e : entries) {
        std::unique_ptr<struct archive_entry, decltype(&archive_entry_free)> entry(
            archive_entry_new(), archive_entry_free);
        archive_entry_set_pathname(entry.get(), e.name.c_str());
        archive_entry_set_perm(entry.get(), e.mode);
        switch (e.kind) {
            case TarEntry::File:
                archive_entry_set_filetype(entry.get(), AE_IFREG);
                // A tar header comes before the data and states its length, so the size has to be
                // set before the header is written.
                archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.content.size()));
                break;
            case TarEntry::Folder:
                archive_entry_set_filetype(entry.get(), AE_IFDIR);
                break;
            case TarEntry::Symlink:
                archive_entry_set_filetype(entry.get(), AE_IFLNK);
                archive_entry_set_symlink(entry.get(), e.content.c_str());
                break;
            case TarEntry::Hardlink:
                archive_entry_set_filetype(entry.get(), AE_IFREG);
                // A hard link is a header that names another entry: it gets no size here, and no
                // bytes follow it.
                archive_entry_set_hardlink(entry.get(), e.content.c_str());
                break;
            case TarEntry::Fifo:
                archive_entry_set_filetype(entry.get(), AE_IFIFO);
                break;
            case TarEntry::CharDevice:
                archive_entry_set_filetype(entry.get(), AE_IFCHR);
                archive_entry_set_rdevmajor(entry.get(), 1);
                archive_entry_set_rdevminor(entry.get(), 5);
                break;
        }
        if (archive_write_header(a.get(), entry.get()) != ARCHIVE_OK) {
            std::fprintf(stderr, "cannot write entry %s: %s\n", e.name.c_str(),
                         archive_error_string(a.get()));
            std::abort();
        }
        // Only a regular file has a body; for the links, content has already been used as the
        // target.
        if (e.kind == TarEntry::File && !e.content.empty())
            archive_write_data(a.get(), e.content.data(), e.content.size());
    }
    archive_write_close(a.get());
}

// The iterator yields a folder before what it holds and does not enter linked folders, so a
// parent's entry precedes its children's. With top "app", the file bin/run below the folder
// becomes "app/bin/run".
std::vector<TarEntry> entries_of(const fs::path& folder, const std::string& top) {
    std::vector<TarEntry> out{{top, TarEntry::Folder, "", 0755}};
    for (auto it = fs::recursive_directory_iterator(folder);
         it != fs::recursive_directory_iterator(); ++it) {
        const std::string name = top + "/" + fs::relative(it->path(), folder).string();
        // lstat describes the link itself; stat would follow it, and the link would be packed as a
        // copy of its target.
        struct stat st {};
        ::lstat(it->path().c_str(), &st);
        if (S_ISLNK(st.st_mode)) {
            out.push_back({name, TarEntry::Symlink, fs::read_symlink(it->path()).string()});
        } else if (S_ISDIR(st.st_mode)) {
            out.push_back({name, TarEntry::Folder, "", 0755});
        } else {
            // The mask drops the file type and the set-id bits: 0100755 becomes 0755.
            out.push_back(
                {name, TarEntry::File, read_file(it->path()), static_cast<int>(st.st_mode & 0777)});
        }
    }
    return out;
}

MinisignKey::MinisignKey() : dir_("tavvel-minisign") {
    // -W makes the secret key without a password, so neither this run nor a later sign stops at a
    // prompt.
    auto r = run_process("/usr/bin/minisign", {"-G", "-W", "-p", (dir_ / "key.pub").string(), "-s",
                                               (dir_ / "key.sec").string()});
    if (r.exit_code != 0) {
        std::fprintf(stderr, "minisign -G failed: %s%s\n", r.out.c_str(), r.err.c_str());
        std::abort();
    }
}

MinisignKey::MinisignKey(const fs::path& pair) : dir_("tavvel-minisign") {
    // Working on copies keeps the signature files that sign writes out of the given folder.
    for (const char* name : {"key.pub", "key.sec"}) fs::copy_file(pair / name, dir_ / name);
}

std::string MinisignKey::public_base64() const {
    return tavvel_lib::util::base64_encode(read_file(dir_ / "key.pub"));
}

std::string MinisignKey::sign(const fs::path& file, const std::string& trusted_comment,
                              bool legacy) const {
    // The signature goes into the key's own folder, not beside the signed file: app.tar.gz gives
    // app.tar.gz.minisig there.
    const fs::path sig = dir_ / (file.filename().string() + ".minisig");
    std::vector<std::string> args = {"-S",         "-s",          (dir_ / "key.sec").string(),
                                     "-m",         file.string(), "-x",
                                     sig.string(), "-t",          trusted_comment};
    if (legacy) args.push_back("-l");
    auto r = run_process("/usr/bin/minisign", args);
    if (r.exit_code != 0) {
        std::fprintf(stderr, "minisign -S failed: %s%s\n", r.out.c_str(), r.err.c_str());
        std::abort();
    }
    return tavvel_lib::util::base64_encode(read_file(sig));
}

LoopbackFeed::LoopbackFeed() {
    // The handler is copied under the lock and called after its release, so a handler may itself
    // call route or asked, and a slow one does not hold up other requests. Paths without a route
    // are logged too.
    auto answer = [this](const httplib::Request& req, httplib::Response& res) {
        Handler handler;
        {
            std::lock_guard lock(mutex_);
            asked_.push_back(req.path);
            if (auto it = routes_.find(req.path); it != routes_.end()) handler = it->second;
        }
        if (handler) {
            handler(req, res);
        } else {
            res.status = 404;
        }
    };
    server_.Get(".*", answer);
    server_.Post(".*", answer);
    // Binding before the thread starts fixes the port, so url gives a usable address once the
    // constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Bound and listening: connections wait in the backlog until the loop accepts them; the
    // loop is running before the first test step.
    while (!server_.is_running()) std::this_thread::yield();
}

LoopbackFeed::~LoopbackFeed() {
    // The server thread uses the members, so it must have ended before they are destroyed;
    // destroying a joinable std::thread would also terminate the program.
    server_.stop();
    if (thread_.joinable()) thread_.join();
}

// A second call for the same path replaces the handler, which lets a test change an answer while
// the server runs.
void LoopbackFeed::route(const std::string& path, Handler handler) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(handler);
}

// An empty body sets no content and no content type, which is how status sends a bare code.
void LoopbackFeed::json(const std::string& path, const std::string& body, int status) {
    route(path, [body, status](const httplib::Request&, httplib::Response& res) {
        res.status = status;
        if (!body.empty()) res.set_content(body, "application/json");
    });
}

void LoopbackFeed::status(const std::string& path, int status) { json(path, "", status); }

void LoopbackFeed::file(const std::string& path, const fs::path& file) {
    // The bytes are read now, so later changes to the file do not alter what is served.
    const std::string bytes = read_file(file);
    route(path, [bytes](const httplib::Request&, httplib::Response& res) {
        res.set_content(bytes, "application/gzip");
    });
}

std::string LoopbackFeed::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> LoopbackFeed::asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
}

}  // namespace tavvel_test
