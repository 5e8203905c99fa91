// The text checks and the parameter rewrite of SQL tavvels over any statement text: neither
// crashes, an accepted statement begins as a query, and a rewrite that succeeded leaves no
// name outside literals and comments, so rewriting its output changes nothing.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "tavvels/sql_executor.hpp"
#include "text/case_fold.hpp"
#include "text/trim.hpp"

namespace sql = tavvel_lib::tavvels::sql_executor;
using tavvel_lib::tavvels::types::DocumentContext;
using tavvel_lib::tavvels::types::ExecutionContext;

namespace {

ExecutionContext fuzz_context() {
    ExecutionContext context;
    context.content = "the content";
    context.document = DocumentContext{};
    context.document->id = "doc-1";
    context.variables["a"] = 1;
    context.variables["b"] = "text";
    return context;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    static const ExecutionContext context = fuzz_context();

    const auto valid = sql::SqlExecutor::validate(text);
    if (valid) {
        const std::string lowered = tavvel_lib::text::lower_full(text);
        const auto trimmed = tavvel_lib::text::trim_space(lowered);
        FUZZ_REQUIRE(trimmed.starts_with("select") || trimmed.starts_with("with"));
    } else {
        FUZZ_REQUIRE(!valid.error().message().empty());
    }

    const auto rewritten = sql::rewrite_parameters(text, context);
    if (!rewritten) {
        FUZZ_REQUIRE(rewritten.error().kind() == sql::SqlError::Kind::ParameterErrors);
        FUZZ_REQUIRE(!rewritten.error().entries().empty());
        return 0;
    }
    const auto again = sql::rewrite_parameters(rewritten->sql, context);
    FUZZ_REQUIRE(again.has_value());
    FUZZ_REQUIRE(again->sql == rewritten->sql);
    FUZZ_REQUIRE(again->params.empty());
    return 0;
}
