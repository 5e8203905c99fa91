/*
 * Reports how much room the installed models take and how much is left, and removes one model's
 * files on request. For a report, the models folder is resolved, the mount that holds it is found
 * by comparing path components, that one volume is asked for its free bytes, and the recorded
 * sizes are summed into one JSON object. A delete goes through the chat engine first and the
 * downloader second, in that order. Nothing is kept here between calls, so the mount table is read
 * again for every report.
 */
#include "commands/model_storage.hpp"

#include <mntent.h>
#include <sys/statvfs.h>

#include <cstdio>
#include <utility>

#include "commands/args.hpp"
#include "engine/chat_engine.hpp"
#include "engine/downloader.hpp"
#include "shell/app.hpp"

namespace tavvel_lib::commands::local_engine {

namespace installed = engine::installed;
namespace fs = std::filesystem;

namespace {

// The components of a normalised absolute path, without the empty one a final "/" leaves.
std::vector<fs::path> components(const fs::path& path) {
    std::vector<fs::path> out;
    for (const auto& part : path.lexically_normal()) {
        if (!part.empty()) out.push_back(part);
    }
    return out;
}

// The mount table as the kernel shows it to this process (escapes in names decoded).
std::vector<std::string> mount_points() {
    std::vector<std::string> out;
    FILE* table = ::setmntent("/proc/self/mounts", "re");
    // An unreadable table gives an empty list; volume_of then finds no match and the free space is
    // reported as 0.
    if (!table) return out;
    mntent entry{};
    // The strings of an entry point into this buffer, which the next read overwrites, so each
    // mount point is copied out at once.
    char buffer[4096];
    while (::getmntent_r(table, &entry, buffer, sizeof buffer)) out.emplace_back(entry.mnt_dir);
    ::endmntent(table);
    return out;
}

}  // namespace

Json to_json(const StorageItem& item) {
    Json j = Json::object();
    j["id"] = item.id;
    j["display_name"] = item.display_name;
    j["role"] = installed::wire_name(item.role);
    j["quant"] = item.quant;
    j["size_bytes"] = item.size_bytes;
    j["downloaded_at"] = item.downloaded_at;
    return j;
}

Json to_json(const StorageInfo& info) {
    Json items = Json::array();
    for (const auto& item : info.items) items.push_back(to_json(item));
    Json j = Json::object();
    j["items"] = std::move(items);
    j["total_used_bytes"] = info.total_used_bytes;
    j["available_bytes"] = info.available_bytes;
    return j;
}

StorageInfo storage_of(const fs::path& models, uint64_t available_bytes) {
    StorageInfo info;
    for (const auto& m : installed::read_installed(models)) {
        const auto& r = m.metadata;
        info.items.push_back(
            {r.id, r.display_name, r.role, r.quant, r.size_bytes, r.downloaded_at});
        info.total_used_bytes += r.size_bytes;
    }
    info.available_bytes = available_bytes;
    return info;
}

std::optional<std::size_t> volume_of(const fs::path& path,
                                     const std::vector<std::string>& mount_points) {
    const auto target = components(path);
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < mount_points.size(); ++i) {
        const auto mount = components(mount_points[i]);
        if (mount.empty() || mount.size() > target.size()) continue;
        // Whole components are compared, so "/data" holds "/data/models" but "/dat" does not. The
        // size check above keeps this from reading past the end of the target.
        if (!std::equal(mount.begin(), mount.end(), target.begin())) continue;
        // All candidates lead the same path, so the longer text is the deeper mount. With "/",
        // "/data" and "/data" again, the last wins: a later mount on the same point covers the
        // earlier one.
        if (!best || mount_points[i].size() >= mount_points[*best].size()) best = i;
    }
    return best;
}

uint64_t available_disk_bytes(const fs::path& path) {
    const auto mounts = mount_points();
    const auto chosen = volume_of(path, mounts);
    if (!chosen) return 0;
    // Only the chosen volume is asked: a hung network mount elsewhere cannot stall this.
    struct statvfs st {};
    if (::statvfs(mounts[*chosen].c_str(), &st) != 0) return 0;
    // f_bavail counts units of f_frsize, not of f_bsize: 1000 free units of 4096 make 4096000
    // bytes. Both are widened before the product so that it is formed in 64 bits.
    return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

}  // namespace tavvel_lib::commands::local_engine

namespace tavvel_lib::commands {

namespace {

namespace dl = engine::downloader;
using engine::llama_server::ChatEngineHandle;

Result<Json> delete_model(const Services& svc, shell::Invocation& inv) {
    // Both arguments are read before anything is touched, so a call that lacks one leaves the
    // engine running.
    const auto id = TRY(arg<std::string>(inv, "modelId"));
    const auto quant = TRY(arg<std::string>(inv, "quant"));
    auto chat = svc.chat_engine.get();
    // Any quant of the model loaded stops the engine: only the id is compared.
    if (const auto loaded = chat->current(); loaded && loaded->id == id) chat->shutdown();
    // From here on a failure returns with the engine already stopped, if it held this model.
    const auto models = TRY(engine::models_dir(inv.app()));
    // The downloader cancels a running download of the key and waits for it first.
    TRY(dl::delete_files(inv.app(), models, id, quant));
    return Json(nullptr);
}

Result<Json> model_storage(shell::Invocation& inv) {
    const auto models = TRY(engine::models_dir(inv.app()));
    return local_engine::to_json(
        local_engine::storage_of(models, local_engine::available_disk_bytes(models)));
}

}  // namespace

void register_model_storage_commands(CommandTable& table) {
    table.add("delete_model", Subsystem::Engine, CommandMode::Async, delete_model);
    table.add("model_storage", Subsystem::Engine, CommandMode::Async, model_storage);
}

}  // namespace tavvel_lib::commands
