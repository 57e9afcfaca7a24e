// Test peer: a real logged-in desktop session behind Debian's xrdp. xrdp and xrdp-sesman run
// on free 127.0.0.1 ports with their own configuration in a temporary folder; a client that
// logs on automatically (user name and password in its client info) as the test account gets
// a TigerVNC Xvnc session (package tigervnc-standalone-server), which resizes through RandR,
// with xrdp-chansrv beside it for the clipboard and drive channels (FUSE drives under
// ~/thinclient_drives: package fuse, and a /dev/fuse the test account may open, as fusermount
// opens it as the user; scripts/test-account sees to that).
//
// The account is made by scripts/test-account (run by scripts/deps) with a random password
// in a file only root can read, so the fixture needs root, as sesman itself does. Only one
// session of the account runs at a time on the machine (its home folder and drive mount point
// are shared): a fixture waits for an advisory lock, up to `lock_wait`, before it starts. Test
// folders that use it are listed in tests/CMakeLists.txt (tolvarin_xrdp_session_folders), which
// gives their tests the CTest lock "xrdp_test_account", so CTest does not run them side by side.
// A test program that crashes leaves its xrdp, sesman and session running: end them by pid.
//
// xrdp 0.9 finds sesman through the port in /etc/xrdp/sesman.ini only, and chansrv takes its
// settings (log level, clipboard restrictions) from that file only. xrdp runs in a mount
// namespace of its own (unshare -m) in which that file is the fixture's, so it finds the
// fixture's sesman port; sesman, which reads its port from --config, stays in the system's
// namespace, where chansrv's FUSE folders are visible to the tests, and its chansrv reads the
// system's file (the settings the tests need are Debian's defaults). Everything is ended by process
// id: xrdp, sesman, and the sessions sesman started (Xvnc, chansrv, the session script), found as
// sesman's descendants (with the rest of any session id of their own) and ended SIGTERM first, so
// chansrv can unmount its drives.
//
// What xrdp 0.9.21 does with this back end (seen with our client): sesman starts
// `Xvnc :N -auth .Xauthority -geometry WxH -depth 32 ...` at the client's desktop size, in its
// own process group (no session id of its own), then chansrv and the session script; chansrv
// mounts ~/thinclient_drives only once the client announces a drive. A Display Control
// monitor layout makes xrdp resize Xvnc (RandR) and then reactivate the client: a Deactivate
// All, then a Demand Active of the new size, with the new desktop drawn during that
// activation's finalization. (In front of a plain VNC server that cannot resize, xrdp logs the
// layout and never reactivates.)
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "support/x_display.hpp"

namespace tolvarin::testing {

struct XrdpSessionOptions {
    // Where xrdp listens (another loopback address such as 127.0.0.2 keeps a proxy's loopback
    // exception from applying); sesman always listens on 127.0.0.1.
    std::string address = "127.0.0.1";
    std::string user = "tolvrdp";
    std::filesystem::path password_file = "/var/lib/tolvarin-test/tolvrdp.password";
    // xrdp's TLS key and certificate (PEM); none: a new self-signed pair for 127.0.0.1.
    std::optional<std::filesystem::path> certificate{};
    std::optional<std::filesystem::path> key{};
    // How long to wait for another fixture's session of the same account to end.
    std::chrono::seconds lock_wait{180};
};

// What a command run in the session did.
struct SessionRun {
    std::optional<int> exit_code;  // none: did not start or did not end within its limit
    std::string output;            // standard output and error together
};

// Thread-safety: one owner.
class XrdpSession {
  public:
    explicit XrdpSession(XrdpSessionOptions options = {});
    ~XrdpSession();
    XrdpSession(const XrdpSession&) = delete;
    XrdpSession& operator=(const XrdpSession&) = delete;

    // Empty when xrdp and sesman listen; otherwise why not (naming the missing package).
    [[nodiscard]] const std::string& error() const { return error_; }
    [[nodiscard]] const std::string& address() const { return options_.address; }
    [[nodiscard]] std::uint16_t port() const { return port_; }
    [[nodiscard]] std::uint16_t sesman_port() const { return sesman_port_; }
    [[nodiscard]] const std::string& user() const { return options_.user; }
    [[nodiscard]] const std::string& password() const { return password_; }
    [[nodiscard]] const std::filesystem::path& home() const { return home_; }
    // A folder of the fixture that the test user can read (not write): files for commands run in
    // the session.
    [[nodiscard]] const std::filesystem::path& shared_dir() const { return public_dir_; }
    // Where chansrv mounts the client's drives.
    [[nodiscard]] std::filesystem::path drives_path() const { return home_ / "thinclient_drives"; }
    // xrdp's certificate (PEM) as it serves it now.
    [[nodiscard]] std::filesystem::path certificate() const;

    // Once a client has logged on: waits until the session's X display answers and chansrv
    // runs in it; true when both did within `limit` (display() is then ":N"). A failure says why
    // in error().
    [[nodiscard]] bool wait_for_session(std::chrono::milliseconds limit = std::chrono::seconds(30));
    // ":N" of the session, empty before wait_for_session succeeded.
    [[nodiscard]] const std::string& display() const { return display_; }
    // True once a FUSE file system is mounted on drives_path() within `limit`. chansrv mounts it
    // only once the client has announced a drive, not at the start of the session.
    [[nodiscard]] bool wait_drives_mounted(std::chrono::milliseconds limit) const;

    // Runs `argv` as the test user in the session (DISPLAY, XAUTHORITY, HOME set; argv[0] on
    // PATH), to its end or `limit` (then its process group is killed).
    [[nodiscard]] SessionRun run_in_session(
        const std::vector<std::string>& argv,
        std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
    // Starts `argv` the same way and leaves it running (xclip serving a selection, a terminal);
    // the caller ends it by dropping the process. Its output goes to `output` when given.
    [[nodiscard]] std::unique_ptr<ChildProcess> start_in_session(
        const std::vector<std::string>& argv,
        std::optional<std::filesystem::path> output = std::nullopt) const;
    // `xwd -root` of the session's display.
    [[nodiscard]] RootImage root_image() const;

    // Stops xrdp and starts it again on the same port; with `new_key` it serves a new
    // self-signed key, else `certificate`/`key` when given. The session, if any, stays with
    // sesman. False (and error() says why) when it did not listen again.
    [[nodiscard]] bool restart_xrdp(bool new_key,
                                    std::optional<std::filesystem::path> certificate = std::nullopt,
                                    std::optional<std::filesystem::path> key = std::nullopt);

    // chansrv's log of the session (it writes it in the test user's home), empty before
    // wait_for_session succeeded.
    [[nodiscard]] std::filesystem::path chansrv_log() const;
    // The last parts of xrdp's, sesman's and (once the session runs) chansrv's logs, for
    // failure messages.
    [[nodiscard]] std::string log_tail() const;

  private:
    [[nodiscard]] bool check_environment();
    [[nodiscard]] bool take_lock();
    [[nodiscard]] bool make_certificate();
    void write_config() const;
    [[nodiscard]] bool start_sesman();
    [[nodiscard]] bool start_xrdp();
    [[nodiscard]] std::vector<std::string> session_environment() const;
    void end_sessions();

    XrdpSessionOptions options_;
    TempDir dir_;
    std::filesystem::path public_dir_;  // readable by the test user: the session script
    std::filesystem::path certificate_;
    std::filesystem::path key_;
    int lock_fd_ = -1;
    std::string password_;
    std::filesystem::path home_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    std::uint16_t port_ = 0;
    std::uint16_t sesman_port_ = 0;
    std::unique_ptr<ChildProcess> sesman_;
    std::unique_ptr<ChildProcess> xrdp_;
    std::string display_;
    int key_generation_ = 0;
    std::string error_;
};

}  // namespace tolvarin::testing
