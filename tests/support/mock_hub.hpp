#pragma once
// A mock of the model hub over HTTPS on loopback: a test CA and a server certificate made at
// start with the openssl command (valid for 127.0.0.1, localhost and import.test, so one
// server stands for several hosts), routes by exact path, and a record of every request with
// the headers the hub client's rules are about.

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "support/temp_dir.hpp"

namespace tavvel_test {

struct SeenRequest {
    std::string target;  // path and query as sent
    std::string path;
    std::string host;  // the Host header
    std::string authorization;
    std::string range;
    std::string user_agent;
};

class MockHub {
  public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    MockHub();
    ~MockHub();
    MockHub(const MockHub&) = delete;
    MockHub& operator=(const MockHub&) = delete;

    // Answers GETs and POSTs of exactly `path` (the query is not part of it); other paths get
    // 404.
    void route(const std::string& path, Handler handler);
    // Answers `path` with a JSON body, or with `status` and no body.
    void json(const std::string& path, const std::string& body, int status = 200);

    // https://127.0.0.1:<port>
    std::string base_url() const;
    // The same server under its other name: https://localhost:<port><path>
    std::string other_host(const std::string& path) const;
    std::filesystem::path ca_file() const { return dir_ / "ca.pem"; }

    std::vector<SeenRequest> seen() const;

  private:
    void answer(const httplib::Request& req, httplib::Response& res);

    TempDir dir_;
    std::unique_ptr<httplib::SSLServer> server_;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::map<std::string, Handler> routes_;
    std::vector<SeenRequest> seen_;
};

}  // namespace tavvel_test
