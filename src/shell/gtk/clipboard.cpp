// The clipboard of the display, asked on the main thread where GTK lives.

#include <chrono>
#include <future>
#include <thread>

#include "shell/clipboard.hpp"
#include "shell/gtk/shell_gtk.hpp"

namespace tavvel_lib::shell::gtk {
namespace {

bool text_available_here() {
    verify_main_thread();
    return gtk_clipboard_wait_is_text_available(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD)) == TRUE;
}

class GtkSystemClipboard : public Clipboard {
  public:
    bool has_text() override {
        if (on_main_thread()) return text_available_here();
        // From another thread the question hops to the main loop; a loop that is busy or
        // gone for longer than the bound counts as no text.
        auto answer = std::make_shared<std::promise<bool>>();
        auto result = answer->get_future();
        on_main([answer] { answer->set_value(text_available_here()); });
        if (result.wait_for(std::chrono::seconds(2)) != std::future_status::ready) return false;
        try {
            return result.get();
        } catch (const std::future_error&) {
            return false;  // the loop ended and dropped the question
        }
    }
};

}  // namespace

std::shared_ptr<Clipboard> make_clipboard() { return std::make_shared<GtkSystemClipboard>(); }

}  // namespace tavvel_lib::shell::gtk
