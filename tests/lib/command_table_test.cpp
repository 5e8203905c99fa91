// Every registered command is one of the program's fixed names, with its subsystem and mode.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "lib/command_table.hpp"
#include "support/program.hpp"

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
    const auto& table = tavvel_test::program_table();
    for (const auto& e : table.entries()) {
        auto it = known.find(std::string(e.name));
        ASSERT_NE(it, known.end()) << e.name << " is not one of the program's commands";
        // A Blocking command answers later, as an asynchronous one does, within its bound.
        EXPECT_EQ(e.mode == CommandMode::Blocking ? CommandMode::Async : e.mode, it->second.mode)
            << e.name;
        if (e.mode == CommandMode::Blocking) {
            EXPECT_GT(e.blocking.within.count(), 0) << e.name;
            EXPECT_GE(e.answer_within, e.blocking.within) << e.name;
        }
        EXPECT_EQ(static_cast<int>(e.subsystem), it->second.subsystem) << e.name;
        // Exactly one body: a JSON answer or a raw byte answer, with the services or without.
        EXPECT_EQ((e.body != nullptr) + (e.bytes_body != nullptr) + (e.services_body != nullptr) +
                      (e.services_bytes_body != nullptr),
                  1)
            << e.name;
        const CommandEntry* found = table.find(std::string(e.name));
        ASSERT_NE(found, nullptr) << e.name;
        EXPECT_EQ(found->name, e.name);
        EXPECT_EQ(found->body, e.body) << e.name;
        EXPECT_EQ(found->bytes_body, e.bytes_body) << e.name;
        EXPECT_EQ(found->services_body, e.services_body) << e.name;
    }
}

TEST(CommandTableTest, EveryCommandGroupIsRegistered) {
    // One or more commands of each group the program has; a group left out of the registry
    // leaves its commands answering "not found".
    const auto known = load_known();
    const auto& table = tavvel_test::program_table();
    for (const std::string name :
         {"drain_pending_open_files", "get_setting", "set_setting", "chunk_document",
          "get_document_chunks", "is_document_chunked", "clear_document_index"}) {
        const CommandEntry* e = table.find(name);
        ASSERT_NE(e, nullptr) << name << " is not registered";
        EXPECT_EQ(e->name, name);
        EXPECT_EQ(e->mode == CommandMode::Blocking ? CommandMode::Async : e->mode,
                  known.at(name).mode)
            << name;
    }
    EXPECT_EQ(table.size(), table.entries().size());
}

TEST(CommandTableTest, LookupIsByTheWholeName) {
    CommandTable t;
    auto a = +[](shell::Invocation&) -> Result<Json> { return Json(1); };
    t.add("chat", Subsystem::Chat, CommandMode::Async, a);
    ASSERT_NE(t.find("chat"), nullptr);
    EXPECT_EQ(t.find("chat")->body, a);
    EXPECT_EQ(t.find("cha"), nullptr);
    EXPECT_EQ(t.find("chats"), nullptr);
}

// A name registered twice would leave one body unreachable; it is a program fault.
TEST(CommandTableDeathTest, RegisteringANameTwiceAborts) {
    auto a = +[](shell::Invocation&) -> Result<Json> { return Json(1); };
    auto b = +[](shell::Invocation&) -> Result<Json> { return Json(2); };
    EXPECT_DEATH(
        {
            CommandTable t;
            t.add("chat", Subsystem::Chat, CommandMode::Async, a);
            t.add("chat", Subsystem::Chat, CommandMode::Sync, b);
        },
        "a command name is registered once");
}

}  // namespace
