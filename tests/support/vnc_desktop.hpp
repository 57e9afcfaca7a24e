// Test peer: a private Xvfb display shared by x11vnc on a free 127.0.0.1 port, without a
// password (Debian packages xvfb and x11vnc). It serves xrdp's VNC back end. Both programs
// are ended by their process ids. The root window is painted with xsetroot (package
// x11-xserver-utils) and read back with xwd (package x11-apps).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "support/x_display.hpp"

namespace tolvarin::testing {

class VncDesktop {
  public:
    VncDesktop(std::uint16_t width, std::uint16_t height);
    ~VncDesktop();
    VncDesktop(const VncDesktop&) = delete;
    VncDesktop& operator=(const VncDesktop&) = delete;

    [[nodiscard]] const std::string& error() const { return error_; }
    [[nodiscard]] const std::string& display() const { return display_; }
    [[nodiscard]] std::uint16_t port() const { return port_; }
    [[nodiscard]] std::string log_tail() const;

    // Tiles the root window with an X bitmap ("#define" lines and 0x bytes, as xsetroot
    // reads it) of `rows` (each '#' a foreground pixel), in two X colour names; true once
    // xsetroot has finished.
    [[nodiscard]] bool paint(const std::vector<std::string>& rows, const std::string& foreground,
                             const std::string& background);

  private:
    [[nodiscard]] bool start(std::uint16_t width, std::uint16_t height);

    TempDir dir_;
    std::string display_;
    std::uint16_t port_ = 0;
    std::unique_ptr<ChildProcess> xvfb_;
    std::unique_ptr<ChildProcess> vnc_;
    std::string error_;
};

}  // namespace tolvarin::testing
