// The export font folder: faces written once, kept while their bytes are right, written
// again alone when missing or wrong, two processes at once, and folders refused.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "services/export/embedded_fonts.hpp"
#include "services/export/font_folder.hpp"
#include "shell/folders.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavvel_lib::services::export_fonts;
using tavvel_test::read_file;
using tavvel_test::TempDir;

// Inode of every file in the folder, by name.
std::map<std::string, ino_t> inodes(const fs::path& dir) {
    // A file written anew beside the old one and moved over it has another inode, so equal maps
    // mean the same names and the same untouched files. The size of the map also shows whether a
    // temporary file was left behind.
    std::map<std::string, ino_t> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        struct stat st {};
        ::lstat(e.path().c_str(), &st);
        out[e.path().filename().string()] = st.st_ino;
    }
    return out;
}

TEST(FontFolder, FamiliesByKey) {
    struct Row {
        // Keys are matched exactly: "Lexend" with a capital is unknown and gets the same family as
        // no key at all.
        std::optional<std::string_view> key;
        const char* stem;
        // The regular face comes first, since its path is what prepare_fonts returns.
        std::vector<std::string> files;
    };
    const Row rows[] = {
        {"lexend", "Lexend", {"Lexend.ttf", "Lexend-Bold.ttf"}},
        {"atkinson", "Atkinson", {"Atkinson.ttf", "Atkinson-Bold.ttf"}},
        {"opendyslexic", "OpenDyslexic", {"OpenDyslexic.otf", "OpenDyslexic-Bold.otf"}},
        {"liberation-sans",
         "LiberationSans",
         {"LiberationSans.ttf", "LiberationSans-Bold.ttf", "LiberationSans-Italic.ttf"}},
        {"Lexend",
         "LiberationSans",
         {"LiberationSans.ttf", "LiberationSans-Bold.ttf", "LiberationSans-Italic.ttf"}},
        {std::nullopt,
         "LiberationSans",
         {"LiberationSans.ttf", "LiberationSans-Bold.ttf", "LiberationSans-Italic.ttf"}},
    };
    for (const Row& row : rows) {
        // A new folder for each row, so that the file count below covers one family only.
        TempDir tmp;
        const fs::path dir = tmp / "fonts";
        // The folder does not exist yet; prepare_fonts has to make it as well as fill it.
        auto regular = prepare_fonts(dir, row.key);
        ASSERT_TRUE(regular) << regular.error().message();
        EXPECT_EQ(*regular, dir / row.files.front());
        std::map<std::string, ino_t> expected;
        const Family& family = family_for(row.key);
        EXPECT_EQ(family.stem, row.stem);
        // This has to stop the test, because the loop below uses one index for both lists.
        ASSERT_EQ(family.faces.size(), row.files.size());
        for (std::size_t i = 0; i < row.files.size(); ++i) {
            EXPECT_EQ(read_file(dir / row.files[i]), embedded_font(family.faces[i].font))
                << row.files[i];
        }
        EXPECT_EQ(inodes(dir).size(), row.files.size()) << "only the family's faces, no temporary";
        struct stat st {};
        ASSERT_EQ(::stat(dir.c_str(), &st), 0);
        // Only the owner has access, which is also what prepare_fonts demands of a folder it finds
        // in place.
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
}

TEST(FontFolder, KeepsRightFacesAndRewritesOnlyMissingOrWrongOnes) {
    TempDir tmp;
    const fs::path dir = tmp / "fonts";
    ASSERT_TRUE(prepare_fonts(dir, "liberation-sans"));
    // The inodes after the first export, against which the later calls are compared.
    const auto first = inodes(dir);

    ASSERT_TRUE(prepare_fonts(dir, "liberation-sans"));
    EXPECT_EQ(inodes(dir), first) << "a second export writes nothing";

    // Only one of three faces is missing, so the other two must keep their inodes.
    fs::remove(dir / "LiberationSans-Bold.ttf");
    ASSERT_TRUE(prepare_fonts(dir, "liberation-sans"));
    auto after = inodes(dir);
    EXPECT_EQ(after["LiberationSans.ttf"], first.at("LiberationSans.ttf"));
    EXPECT_EQ(after["LiberationSans-Italic.ttf"], first.at("LiberationSans-Italic.ttf"));
    // This face is checked by its bytes and not by its inode, because a file system may give the
    // number of a removed file to a new one.
    EXPECT_EQ(read_file(dir / "LiberationSans-Bold.ttf"),
              embedded_font(EmbeddedFont::LiberationSansBold));

    // A planted file of the right size but other bytes is replaced.
    const std::string_view italic = embedded_font(EmbeddedFont::LiberationSansItalic);
    // With the size right, only a comparison of the bytes can tell that this file is wrong.
    tavvel_test::write_file(dir / "LiberationSans-Italic.ttf", std::string(italic.size(), 'x'));
    ASSERT_TRUE(prepare_fonts(dir, "liberation-sans"));
    EXPECT_EQ(read_file(dir / "LiberationSans-Italic.ttf"), italic);
    EXPECT_EQ(inodes(dir).size(), 3u);
}

TEST(FontFolder, TwoProcessesPreparingOneFamilyBothSucceed) {
    TempDir tmp;
    const fs::path dir = tmp / "fonts";
    // The folder is made beforehand, so the two processes compete over the faces and not over
    // creating it.
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    // The pipe is a starting gate: nothing is ever written to it, and the children wait in read
    // until it reports the end of the data.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    pid_t children[2];
    for (pid_t& child : children) {
        child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The end of the data comes only when every copy of the write end is closed, so a
            // child that kept its own would wait for ever.
            char c;
            ::close(go[1]);
            // Both start when the parent closes its end.
            (void)!::read(go[0], &c, 1);
            // The child reports through its exit code and leaves by _exit, which skips
            // destructors; otherwise it could remove the temporary folder that the parent and the
            // other child still use.
            auto r = prepare_fonts(dir, "opendyslexic");
            ::_exit(r ? 0 : 1);
        }
    }
    ::close(go[0]);
    ::close(go[1]);
    // Both children must be finished before the folder is read, or a file still being written
    // could be counted.
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const auto files = inodes(dir);
    EXPECT_EQ(files.size(), 2u) << "no temporary file is left";
    EXPECT_EQ(read_file(dir / "OpenDyslexic.otf"),
              embedded_font(EmbeddedFont::OpenDyslexicRegular));
    EXPECT_EQ(read_file(dir / "OpenDyslexic-Bold.otf"),
              embedded_font(EmbeddedFont::OpenDyslexicBold));
}

TEST(FontFolder, RefusesFoldersThatAreNotThisUsersOwn) {
    TempDir tmp;
    const std::string refused = "is not a private folder of this user.";

    const fs::path real = tmp / "real";
    ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
    // The target is a private folder of this user, so the refusal is about the link itself.
    const fs::path link = tmp / "link";
    fs::create_directory_symlink(real, link);
    auto r = prepare_fonts(link, "lexend");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind("Font dir error: ", 0), 0u);
    EXPECT_NE(r.error().message().find(refused), std::string::npos);
    EXPECT_TRUE(fs::is_empty(real)) << "nothing is written through the link";

    const fs::path open = tmp / "open";
    ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
    // The umask can take bits away from the mode given to mkdir, so the open mode is set by a
    // separate call.
    ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
    r = prepare_fonts(open, "lexend");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find(refused), std::string::npos);

    const fs::path file = tmp / "file";
    tavvel_test::write_file(file, "x");
    r = prepare_fonts(file, "lexend");
    ASSERT_FALSE(r);
    // A plain file fails with the system's own error, not with the message about private folders.
    EXPECT_EQ(r.error().message(), "Font dir error: Not a directory");

    // Giving a folder to another user takes root, so this part is skipped for others. Root could
    // write there in spite of the mode, so the refusal has to come from comparing the owner.
    if (::geteuid() == 0) {
        const fs::path foreign = tmp / "foreign";
        ASSERT_EQ(::mkdir(foreign.c_str(), 0700), 0);
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
        r = prepare_fonts(foreign, "lexend");
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().message().find(refused), std::string::npos);
        EXPECT_TRUE(fs::is_empty(foreign));
    }
}

// The compiled-in faces are the installed font files.
TEST(FontFolder, EmbeddedFacesAreTheInstalledFiles) {
    const std::string npm = std::string(TAVVEL_SOURCE_DIR) + "/third_party/fonts/";
    // The test reads these fixed paths, so the system fonts must be installed on the machine that
    // runs it; a font of another release fails the comparison.
    const std::pair<EmbeddedFont, std::string> files[] = {
        {EmbeddedFont::LiberationSansRegular,
         "/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf"},
        {EmbeddedFont::LiberationSansBold,
         "/usr/share/fonts/truetype/liberation2/LiberationSans-Bold.ttf"},
        {EmbeddedFont::LiberationSansItalic,
         "/usr/share/fonts/truetype/liberation2/LiberationSans-Italic.ttf"},
        {EmbeddedFont::LiberationMonoRegular,
         "/usr/share/fonts/truetype/liberation2/LiberationMono-Regular.ttf"},
        {EmbeddedFont::OpenDyslexicRegular,
         "/usr/share/fonts/opentype/opendyslexic/OpenDyslexic-Regular.otf"},
        {EmbeddedFont::OpenDyslexicBold,
         "/usr/share/fonts/opentype/opendyslexic/OpenDyslexic-Bold.otf"},
        {EmbeddedFont::LexendRegular, npm + "lexend-deca/LexendDeca_400Regular.ttf"},
        {EmbeddedFont::LexendBold, npm + "lexend-deca/LexendDeca_700Bold.ttf"},
        {EmbeddedFont::AtkinsonRegular,
         npm + "atkinson-hyperlegible/AtkinsonHyperlegible_400Regular.ttf"},
        {EmbeddedFont::AtkinsonBold,
         npm + "atkinson-hyperlegible/AtkinsonHyperlegible_700Bold.ttf"},
    };
    for (const auto& [font, path] : files) {
        const std::string bytes = read_file(path);
        // Stops with the path in the message, so that an absent font file is not mistaken for
        // wrong bytes.
        ASSERT_FALSE(bytes.empty()) << path;
        EXPECT_EQ(embedded_font(font), bytes) << path;
    }
}

// The folder the program prepares the faces in.
TEST(FontFolder, LivesInTheRuntimeFolderOrUnderTheUsersIdInTheTemporaryFolder) {
    // Folders under one root have both a runtime and a temporary folder, and the runtime folder is
    // preferred.
    auto folders = tavvel_lib::shell::Folders::under("/r");
    EXPECT_EQ(tavvel_lib::shell::export_fonts_dir(folders), fs::path("/r/run/tavvel-export-fonts"));
    // Without a runtime folder the temporary one is used. Several users may share that, so the
    // user's id in the name keeps their folders apart.
    folders.runtime.clear();
    EXPECT_EQ(tavvel_lib::shell::export_fonts_dir(folders),
              fs::path("/r/tmp/tavvel-export-fonts-" + std::to_string(::getuid())));
}

}  // namespace
