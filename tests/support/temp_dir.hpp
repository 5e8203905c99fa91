#pragma once
// A fresh temporary folder for one test, removed afterwards.

#include <filesystem>
#include <string>

namespace tavvel_test {

class TempDir {
  public:
    explicit TempDir(const std::string& prefix = "tavvel-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

  private:
    std::filesystem::path path_;
};

// Reads a whole file ("" when missing).
std::string read_file(const std::filesystem::path& p);
// Writes a whole file, creating its folder.
void write_file(const std::filesystem::path& p, const std::string& content);

}  // namespace tavvel_test
