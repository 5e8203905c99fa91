// A failed command answers its message exactly as the body wrote it, with the kind beside it
// by its wire name: on every path through the dispatch (main thread, runtime, blocking pool,
// raw-bytes bodies), through the wrappings that hand an error on, and for the failures the
// dispatch itself writes.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "commands/args.hpp"
#include "lib/command_table.hpp"
#include "shell/headless/headless_app.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"

using namespace tavvel_lib;
using shell::Invocation;
using shell::Response;

namespace {

// Serves twice: registered directly as cancel_sync, and called by the next body, so one error is
// checked both bare and with a prefix.
Result<Json> cancelled_words(Invocation&) {
    return fail(ErrorKind::Cancelled, "download cancelled");
}
// The prefix goes in front of the message and the kind stays Cancelled. The null answer is not
// reached, because the inner call always fails.
Result<Json> cancelled_prefixed(Invocation& inv) {
    TRY_WITH(cancelled_words(inv), "Could not download qwen: ");
    return Json(nullptr);
}
// Only the kind is taken from the cause. Its own text, "notes.md changed on disk.", does not
// appear in the expected answer.
Result<Json> changed_wrapped(Invocation&) {
    const Error cause(ErrorKind::ChangedOnDisk, "notes.md changed on disk.");
    return fail("This file changed on disk. Reopen it and try again.", cause);
}
// The kind follows from the errno value, while the text is built here. The expected row calls
// strerror too, so the platform's wording does not matter.
Result<Json> full_disk(Invocation&) {
    return fail(Error::from_errno(
        ENOSPC, std::string("Could not save notes.md: ") + std::strerror(ENOSPC)));
}
Result<Json> no_kind(Invocation&) { return fail("The playbook file could not be read."); }
// The test sends an empty object, so reading the argument always fails and its error is the
// answer.
Result<Json> missing_argument(Invocation& inv) {
    TRY(commands::arg<std::string>(inv, "documentId"));
    return Json(nullptr);
}
Result<Json> thrown(Invocation&) { throw std::runtime_error("index out of range"); }
// A body that would answer bytes still fails with a text; the cause's "no answer" is dropped and
// its kind kept.
Result<shell::Bytes> bytes_unreachable(Invocation&) {
    return fail("requesting https://hub.example/a", Error(ErrorKind::Unreachable, "no answer"));
}
Result<shell::Bytes> bytes_too_large(Invocation&) {
    return fail(ErrorKind::TooLarge, "The file is larger than the 64 MiB limit.");
}

// Spreads the bodies over synchronous, asynchronous and off-thread commands, since each mode takes
// its own path to the answer.
CommandTable kind_table() {
    CommandTable t;
    t.add("cancel_sync", Subsystem(1), CommandMode::Sync, &cancelled_words);
    t.add("cancel_prefixed", Subsystem(1), CommandMode::Async, &cancelled_prefixed);
    t.add("changed", Subsystem(1), CommandMode::Async, &changed_wrapped);
    t.add("full_disk", Subsystem(1), CommandMode::Sync, &full_disk);
    t.add("no_kind", Subsystem(1), CommandMode::Async, &no_kind);
    t.add("missing_argument", Subsystem(1), CommandMode::Sync, &missing_argument);
    t.add("thrown", Subsystem(1), CommandMode::Async, &thrown);
    t.add("bytes_unreachable", Subsystem(1), CommandMode::Async, &bytes_unreachable);
    t.add_off_thread("bytes_too_large", Subsystem(1), &bytes_too_large);
    return t;
}

TEST(DispatchErrorKind, TheAnswerCarriesTheKindBesideTheUnchangedMessage) {
    tavvel_test::TempDir dir;
    const CommandTable table = kind_table();
    shell::HeadlessApp h{shell::Folders::under(dir.path())};
    h.set_dispatch(tavvel_test::dispatch_over(table));
    struct Case {
        std::string command;
        std::string message;
        std::string kind;
    };
    // The last row names a command the table does not hold, so that failure comes from the lookup
    // and not from a body.
    const Case cases[] = {
        {"cancel_sync", "download cancelled", "cancelled"},
        {"cancel_prefixed", "Could not download qwen: download cancelled", "cancelled"},
        {"changed", "This file changed on disk. Reopen it and try again.", "changed_on_disk"},
        {"full_disk", std::string("Could not save notes.md: ") + std::strerror(ENOSPC), "no_space"},
        {"no_kind", "The playbook file could not be read.", "other"},
        {"missing_argument",
         "invalid args `documentId` for command `missing_argument`: "
         "command missing_argument missing required key documentId",
         "other"},
        {"thrown", "Command thrown failed: index out of range", "other"},
        {"bytes_unreachable", "requesting https://hub.example/a", "unreachable"},
        {"bytes_too_large", "The file is larger than the 64 MiB limit.", "too_large"},
        {"no_such_command", "Command no_such_command not found", "other"},
    };
    for (const auto& c : cases) {
        const Response r = h.invoke(c.command, Json::object());
        ASSERT_FALSE(r.ok) << c.command;
        // The whole value is compared, so the message must stay a plain string and the kind must
        // not be folded into it.
        EXPECT_EQ(r.value, Json(c.message)) << c.command;
        EXPECT_STREQ(kind_name(r.kind), c.kind.c_str()) << c.command;
        // Holds for the two raw-bytes bodies as well: a failure carries no bytes.
        EXPECT_FALSE(r.raw) << c.command;
    }
}

}  // namespace
