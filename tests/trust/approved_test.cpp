// Loading approved playbooks from real files through a real registry, directly and through
// the managed playbook source: each refusal with its message, and the order of the checks.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "playbook/file.hpp"
#include "support/temp_dir.hpp"
#include "trust/approved.hpp"

namespace {

// No data folder here: nothing is private to these reads.
const tavvel_lib::filesystem::private_files::PrivateFiles kNoPrivateFiles{};

namespace fs = std::filesystem;
namespace pb = tavvel_lib::playbook;
using tavvel_lib::trust::load_approved;
using tavvel_lib::trust::RegistryPlaybookSource;
using tavvel_lib::trust::registry::TrustRegistry;
using tavvel_test::read_file;
using tavvel_test::write_file;

const fs::path kFixtures = fs::path(TAVVEL_SOURCE_DIR) / "tests" / "playbook" / "fixtures";

class Approved : public ::testing::Test {
  protected:
    void SetUp() override {
        base_ = fs::canonical(tmp_.path());
        registry_ = TrustRegistry::load(base_ / "data");
        path_ = base_ / "nda.playbook.md";
        fs::copy_file(kFixtures / "nda-en.playbook.md", path_);
    }
    std::string message(const fs::path& path) {
        auto r = load_approved(path.string(), *registry_, kNoPrivateFiles);
        return r ? std::string("approved") : r.error().message();
    }
    void approve() {
        auto loaded = pb::file::read_playbook(path_.string(), kNoPrivateFiles);
        ASSERT_TRUE(loaded);
        ASSERT_TRUE(registry_->approve(loaded->path, loaded->playbook));
    }

    tavvel_test::TempDir tmp_{"tavvel-approved"};
    fs::path base_, path_;
    std::shared_ptr<TrustRegistry> registry_;
};

TEST_F(Approved, EveryStateOfAPlaybookGivesItsMessage) {
    EXPECT_EQ(message(path_), pb::kNotApproved);
    approve();
    auto approved = load_approved(path_.string(), *registry_, kNoPrivateFiles);
    ASSERT_TRUE(approved) << approved.error().message();
    EXPECT_EQ(approved->loaded.path, path_.string());
    EXPECT_EQ(approved->loaded.playbook.positions.size(), 2u);

    const std::string original = read_file(path_);
    write_file(path_, original + "\n## Term\n\n- Preferred: One year.\n");
    EXPECT_EQ(message(path_), pb::kChangedSinceApproval);

    // Format errors are told before the registry is asked: the approved hash is no excuse.
    write_file(path_, original + "\n## Term\n\n- Priority: high\n");
    EXPECT_EQ(message(path_), pb::kFormatErrors);

    // The reader's own messages pass unchanged.
    EXPECT_EQ(message(base_ / "missing.playbook.md"), pb::kNotFound);
    EXPECT_EQ(message(base_ / "notes.md"), pb::kNotAPlaybookName);
    EXPECT_EQ(load_approved("   ", *registry_, kNoPrivateFiles).error().message(),
              pb::kNoPlaybookSelected);
    write_file(base_ / "big.playbook.md", std::string(pb::kMaxPlaybookBytes + 1, 'x'));
    EXPECT_EQ(message(base_ / "big.playbook.md"), pb::kTooLarge);
}

TEST_F(Approved, TheManagedSourceReadsAndLoadsThroughTheRegistry) {
    const RegistryPlaybookSource source(registry_, {}, {});
    auto read = source.read_playbook(path_.string());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->playbook.name, "Mutual NDA");
    EXPECT_EQ(source.load_approved(path_.string()).error().message(), pb::kNotApproved);
    approve();
    // A copy of an approved content is approved too.
    const fs::path copy = base_ / "copy.playbook.md";
    fs::copy_file(path_, copy);
    auto loaded = source.load_approved(copy.string());
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->loaded.hash, read->hash);
}

}  // namespace
