/*
 * Sends each text as one hex argument to a single Python process, which parses it with objects
 * kept as ordered lists of pairs and prints one line for it. Serializing the parsed value again
 * and comparing it with the input separates compact texts from loose ones. Lines follow the order
 * of the arguments, so callers pair them with their texts by index.
 */
#include "services/chat_types/python_shape.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "support/process.hpp"

namespace tavvel_test::chat_types {

namespace {

// The texts travel as hex so that no locale stands between the bytes and Python.
constexpr const char* kScript = R"PY(
import json, sys

class Obj(list):
    pass

def pairs(ps):
    keys = [k for k, _ in ps]
    if len(set(keys)) != len(keys):
        raise ValueError("repeated key")
    return Obj(ps)

def shape(v):
    if isinstance(v, Obj):
        return "{" + ",".join(k + ":" + shape(x) for k, x in v) + "}"
    if isinstance(v, list):
        return "[" + ",".join(shape(x) for x in v) + "]"
    if v is None:
        return "null"
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, int):
        return str(v)
    if isinstance(v, float):
        return "f"
    return "s"

def plain(v):
    if isinstance(v, Obj):
        return {k: plain(x) for k, x in v}
    if isinstance(v, list):
        return [plain(x) for x in v]
    return v

for arg in sys.argv[1:]:
    text = bytes.fromhex(arg).decode("utf-8")
    try:
        v = json.loads(text, object_pairs_hook=pairs)
    except ValueError as e:
        print("error " + str(e).replace("\n", " "))
        continue
    again = json.dumps(plain(v), separators=(",", ":"), ensure_ascii=False)
    print(("compact " if again == text else "loose ") + shape(v))
)PY";

std::string hex(const std::string& text) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    // The unsigned type keeps bytes above 127 from becoming negative indexes: 0xe9 splits into 14
    // and 9 and gives "e9".
    for (unsigned char c : text) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

}  // namespace

std::vector<std::string> python_shapes(const std::vector<std::string>& texts) {
    std::vector<std::string> args = {"-c", kScript};
    for (const auto& text : texts) args.push_back(hex(text));
    const auto r = run_process("/usr/bin/python3", args);
    // A text that is not UTF-8 raises outside the script's try block, so it shows up here as a
    // non-zero exit code.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    EXPECT_EQ(lines.size(), texts.size()) << r.out << r.err;
    // Missing lines become empty strings, so callers can still index every row after a failed run.
    lines.resize(texts.size());
    return lines;
}

}  // namespace tavvel_test::chat_types
