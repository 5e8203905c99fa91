/*
 * Builds the callbacks that hand a shell invocation to the command handler in tests. Each callback
 * passes on a command table, a services record and the invocation. They differ in the record: one
 * looks in the app and builds a record if there is none, the other holds a fixed one.
 */
#include "support/program.hpp"

#include "commands/registry.hpp"
#include "lib/dispatch.hpp"

namespace tavvel_test {

// Built on the first call and kept until exit, so the reference that dispatch_over() captures
// stays valid.
const tavvel_lib::CommandTable& program_table() {
    static const tavvel_lib::CommandTable table = tavvel_lib::commands::build_table();
    return table;
}

tavvel_lib::shell::Dispatch dispatch_over(const tavvel_lib::CommandTable& table) {
    return [&table](std::shared_ptr<tavvel_lib::shell::Invocation> inv) {
        // The setup's record when it ran; else the states the test managed, read afresh for
        // each invocation since tests add states as they go.
        std::shared_ptr<const tavvel_lib::Services> services =
            inv->app().try_state<tavvel_lib::Services>();
        if (!services) {
            tavvel_lib::shell::App app = inv->app();
            tavvel_lib::manage_command_state(app);
            services = std::make_shared<const tavvel_lib::Services>(tavvel_lib::services_of(app));
        }
        tavvel_lib::handle_invocation(table, std::move(services), std::move(inv));
    };
}

tavvel_lib::shell::Dispatch program_dispatch() { return dispatch_over(program_table()); }

tavvel_lib::shell::Dispatch dispatch_with(tavvel_lib::Services services) {
    // Shared, so that copies of the callback use the same record.
    auto record = std::make_shared<const tavvel_lib::Services>(std::move(services));
    return [record](std::shared_ptr<tavvel_lib::shell::Invocation> inv) {
        tavvel_lib::handle_invocation(program_table(), record, std::move(inv));
    };
}

}  // namespace tavvel_test
