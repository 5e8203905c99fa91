#pragma once
// Native dialogs as the core asks for them. The desktop shell shows real choosers;
// the headless shell answers from a script.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavvel_lib::shell {

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;  // without dots
};

struct DialogRequest {
    enum class Kind { PickFolder, PickFile, PickFiles, SaveFile, Message };
    Kind kind = Kind::PickFolder;
    std::string title;
    std::optional<std::filesystem::path> start_dir;
    std::optional<std::string> suggested_name;
    std::vector<FileFilter> filters;
    std::string message;  // for Message
};

class Dialogs {
  public:
    virtual ~Dialogs() = default;
    // The chosen paths; empty when the user cancelled. Blocks the calling (non-main) thread
    // until the user answers.
    virtual std::vector<std::filesystem::path> show(const DialogRequest& request) = 0;
};

}  // namespace tavvel_lib::shell
