/*
 * Turns a JSON value into the exact text that gets hashed. compact_json walks arrays and objects
 * with its own stack of frames, one per open container, and hands each leaf to append_scalar. Keys
 * and string values both go through append_json_string, so they share one set of escapes.
 */
#include "playbook/compact_json.hpp"

#include <cstdio>
#include <vector>

namespace tavvel_lib::playbook {

void append_json_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    for (const char ch : text) {
        // Unsigned, so that bytes of 0x80 and above do not turn negative where char is signed and
        // fall under the 0x20 test below.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case 0x08:
                out += "\\b";
                break;
            case 0x09:
                out += "\\t";
                break;
            case 0x0A:
                out += "\\n";
                break;
            case 0x0C:
                out += "\\f";
                break;
            case 0x0D:
                out += "\\r";
                break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 0xF]);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
}

namespace {

// Containers are written with an explicit stack: a value's depth costs no native stack.
struct Frame {
    // Points into the caller's value, which must stay alive and unchanged during the walk.
    const Json* value;
    bool object;
    Json::const_iterator next;
    bool first = true;
};

void append_scalar(std::string& out, const Json& v) {
    if (v.is_string()) {
        append_json_string(out, v.get_ref<const std::string&>());
    } else if (v.is_boolean()) {
        out += v.get<bool>() ? "true" : "false";
    } else if (v.is_null()) {
        out += "null";
    } else {
        out += v.dump();  // numbers: the records hold only whole numbers
    }
}

}  // namespace

std::string compact_json(const Json& value) {
    std::string out;
    if (!value.is_structured()) {
        append_scalar(out, value);
        return out;
    }
    std::vector<Frame> stack;
    auto open = [&](const Json& v) {
        out.push_back(v.is_object() ? '{' : '[');
        stack.push_back({&v, v.is_object(), v.cbegin()});
    };
    open(value);
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next == top.value->cend()) {
            out.push_back(top.object ? '}' : ']');
            stack.pop_back();
            continue;
        }
        if (!top.first) out.push_back(',');
        top.first = false;
        // Advanced before the child is opened, so the parent resumes at the next sibling once the
        // child is closed. {"a":[1,2]} pushes the object, then the array, and pops them in
        // reverse.
        const auto it = top.next++;
        if (top.object) {
            append_json_string(out, it.key());
            out.push_back(':');
        }
        const Json& child = *it;
        if (child.is_structured()) {
            open(child);  // may move `top`; it is not used again this round
        } else {
            append_scalar(out, child);
        }
    }
    return out;
}

}  // namespace tavvel_lib::playbook
