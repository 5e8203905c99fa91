#pragma once
// The checked images of one PDF export staged as files in a folder of their own, the image
// map from id to file, and the rewriting of "export-image:" references to those files.

#include <filesystem>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "services/export/export_images.hpp"
#include "util/result.hpp"

namespace tavvel_lib::services::pdf_export {

// A folder "tavvel-export-XXXXXX" (mode 0700) in the temporary folder, removed with its files
// when the handle is dropped.
class ImageFolder {
  public:
    ImageFolder() = default;
    explicit ImageFolder(std::filesystem::path path) : path_(std::move(path)) {}
    ImageFolder(ImageFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    ImageFolder& operator=(ImageFolder&& other) noexcept;
    ImageFolder(const ImageFolder&) = delete;
    ImageFolder& operator=(const ImageFolder&) = delete;
    ~ImageFolder() { remove(); }

    const std::filesystem::path& path() const { return path_; }
    // Removes the folder now (nothing when there is none).
    void remove();

  private:
    std::filesystem::path path_;
};

// Id to the full path of its staged file; a repeated id keeps the later image.
using ImageMap = std::map<std::string, std::filesystem::path, std::less<>>;

struct StagedImages {
    ImageFolder folder;  // empty when no image was given
    ImageMap map;
};

// Writes each image to id + "." + extension in a new folder under `temp_dir`, which is made
// first (mode 0700) when it does not exist yet. With no images nothing is made. The folder is
// removed on every failure: "Export temp dir could not be created" (also for a folder path a
// reference to its files could not name exactly) and "Export image could not be written",
// the reason going to the log.
Result<StagedImages> stage_images(const std::filesystem::path& temp_dir,
                                  std::span<const ValidatedImage> images);

// The destinations the image filter keeps: the staged files' paths as text.
std::set<std::string, std::less<>> allowed_images(const ImageMap& map);

// Every "](export-image:" + id + ")" of a staged id becomes "](<" + path + ">)", the path
// escaped so that the destination reads back as exactly that path. Any other form (a title
// after the id, white space inside the parentheses) stays.
std::string rewrite_image_references(std::string_view text, const ImageMap& map);

}  // namespace tavvel_lib::services::pdf_export
