#pragma once
// The program of a desktop as a process, and a second start of it on the same display, bus
// and folders (after the first has ended), driven by a WebDriver session of its own.

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "window/desktop_session.hpp"
#include "window/page.hpp"

namespace tavvel_window_test {

// The process running `binary` with the desktop's data folder; -1 when there is none.
pid_t program_pid(const DesktopSession& desktop, const std::filesystem::path& binary);
// Whether the process has ended (gone, or a zombie nobody has reaped yet).
bool gone(pid_t pid);

// A second start of the program on the same display, bus and folders, driven by a driver
// and a WebDriver session of its own; both logs go to driver-second.log.
class SecondStart {
  public:
    SecondStart(const DesktopSession& desktop, const std::filesystem::path& binary);
    ~SecondStart();
    SecondStart(const SecondStart&) = delete;
    SecondStart& operator=(const SecondStart&) = delete;

    bool ok() const { return !session_.empty(); }
    Page page() const;

  private:
    Child program_, driver_;
    std::string url_, session_;
};

}  // namespace tavvel_window_test
