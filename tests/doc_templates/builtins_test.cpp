// The built-in playbooks and the blank text as the playbook parser reads them, and the
// restoring of the built-ins into a templates folder.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "doc_templates/builtins.hpp"
#include "doc_templates/library.hpp"
#include "filesystem/config.hpp"
#include "playbook/parser.hpp"
#include "support/temp_dir.hpp"
#include "util/hash.hpp"
#include "util/log.hpp"

namespace {

namespace fs = std::filesystem;
namespace dt = tavvel_lib::doc_templates;
using tavvel_lib::filesystem::TavvelConfig;
using tavvel_test::read_file;
using tavvel_test::write_file;

struct Row {
    std::string title;
    std::string code;  // required R/-, priority h/m/l, acceptable A/-, model wording W/-
};

struct Expected {
    std::string name;
    std::string agreement_type;
    std::string our_side;
    std::string governing_law;
    std::vector<Row> rows;
};

const std::map<std::string, std::vector<Row>>& expected_rows() {
    static const std::map<std::string, std::vector<Row>> rows = {
        {"services-msa-customer.playbook.md",
         {
             {"Liability cap", "RhAW"},
             {"Payment terms", "Rm-W"},
             {"Late payment interest", "-lA-"},
             {"Ownership of Foreground IPR", "RhAW"},
             {"IPR indemnity", "Rh-W"},
             {"Personal data processing", "Rh-W"},
             {"International data transfers", "-m--"},
             {"Confidentiality survival", "-mAW"},
             {"Termination for convenience", "-mA-"},
             {"Cure period for material breach", "RmAW"},
             {"Subcontracting", "-m--"},
             {"Insurance", "-lA-"},
             {"Governing law", "Rh-W"},
             {"Service credits", "-lA-"},
             {"Source code escrow", "-l--"},
             {"Data protection audit", "-l--"},
             {"Non-solicitation", "-lA-"},
         }},
        {"nda-mutual.playbook.md",
         {
             {"Mutual obligations", "Rh-W"},
             {"Definition of Confidential Information", "RhA-"},
             {"Standard exclusions", "Rm--"},
             {"Permitted disclosure to representatives", "-m--"},
             {"Disclosure required by law", "-m--"},
             {"Duration of confidentiality", "RhAW"},
             {"Return or destruction", "Rl--"},
             {"No licence", "-m--"},
             {"Governing law and jurisdiction", "RhAW"},
         }},
        {"uslugi-b2b-zamawiajacy.playbook.md",
         {
             {"Limit odpowiedzialności", "RhAW"},
             {"Wyłączenie limitu dla winy umyślnej", "-hA-"},
             {"Kary umowne za opóźnienie", "RhAW"},
             {"Odszkodowanie uzupełniające", "-m-W"},
             {"Termin płatności", "RmAW"},
             {"Autorskie prawa majątkowe", "RhAW"},
             {"Powierzenie przetwarzania danych", "Rh-W"},
             {"Audyt ochrony danych", "-l--"},
             {"Okres poufności", "-mAW"},
             {"Wypowiedzenie umowy", "-mA-"},
             {"Odstąpienie od umowy", "RmAW"},
             {"Podwykonawcy", "-m--"},
             {"Ubezpieczenie OC", "-lA-"},
             {"Prawo właściwe", "Rh-W"},
             {"Sąd właściwy", "-m-W"},
             {"Dostępność usług", "-mA-"},
             {"Obniżki za niedotrzymanie SLA", "-lA-"},
             {"Depozyt kodu źródłowego", "-lA-"},
             {"Zakaz zatrudniania pracowników", "-lA-"},
             {"Kara za naruszenie poufności", "-lA-"},
         }},
        {"nda-wzajemna.playbook.md",
         {
             {"Wzajemność zobowiązań", "Rh-W"},
             {"Definicja Informacji Poufnych", "RhA-"},
             {"Wyłączenia", "Rm--"},
             {"Ujawnienie współpracownikom", "-m--"},
             {"Ujawnienie na żądanie organu", "-m--"},
             {"Okres poufności", "RhAW"},
             {"Zwrot lub zniszczenie informacji", "Rl--"},
             {"Kara umowna za naruszenie poufności", "-mAW"},
             {"Prawo właściwe i sąd", "RhAW"},
         }},
    };
    return rows;
}

const std::map<std::string, Expected>& expected() {
    static const std::map<std::string, Expected> all = {
        {"services-msa-customer.playbook.md",
         {"Master Services Agreement (Customer)",
          "master services agreement for software and professional services",
          "Customer",
          "English law",
          {}}},
        {"nda-mutual.playbook.md",
         {"Mutual Non-Disclosure Agreement",
          "mutual non-disclosure agreement",
          "either Party (obligations are mutual)",
          "English law",
          {}}},
        {"uslugi-b2b-zamawiajacy.playbook.md",
         {"Umowa o świadczenie usług informatycznych (Zamawiający)",
          "umowa ramowa o świadczenie usług informatycznych B2B",
          "Zamawiający",
          "polskie",
          {}}},
        {"nda-wzajemna.playbook.md",
         {"Umowa o zachowaniu poufności (wzajemna)",
          "wzajemna umowa o zachowaniu poufności",
          "każda ze Stron (zobowiązania są wzajemne)",
          "polskie",
          {}}},
    };
    return all;
}

char priority_code(tavvel_lib::playbook::types::Priority p) {
    using tavvel_lib::playbook::types::Priority;
    return p == Priority::High ? 'h' : p == Priority::Medium ? 'm' : 'l';
}

TEST(DocTemplateBuiltins, ParseIntoTheirPositionsWithHeaderAndNoError) {
    const auto& table = dt::builtins();
    ASSERT_EQ(table.size(), 4u);
    const std::vector<std::string> order = {
        "services-msa-customer.playbook.md", "nda-mutual.playbook.md",
        "uslugi-b2b-zamawiajacy.playbook.md", "nda-wzajemna.playbook.md"};
    const std::vector<std::size_t> counts = {17, 9, 20, 9};
    for (std::size_t i = 0; i < table.size(); ++i) {
        const std::string file(table[i].file_name);
        SCOPED_TRACE(file);
        EXPECT_EQ(file, order[i]);
        const auto& want = expected().at(file);
        const std::string text(table[i].text);
        const bool english = file == order[0] || file == order[1];
        EXPECT_TRUE(text.starts_with(
            "---\ntemplate:\n  name: \"" + want.name + "\"\n  description: Starter playbook in " +
            (english ? "English" : "Polish") +
            "\n  builtin: true\n  version: 1.0.0\n---\n\n# Playbook: " + want.name + "\n\n"));
        EXPECT_TRUE(text.ends_with("\n") && !text.ends_with("\n\n"));
        const auto parsed = tavvel_lib::playbook::parser::parse(text);
        EXPECT_TRUE(parsed.errors.empty());
        EXPECT_TRUE(parsed.warnings.empty());
        EXPECT_EQ(parsed.name, want.name);
        EXPECT_EQ(parsed.header.agreement_type, want.agreement_type);
        EXPECT_EQ(parsed.header.our_side, want.our_side);
        EXPECT_EQ(parsed.header.governing_law, want.governing_law);
        const auto& rows = expected_rows().at(file);
        ASSERT_EQ(parsed.positions.size(), counts[i]);
        ASSERT_EQ(rows.size(), counts[i]);
        for (std::size_t p = 0; p < rows.size(); ++p) {
            const auto& got = parsed.positions[p];
            SCOPED_TRACE(rows[p].title);
            EXPECT_EQ(got.title, rows[p].title);
            std::string code;
            code += got.required ? 'R' : '-';
            code += priority_code(got.priority);
            code += got.acceptable.empty() ? '-' : 'A';
            code += got.model_wording ? 'W' : '-';
            EXPECT_EQ(code, rows[p].code);
            EXPECT_LE(got.acceptable.size(), 1u);
            EXPECT_FALSE(got.preferred.empty());
            EXPECT_TRUE(got.unacceptable.has_value());
            EXPECT_FALSE(got.note.has_value());
            EXPECT_FALSE(got.source.has_value());
        }
    }
}

TEST(DocTemplateBuiltins, BlankPlaybookIsTheShortSkeleton) {
    const std::string blank(dt::blank_playbook());
    EXPECT_EQ(blank.size(), 808u);
    EXPECT_EQ(std::count(blank.begin(), blank.end(), '\n'), 17);
    EXPECT_TRUE(blank.starts_with("# Playbook: [Agreement name]\n\n"));
    EXPECT_EQ(blank.find("[Agreement name]"), blank.rfind("[Agreement name]"));
    const auto parsed = tavvel_lib::playbook::parser::parse(blank);
    EXPECT_TRUE(parsed.errors.empty());
    ASSERT_EQ(parsed.positions.size(), 1u);
    EXPECT_EQ(parsed.positions[0].title, "Liability cap");
    EXPECT_TRUE(parsed.positions[0].note.has_value());
}

class RestoreBuiltins : public ::testing::Test {
  protected:
    void SetUp() override { tavvel_lib::log::set_quiet(true); }
    fs::path file(const std::string& name) const { return folder_ / name; }
    std::size_t restore() {
        auto r = dt::restore_builtins(config_, true);
        EXPECT_TRUE(r) << r.error().message();
        return r ? *r : 999;
    }
    static std::string builtin_text(std::string_view name) {
        for (const auto& b : dt::builtins()) {
            if (b.file_name == name) return std::string(b.text);
        }
        return {};
    }

    tavvel_test::TempDir dir_{"tavvel-doc-builtins"};
    TavvelConfig config_{dir_ / "data"};
    fs::path folder_ = dir_ / "data" / "templates";
};

TEST_F(RestoreBuiltins, WritesAllOnceThenOnlyWhatIsMissing) {
    EXPECT_EQ(restore(), 4u);
    for (const auto& b : dt::builtins())
        EXPECT_EQ(read_file(file(std::string(b.file_name))), b.text);
    EXPECT_EQ(restore(), 0u);
    fs::remove(file("nda-mutual.playbook.md"));
    EXPECT_EQ(restore(), 1u);
    EXPECT_EQ(read_file(file("nda-mutual.playbook.md")), builtin_text("nda-mutual.playbook.md"));
    // Switched off, the playbook built-ins are all skipped.
    fs::remove(file("nda-mutual.playbook.md"));
    auto off = dt::restore_builtins(config_, false);
    ASSERT_TRUE(off);
    EXPECT_EQ(*off, 0u);
    EXPECT_FALSE(fs::exists(file("nda-mutual.playbook.md")));
}

TEST_F(RestoreBuiltins, ReplacesOnlyAMarkedFileOfAnotherVersion) {
    ASSERT_EQ(restore(), 4u);
    const std::string name = "nda-wzajemna.playbook.md";
    const std::string body = "\n# Playbook: Mine\n";
    struct Case {
        std::string front;
        bool replaced;
    };
    const std::vector<Case> cases = {
        {"---\ntemplate:\n  builtin: true\n  version: 0.9\n---\n", true},
        {"---\ntemplate:\n  builtin: true\n---\n", true},
        {"---\ntemplate:\n  builtin: true\n  version: 1.0.0\n---\n", false},
        {"---\ntemplate:\n  builtin: \"true\"\n  version: 0.9\n---\n", false},
        {"---\ntemplate:\n  builtin: false\n  version: 0.9\n---\n", false},
        {"---\ntags: [a]\n---\n", false},
        {"", false},
        {"---\ntemplate: [unclosed\n---\n", false},
        {"---\n- a list\n---\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.front);
        const std::string mine = c.front + body;
        write_file(file(name), mine);
        const std::size_t count = restore();
        EXPECT_EQ(count, c.replaced ? 1u : 0u);
        EXPECT_EQ(read_file(file(name)), c.replaced ? builtin_text(name) : mine);
    }
}

TEST_F(RestoreBuiltins, LeavesWhatCannotBeReadAndLogsIt) {
    ASSERT_EQ(restore(), 4u);
    const std::string latin = "---\ntemplate:\n  builtin: true\n  version: 0.9\n---\n\xe9t\xe9\n";
    write_file(file("nda-mutual.playbook.md"), latin);
    fs::remove(file("services-msa-customer.playbook.md"));
    ASSERT_EQ(::mkfifo(file("services-msa-customer.playbook.md").c_str(), 0600), 0);
    tavvel_lib::log::Capture capture;
    // A pipe under a built-in's name is neither opened for a blocking read nor replaced.
    EXPECT_EQ(restore(), 0u);
    EXPECT_EQ(read_file(file("nda-mutual.playbook.md")), latin);
    EXPECT_EQ(fs::status(file("services-msa-customer.playbook.md")).type(), fs::file_type::fifo);
    EXPECT_TRUE(capture.contains("doc_templates: cannot read built-in nda-mutual.playbook.md: "));
    EXPECT_TRUE(capture.contains(
        "doc_templates: cannot read built-in services-msa-customer.playbook.md: "));
}

TEST_F(RestoreBuiltins, AFolderThatCannotBeMadeIsTheResult) {
    write_file(dir_ / "data" / "templates", "a file where the folder belongs");
    auto r = dt::restore_builtins(config_, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "The template library could not be opened.");
}

}  // namespace
