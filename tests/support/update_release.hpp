#pragma once
// What the updater tests publish: .tar.gz packages with chosen entries (links, devices,
// names the unpacker must refuse), minisign keys made at test time and signatures of files,
// and a loopback HTTP feed that serves them and notes every path asked for.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "support/temp_dir.hpp"

namespace tavvel_test {

struct TarEntry {
    enum Kind { File, Folder, Symlink, Hardlink, Fifo, CharDevice };
    std::string name;
    Kind kind = File;
    std::string content;  // a file's bytes, or a link's target
    int mode = 0644;
};

// Writes `entries` in order as a gzip-compressed pax tar; aborts the test on failure.
void write_tar_gz(const std::filesystem::path& path, const std::vector<TarEntry>& entries);
// Every file, folder and link below `folder`, as entries under `top`/ (files keep their mode).
std::vector<TarEntry> entries_of(const std::filesystem::path& folder, const std::string& top);

// A minisign key pair made with the minisign program in a folder of its own.
class MinisignKey {
  public:
    MinisignKey();
    // The pair made elsewhere (key.pub and key.sec in `pair`), such as a build's own.
    explicit MinisignKey(const std::filesystem::path& pair);
    // The update key's form: the Base64 of the public key file's text.
    std::string public_base64() const;
    // The manifest's form: the Base64 of the signature file's text of `file`, with
    // `trusted_comment`; `legacy` signs the file itself instead of its BLAKE2b digest.
    std::string sign(const std::filesystem::path& file, const std::string& trusted_comment,
                     bool legacy = false) const;

  private:
    TempDir dir_;
};

// A plain HTTP server on 127.0.0.1: GETs and POSTs of exact paths answered by handlers, 404
// otherwise.
class LoopbackFeed {
  public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
    LoopbackFeed();
    ~LoopbackFeed();
    LoopbackFeed(const LoopbackFeed&) = delete;
    LoopbackFeed& operator=(const LoopbackFeed&) = delete;

    void route(const std::string& path, Handler handler);
    void json(const std::string& path, const std::string& body, int status = 200);
    void status(const std::string& path, int status);
    void file(const std::string& path, const std::filesystem::path& file);
    // http://127.0.0.1:<port><path>
    std::string url(const std::string& path) const;
    // The paths asked for, in order.
    std::vector<std::string> asked() const;

  private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::map<std::string, Handler> routes_;
    std::vector<std::string> asked_;
};

}  // namespace tavvel_test
