#pragma once
// The generated tree the text-search benchmarks read: 10,000 Markdown documents in 20 client
// folders of 10 matters each (front matter, a heading, twelve paragraphs), one in ten holding
// the searched word in upper case. Removed when it goes.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "filesystem/frontmatter.hpp"

namespace tavvel_bench {

inline constexpr int kSearchDocuments = 10000;
inline constexpr int kSearchMatching = kSearchDocuments / 10;
inline constexpr const char* kSearchQuery = "Indemnity";

class SearchTree {
  public:
    explicit SearchTree(const std::string& label) {
        const char* tmp = std::getenv("TMPDIR");
        root_ = std::filesystem::path(tmp && *tmp ? tmp : "/tmp") /
                fmt::format("tavvel-bench-{}-{}", label, ::getpid());
        for (int i = 0; i < kSearchDocuments; ++i) {
            const auto folder = root_ / "tree" / fmt::format("client-{:02}", i % 20) /
                                fmt::format("matter-{}", i / 20 % 10);
            if (i < 200) std::filesystem::create_directories(folder);
            std::ofstream out(folder / fmt::format("{:05}-note.md", i));
            out << "---\nid: " << tavvel_lib::filesystem::frontmatter::generate_document_id()
                << "\ntitle: Note " << i << "\n---\n\n# Note " << i << "\n\n";
            for (int p = 0; p < 12; ++p) {
                out << "The parties agree that clause " << p
                    << " applies to every delivery made under this agreement, and that "
                       "notices are given in writing to the addresses above.\n\n";
            }
            if (i % 10 == 0)
                out << "The supplier gives an INDEMNITY for claims of third parties.\n";
        }
    }
    ~SearchTree() {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    SearchTree(const SearchTree&) = delete;
    SearchTree& operator=(const SearchTree&) = delete;

    // The documents; the folder above it is free for the benchmark's own files.
    std::filesystem::path tree() const { return root_ / "tree"; }
    const std::filesystem::path& base() const { return root_; }

  private:
    std::filesystem::path root_;
};

}  // namespace tavvel_bench
