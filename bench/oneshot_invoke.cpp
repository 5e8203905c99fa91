// One-shot commands through build/bin/tavvel-invoke, wall time from spawn to exit, on a data
// folder with one root of the generated 10,000 documents:
// - `get_setting` beside `/bin/true` (the cost of any process) and `sqlite3` opening the same
//   database and reading one row (the floor of a start that opens it);
// - `search_workspace_files` for every hit, its start-up (the `get_setting` run) subtracted,
//   beside `rg -l -i -F` on the same tree.
// The programs take turns in each round, so a change in the machine's load falls on all
// alike. Prints each median and the ratios. `--runs N` sets the rounds (15).

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "search_tree.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Runs `args` with its output thrown away; the wall time in ms, or a negative number when it
// did not exit 0 (the first line of its error is printed).
double run_ms(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const auto start = Clock::now();
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        std::fprintf(stderr, "could not start %s: %s\n", argv[0], std::strerror(rc));
        return -1;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s failed (status %d)\n", argv[0], status);
        return -1;
    }
    return ms;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 15;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));

    const std::string invoke = std::string(TAVVEL_BIN_DIR) + "/tavvel-invoke";
    tavvel_bench::SearchTree tree("oneshot");
    const fs::path data = tree.base() / "data";
    const fs::path app_data = data / "data" / "com.tavvel.app";
    fs::create_directories(app_data);
    std::ofstream(app_data / "settings.yaml")
        << "workspaces:\n  roots:\n    - path: " << tree.tree().string() << "\n";

    const std::vector<std::string> get_setting = {invoke, "--data-dir", data.string(),
                                                  "get_setting", R"({"key":"theme"})"};
    const std::vector<std::string> search = {
        invoke, "--data-dir", data.string(), "search_workspace_files",
        fmt::format(R"({{"query":"{}","limit":1000000}})", tavvel_bench::kSearchQuery)};
    const std::vector<std::string> sqlite = {"sqlite3", (app_data / "tavvel.db").string(),
                                             "select count(*) from sqlite_master"};
    const std::vector<std::string> rg = {
        "rg", "-l", "-i", "-F", tavvel_bench::kSearchQuery, tree.tree().string()};
    const bool have_rg = std::system("command -v rg >/dev/null 2>&1") == 0;
    const bool have_sqlite = std::system("command -v sqlite3 >/dev/null 2>&1") == 0;

    // The first start makes the database; the tree then sits in the kernel's caches.
    if (run_ms(get_setting) < 0 || run_ms(search) < 0) return 1;

    std::vector<double> t_get, t_true, t_sqlite, t_search, t_rg;
    for (int r = 0; r < runs; ++r) {
        t_get.push_back(run_ms(get_setting));
        t_true.push_back(run_ms({"/bin/true"}));
        if (have_sqlite) t_sqlite.push_back(run_ms(sqlite));
        t_search.push_back(run_ms(search));
        if (have_rg) t_rg.push_back(run_ms(rg));
    }
    for (const auto* v : {&t_get, &t_true, &t_sqlite, &t_search, &t_rg})
        if (std::any_of(v->begin(), v->end(), [](double x) { return x < 0; })) return 1;

    const double get = median(t_get), yes = median(t_true), sq = median(t_sqlite),
                 found = median(t_search);
    std::printf("one-shot get_setting: %.1f ms (/bin/true %.1f ms", get, yes);
    if (have_sqlite)
        std::printf(", sqlite3 on the same database %.1f ms, ratio %.2f", sq, get / sq);
    std::printf(")\n");
    const double search_only = std::max(0.0, found - get);
    std::printf("search_workspace_files over %d documents: %.1f ms, %.1f ms without start-up",
                tavvel_bench::kSearchDocuments, found, search_only);
    if (have_rg) {
        const double peer = std::max(0.0, median(t_rg) - yes);
        std::printf("; rg -l -i -F %.1f ms, %.1f ms without /bin/true's; time ratio %.2f",
                    median(t_rg), peer, peer > 0 ? search_only / peer : 0.0);
    } else {
        std::printf("; rg not installed, no peer run");
    }
    std::printf("\n");
    return 0;
}
