// The line search against a plain reference: one thread, every line lowered whole through the
// Unicode tables, files in the order the folders list them. Over a generated tree of mixed
// case, Unicode (letters that change length when lowered, ones that lower to ASCII), long
// lines and CRLF, every query and limit must give the very same hits in the same order.

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "filesystem/frontmatter.hpp"
#include "services/workspace/fold_finder.hpp"
#include "services/workspace/workspace_search.hpp"
#include "support/temp_dir.hpp"
#include "text/case_fold.hpp"

namespace {

namespace fs = std::filesystem;
namespace ws = tavvel_lib::services::workspace_search;
using ws::FileSearchResult;

// Lines end at "\n", a "\r" before it dropped; no empty line after a final line end.
std::vector<std::string> lines_of(std::string_view body) {
    std::vector<std::string> lines;
    std::string line;
    for (const char c : body) {
        if (c != '\n') {
            line += c;
            continue;
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        line.clear();
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

// Which lines of which files hold the query, in walk order; the cut of long lines and the
// context are checked by the unit tables, here the choice and order of the hits are.
struct Found {
    std::string path;
    uint64_t line;
    friend bool operator==(const Found&, const Found&) = default;
};

std::ostream& operator<<(std::ostream& os, const Found& f) { return os << f.path << ":" << f.line; }

void reference_walk(const fs::path& folder, const std::string& lowered, std::size_t limit,
                    std::vector<Found>& out) {
    DIR* dir = ::opendir(folder.c_str());
    ASSERT_NE(dir, nullptr) << folder;
    std::vector<std::pair<std::string, unsigned char>> entries;
    while (const dirent* d = ::readdir(dir)) {
        const std::string name = d->d_name;
        if (name != "." && name != "..") entries.emplace_back(name, d->d_type);
    }
    ::closedir(dir);
    for (const auto& [name, type] : entries) {
        if (out.size() >= limit || name.front() == '.') continue;
        const fs::path path = folder / name;
        if (type == DT_DIR) {
            reference_walk(path, lowered, limit, out);
            continue;
        }
        if (!ws::is_document_file(path)) continue;
        const std::string text = tavvel_test::read_file(path);
        const auto body =
            tavvel_lib::filesystem::frontmatter::strip_frontmatter_matching_editor(text).body;
        const auto lines = lines_of(body);
        for (std::size_t i = 0; i < lines.size() && out.size() < limit; ++i) {
            if (tavvel_lib::text::lower_full(lines[i]).find(lowered) != std::string::npos)
                out.push_back({path.string(), i + 1});
        }
    }
}

std::vector<Found> found_of(const std::vector<FileSearchResult>& hits) {
    std::vector<Found> out;
    for (const auto& h : hits) out.push_back({h.file_path, h.line_number});
    return out;
}

class WorkspaceSearchDifferential : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new tavvel_test::TempDir();
        std::mt19937 rng(20261216);
        const std::vector<std::string> words = {
            "the",      "parties", "agree",    "Indemnity", "INDEMNITY",   "indemnity",
            "supplier", "Żółć",    "ŻÓŁĆ",     "zażółć",    "契約",        "損害賠償",
            "Straße",   "STRASSE", "İstanbul", "istanbul",  "\u212Aelvin", "kelvin",
            "ΣΊΣΥΦΟΣ",  "σίσυφος", "naïve",    "NAÏVE",     "clause",      "K",
        };
        for (int i = 0; i < 2000; ++i) {
            const fs::path folder =
                dir_->path() / ("c" + std::to_string(i % 13)) / ("m" + std::to_string(i % 7));
            std::string text;
            if (i % 3 == 0) text += "---\ntitle: Indemnity " + std::to_string(i) + "\n---\n";
            const int lines = 1 + static_cast<int>(rng() % 30);
            for (int l = 0; l < lines; ++l) {
                // Now and then a line far past the length a hit carries.
                const int count = rng() % 40 == 0 ? 300 : 1 + static_cast<int>(rng() % 12);
                for (int w = 0; w < count; ++w) {
                    if (w) text += ' ';
                    text += words[rng() % words.size()];
                }
                text += i % 5 == 0 ? "\r\n" : "\n";
            }
            tavvel_test::write_file(folder / ("d" + std::to_string(i) + ".md"), text);
        }
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static tavvel_test::TempDir* dir_;
};

tavvel_test::TempDir* WorkspaceSearchDifferential::dir_ = nullptr;

TEST_F(WorkspaceSearchDifferential, EveryQueryAndLimitGivesTheReferenceHits) {
    const char* queries[] = {"indemnity",  "Indemnity",      "INDEM", "żółć",   "ŻÓŁĆ",    "契約",
                             "straße",     "i̇stanbul",       "k",     "kelvin", "σίσυφος", "naïve",
                             "clause the", "nowhere at all", ""};
    const std::size_t limits[] = {1, 7, 64, 1000, 1000000};
    for (const char* query : queries) {
        const std::string lowered = tavvel_lib::text::lower_full(query);
        for (const std::size_t limit : limits) {
            std::vector<Found> expected;
            reference_walk(dir_->path(), lowered, limit, expected);
            auto got = ws::search_workspace_multi({dir_->path()}, query, limit);
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(found_of(*got), expected) << "query '" << query << "' limit " << limit;
        }
    }
}

}  // namespace

namespace {

namespace wsf = tavvel_lib::services::workspace_search;

// The finder beside a plain lowered find, on lines chosen for its edges: the match at either
// end, the rare byte at either end of the query, near misses before a hit, non-letters.
TEST(FoldFinder, FindsWhatALoweredFindFinds) {
    const char* lines[] = {"",
                           "y",
                           "Y",
                           "indemnity",
                           "INDEMNITY at the start",
                           "ends with IndemnitY",
                           "indemnit indemnitx INDEMNITY",
                           "iiiiiindemnity",
                           "zzzz",
                           "a-b_c 42% done",
                           "Kelvin \u212Aelvin",
                           "Żółć indemnity",
                           "xyzzy XYZZY",
                           "ab\r"};
    const char* queries[] = {"indemnity", "y",    "zz", "xyzzy", "42%",  "-b_",
                             "kelvin",    "ab\r", "a",  " ",     "żółć", ""};
    for (const char* query : queries) {
        const std::string lowered = tavvel_lib::text::lower_full(query);
        const wsf::FoldFinder finder(lowered);
        std::string scratch;
        for (const char* line : lines) {
            const std::string lowered_line = tavvel_lib::text::lower_full(line);
            const std::size_t at = lowered_line.find(lowered);
            const auto got = finder.find(line, scratch);
            if (at == std::string::npos) {
                EXPECT_FALSE(got) << "'" << query << "' in '" << line << "'";
            } else {
                EXPECT_EQ(got, std::optional<std::size_t>(at))
                    << "'" << query << "' in '" << line << "'";
                EXPECT_TRUE(finder.may_occur(line)) << "'" << query << "' in '" << line << "'";
            }
        }
    }
}

}  // namespace
