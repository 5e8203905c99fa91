#include "services/memory_block/memory_block.hpp"

#include <fmt/format.h>

namespace tavvel_lib::services::memory_block {

namespace yaml = util::yaml;
using yaml::Node;

namespace {

Error wrong_kind(const Node& node, std::string_view key, std::string_view expected) {
    std::string text =
        fmt::format("tavvel.{}: invalid type: {}, expected {}", key, node.kind_name(), expected);
    if (node.mark().line > 0) {
        text += fmt::format(" at line {} column {}", node.mark().line, node.mark().column);
    }
    return Error(std::move(text));
}

Result<std::optional<std::string>> optional_text(const Node& node, std::string_view key) {
    if (node.is_null()) return std::optional<std::string>{};
    if (!node.is_scalar()) return fail(wrong_kind(node, key, "a string"));
    return std::optional<std::string>{node.is_string() ? node.as_string() : node.scalar_text()};
}

Result<std::vector<std::string>> text_list(const Node& node, std::string_view key) {
    std::vector<std::string> out;
    if (node.is_null()) return out;
    if (!node.is_sequence()) return fail(wrong_kind(node, key, "a sequence"));
    for (const Node& item : node.items()) {
        if (!item.is_scalar()) return fail(wrong_kind(item, key, "a string"));
        out.push_back(item.is_null()     ? std::string()
                      : item.is_string() ? item.as_string()
                                         : item.scalar_text());
    }
    return out;
}

void put_text(Node& map, std::string_view key, const std::optional<std::string>& value) {
    if (value) map.entries().emplace_back(std::string(key), Node::string(*value));
}

}  // namespace

void DocumentMemoryBlock::enforce_limits() {
    if (constraints.size() > kMaxConstraints) {
        constraints.erase(constraints.begin(),
                          constraints.end() - static_cast<std::ptrdiff_t>(kMaxConstraints));
    }
}

bool exceptions_empty(const std::optional<Node>& value) {
    if (!value || value->is_null()) return true;
    return value->is_sequence() && value->items().empty();
}

bool DocumentMemoryBlock::nothing_to_store() const {
    return !document_type && !language && !tone && !focus && constraints.empty() &&
           exceptions_empty(playbook_exceptions) && extra.empty();
}

Result<DocumentMemoryBlock> from_yaml(const Node& node) {
    DocumentMemoryBlock block;
    if (node.is_null()) return block;
    if (!node.is_mapping()) {
        return fail(Error(fmt::format(
            "tavvel: invalid type: {}, expected struct DocumentMemoryBlock", node.kind_name())));
    }
    for (const auto& [key, value] : node.entries()) {
        if (key == "document_type") {
            block.document_type = TRY(optional_text(value, key));
        } else if (key == "language") {
            block.language = TRY(optional_text(value, key));
        } else if (key == "tone") {
            block.tone = TRY(optional_text(value, key));
        } else if (key == "constraints") {
            block.constraints = TRY(text_list(value, key));
        } else if (key == "focus") {
            block.focus = TRY(optional_text(value, key));
        } else if (key == "playbook_exceptions") {
            if (value.is_null()) {
                block.playbook_exceptions.reset();
            } else {
                block.playbook_exceptions = value;
            }
        } else {
            block.extra.emplace(key, value);
        }
    }
    return block;
}

Node to_yaml(const DocumentMemoryBlock& block) {
    Node map = Node::mapping();
    put_text(map, "document_type", block.document_type);
    put_text(map, "language", block.language);
    put_text(map, "tone", block.tone);
    if (!block.constraints.empty()) {
        Node rules = Node::sequence();
        for (const auto& rule : block.constraints) rules.push_back(Node::string(rule));
        map.entries().emplace_back("constraints", std::move(rules));
    }
    put_text(map, "focus", block.focus);
    if (!exceptions_empty(block.playbook_exceptions)) {
        map.entries().emplace_back("playbook_exceptions", *block.playbook_exceptions);
    }
    for (const auto& [key, value] : block.extra) map.entries().emplace_back(key, value);
    return map;
}

}  // namespace tavvel_lib::services::memory_block
