#pragma once
// XML parts of a package as a stream of events over pugixml. Nothing is decoded on the way:
// references in text arrive as reference events, attribute values stay as written, and a
// DOCTYPE is passed over without any entity being defined or expanded. Each part is bounded
// in nesting and size; past either bound, and at malformed XML, the stream ends there and
// the elements still open are closed, so what was read before stays usable.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <pugixml.hpp>

#include "convert/converted.hpp"

namespace tavvel_lib::convert::xml {

// A start or empty-element event.
class Element {
  public:
    explicit Element(pugi::xml_node node) : node_(node) {}
    // The name as written, prefix included.
    std::string_view name() const { return node_.name(); }
    // Calls f(raw name, raw value) for each attribute in document order until f says stop.
    // Lookups take the first attribute of a name, so a repeated name is never the one used.
    template <class F>
    void for_each_attribute(F&& f) const {
        for (pugi::xml_attribute a = node_.first_attribute(); a; a = a.next_attribute()) {
            if (!f(std::string_view(a.name()), std::string_view(a.value()))) return;
        }
    }

  private:
    pugi::xml_node node_;
};

// The name after its last ":"; empty when the bytes are not UTF-8.
std::string local_name(std::string_view raw);
// The first attribute of that local name, its value as written (lossy UTF-8).
std::optional<std::string> attr(const Element& element, std::string_view local);
// An on/off property: on unless "val" is "0", "off" or "false" (trimmed).
bool toggle_on(const Element& element);

// The receiver of a walk. Returning false stops the walk; the receiver keeps its reason.
class Events {
  public:
    virtual ~Events() = default;
    virtual bool start(const Element& element) = 0;
    virtual bool end(const Element& element) = 0;
    // A run of character data between references, as written.
    virtual bool text(std::string_view text) = 0;
    // A reference: the name between "&" and ";".
    virtual bool reference(std::string_view name) = 0;
};

enum class Ending {
    Complete,
    Malformed,  // the reader's error text is in `error`
    TooLarge,   // nesting or node count past its bound
    Stopped,    // the receiver said stop
    Cancelled,  // the cancel flag was seen set
};

struct WalkEnd {
    Ending ending = Ending::Complete;
    std::string error;
};

// Walks the part's text; the text is parsed in place and consumed. The cancel flag, when
// given, is looked at every limits::kCancelCheckEvents events.
WalkEnd walk(std::string text, Events& events, const CancelFlag* cancel = nullptr);

}  // namespace tavvel_lib::convert::xml

namespace tavvel_lib::convert {

// The text a reference stands for: a character reference's character, one of the five
// predefined entities, or else the reference as written ("&name;").
std::string xml_ref_text(std::string_view name);

// An attribute value with its character and predefined references resolved.
std::string xml_decode_refs(std::string_view raw);

}  // namespace tavvel_lib::convert
