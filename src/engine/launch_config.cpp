/*
 * Turns stored settings and model facts into what an inference server is started with. Settings
 * rows are read as text and fall back to defaults. The context size takes two steps: first the
 * model's maximum, from the catalogue and the GGUF header, then the size to start with, from that
 * maximum and the setting. Thread counts and the cache budget come from CPU and memory figures.
 * The argument builders write out the numbers they are given without checking them, so any
 * clamping has to happen before they are called.
 */
#include "engine/launch_config.hpp"

#include <sched.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "database/database.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tavvel_lib::engine {

namespace setting_text {

// Narrows the view without copying, so the result points into the caller's text and must not
// outlive it. Text of white space alone becomes empty.
std::string_view trim(std::string_view s) {
    // isspace is undefined for negative values and char may be signed, so bytes above 127 have to
    // pass through unsigned char.
    auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

// One leading plus is dropped, so "+4096" reads as 4096, while "+", "-1" and the empty text give
// nothing.
std::optional<uint32_t> parse_u32(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
        // Testing after each digit keeps the 64-bit sum from overflowing, as it is at most
        // 4294967295 before the next multiplication. "4294967296" is refused at its last digit.
        if (value > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

}  // namespace setting_text

namespace {

using setting_text::parse_u32;
using setting_text::trim;

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal reads as many characters from b as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::optional<std::string> setting(const database::Database& db, std::string_view key) {
    auto value = db.get_setting_opt(key);
    if (!value) return std::nullopt;  // a read error counts as no row
    return *value;
}

}  // namespace

namespace runtime_device {

std::string debug_text(const RuntimeDevice& device) {
    switch (device.kind) {
        case RuntimeDevice::Kind::Cpu:
            return "Cpu";
        case RuntimeDevice::Kind::Auto:
            return "Auto";
        case RuntimeDevice::Kind::Device:
            return fmt::format("Device {{ backend: {}, name: {}, id: {} }}",
                               util::debug_quoted(device.backend), util::debug_quoted(device.name),
                               util::debug_quoted(device.id));
    }
    // Reached only if kind holds a value outside the enumerators; to_json falls back to the CPU in
    // the same way.
    return "Cpu";
}

Json to_json(const RuntimeDevice& device) {
    switch (device.kind) {
        case RuntimeDevice::Kind::Cpu:
            return "cpu";
        case RuntimeDevice::Kind::Auto:
            return "auto";
        case RuntimeDevice::Kind::Device: {
            Json inner = Json::object();
            inner["backend"] = device.backend;
            inner["name"] = device.name;
            inner["id"] = device.id;
            Json out = Json::object();
            out["device"] = std::move(inner);
            return out;
        }
    }
    return "cpu";
}

// Accepts two shapes: a bare word for the variants without data, or an object whose single key is
// the tag and whose value holds the fields.
Result<RuntimeDevice> from_json(const Json& value) {
    static const std::vector<std::string_view> kVariants = {"cpu", "auto", "device"};
    if (value.is_string()) {
        const std::string& word = value.get_ref<const std::string&>();
        if (word == "cpu") return RuntimeDevice::cpu();
        if (word == "auto") return RuntimeDevice::automatic();
        // The word is known but lacks its three fields, so it gets its own message instead of the
        // one for an unknown variant.
        if (word == "device") {
            return fail(
                "invalid type: unit variant, expected struct variant RuntimeDevice::Device");
        }
        return fail(util::json::unknown_variant(word, kVariants));
    }
    // The size test also protects the begin() calls below, which need an entry to look at.
    if (!value.is_object() || value.size() != 1) {
        return fail(util::json::invalid_type(value, "enum RuntimeDevice"));
    }
    const std::string& tag = value.begin().key();
    const Json& body = value.begin().value();
    if (tag != "device") return fail(util::json::unknown_variant(tag, kVariants));
    if (!body.is_object()) {
        return fail(util::json::invalid_type(body, "struct variant RuntimeDevice::Device"));
    }
    // A missing field and one that does not read as a string are both errors; other keys in the
    // body are ignored.
    auto field = [&](const char* name) -> Result<std::string> {
        auto it = body.find(name);
        if (it == body.end()) return fail(util::json::missing_field(name));
        return util::json::read<std::string>(*it);
    };
    std::string backend = TRY(field("backend"));
    std::string name = TRY(field("name"));
    std::string id = TRY(field("id"));
    return RuntimeDevice::device(std::move(backend), std::move(name), std::move(id));
}

std::vector<std::string> offload_args(const RuntimeDevice&) { return {"-ngl", "99"}; }

// Bare words are matched before JSON is tried, because auto without quotes is not valid JSON. They
// match in any case, whereas a quoted "AUTO" goes to from_json, which knows only lower case, and
// so ends as Cpu with a warning.
RuntimeDevice read_runtime_device(const database::Database& db) {
    const auto stored = setting(db, "local_runtime_device");
    if (!stored) return RuntimeDevice::cpu();
    const std::string_view text = trim(*stored);
    if (text.empty() || equals_ignoring_case(text, "cpu")) return RuntimeDevice::cpu();
    if (equals_ignoring_case(text, "auto")) return RuntimeDevice::automatic();
    // The lambda gives TRY a function of its own to leave, so a parse error lands in parsed
    // instead of ending the outer function, which cannot return an error.
    auto parsed = [&]() -> Result<RuntimeDevice> {
        const Json json = TRY(util::json::parse_strict(text));
        return from_json(json);
    }();
    if (!parsed) {
        log::warn("[engine] unrecognised local_runtime_device setting ({}); using Cpu",
                  parsed.error().full_message());
        return RuntimeDevice::cpu();
    }
    // The pinned device is still returned with its kind and names intact; it runs like Auto
    // because offload_args does not look at its argument.
    if (parsed->kind == RuntimeDevice::Kind::Device) {
        log::info(
            "[engine] local_runtime_device pins {}/{} ({}); device pinning arrives with runtime "
            "cards, running as Auto",
            parsed->backend, parsed->name, parsed->id);
    }
    return *parsed;
}

}  // namespace runtime_device

namespace llama_server {

std::vector<std::string> chat_args(
    const std::filesystem::path& model, uint32_t context, uint32_t cache_budget_mib,
    const runtime_device::RuntimeDevice& device, std::optional<std::string_view> architecture,
    const std::map<std::string, std::string>& reasoning_format_by_arch, uint32_t threads) {
    std::vector<std::string> args = {"-m", util::lossy_utf8(model.string()), "-c",
                                     std::to_string(context)};
    for (std::string& a : runtime_device::offload_args(device)) args.push_back(std::move(a));
    args.insert(args.end(),
                {"--flash-attn", "on", "--jinja", "--no-webui", "--cache-ram",
                 std::to_string(cache_budget_mib), "--ctx-checkpoints", "8", "--threads",
                 std::to_string(threads), "--threads-batch", std::to_string(threads)});
    // An absent or unlisted architecture adds no flag, which leaves the format to the server's
    // default. The key is copied into a std::string because this map's default comparison cannot
    // look up a string_view.
    if (architecture) {
        if (auto it = reasoning_format_by_arch.find(std::string(*architecture));
            it != reasoning_format_by_arch.end()) {
            args.insert(args.end(), {"--reasoning-format", it->second});
        }
    }
    return args;
}

std::string read_context_setting(const database::Database& db) {
    // A missing mode row is an empty optional, which does not equal "manual" and so means auto.
    // The match is exact, without trimming or ignoring case.
    if (setting(db, "local_context_window_mode") != std::optional<std::string>("manual")) {
        return "auto";
    }
    return setting(db, "local_context_window_value").value_or("auto");
}

uint32_t resolve_model_max_ctx(std::string_view model_id, uint32_t catalogue_context_length,
                               const std::optional<gguf_meta::GgufMetadata>& header) {
    if (!header) {
        log::debug(
            "[chat-engine] no readable GGUF header for '{}' \xE2\x80\x94 using catalogue "
            "context_length {}",
            model_id, catalogue_context_length);
        return catalogue_context_length;
    }
    // The header can lower the figure but not raise it: with 131072 in the catalogue, a trained
    // 32768 gives 32768, and a trained 262144 leaves 131072. A trained context of 0 counts as
    // unknown.
    const std::optional<uint64_t> trained = header->context_length;
    if (trained && *trained >= 1 && *trained <= std::numeric_limits<uint32_t>::max() &&
        *trained < catalogue_context_length) {
        log::warn(
            "[chat-engine] '{}' catalogue context_length {} exceeds GGUF n_ctx_train {} "
            "\xE2\x80\x94 clamping model max to {}",
            model_id, catalogue_context_length, *trained, *trained);
        return static_cast<uint32_t>(*trained);
    }
    return catalogue_context_length;
}

}  // namespace llama_server

namespace embedding_server {

// The context and both batch sizes share the value 8192, so that an input which fits the context
// also fits in one physical batch. Change them together.
std::vector<std::string> embed_args(const std::filesystem::path& model, std::string_view pooling,
                                    const runtime_device::RuntimeDevice& device, uint32_t threads) {
    std::vector<std::string> args = {"-m",
                                     util::lossy_utf8(model.string()),
                                     "--embeddings",
                                     "--pooling",
                                     std::string(pooling),
                                     "-c",
                                     "8192"};
    for (std::string& a : runtime_device::offload_args(device)) args.push_back(std::move(a));
    args.insert(args.end(), {"--batch-size", "8192", "--ubatch-size", "8192", "--parallel", "1",
                             "--cache-ram", "0", "--threads", std::to_string(threads)});
    return args;
}

}  // namespace embedding_server

namespace tuning {

uint32_t resolve_spawn_ctx(std::string_view setting, std::optional<uint32_t> model_max,
                           std::optional<float> param_billions) {
    const uint32_t ceiling = model_max.value_or(kDefaultCeiling);
    if (setting == "auto") {
        // The limits are strict: exactly 70 billion takes 32768, and exactly 35 or an unknown
        // count takes 16384. The ceiling caps the result, but kContextFloor does not raise it, so
        // a model with a maximum of 2048 gets 2048.
        uint32_t size = 16384;
        if (param_billions && *param_billions > 70.0f) {
            size = 49152;
        } else if (param_billions && *param_billions > 35.0f) {
            size = 32768;
        }
        return std::min(size, ceiling);
    }
    const uint32_t number = parse_u32(setting).value_or(kUnusableManualContext);
    // std::clamp requires a lower bound no greater than the upper one, so a ceiling under 4096 is
    // returned directly. With a ceiling of 32768, 2000 becomes 4096 and 100000 becomes 32768.
    const uint32_t result =
        ceiling < kContextFloor ? ceiling : std::clamp(number, kContextFloor, ceiling);
    if (result != number) {
        log::warn("[llama] Manual context_window={} clamped to {} (floor={}, ceiling={})", number,
                  result, kContextFloor, ceiling);
    }
    return result;
}

// The lower bound matters for a single CPU, where halving gives 0; 12 CPUs give 6 and 32 give 8.
uint32_t embed_threads(uint32_t usable_cpus) {
    return std::clamp<uint32_t>(usable_cpus / 2, 1, kMaxEmbedThreads);
}

// Without the test, 0 CPUs would wrap round to 4294967295 and be clamped to 16 instead of 1. 8
// CPUs give 7.
uint32_t chat_threads(uint32_t usable_cpus) {
    return std::clamp<uint32_t>(usable_cpus > 1 ? usable_cpus - 1 : 1, 1, kMaxChatThreads);
}

uint32_t usable_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<uint32_t>(count);
    }
    // Used when the mask cannot be read or is empty. hardware_concurrency may itself give 0 when
    // it cannot tell, hence the max.
    return std::max(1u, std::thread::hardware_concurrency());
}

uint32_t cache_budget_mib(float total_gb, float estimate_gb) {
    // Half of what is left after the model with 2 GiB on top and a reserve of 30 percent of
    // memory, at least 4 GiB. For 16 total and an estimate of 5 that is (16 - 7 - 4.8) / 2 = 2.1
    // GiB, or 2150 MiB; for 8 and 5 it is negative and becomes 256 MiB.
    float x = (total_gb - (estimate_gb + 2.0f) - std::max(0.3f * total_gb, 4.0f)) * 0.5f;
    if (!(x >= 0.25f)) x = 0.25f;  // also a NaN from unusable inputs
    if (x > 6.0f) x = 6.0f;
    // The limits above must come first, since converting a negative or NaN float to an unsigned
    // integer is undefined.
    return static_cast<uint32_t>(x * 1024.0f);
}

}  // namespace tuning

}  // namespace tavvel_lib::engine
