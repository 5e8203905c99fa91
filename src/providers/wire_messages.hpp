#pragma once
// The "messages" array of a local chat body as wire text, kept from one request to the next.
// An agent turn sends its whole conversation on every call and the conversation only grows
// by a message or two each time, so a message equal to the one sent at the same place last
// time (with the same reasoning rule) is not converted and written again: its text from then
// is reused. The text is always what convert_messages_openai written by compact_sorted gives.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "providers/records.hpp"
#include "util/thread_annotations.hpp"

namespace tavvel_lib::providers {

class WireMessages {
  public:
    // compact_sorted(convert_messages_openai(messages, system, arguments_as_text,
    // reasoning_boundary), false), remembering what it wrote for the next call. Calls from
    // several threads are safe; one made while another runs writes everything itself.
    std::string write(const std::vector<ChatMessageWithTools>& messages,
                      const std::optional<std::string>& system, bool arguments_as_text,
                      std::optional<std::size_t> reasoning_boundary);

  private:
    struct Written {
        ChatMessageWithTools message;
        bool send_reasoning = false;
        // Its entries' texts joined by commas; empty when it has none.
        std::string text;
    };
    struct Sent {
        bool arguments_as_text = false;
        std::optional<std::string> system;
        std::string system_text;
        std::vector<Written> messages;
    };
    util::Mutex mutex_;
    // Taken out while a call writes, so the lock is never held while text is written.
    std::optional<Sent> last_ GUARDED_BY(mutex_);
};

}  // namespace tavvel_lib::providers
