// The same copies through a real desktop session behind xrdp: the whole client (rdp_start, the
// session loop, the clipboard channel, the GTK clipboard on a display of its own) against
// xrdp's chansrv, with one RDP session per copy through the delay relay.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace bench {

class XrdpPeer {
  public:
    XrdpPeer();
    ~XrdpPeer();
    XrdpPeer(const XrdpPeer&) = delete;
    XrdpPeer& operator=(const XrdpPeer&) = delete;

    // Empty when the display and the GTK loop run; otherwise why not.
    [[nodiscard]] const std::string& error() const { return error_; }
    // Seconds to copy a file of `size` bytes with one round trip of `rtt` added: remote to
    // local (from the session's home to our download folder, until the local file list holds
    // it) or local to remote (`local`, read in the session through chansrv's clipboard folder).
    // Each copy is checked by its sha256. None on failure (the reason is on standard error).
    std::optional<double> copy(std::chrono::microseconds rtt, bool up,
                               const std::filesystem::path& local, std::uintmax_t size);

  private:
    struct Display;
    std::unique_ptr<Display> display_;
    std::string error_;
};

}  // namespace bench
