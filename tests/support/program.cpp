#include "support/program.hpp"

#include "commands/registry.hpp"
#include "lib/dispatch.hpp"

namespace tavvel_test {

const tavvel_lib::CommandTable& program_table() {
    static const tavvel_lib::CommandTable table = tavvel_lib::commands::build_table();
    return table;
}

tavvel_lib::shell::Dispatch dispatch_over(const tavvel_lib::CommandTable& table) {
    return [&table](std::shared_ptr<tavvel_lib::shell::Invocation> inv) {
        tavvel_lib::handle_invocation(table, std::move(inv));
    };
}

tavvel_lib::shell::Dispatch program_dispatch() { return dispatch_over(program_table()); }

}  // namespace tavvel_test
