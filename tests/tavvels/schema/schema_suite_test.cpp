// The validator against the draft-07 cases of the JSON Schema test suite (Debian package
// json-schema-test-suite), for the keywords the tavvel schema uses. A group whose schema
// needs a keyword or reference the validator refuses is counted as skipped, by name.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tavvels/schema/schema.hpp"
#include "util/json.hpp"

namespace {
using namespace tavvel_lib;
using tavvel_lib::tavvels::schema::SchemaValidator;

// Runs the draft-07 cases through SchemaValidator and compares verdicts only, not messages. Each
// listed file is parsed into groups; a group's schema is compiled once, and its tests are then
// judged by whether the returned error list is empty. Groups that fail to compile are tolerated
// only for two known refusals. A summary of the cases run and the groups skipped is printed at the
// end.
const std::filesystem::path kSuite = "/usr/share/json-schema-test-suite/tests/draft7";

// The files of the keywords the tavvel schema uses.
const char* const kFiles[] = {"type",    "required",  "properties", "additionalProperties",
                              "pattern", "minLength", "enum",       "const",
                              "minimum", "maximum",   "items",      "minItems",
                              "oneOf",   "ref",       "default"};

TEST(TavvelSchemaSuite, Draft7CasesOfTheKeywordsInUse) {
    if (!std::filesystem::is_directory(kSuite)) {
        GTEST_SKIP() << "Debian's json-schema-test-suite is not installed (" << kSuite
                     << " is missing); scripts/setup installs it.";
    }
    int ran = 0;
    std::vector<std::string> skipped;
    for (const char* file : kFiles) {
        std::ifstream in(kSuite / (std::string(file) + ".json"));
        // Once the suite directory exists, a missing file fails the test instead of being skipped.
        ASSERT_TRUE(in) << file;
        std::stringstream text;
        text << in.rdbuf();
        auto groups = util::json::parse_strict(text.str());
        ASSERT_TRUE(groups) << file;
        int ran_in_file = 0;
        for (const auto& group : *groups) {
            const std::string name =
                std::string(file) + ": " + group["description"].get<std::string>();
            auto validator = SchemaValidator::compile(group["schema"]);
            if (!validator) {
                const auto& m = validator.error().message();
                // Matches on the validator's own message text, so rewording either refusal there
                // makes its groups fail here. Other compile errors, such as an invalid regular
                // expression, count as failures.
                const bool refused = m.find("is not supported") != std::string::npos ||
                                     m.find("names nothing in this schema") != std::string::npos;
                EXPECT_TRUE(refused) << name << ": " << m;
                skipped.push_back(name + " (" + m + ")");
                continue;
            }
            for (const auto& test : group["tests"]) {
                const bool valid = validator->validate(test["data"]).empty();
                EXPECT_EQ(valid, test["valid"].get<bool>())
                    << name << " / " << test["description"].get<std::string>();
                ++ran;
                ++ran_in_file;
            }
        }
        // Guards against a keyword being refused in each group of its file, which would otherwise
        // pass as nothing but skips.
        EXPECT_GT(ran_in_file, 0) << file << " had no case within the supported keywords";
    }
    std::string report = "ran " + std::to_string(ran) + " cases; skipped groups:\n";
    for (const auto& s : skipped) report += "  " + s + "\n";
    // Also stored as a property in the test's XML report.
    RecordProperty("cases_run", ran);
    std::cout << report;
}

}  // namespace
