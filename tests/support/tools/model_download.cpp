// Installs one file of the mock hub's repository o/r through the model downloader and prints
// every progress event as a JSON line, so a test can kill it at a known point of the transfer.
// Usage: model-download <models folder> <hub base URL> <CA file> <file name>
// Exit 0 when installed; otherwise the error on standard error and exit 1.

#include <cstdio>
#include <memory>
#include <string>

#include "engine/downloader.hpp"
#include "shell/app.hpp"
#include "shell/event_sink.hpp"
#include "shell/headless/headless_app.hpp"

namespace {

class PrintEvents : public tavvel_lib::shell::EventSink {
  public:
    void emit(const std::string&, const tavvel_lib::Json& payload) override {
        std::printf("%s\n", payload.dump().c_str());
        std::fflush(stdout);
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: model-download <models> <base URL> <CA file> <file>\n");
        return 2;
    }
    namespace dl = tavvel_lib::engine::downloader;
    const std::filesystem::path models = argv[1];
    tavvel_lib::shell::App app(tavvel_lib::shell::Folders::under(models.parent_path()),
                               std::make_shared<PrintEvents>(),
                               std::make_shared<tavvel_lib::shell::ScriptedDialogs>());
    tavvel_lib::engine::hf_search::HubSettings hub{argv[2], argv[3]};
    const dl::DownloadRequest request{"o__r", "Q4_K_M", "o/r", "main", argv[4], std::nullopt};
    auto got = dl::install_gguf(
        app, models, request,
        [](uint64_t) {
            tavvel_lib::engine::installed::ModelMetadata m;
            m.id = "o__r";
            m.display_name = "r";
            m.role = tavvel_lib::engine::installed::ModelRole::Embedding;
            m.quant = "Q4_K_M";
            return m;
        },
        hub);
    if (!got) {
        std::fprintf(stderr, "%s\n", got.error().full_message().c_str());
        return 1;
    }
    return 0;
}
