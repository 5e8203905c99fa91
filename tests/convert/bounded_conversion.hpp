#pragma once
// A made hostile file through `convert-file --peak-memory`, in a child process: its peak
// memory must stay under 1 GiB (2 GiB under the address sanitizer), and it must give its named
// outcome, an exact refusal or a Markdown text holding and lacking the given texts.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/process.hpp"

namespace tavvel_test {

// Under the address sanitizer every block carries red zones and freed ones wait in quarantine,
// which about doubles a parse made of many small blocks (gcc names it one way, clang another).
#if defined(__SANITIZE_ADDRESS__)
inline constexpr long kConversionPeakLimitKib = 2L * 1024L * 1024L;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr long kConversionPeakLimitKib = 2L * 1024L * 1024L;
#else
inline constexpr long kConversionPeakLimitKib = 1024L * 1024L;
#endif
#else
inline constexpr long kConversionPeakLimitKib = 1024L * 1024L;
#endif

// The converter's answer when it converted (for the caller's further checks), nothing when it
// refused or the run failed.
inline std::optional<nlohmann::json> expect_bounded_conversion(
    const std::filesystem::path& file, const std::string& error,
    const std::vector<std::string>& contains, const std::vector<std::string>& absent = {}) {
    const auto r = run_process(std::string(TAVVEL_BIN_DIR) + "/convert-file",
                               {"--peak-memory", file.string()});
    auto out = nlohmann::json::parse(r.out, nullptr, false);
    EXPECT_FALSE(out.is_discarded()) << r.out << r.err;
    if (out.is_discarded()) return std::nullopt;
    EXPECT_LT(out.at("peak_rss_kib").get<long>(), kConversionPeakLimitKib);
    if (!error.empty()) {
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(out.value("error", ""), error);
        return std::nullopt;
    }
    EXPECT_EQ(r.exit_code, 0) << out.value("error", "");
    if (r.exit_code != 0) return std::nullopt;
    const std::string md = out.at("markdown").get<std::string>();
    for (const auto& s : contains) EXPECT_NE(md.find(s), std::string::npos) << s;
    for (const auto& s : absent) EXPECT_EQ(md.find(s), std::string::npos) << s;
    return out;
}

}  // namespace tavvel_test
