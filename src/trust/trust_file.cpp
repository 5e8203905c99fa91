/*
 * Converts the registry between its records and YAML text. Writing builds a tree of nodes and
 * emits it; reading parses the text into such a tree and takes each field out through small typed
 * readers, whose errors name the key at fault. The first error ends the reading, so a caller gets
 * a whole TrustFile or none of it.
 */
#include "trust/trust_file.hpp"

#include <limits>

#include "util/yaml.hpp"

namespace tavvel_lib::trust::registry {

namespace yaml = util::yaml;

namespace {

Error wrong(std::string_view key, const yaml::Node& node, std::string_view expected) {
    return Error("invalid type for `" + std::string(key) + "`: " + std::string(node.kind_name()) +
                 ", expected " + std::string(expected));
}

// Only a missing key or another type is an error; an empty string passes.
Result<std::string> text_at(const yaml::Node& map, std::string_view key) {
    const yaml::Node* v = map.find(key);
    if (!v) return fail("missing field `" + std::string(key) + "`");
    if (!v->is_string()) return fail(wrong(key, *v, "a string"));
    return v->as_string();
}

Result<uint32_t> u32_at(const yaml::Node& map, std::string_view key) {
    const yaml::Node* v = map.find(key);
    if (!v) return fail("missing field `" + std::string(key) + "`");
    // The range is checked before the cast, which would otherwise wrap: 4294967296 would be read
    // as 0.
    if (!v->is_int() || v->as_int() < 0 ||
        v->as_int() > static_cast<int64_t>(std::numeric_limits<uint32_t>::max()))
        return fail(wrong(key, *v, "a u32"));
    return static_cast<uint32_t>(v->as_int());
}

// A list under `key`; a missing key is an empty list.
Result<const std::vector<yaml::Node>*> list_at(const yaml::Node& map, std::string_view key) {
    // Static, because its address is returned. Otherwise the pointer leads into `map`, which must
    // outlive its use.
    static const std::vector<yaml::Node> kEmpty;
    const yaml::Node* v = map.find(key);
    if (!v) return &kEmpty;
    if (!v->is_sequence()) return fail(wrong(key, *v, "a sequence"));
    return &v->items();
}

Result<PlaybookEntry> playbook_entry(const yaml::Node& n) {
    if (!n.is_mapping()) return fail(wrong("playbooks", n, "a mapping"));
    PlaybookEntry e;
    e.path = TRY(text_at(n, "path"));
    e.hash = TRY(text_at(n, "hash"));
    e.approved_at = TRY(text_at(n, "approved_at"));
    e.positions = TRY(u32_at(n, "positions"));
    return e;
}

Result<ExceptionsEntry> exceptions_entry(const yaml::Node& n) {
    if (!n.is_mapping()) return fail(wrong("exceptions", n, "a mapping"));
    ExceptionsEntry e;
    // Alone among the fields of an entry, `document` may be missing and is then left empty;
    // present with another type, it still refuses the file.
    if (n.find("document")) e.document = TRY(text_at(n, "document"));
    e.hash = TRY(text_at(n, "hash"));
    e.recorded_at = TRY(text_at(n, "recorded_at"));
    return e;
}

}  // namespace

std::string to_yaml(const TrustFile& file) {
    yaml::Node root = yaml::Node::mapping();
    root.set("version", yaml::Node::integer(file.version));
    yaml::Node playbooks = yaml::Node::sequence();
    for (const PlaybookEntry& e : file.playbooks) {
        yaml::Node m = yaml::Node::mapping();
        m.set("path", yaml::Node::string(e.path));
        m.set("hash", yaml::Node::string(e.hash));
        m.set("approved_at", yaml::Node::string(e.approved_at));
        m.set("positions", yaml::Node::integer(e.positions));
        playbooks.push_back(std::move(m));
    }
    // Set even when there are no entries, so the key is written as an empty list.
    root.set("playbooks", std::move(playbooks));
    yaml::Node exceptions = yaml::Node::sequence();
    for (const ExceptionsEntry& e : file.exceptions) {
        yaml::Node m = yaml::Node::mapping();
        m.set("document", yaml::Node::string(e.document));
        m.set("hash", yaml::Node::string(e.hash));
        m.set("recorded_at", yaml::Node::string(e.recorded_at));
        exceptions.push_back(std::move(m));
    }
    root.set("exceptions", std::move(exceptions));
    // The comment is no part of the node tree, so it is put in front as text; parsing drops it
    // again.
    return std::string(kRegistryComment) + yaml::emit(root);
}

Result<TrustFile> from_yaml(std::string_view text) {
    // `root` has to live through both loops below, which walk lists inside it.
    const yaml::Node root = TRY(yaml::parse(text));
    if (!root.is_mapping()) return fail(wrong("trust registry", root, "a mapping"));
    TrustFile file;
    file.version = TRY(u32_at(root, "version"));
    // Entries keep the order of the file, and duplicates are not merged.
    for (const yaml::Node& n : *TRY(list_at(root, "playbooks")))
        file.playbooks.push_back(TRY(playbook_entry(n)));
    for (const yaml::Node& n : *TRY(list_at(root, "exceptions")))
        file.exceptions.push_back(TRY(exceptions_entry(n)));
    return file;
}

}  // namespace tavvel_lib::trust::registry
