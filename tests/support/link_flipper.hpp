#pragma once
// A link swapped whole between two targets, over and over on its own thread, for the tests
// of writes that must not follow it out of their root. The first swap has happened when the
// constructor returns; the thread is stopped and joined however the test ends.

#include <atomic>
#include <filesystem>
#include <latch>
#include <stop_token>
#include <system_error>
#include <thread>

namespace tavvel_test {

class LinkFlipper {
  public:
    // `link` points at `first` and `second` in turn (a folder link when `folders`).
    LinkFlipper(std::filesystem::path link, std::filesystem::path first,
                std::filesystem::path second, bool folders = false)
        : thread_([this, link, first, second, folders](std::stop_token stop) {
              namespace fs = std::filesystem;
              const fs::path spare = link.string() + ".next";
              for (int i = 0; !stop.stop_requested(); ++i) {
                  std::error_code ec;
                  fs::remove(spare, ec);
                  const fs::path& target = i % 2 ? first : second;
                  if (folders) {
                      fs::create_directory_symlink(target, spare, ec);
                  } else {
                      fs::create_symlink(target, spare, ec);
                  }
                  fs::rename(spare, link, ec);  // the link is swapped whole
                  flips_.fetch_add(1);
                  if (i == 0) started_.count_down();
              }
          }) {
        started_.wait();
    }

    int flips() const { return flips_.load(); }

    void stop() {
        thread_.request_stop();
        if (thread_.joinable()) thread_.join();
    }

  private:
    std::atomic<int> flips_{0};
    std::latch started_{1};
    std::jthread thread_;  // last: started once the members it uses are
};

}  // namespace tavvel_test
