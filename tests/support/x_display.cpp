// Private X displays and their root windows (see the header).
#include "support/x_display.hpp"

#include <poll.h>
#include <unistd.h>

#include <bit>
#include <chrono>

#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

// Last: its macros (None, Status, ...) would reach the headers above.
#include <X11/Xlib.h>

namespace tolvarin::testing {

namespace {
std::uint32_t be32(const std::vector<std::uint8_t>& d, std::size_t at) {
    return std::uint32_t{d[at]} << 24 | std::uint32_t{d[at + 1]} << 16 |
           std::uint32_t{d[at + 2]} << 8 | d[at + 3];
}
}  // namespace

// The file: a header of 32-bit big-endian fields (its own length first), the window name,
// the colour map (12 bytes an entry), then the pixels, 32 bits each at depth 24.
RootImage grab_root(const std::string& display, const std::string& xauthority) {
    RootImage s;
    if (::access("/usr/bin/xwd", X_OK) != 0) {
        s.error = "xwd is not installed (Debian package x11-apps)";
        return s;
    }
    TempDir dir;
    const auto path = dir.path() / "root.xwd";
    ChildOptions xwd{
        .argv = {"/usr/bin/xwd", "-root", "-silent", "-display", display, "-out", path.string()},
        .output = dir.path() / "xwd.log"};
    if (!xauthority.empty()) xwd.env_overrides = {"XAUTHORITY=" + xauthority};
    ChildProcess child(std::move(xwd));
    auto rc = child.wait_exit(std::chrono::seconds(20));
    if (!rc) child.stop(std::chrono::milliseconds(0));
    if (rc != 0) {
        s.error = "xwd failed: " + read_file(dir.path() / "xwd.log");
        return s;
    }
    const std::vector<std::uint8_t> d = read_bytes(path);
    if (d.size() < 100) {
        s.error = "short xwd file";
        return s;
    }
    const std::uint32_t header = be32(d, 0), bpp = be32(d, 44), line = be32(d, 48);
    const std::uint32_t byte_order = be32(d, 28), ncolors = be32(d, 76);
    const std::uint32_t masks[3] = {be32(d, 56), be32(d, 60), be32(d, 64)};
    s.width = be32(d, 16);
    s.height = be32(d, 20);
    const std::size_t start = std::size_t{header} + std::size_t{ncolors} * 12;
    if (bpp != 32 || d.size() < start + std::size_t{line} * s.height ||
        std::size_t{line} < std::size_t{s.width} * 4) {
        s.error = "unexpected xwd layout (bits per pixel " + std::to_string(bpp) + ")";
        return s;
    }
    s.rgb.reserve(std::size_t{s.width} * s.height * 3);
    for (std::uint32_t y = 0; y < s.height; ++y) {
        for (std::uint32_t x = 0; x < s.width; ++x) {
            const std::size_t at = start + std::size_t{y} * line + std::size_t{4} * x;
            const std::uint32_t v = byte_order == 0
                                        ? std::uint32_t{d[at]} | d[at + 1] << 8 | d[at + 2] << 16 |
                                              std::uint32_t{d[at + 3]} << 24
                                        : be32(d, at);
            for (const std::uint32_t m : masks) {
                s.rgb.push_back(m == 0 ? 0
                                       : static_cast<std::uint8_t>((v & m) >> std::countr_zero(m)));
            }
        }
    }
    return s;
}

PrivateXvfb start_private_xvfb(const std::string& screen) {
    PrivateXvfb x;
    if (::access("/usr/bin/Xvfb", X_OK) != 0) {
        x.error = "Xvfb is not installed (Debian package xvfb)";
        return x;
    }
    // Xvfb writes the number of the display it took to the pipe.
    int fds[2];
    if (::pipe(fds) != 0) {
        x.error = "pipe failed";
        return x;
    }
    // -noreset: an X server resets when its last client leaves, and the check below is such a
    // client: a GTK client that came right after it found the display mid-reset and could not
    // open it.
    x.process = std::make_unique<ChildProcess>(
        ChildOptions{.argv = {"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", screen,
                              "-nolisten", "tcp", "-noreset"},
                     .stdout_fd = fds[1]});
    ::close(fds[1]);
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char c[16];
        const auto n = ::read(fds[0], c, sizeof c);
        if (n <= 0) break;
        number.append(c, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (number.find('\n') == std::string::npos) {
        x.error = "Xvfb did not start";
        return x;
    }
    x.display = ":" + number.substr(0, number.find('\n'));
    const std::string socket = "/tmp/.X11-unix/X" + x.display.substr(1);
    if (!eventually([&] { return ::access(socket.c_str(), F_OK) == 0; }, std::chrono::seconds(10),
                    std::chrono::milliseconds(25))) {
        x.error = "Xvfb made no socket for " + x.display;
        return x;
    }
    // A server that a busy machine has not yet let accept connections turns a client away
    // ("failed to open display"): the display counts once a client of ours got in.
    const auto accepts = [&] {
        ::Display* d = XOpenDisplay(x.display.c_str());
        if (d == nullptr) return false;
        XCloseDisplay(d);
        return true;
    };
    if (!eventually(accepts, std::chrono::seconds(20), std::chrono::milliseconds(50))) {
        x.error = "Xvfb does not accept connections on " + x.display;
    }
    return x;
}

}  // namespace tolvarin::testing
