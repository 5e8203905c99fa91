/*
 * Estimates the memory a model needs and compares it with what the machine has. The estimate adds
 * weights, KV cache and a fixed overhead, each taken from exact figures when the input has them
 * and from rules of thumb otherwise. It then goes two ways: preflight_memory decides whether a
 * load is refused, warned about or fine, and badge_for turns its ratio to the memory into a
 * colour. Memory figures come through a MemoryReader, so the arithmetic does not depend on the
 * real machine.
 */
#include "engine/compat.hpp"

#include <sys/sysinfo.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "util/text.hpp"

namespace tavvel_lib::engine::compat {

const char* wire_name(CompatBadge badge) {
    switch (badge) {
        case CompatBadge::Green:
            return "green";
        case CompatBadge::Yellow:
            return "yellow";
        case CompatBadge::Orange:
            return "orange";
        case CompatBadge::Red:
            return "red";
    }
    // Reached only by a value outside the enum, which gets the most cautious badge.
    return "red";
}

Json to_json(const Compatibility& c) {
    Json j = Json::object();
    j["required_gb"] = util::json::f32(c.required_gb);
    j["available_gb"] = util::json::f32(c.available_gb);
    j["badge"] = wire_name(c.badge);
    return j;
}

namespace {

// A failed query gives 0 bytes, which badge_of_ratio turns into Red.
class SystemMemory : public MemoryReader {
  public:
    uint64_t total_bytes() const override {
        struct sysinfo info {};
        if (::sysinfo(&info) != 0) return 0;
        // sysinfo counts in blocks of mem_unit bytes, so the product is needed; widening first
        // avoids overflow where the field is 32 bits.
        return static_cast<uint64_t>(info.totalram) * info.mem_unit;
    }
    // MemAvailable counts reclaimable caches; free memory alone would be far too low.
    uint64_t available_bytes() const override {
        if (FILE* f = std::fopen("/proc/meminfo", "re")) {
            char line[256];
            unsigned long long kib = 0;
            bool found = false;
            while (std::fgets(line, sizeof line, f)) {
                if (std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1) {
                    found = true;
                    break;
                }
            }
            std::fclose(f);
            if (found) return static_cast<uint64_t>(kib) * 1024;
        }
        // Fallback for when /proc/meminfo cannot be read or has no such line; free plus buffers is
        // a lower figure, as it leaves out the page cache.
        struct sysinfo info {};
        if (::sysinfo(&info) != 0) return 0;
        return (static_cast<uint64_t>(info.freeram) + info.bufferram) * info.mem_unit;
    }
};

float to_gb(uint64_t bytes) {
    return static_cast<float>(static_cast<double>(bytes)) / kBytesPerGiB;
}

// Rounds before formatting because formatting alone takes exact ties to the even digit: 7.25 would
// print as 7.2, not 7.3.
std::string one_decimal(float x) { return fmt::format("{:.1f}", round1(x)); }

}  // namespace

const MemoryReader& system_memory() {
    static const SystemMemory reader;
    return reader;
}

float total_ram_gb(const MemoryReader& reader) { return to_gb(reader.total_bytes()); }
float available_ram_gb(const MemoryReader& reader) { return to_gb(reader.available_bytes()); }

float bits_per_weight(std::string_view quant) {
    const std::string q = util::ascii_upper(quant);
    auto has = [&](const char* s) { return q.find(s) != std::string::npos; };
    // Full-precision files store 32 bits per weight.
    if (has("F32")) return 32.0f;
    // BF16 is caught by the F16 test, but FP16 does not contain "F16" and needs its own.
    if (has("F16") || has("FP16")) return 16.0f;
    if (has("Q8")) return 8.5f;
    if (has("Q6")) return 6.5f;
    if (has("Q5")) return 5.5f;
    if (has("Q4")) return 4.5f;
    return 5.0f;
}

// For a mixture of experts the file size is used when known and not zero. Otherwise parameters
// times bits over 8: 7 billion at Q4_K_M gives 7 * 4.5 / 8, about 3.94.
float weights_gb(const EstimateInput& in) {
    if (in.active_param_billions && in.file_size_bytes && *in.file_size_bytes != 0) {
        return to_gb(*in.file_size_bytes);
    }
    return in.param_billions * bits_per_weight(in.quant) / 8.0f;
}

float kv_cache_gb(const EstimateInput& in) {
    // Exact when the bytes per token are known: 131072 bytes over 8192 tokens make 1 GiB.
    if (in.kv_bytes_per_token) {
        return static_cast<float>(static_cast<double>(*in.kv_bytes_per_token) *
                                  static_cast<double>(in.context) / 1073741824.0);
    }
    // A 7-billion model needs about 0.5 GiB per 1024 tokens.
    const float m = in.active_param_billions.value_or(in.param_billions);
    // For 7 billion and 8192 tokens this is 1 * 8 * 0.5 = 4 GiB; with 3.94 of weights and 1.5 of
    // overhead the estimate comes to about 9.44.
    return (m / 7.0f) * (static_cast<float>(in.context) / 1024.0f) * 0.5f;
}

float estimate_gb(const EstimateInput& in) {
    return weights_gb(in) + kv_cache_gb(in) + kOverheadGb;
}

PreflightVerdict preflight_memory(float weights, float estimate, float total, float available) {
    // Only weights and overhead can refuse a load, since the KV part is uncertain. With the 9.44
    // estimate above, need is 5.44: a 4 GB machine refuses, an 8 GB one is Tight. The total is
    // tested before the available memory so that the text names the harder limit.
    const float need = weights + kOverheadGb;
    if (need > total) {
        return {PreflightVerdict::Kind::Refuse,
                fmt::format("This model needs about {} GB of memory just to load its weights; this "
                            "computer has {} GB. Choose a smaller model.",
                            one_decimal(need), one_decimal(total))};
    }
    if (estimate > total) {
        return {PreflightVerdict::Kind::Tight,
                fmt::format("estimated {} GB with the KV cache exceeds the {} GB total; the KV "
                            "term is an upper bound or a heuristic, so the load is attempted",
                            one_decimal(estimate), one_decimal(total))};
    }
    if (estimate > available) {
        return {PreflightVerdict::Kind::Tight,
                fmt::format("needs about {} GB, {} GB of {} GB free right now",
                            one_decimal(estimate), one_decimal(available), one_decimal(total))};
    }
    return {};
}

float round1(float x) { return std::round(x * 10.0f) / 10.0f; }

CompatBadge badge_of_ratio(float estimate, float ram) {
    // Written as a negation so that NaN is caught along with zero and negative memory. A NaN
    // estimate fails every comparison below and ends as Red too.
    if (!(ram > 0.0f)) return CompatBadge::Red;
    const float r = estimate / ram;
    if (r <= 0.7f) return CompatBadge::Green;
    if (r <= 0.9f) return CompatBadge::Yellow;
    if (r <= 1.0f) return CompatBadge::Orange;
    return CompatBadge::Red;
}

Compatibility badge_for(float estimate, float ram) {
    // The ratio uses the unrounded figures, so 16.04 against 16.0 is Red although both show as
    // 16.0.
    return {round1(estimate), round1(ram), badge_of_ratio(estimate, ram)};
}

}  // namespace tavvel_lib::engine::compat
