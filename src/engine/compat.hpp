#pragma once
// How much memory this machine has and how much a model will need: the bits per weight of a
// quantisation label, the memory estimate, the preflight before a server starts, and the
// badge the model views show per file. Figures are 32-bit floats in GiB (2^30 bytes); texts
// for the user call them "GB" and show one decimal.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace tavvel_lib::engine::compat {

inline constexpr float kBytesPerGiB = 1073741824.0f;
// Fixed overhead of a running server beside weights and KV cache.
inline constexpr float kOverheadGb = 1.5f;

enum class CompatBadge { Green, Yellow, Orange, Red };
// "green", "yellow", "orange", "red".
const char* wire_name(CompatBadge badge);

struct Compatibility {
    float required_gb = 0;   // the estimate, to one decimal
    float available_gb = 0;  // the machine's total memory, to one decimal
    CompatBadge badge = CompatBadge::Red;
};
// {"required_gb", "available_gb", "badge"} in that order.
Json to_json(const Compatibility& c);

// Where the memory figures come from: the system, or a fixed machine in tests.
class MemoryReader {
  public:
    virtual ~MemoryReader() = default;
    virtual uint64_t total_bytes() const = 0;
    virtual uint64_t available_bytes() const = 0;
};

// The kernel's figures, read afresh at every call.
const MemoryReader& system_memory();

class FixedMemory : public MemoryReader {
  public:
    FixedMemory(uint64_t total, uint64_t available) : total_(total), available_(available) {}
    static FixedMemory gib(double total, double available) {
        return FixedMemory(static_cast<uint64_t>(total * kBytesPerGiB),
                           static_cast<uint64_t>(available * kBytesPerGiB));
    }
    uint64_t total_bytes() const override { return total_; }
    uint64_t available_bytes() const override { return available_; }

  private:
    uint64_t total_;
    uint64_t available_;
};

float total_ram_gb(const MemoryReader& reader = system_memory());
float available_ram_gb(const MemoryReader& reader = system_memory());

// 32 for F32, 16 for 16-bit floats, 8.5/6.5/5.5/4.5 for Q8..Q4, 5.0 for anything else.
float bits_per_weight(std::string_view quant);

// What the estimate is made from; absent facts fall back as the estimate says.
struct EstimateInput {
    float param_billions = 0;                    // total parameters (callers pick the fallback)
    std::optional<float> active_param_billions;  // present: a mixture of experts
    std::optional<uint64_t> file_size_bytes;     // weights of a mixture of experts
    std::optional<uint64_t> kv_bytes_per_token;  // from the header or the catalogue
    std::string_view quant;
    uint32_t context = 8192;
};
// weights + KV cache for the context + overhead, in GiB.
float estimate_gb(const EstimateInput& in);
float weights_gb(const EstimateInput& in);
float kv_cache_gb(const EstimateInput& in);

struct PreflightVerdict {
    enum class Kind { Refuse, Tight, Fine };
    Kind kind = Kind::Fine;
    std::string text;  // empty for Fine
};
PreflightVerdict preflight_memory(float weights_gb, float estimate_gb, float total_gb,
                                  float available_gb);

// Badge from the unrounded ratio estimate/ram; the figures rounded to one decimal.
Compatibility badge_for(float estimate_gb, float ram_gb);
CompatBadge badge_of_ratio(float estimate_gb, float ram_gb);
// x*10 rounded half away from zero, /10, in 32-bit floats (7.25 gives 7.3).
float round1(float x);

}  // namespace tavvel_lib::engine::compat
