/*
 * Builds the messages array by joining cached texts with freshly written ones. A call moves the
 * cached state out under the lock, compares it with the new input position by position, rewrites
 * what differs and puts the updated state back under a second lock. If writing throws, the cache
 * stays empty and the next call writes everything.
 */
#include "providers/wire_messages.hpp"

#include <utility>

#include "providers/convert_messages.hpp"
#include "providers/wire_json.hpp"

namespace tavvel_lib::providers {

namespace {

// One message may convert to several entries or to none; none gives an empty text, which the
// caller skips.
std::string entries_text(const std::vector<Json>& entries) {
    std::string out;
    for (const Json& entry : entries) {
        if (!out.empty()) out += ',';
        append_compact_sorted(out, entry, false);
    }
    return out;
}

}  // namespace

std::string WireMessages::write(const std::vector<ChatMessageWithTools>& messages,
                                const std::optional<std::string>& system, bool arguments_as_text,
                                std::optional<std::size_t> reasoning_boundary) {
    Sent sent;
    {
        util::MutexLock lock(mutex_);
        // The flag affects the converted text, so a cache made with the other setting is discarded
        // whole.
        if (last_ && last_->arguments_as_text == arguments_as_text) sent = std::move(*last_);
        last_.reset();
    }
    sent.arguments_as_text = arguments_as_text;
    if (sent.system != system) {
        sent.system = system;
        sent.system_text = system ? compact_sorted(system_message_openai(*system), false) : "";
    }
    std::string out = "[";
    const auto add = [&](const std::string& text) {
        if (text.empty()) return;
        if (out.size() > 1) out += ',';
        out += text;
    };
    add(sent.system_text);
    for (std::size_t i = 0; i < messages.size(); ++i) {
        // Depends on the position and the boundary, so a moved boundary can force an unchanged
        // message to be rewritten.
        const bool send_reasoning = reasoning_in_window(i, reasoning_boundary);
        const bool same = i < sent.messages.size() && sent.messages[i].message == messages[i] &&
                          sent.messages[i].send_reasoning == send_reasoning;
        if (!same) {
            Written written{messages[i], send_reasoning,
                            entries_text(convert_message_openai(messages[i], arguments_as_text,
                                                                send_reasoning))};
            if (i < sent.messages.size()) {
                sent.messages[i] = std::move(written);
            } else {
                // Earlier positions are already filled, so the new element lands at index i.
                sent.messages.push_back(std::move(written));
            }
        }
        add(sent.messages[i].text);
    }
    // Drops leftovers when the conversation got shorter; it never adds elements.
    sent.messages.resize(messages.size());
    out += ']';
    util::MutexLock lock(mutex_);
    last_ = std::move(sent);
    return out;
}

}  // namespace tavvel_lib::providers
