// A parent for orphan tests: starts one server through the engine's sidecar spawn (so it
// carries this process's marker), prints "pid {pid} port {port}" on standard output and then
// waits, until a test kills it hard. After 300 seconds it stops its server and exits, so a
// test that dies first leaves nothing behind for long.
//
//   sidecar-owner <program> [server arguments...]

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "engine/sidecar.hpp"
#include "util/log.hpp"

int main(int argc, char** argv) {
    using namespace tavvel_lib::engine;
    if (argc < 2) {
        std::fprintf(stderr, "usage: sidecar-owner <program> [arguments...]\n");
        return 2;
    }
    tavvel_lib::log::set_quiet(true);
    sidecar::SpawnRequest request;
    request.program = argv[1];
    request.args.assign(argv + 2, argv + argc);
    request.label = "owner";
    auto running = sidecar::spawn(request);
    if (!running) {
        std::printf("failed: %s\n", running.error().error.full_message().c_str());
        return 1;
    }
    std::printf("pid %d port %u\n", running->pid(), running->port());
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(300));
    std::move(*running).kill("owner");
    return 0;
}
