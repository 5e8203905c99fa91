// Every registered command is one of the program's fixed names, with its subsystem and mode.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "lib/command_table.hpp"

using namespace tavvel_lib;

namespace {

struct Known {
    int subsystem;
    CommandMode mode;
};

std::map<std::string, Known> load_known() {
    std::ifstream in(std::string(TAVVEL_SOURCE_DIR) + "/tests/lib/data/commands.tsv");
    std::map<std::string, Known> out;
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream ss(line);
        std::string name, subsystem, mode;
        std::getline(ss, name, '\t');
        std::getline(ss, subsystem, '\t');
        std::getline(ss, mode, '\t');
        if (name.empty()) continue;
        out[name] =
            Known{std::stoi(subsystem), mode == "sync" ? CommandMode::Sync : CommandMode::Async};
    }
    return out;
}

TEST(CommandTableTest, TheNameListHasTheFixedShape) {
    auto known = load_known();
    ASSERT_EQ(known.size(), 226u);
    int sync = 0;
    for (const auto& [name, k] : known) {
        EXPECT_GE(name.size(), 4u) << name;
        EXPECT_LE(name.size(), 35u) << name;
        if (k.mode == CommandMode::Sync) ++sync;
    }
    EXPECT_EQ(sync, 68);
}

TEST(CommandTableTest, EveryRegisteredCommandIsKnownWithItsModeAndSubsystem) {
    auto known = load_known();
    for (const auto& e : command_table().entries()) {
        auto it = known.find(std::string(e.name));
        ASSERT_NE(it, known.end()) << e.name << " is not one of the program's commands";
        EXPECT_EQ(e.mode, it->second.mode) << e.name;
        EXPECT_EQ(e.subsystem, it->second.subsystem) << e.name;
        EXPECT_NE(e.body, nullptr) << e.name;
        EXPECT_EQ(command_table().find(e.name), command_table().find(std::string(e.name)));
    }
}

TEST(CommandTableTest, FirstRegistrationOfANameWins) {
    CommandTable t;
    auto a = +[](shell::Invocation&) -> Result<Json> { return Json(1); };
    auto b = +[](shell::Invocation&) -> Result<Json> { return Json(2); };
    t.add("chat", 9, CommandMode::Async, a);
    t.add("chat", 9, CommandMode::Sync, b);
    ASSERT_NE(t.find("chat"), nullptr);
    EXPECT_EQ(t.find("chat")->body, a);
    EXPECT_EQ(t.size(), 1u);
    EXPECT_EQ(t.find("cha"), nullptr);
}

}  // namespace
