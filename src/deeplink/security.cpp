/*
 * Reads the trust file strictly and tracks import requests between a link's arrival and the user's
 * answer. The parser passes up the first error of the small field readers, so a file is taken
 * whole or not at all, and loading then falls back to the defaults. Registering an address stores
 * it under a fresh id and taking that id removes it again, so one registration gives out its
 * address at most once. Both steps share the pending map and hold its mutex.
 */
#include "deeplink/security.hpp"

#include "deeplink/web_url.hpp"
#include "filesystem/file_io.hpp"
#include "util/ids.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/thread_annotations.hpp"
#include "util/time.hpp"
#include "util/yaml.hpp"

namespace tavvel_lib::deeplink {
namespace {

namespace yaml = util::yaml;

constexpr std::size_t kDisplayChars = 80;

// A missing key is an error when required and an empty string otherwise. A value of another type
// is an error in both cases; nothing is converted to text.
Result<std::string> string_field(const yaml::Node& map, std::string_view key, bool required,
                                 std::string_view record) {
    const yaml::Node* v = map.find(key);
    if (!v) {
        if (required) return fail(fmt::format("{} is missing `{}`", record, key));
        return std::string();
    }
    if (!v->is_string())
        return fail(fmt::format("`{}` of {} is {}, not a string", key, record, v->kind_name()));
    return v->as_string();
}

Result<std::chrono::system_clock::time_point> time_field(const yaml::Node& map,
                                                         std::string_view key,
                                                         std::string_view record) {
    const std::string text = TRY(string_field(map, key, true, record));
    auto t = util::parse_rfc3339(text);
    if (!t) return fail(fmt::format("`{}` of {} is not a date and time", key, record), t.error());
    return *t;
}

// Absence gives a null pointer rather than an error, so each caller decides whether the list is
// optional.
Result<const yaml::Node*> list_field(const yaml::Node& map, std::string_view key) {
    const yaml::Node* v = map.find(key);
    if (!v) return static_cast<const yaml::Node*>(nullptr);
    if (!v->is_sequence()) return fail(fmt::format("`{}` is {}, not a list", key, v->kind_name()));
    return v;
}

// The spelling must match exactly; unlike the actions of a link, letter case counts here.
Result<TrustLevel> trust_level(std::string_view text) {
    if (text == "always_ask") return TrustLevel::AlwaysAsk;
    if (text == "trusted_workflow") return TrustLevel::TrustedWorkflow;
    if (text == "trusted_source") return TrustLevel::TrustedSource;
    return fail("`default_trust` is not one of always_ask, trusted_workflow, trusted_source");
}

// Counts Unicode scalars instead of bytes, so the cut never falls inside a UTF-8 sequence. With a
// limit of 80, the 81st scalar fixes the cut at its own offset, which keeps 80 and adds an
// ellipsis; a text of exactly 80 comes back unchanged.
std::string cut_to_scalars(std::string_view text, std::size_t limit) {
    std::size_t count = 0;
    std::size_t end = text.size();
    util::for_each_scalar(text, [&](uint32_t, std::size_t offset, std::size_t) {
        if (count == limit && end == text.size()) end = offset;
        ++count;
    });
    if (count <= limit) return std::string(text);
    return std::string(text.substr(0, end)) + "\u2026";
}

}  // namespace

Result<DeeplinkSecurityConfig> parse_security_config(std::string_view text) {
    auto doc = TRY(yaml::parse_document(text));
    if (!doc) return fail("the file holds no YAML document");
    DeeplinkSecurityConfig config;
    if (doc->is_null()) return config;
    if (!doc->is_mapping())
        return fail(fmt::format("the document is {}, not a mapping", doc->kind_name()));
    // Looked up first because the key is optional, while string_field is told to refuse its
    // absence. Without the key AlwaysAsk stays.
    if (doc->find("default_trust"))
        config.default_trust =
            TRY(trust_level(TRY(string_field(*doc, "default_trust", true, "the file"))));
    if (const yaml::Node* list = TRY(list_field(*doc, "trusted_workflows"))) {
        for (const auto& item : list->items()) {
            if (!item.is_mapping()) return fail("a trusted workflow is not a mapping");
            TrustedWorkflow w;
            w.id = TRY(string_field(item, "id", true, "a trusted workflow"));
            w.added = TRY(time_field(item, "added", "a trusted workflow"));
            config.trusted_workflows.push_back(std::move(w));
        }
    }
    if (const yaml::Node* list = TRY(list_field(*doc, "trusted_sources"))) {
        for (const auto& item : list->items()) {
            if (!item.is_mapping()) return fail("a trusted source is not a mapping");
            TrustedSource s;
            s.domain = TRY(string_field(item, "domain", true, "a trusted source"));
            const yaml::Node* workflows = TRY(list_field(item, "workflows"));
            // This list must be present, though it may be empty; list_field alone would let its
            // absence pass.
            if (!workflows) return fail("a trusted source is missing `workflows`");
            for (const auto& w : workflows->items()) {
                if (!w.is_string()) return fail("a workflow of a trusted source is not a string");
                s.workflows.push_back(w.as_string());
            }
            s.added = TRY(time_field(item, "added", "a trusted source"));
            config.trusted_sources.push_back(std::move(s));
        }
    }
    return config;
}

Result<std::filesystem::path> security_file_path(const std::filesystem::path& user_config) {
    if (user_config.empty()) return fail("Could not determine config directory");
    return user_config / "tavvel" / std::string(kSecurityFileName);
}

std::string new_request_id() {
    std::string hex;
    for (char c : util::uuid_v4())
        if (c != '-') hex.push_back(c);
    return "imp_" + hex;
}

// The cut covers path and query together and never the host, so a long address cannot push the
// host out of view. A path of 70 characters with a query of 20 makes 91 with the question mark, so
// 80 are shown. Scheme, user name and fragment are left out.
std::string display_url(std::string_view text) {
    auto url = parse_web_url(text);
    if (!url) return std::string(text);
    std::string tail = url->path;
    if (url->query) tail += "?" + *url->query;
    std::string out = url->host.value_or("");
    // The parser leaves the port unset when it is the scheme's default, so 443 is not shown for
    // https.
    if (url->port) out += ":" + std::to_string(*url->port);
    return out + cut_to_scalars(tail, kDisplayChars);
}

Json PendingDeeplinkImport::to_json() const {
    Json out = Json::object();
    out["request_id"] = request_id;
    out["display_url"] = display_url;
    return out;
}

// Each way out returns a manager, so callers get no null pointer and no error to handle.
std::shared_ptr<SecurityManager> SecurityManager::load(const std::filesystem::path& path) {
    std::error_code ec;
    // The error_code form keeps a failing check from throwing; when it answers false, the defaults
    // are used without a warning.
    if (!std::filesystem::exists(path, ec)) {
        return std::make_shared<SecurityManager>(DeeplinkSecurityConfig{});
    }
    auto text = filesystem::read_whole_file(path, filesystem::kMaxAppFileBytes);
    if (!text) {
        log::warn("Failed to read security config: {} ({}); using the defaults.", path.string(),
                  text.error().full_message());
        return std::make_shared<SecurityManager>(DeeplinkSecurityConfig{});
    }
    auto config = parse_security_config(*text);
    if (!config) {
        log::warn("Failed to parse security config {}: {}; using the defaults.", path.string(),
                  config.error().full_message());
        return std::make_shared<SecurityManager>(DeeplinkSecurityConfig{});
    }
    return std::make_shared<SecurityManager>(std::move(*config));
}

// The text is stored as given, not in the parser's normalised form, so a later user has to parse
// it again. Equal addresses get separate ids, and each takes up a slot.
Result<std::string> SecurityManager::register_pending_import(const std::string& url) {
    auto parsed = parse_web_url(url);
    if (!parsed) return fail("Import URL is not valid", parsed.error());
    if (parsed->scheme != "https") return fail("Import URLs must use https");
    if (!parsed->username.empty() || !parsed->password.empty())
        return fail("Import URLs must not carry a user name");
    // Made before locking, so the mutex covers little more than the limit check and the insertion.
    // Those two must stay under one lock: two callers that both saw 31 waiting would otherwise
    // make it 33.
    std::string id = new_request_id();
    util::MutexLock lock(mutex_);
    if (pending_.size() >= kMaxPendingImports) {
        // Dropping the waiting requests would let a flood of links void the ones the user is
        // about to answer; the newest one is the one refused.
        log::warn("Pending deeplink imports at their limit ({}); the newest request is refused.",
                  pending_.size());
        return fail(
            "Too many deep-link imports are waiting for an answer; answer those first and open "
            "the link again.");
    }
    pending_.emplace(id, url);
    return id;
}

// An empty result does not tell an unknown id, one already answered and a refusal apart.
std::optional<std::string> SecurityManager::take_confirmed_import(const std::string& request_id,
                                                                  bool approved) {
    util::MutexLock lock(mutex_);
    auto it = pending_.find(request_id);
    if (it == pending_.end()) return std::nullopt;
    std::string url = std::move(it->second);
    // Erased before the answer is looked at, so a refusal frees its slot too and the same id
    // cannot be approved afterwards.
    pending_.erase(it);
    if (!approved) return std::nullopt;
    return url;
}

std::size_t SecurityManager::pending_count() const {
    util::MutexLock lock(mutex_);
    return pending_.size();
}

}  // namespace tavvel_lib::deeplink
