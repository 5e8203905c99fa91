/*
 * Reads a JSON value into an ExecutionContext, and builds from an ExecutionContext the JSON object
 * a template sees. On the way in, a Reader is opened for each object with fixed keys and hands out
 * its members, and the first fault ends the whole read with its path in front of the message. On
 * the way out, fixed members are written in sorted order by hand, while the free-form variable
 * values pass through sorted_keys.
 */
#include "tavvels/render_context.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace tavvel_lib::tavvels::types {

namespace json = util::json;

namespace {

// Messages carry the dotted key they are about ("meta: missing field `now`").
class Reader {
  public:
    // Checks the kind before constructing, and the constructor is private, so find can rely on
    // having an object. The Reader keeps a pointer to `value`, which therefore has to outlive it.
    static Result<Reader> open(const Json& value, std::string dotted) {
        if (!value.is_object()) {
            return fail(located(dotted, json::invalid_type(value, "a map").message()));
        }
        return Reader(value, std::move(dotted));
    }

    // A null pointer means the key is absent; a member holding null gives a pointer to that null,
    // so callers can tell the two apart.
    const Json* find(std::string_view key) const {
        auto it = object_->find(std::string(key));
        return it == object_->end() ? nullptr : &*it;
    }
    // With dotted_ "meta" and key "now" this gives "meta.now"; at the top level, where dotted_ is
    // empty, just the key.
    std::string where(std::string_view key) const {
        return dotted_.empty() ? std::string(key) : dotted_ + "." + std::string(key);
    }
    Error error(std::string_view key, const Error& e) const {
        return Error(located(where(key), e.message()));
    }

    // Required, or with a default when absent; null is a wrong kind either way.
    template <class T>
    Result<T> get(std::string_view key, std::optional<T> when_absent) const {
        const Json* v = find(key);
        if (!v) {
            if (when_absent) return std::move(*when_absent);
            // The prefix is the enclosing object, because the message itself already names the
            // key.
            return fail(located(dotted_, json::missing_field(key).message()));
        }
        auto r = json::read<T>(*v);
        if (!r) return fail(error(key, r.error()));
        return std::move(*r);
    }
    // Absent and null both give none.
    template <class T>
    Result<std::optional<T>> nullable(std::string_view key) const {
        const Json* v = find(key);
        if (!v || v->is_null()) return std::optional<T>{};
        auto r = json::read<T>(*v);
        if (!r) return fail(error(key, r.error()));
        return std::optional<T>(std::move(*r));
    }

  private:
    Reader(const Json& object, std::string dotted) : object_(&object), dotted_(std::move(dotted)) {}
    static std::string located(const std::string& where, const std::string& what) {
        return where.empty() ? what : where + ": " + what;
    }
    const Json* object_;
    std::string dotted_;
};

Result<std::string> text_or_empty(const Reader& r, std::string_view key) {
    return r.get<std::string>(key, std::string());
}

// Only `id` and `title` are required. A null `language` counts as none, whereas a null `tags` or
// `word_count` is an error.
Result<DocumentContext> read_document(const Json& value) {
    auto r = TRY(Reader::open(value, "document"));
    DocumentContext d;
    d.id = TRY(r.get<std::string>("id", std::nullopt));
    d.title = TRY(r.get<std::string>("title", std::nullopt));
    d.word_count = TRY(r.get<uint64_t>("word_count", uint64_t{0}));
    d.tags = TRY(r.get<std::vector<std::string>>("tags", std::vector<std::string>{}));
    d.language = TRY(r.nullable<std::string>("language"));
    return d;
}

// `index` counts from zero, so a fault in the second message is reported under "chat.messages[1]".
Result<ChatMessage> read_message(const Json& value, std::size_t index) {
    auto r = TRY(Reader::open(value, fmt::format("chat.messages[{}]", index)));
    ChatMessage m;
    m.role = TRY(r.get<std::string>("role", std::nullopt));
    m.content = TRY(r.get<std::string>("content", std::nullopt));
    return m;
}

Result<ChatContext> read_chat(const Json& value) {
    auto r = TRY(Reader::open(value, "chat"));
    ChatContext c;
    c.history = TRY(text_or_empty(r, "history"));
    // Read element by element so that a fault carries its index. An absent list leaves `messages`
    // empty; null is not an array and fails.
    if (const Json* messages = r.find("messages")) {
        if (!messages->is_array()) {
            return fail(r.error("messages", json::invalid_type(*messages, "a sequence")));
        }
        for (std::size_t i = 0; i < messages->size(); ++i) {
            c.messages.push_back(TRY(read_message((*messages)[i], i)));
        }
    }
    c.last_message = TRY(text_or_empty(r, "last_message"));
    c.message_count = TRY(r.get<uint64_t>("message_count", uint64_t{0}));
    return c;
}

// The three time fields are required and independent: `now_date` and `now_time` are kept as the
// text that was sent, neither derived from `now` nor checked against it.
Result<MetaContext> read_meta(const Json& value) {
    auto r = TRY(Reader::open(value, "meta"));
    MetaContext m;
    const auto now_text = TRY(r.get<std::string>("now", std::nullopt));
    auto now = util::parse_rfc3339(now_text);
    if (!now) return fail(r.error("now", now.error()));
    m.now = *now;
    m.now_date = TRY(r.get<std::string>("now_date", std::nullopt));
    m.now_time = TRY(r.get<std::string>("now_time", std::nullopt));
    m.language = TRY(text_or_empty(r, "language"));
    m.provider = TRY(text_or_empty(r, "provider"));
    m.model = TRY(text_or_empty(r, "model"));
    m.app_version = TRY(text_or_empty(r, "app_version"));
    return m;
}

// The floor matters for instants before 1970: half a second before the epoch becomes -1, which
// prints as 23:59:59 on 1969-12-31. strftime returns 0 when the result does not fit the buffer,
// and the text is then empty.
std::string utc_text(util::SystemTime t, const char* format) {
    const std::time_t seconds =
        std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char buffer[64];
    const std::size_t n = std::strftime(buffer, sizeof buffer, format, &tm);
    return std::string(buffer, n);
}

}  // namespace

MetaContext MetaContext::make_default() {
    MetaContext m;
    // Read once, so that date and time describe the same moment even when the call falls on
    // midnight.
    m.now = std::chrono::system_clock::now();
    m.now_date = utc_text(m.now, "%Y-%m-%d");
    m.now_time = utc_text(m.now, "%H:%M:%S");
    m.language = "en";
    m.app_version = kAppVersion;
    return m;
}

// The empty path makes top-level messages start with the bare key. A null `document` or `chat`
// counts as absent, but a null `meta` reaches read_meta and fails. Without `meta`, the default
// made when `c` was constructed stays.
Result<ExecutionContext> execution_context_from_json(const Json& value) {
    auto r = TRY(Reader::open(value, ""));
    ExecutionContext c;
    c.content = TRY(text_or_empty(r, "content"));
    c.variables =
        TRY(r.get<std::map<std::string, Json>>("variables", std::map<std::string, Json>{}));
    if (const Json* d = r.find("document"); d && !d->is_null()) c.document = TRY(read_document(*d));
    if (const Json* ch = r.find("chat"); ch && !ch->is_null()) c.chat = TRY(read_chat(*ch));
    if (const Json* m = r.find("meta")) c.meta = TRY(read_meta(*m));
    c.playbook_path = TRY(r.nullable<std::string>("playbook_path"));
    return c;
}

Result<ExecutionContext> execution_context_from_json_text(std::string_view text) {
    return execution_context_from_json(TRY(json::parse_strict(text)));
}

std::string format_context_instant(util::SystemTime instant) {
    return util::format_rfc3339_precise(instant);
}

// Recurses through objects and arrays, keeping the element order of arrays; other values are
// copied. {"b":1,"a":{"d":2,"c":3}} becomes {"a":{"c":3,"d":2},"b":1}.
Json sorted_keys(const Json& value) {
    if (value.is_array()) {
        Json out = Json::array();
        for (const auto& item : value) out.push_back(sorted_keys(item));
        return out;
    }
    if (!value.is_object()) return value;
    std::vector<std::pair<std::string_view, const Json*>> members;
    members.reserve(value.size());
    for (auto it = value.begin(); it != value.end(); ++it)
        members.emplace_back(it.key(), &it.value());
    // std::string_view compares by unsigned bytes, the order the template data promises.
    std::sort(members.begin(), members.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    Json out = Json::object();
    for (const auto& [key, item] : members) out.emplace(std::string(key), sorted_keys(*item));
    return out;
}

// Nothing sorts the fixed members afterwards, so a new one has to be assigned at its sorted place.
// A shorter key goes before a longer one that starts with it: `now`, then `now_date`.
Result<Json> execution_context_to_template_data(const ExecutionContext& context) {
    // Members are inserted in ascending byte order of their keys.
    Json data = Json::object();
    if (context.chat) {
        const ChatContext& c = *context.chat;
        Json messages = Json::array();
        for (const auto& m : c.messages) {
            Json message = Json::object();
            message["content"] = m.content;
            message["role"] = m.role;
            messages.push_back(std::move(message));
        }
        Json chat = Json::object();
        chat["history"] = c.history;
        chat["last_message"] = c.last_message;
        chat["message_count"] = c.message_count;
        chat["messages"] = std::move(messages);
        data["chat"] = std::move(chat);
    }
    data["content"] = context.content;
    if (context.document) {
        const DocumentContext& d = *context.document;
        Json document = Json::object();
        document["id"] = d.id;
        // Left out when unset, so the template data has no such key rather than a null.
        if (d.language) document["language"] = *d.language;
        document["tags"] = d.tags;
        document["title"] = d.title;
        document["word_count"] = d.word_count;
        data["document"] = std::move(document);
    }
    const MetaContext& m = context.meta;
    Json meta = Json::object();
    meta["app_version"] = m.app_version;
    meta["language"] = m.language;
    meta["model"] = m.model;
    meta["now"] = format_context_instant(m.now);
    meta["now_date"] = m.now_date;
    meta["now_time"] = m.now_time;
    meta["provider"] = m.provider;
    data["meta"] = std::move(meta);
    // std::map already iterates in byte order; the values are sorted at every depth.
    Json variables = Json::object();
    for (const auto& [name, value] : context.variables) variables.emplace(name, sorted_keys(value));
    data["variables"] = std::move(variables);
    return data;
}

}  // namespace tavvel_lib::tavvels::types
