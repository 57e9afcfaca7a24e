// The VNC desktop fixture (see the header).
#include "support/vnc_desktop.hpp"

#include <poll.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <cstdio>
#include <fstream>

#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/loopback.hpp"

namespace tolvarin::testing {

VncDesktop::VncDesktop(std::uint16_t width, std::uint16_t height) {
    if (::access("/usr/bin/Xvfb", X_OK) != 0) {
        error_ = "Xvfb is not installed (Debian package xvfb)";
        return;
    }
    if (::access("/usr/bin/x11vnc", X_OK) != 0) {
        error_ = "x11vnc is not installed (Debian package x11vnc)";
        return;
    }
    // A display that goes away under a starting x11vnc (another fixture's ending) makes it
    // exit at once: start again, a few times.
    for (int attempt = 0; attempt < 3; ++attempt) {
        error_.clear();
        if (start(width, height)) return;
        vnc_.reset();
        xvfb_.reset();
    }
}

VncDesktop::~VncDesktop() = default;

bool VncDesktop::start(std::uint16_t width, std::uint16_t height) {
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    auto x = start_private_xvfb(screen);
    xvfb_ = std::move(x.process);
    display_ = x.display;
    if (!x.error.empty()) {
        error_ = x.error;
        return false;
    }
    port_ = free_port();
    // No cursor in the picture (xwd has none either), the screen polled rather than followed
    // through XDAMAGE, whose hints x11vnc trusts only partly.
    vnc_ = std::make_unique<ChildProcess>(
        ChildOptions{.argv = {"/usr/bin/x11vnc", "-display", display_, "-localhost", "-rfbport",
                              std::to_string(port_), "-nopw", "-forever", "-shared", "-nocursor",
                              "-noxdamage", "-norc", "-noipv6", "-nowf", "-nossl", "-o",
                              (dir_.path() / "x11vnc.log").string()},
                     .env_overrides = {"HOME=" + dir_.path().string()},
                     .output = dir_.path() / "x11vnc.out"});
    bool exited = false;
    const bool listening = eventually(
        [&] {
            exited = !vnc_->running();
            return exited || wait_port(port_, std::chrono::milliseconds(0));
        },
        std::chrono::seconds(20), std::chrono::milliseconds(25));
    if (exited) {
        error_ = "x11vnc exited at start: " + log_tail();
    } else if (!listening) {
        error_ = "x11vnc did not start listening: " + log_tail();
    }
    return error_.empty();
}

bool VncDesktop::paint(const std::vector<std::string>& rows, const std::string& foreground,
                       const std::string& background) {
    if (::access("/usr/bin/xsetroot", X_OK) != 0) {
        error_ = "xsetroot is not installed (Debian package x11-xserver-utils)";
        return false;
    }
    const std::size_t w = rows.empty() ? 0 : rows[0].size();
    std::ofstream xbm(dir_.path() / "pattern.xbm");
    xbm << "#define pattern_width " << w << "\n#define pattern_height " << rows.size()
        << "\nstatic unsigned char pattern_bits[] = {\n";
    const char* sep = "";
    for (const auto& row : rows) {
        // Least significant bit first, each row padded to whole bytes.
        for (std::size_t x = 0; x < w; x += 8) {
            unsigned byte = 0;
            for (std::size_t b = 0; b < 8 && x + b < w; ++b) {
                if (x + b < row.size() && row[x + b] == '#') byte |= 1u << b;
            }
            char hex[8];
            std::snprintf(hex, sizeof hex, "0x%02x", byte);
            xbm << sep << hex;
            sep = ", ";
        }
    }
    xbm << "};\n";
    xbm.close();
    const auto rc =
        run_program({"/usr/bin/xsetroot", "-display", display_, "-bitmap",
                     (dir_.path() / "pattern.xbm").string(), "-fg", foreground, "-bg", background},
                    dir_.path() / "xsetroot.log", std::chrono::seconds(20));
    if (rc != 0) {
        error_ = "xsetroot failed: " + read_file(dir_.path() / "xsetroot.log");
        return false;
    }
    return true;
}

std::string VncDesktop::log_tail() const {
    const std::string s =
        read_file(dir_.path() / "x11vnc.log") + read_file(dir_.path() / "x11vnc.out");
    return s.size() > 3000 ? s.substr(s.size() - 3000) : s;
}

}  // namespace tolvarin::testing
