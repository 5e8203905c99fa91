/*
 * Serves HTTPS on a loopback port for tests and records what each request asked. The constructor
 * makes the certificates, loads them into the server, sends GET and POST alike to answer(), binds
 * a port and only then starts the thread that accepts. Tests add routes while the server's threads
 * read them, so the route table and the record share one mutex.
 */
#include "support/mock_hub.hpp"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace tavvel_test {
namespace {

void run(const std::string& command) {
    // The output is discarded, so the command in the exception is the only clue to what failed.
    // The shell splits the command, so the directory path in it must hold no spaces.
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
        throw std::runtime_error("test certificate step failed: " + command);
    }
}

// A CA, and a server certificate it signed for both loopback names.
void make_certificates(const std::filesystem::path& dir) {
    const std::string d = dir.string();
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    run("openssl req -x509" + ec + " -keyout " + d + "/ca.key -out " + d +
        "/ca.pem -days 2 -subj /CN=tavvel-test-ca"
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign");
    run("openssl req" + ec + " -keyout " + d + "/server.key -out " + d +
        "/server.csr -subj /CN=127.0.0.1");
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // signing step reads it.
    std::ofstream(dir / "ext.cnf") << "subjectAltName=IP:127.0.0.1,DNS:localhost,DNS:import.test\n"
                                      "basicConstraints=CA:FALSE\n";
    run("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
        "/ca.key -CAcreateserial -out " + d + "/server.pem -days 2 -extfile " + d + "/ext.cnf");
}

}  // namespace

MockHub::MockHub() {
    make_certificates(dir_.path());
    server_ = std::make_unique<httplib::SSLServer>((dir_ / "server.pem").c_str(),
                                                   (dir_ / "server.key").c_str());
    if (!server_->is_valid()) throw std::runtime_error("the mock hub's TLS setup failed");
    server_->Get(".*",
                 [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
    server_->Post(
        ".*", [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
    // Bound and listening: connections wait in the backlog until the loop accepts them.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("the mock hub could not bind");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
}

MockHub::~MockHub() {
    // stop() before the accept loop runs would be lost.
    while (!server_->is_running()) std::this_thread::yield();
    server_->stop();
    // The handlers use the mutex, the routes and the record, so the loop must have ended before
    // the members go; destroying a thread still joinable would also terminate the program.
    thread_.join();
}

void MockHub::route(const std::string& path, Handler handler) {
    std::lock_guard lock(mutex_);
    // A second route for the same path replaces the first; a request already being answered keeps
    // the handler it copied.
    routes_[path] = std::move(handler);
}

void MockHub::json(const std::string& path, const std::string& body, int status) {
    route(path, [body, status](const httplib::Request&, httplib::Response& res) {
        res.status = status;
        if (!body.empty()) res.set_content(body, "application/json");
    });
}

std::string MockHub::base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::string MockHub::other_host(const std::string& path) const {
    return "https://localhost:" + std::to_string(port_) + path;
}

std::vector<SeenRequest> MockHub::seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
}

void MockHub::answer(const httplib::Request& req, httplib::Response& res) {
    // Copied under the lock but called after it is released, so a handler may block, or call
    // route() or seen(), without a deadlock.
    Handler handler;
    {
        std::lock_guard lock(mutex_);
        seen_.push_back({req.target, req.path, req.get_header_value("Host"),
                         req.get_header_value("Authorization"), req.get_header_value("Range"),
                         req.get_header_value("User-Agent")});
        // A request for "/a?x=1" finds the route "/a", while its record keeps the query in the
        // target. Requests that end in 404 are recorded too.
        auto it = routes_.find(req.path);
        if (it != routes_.end()) handler = it->second;
    }
    if (handler) {
        handler(req, res);
    } else {
        res.status = 404;
    }
}

}  // namespace tavvel_test
