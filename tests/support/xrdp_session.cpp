// The xrdp desktop-session test peer (see the header).
#include "support/xrdp_session.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/loopback.hpp"

namespace tolvarin::testing {

namespace {

using namespace std::chrono_literals;

// Brings up a private xrdp and sesman pair in the constructor, step by step: environment check,
// account lock, key pair, configuration files, sesman, then xrdp. The first step that fails puts
// its reason in error_ and ends the sequence, so a constructed object may be only partly set up,
// and the destructor copes with that. The /proc helpers find session processes by descent from
// sesman; wait_for_session uses them to learn the display, end_sessions to know what to kill.
// display_ links the two halves: commands run in the session, the screen grab and chansrv's log
// path all derive from it. Teardown stops xrdp first and gives up the account lock last.
constexpr const char* XRDP = "/usr/sbin/xrdp";
constexpr const char* SESMAN = "/usr/sbin/xrdp-sesman";

// One process as /proc/<pid>/stat and status describe it.
struct ProcInfo {
    pid_t pid = 0;
    pid_t ppid = 0;
    pid_t sid = 0;
    // Taken from the owner of the /proc/<pid> directory, not from the stat line.
    uid_t uid = 0;
    char state = 0;
    // The kernel's short name for the process, cut to 15 bytes, without the parentheses that stat
    // puts around it.
    std::string comm;
};

// A snapshot taken while processes come and go: an entry that can no longer be read or parsed is
// skipped, and an unreadable /proc gives an empty list instead of an exception.
std::vector<ProcInfo> processes() {
    std::vector<ProcInfo> all;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        const std::string stat = read_file(entry.path() / "stat");
        const auto open = stat.find('(');
        // A process name may itself hold spaces and parentheses, so it runs from the first '(' to
        // the last ')'. With "12 (a) b) S 1 12 12" the name is "a) b" and the fields after it
        // still parse.
        const auto close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        ProcInfo p;
        p.pid = static_cast<pid_t>(std::stol(name));
        p.comm = stat.substr(open + 1, close - open - 1);
        std::istringstream rest(stat.substr(close + 1));
        pid_t pgrp = 0;
        // The order is fixed by the kernel: state, parent, process group, session id. The group is
        // read only to step over it.
        rest >> p.state >> p.ppid >> pgrp >> p.sid;
        // Ended processes that nobody has reaped yet are gone for our purposes.
        if (p.state == 'Z') continue;
        struct stat st{};
        // Fails when the process ended after its stat file was read; it is then left out rather
        // than listed with uid 0.
        if (::stat(entry.path().c_str(), &st) != 0) continue;
        p.uid = st.st_uid;
        all.push_back(std::move(p));
    }
    return all;
}

// `root` and everything below it.
std::vector<ProcInfo> descendants(pid_t root) {
    const auto all = processes();
    std::set<pid_t> inside{root};
    std::vector<ProcInfo> found;
    // /proc does not list parents before children, so passes repeat until one adds nothing. With
    // root 10, 30 a child of 10 and 20 a child of 30, listed as 20, 30: the first pass adds 30,
    // the second 20, the third ends the loop. A process whose parent has exited is no longer
    // linked to root and is not found.
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& p : all) {
            if (!inside.contains(p.pid) && inside.contains(p.ppid)) {
                inside.insert(p.pid);
                grew = true;
            }
        }
    }
    for (const auto& p : all) {
        if (inside.contains(p.pid)) found.push_back(p);
    }
    return found;
}

// Each argument in /proc/<pid>/cmdline ends with a NUL, so empty arguments are kept. A process
// that has no command line gives an empty vector.
std::vector<std::string> cmdline(pid_t pid) {
    const std::string raw = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> args;
    std::string arg;
    for (const char c : raw) {
        if (c == '\0') {
            args.push_back(std::move(arg));
            // A moved-from string has an unspecified value, so it must be cleared before the next
            // argument is collected.
            arg.clear();
        } else {
            arg.push_back(c);
        }
    }
    return args;
}

// Looks in the mount table of this process's own namespace and compares text, so `path` must be
// spelled as the kernel lists it: absolute, with no trailing slash.
bool is_mounted(const std::filesystem::path& path) {
    std::istringstream mounts(read_file("/proc/self/mounts"));
    std::string device, point;
    std::string line;
    while (std::getline(mounts, line)) {
        std::istringstream fields(line);
        fields >> device >> point;
        if (point == path.string()) return true;
    }
    return false;
}

// Whether address:port accepts a TCP connection now.
bool accepts(const std::string& address, std::uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    // Only dotted IPv4 text is understood. A host name gives false, which callers read as "not
    // listening".
    if (::inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1) return false;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
    ::close(fd);
    return ok;
}

// Counts bytes, not lines, so the result may start in the middle of a line: n = 4 turns "abcdef"
// into "cdef".
std::string tail(const std::filesystem::path& path, std::size_t n) {
    std::string s = read_file(path);
    return s.size() > n ? s.substr(s.size() - n) : s;
}

}  // namespace

XrdpSession::XrdpSession(XrdpSessionOptions options) : options_(std::move(options)) {
    // The lock comes before anything that touches the account's shared home or mount point; the
    // stale-mount cleanup below would otherwise unmount the drives of another test's running
    // session.
    if (!check_environment() || !take_lock()) return;
    // The session script must be reachable by the test user; the rest stays root's.
    ::chmod(dir_.path().c_str(), 0711);
    public_dir_ = dir_.path() / "public";
    // The mode is set by a separate chmod because the umask can take bits away from a newly
    // created directory.
    std::filesystem::create_directory(public_dir_);
    ::chmod(public_dir_.c_str(), 0755);
    // A mount left by a session that was killed before it could unmount makes the next
    // chansrv fail; only the test account's own mount point is cleared.
    if (is_mounted(drives_path())) {
        (void)run_program({"fusermount", "-u", "-z", drives_path().string()},
                          dir_.path() / "fusermount.log", 10s);
    }
    // A caller's pair is used only when both halves are given; with just one, a new pair is made.
    if (options_.certificate && options_.key) {
        certificate_ = *options_.certificate;
        key_ = *options_.key;
    } else if (!make_certificate()) {
        error_ = "openssl could not make the test certificate (Debian package openssl)";
        return;
    }
    port_ = free_port();
    sesman_port_ = free_port();
    // Writes the ports and key paths into the files both servers read at start, so those members
    // must be set by now.
    write_config();
    if (!start_sesman()) return;
    (void)start_xrdp();
}

// xrdp goes first, so that no client can open another session while end_sessions collects the
// running ones. Closing the descriptor releases the lock, so it comes after the home folder and
// mount point are free again.
XrdpSession::~XrdpSession() {
    if (xrdp_) xrdp_->stop(2s);
    end_sessions();
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

// Besides checking, this fills uid_, gid_, home_ and password_, which the later steps rely on. It
// stops at the first problem.
bool XrdpSession::check_environment() {
    if (::geteuid() != 0) {
        error_ = "the xrdp session fixture needs root (xrdp-sesman starts the test user's session)";
        return false;
    }
    const std::pair<const char*, const char*> programs[] = {
        {XRDP, "xrdp"},
        {SESMAN, "xrdp"},
        {"/usr/sbin/xrdp-chansrv", "xrdp"},
        {"/usr/bin/Xvnc", "tigervnc-standalone-server"},
        {"/usr/bin/xdpyinfo", "x11-utils"},
        {"/usr/bin/fusermount", "fuse"},
        {"/usr/bin/unshare", "util-linux"},
        {"/usr/bin/setpriv", "util-linux"},
        {"/usr/bin/openssl", "openssl"},
    };
    for (const auto& [path, package] : programs) {
        if (::access(path, X_OK) != 0) {
            error_ = std::string(path) + " is missing (Debian package " + package + ")";
            return false;
        }
    }
    if (::access("/dev/fuse", F_OK) != 0) {
        error_ =
            "/dev/fuse is missing: chansrv cannot mount drives (Debian package fuse, and "
            "the fuse kernel module)";
        return false;
    }
    const passwd* pw = ::getpwnam(options_.user.c_str());
    if (pw == nullptr) {
        error_ = "the test account " + options_.user + " does not exist: run scripts/test-account";
        return false;
    }
    // getpwnam returns storage that a later call may overwrite, so the needed fields are copied
    // out at once.
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    home_ = pw->pw_dir;
    // Debian's fusermount opens /dev/fuse as the calling user, not as root: a root-only node
    // (as some containers create it) makes every chansrv mount fail without a word in its log.
    struct stat fuse{};
    // A node owned by the test user passes. For any other owner, both the read and the write bit
    // for others must be set: 0666 passes, while 0600 fails and is reported as "0600".
    if (::stat("/dev/fuse", &fuse) == 0 && fuse.st_uid != uid_ &&
        ((fuse.st_mode & S_IROTH) == 0 || (fuse.st_mode & S_IWOTH) == 0)) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(fuse.st_mode & 07777));
        error_ = "/dev/fuse (mode " + std::string(mode) + ") cannot be opened by " + options_.user +
                 ", so fusermount cannot mount the drives: run scripts/test-account (sets the "
                 "usual mode 0666)";
        return false;
    }
    password_ = read_file(options_.password_file);
    // Drops only line ends, so "abc\r\n" becomes "abc"; spaces at the end stay part of the
    // password.
    while (!password_.empty() && (password_.back() == '\n' || password_.back() == '\r')) {
        password_.pop_back();
    }
    if (password_.empty()) {
        error_ = "the test account's password file " + options_.password_file.string() +
                 " is missing or empty: run scripts/test-account";
        return false;
    }
    return true;
}

bool XrdpSession::take_lock() {
    const auto path = options_.password_file.parent_path() / (options_.user + ".lock");
    // O_CLOEXEC matters here: a flock lasts as long as any copy of the descriptor is open, so a
    // child that inherited it could keep the account locked after this object is gone. The file
    // itself is left in place, since fixtures exclude each other only if they lock the same inode.
    lock_fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd_ < 0) {
        error_ = "cannot open the session lock " + path.string();
        return false;
    }
    // The non-blocking attempt is polled so that the wait can end after lock_wait; a blocking
    // flock has no time limit.
    if (!eventually([&] { return ::flock(lock_fd_, LOCK_EX | LOCK_NB) == 0; }, options_.lock_wait,
                    100ms)) {
        error_ = "another test's session of " + options_.user + " still ran after " +
                 std::to_string(options_.lock_wait.count()) + " s (" + path.string() + ")";
        ::close(lock_fd_);
        // Keeps the destructor from closing the same descriptor number a second time.
        lock_fd_ = -1;
        return false;
    }
    return true;
}

bool XrdpSession::make_certificate() {
    // Each generation gets its own file names (cert1.pem, then cert2.pem), so a path a test took
    // from certificate() before a restart still names the earlier certificate.
    ++key_generation_;
    const std::string n = std::to_string(key_generation_);
    certificate_ = dir_.path() / ("cert" + n + ".pem");
    key_ = dir_.path() / ("key" + n + ".pem");
    // -nodes leaves the private key unencrypted, so xrdp can load it without a passphrase.
    return run_program(
               {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                "/CN=127.0.0.1", "-keyout", key_.string(), "-out", certificate_.string()},
               dir_.path() / "openssl.log") == 0;
}

std::filesystem::path XrdpSession::certificate() const {
    return certificate_;
}

void XrdpSession::write_config() const {
    // The session: no window manager, only a process that lives as long as the session.
    const auto script = public_dir_ / "session.sh";
    (void)write_file(script, "#!/bin/sh\nexec sleep 2147483647\n");
    ::chmod(script.c_str(), 0755);

    // sesman binds "127.0.0.1" as ::1 on a dual-stack socket; the mapped form keeps it on IPv4.
    // Display numbers from 200 + a bit of the port, away from the small numbers other test
    // displays take; sesman skips the ones in use.
    const auto sesman_ini = [&](std::string_view listen_address) {
        // The display offset lies between 200 and 599: port 40123 gives 200 + 123 = 323.
        // KillDisconnected=false and the zero time limits keep a session alive while no client is
        // connected, which restart_xrdp depends on.
        std::ostringstream s;
        s << "[Globals]\nListenAddress=" << listen_address << "\nListenPort=" << sesman_port_
          << "\n"
          << "EnableUserWindowManager=false\nUserWindowManager=none\n"
          << "DefaultWindowManager=" << script.string() << "\nReconnectScript=/bin/true\n"
          << "[Security]\nAllowRootLogin=false\nMaxLoginRetry=4\nTerminalServerUsers=tsusers\n"
          << "TerminalServerAdmins=tsadmins\nAlwaysGroupCheck=false\n"
          << "RestrictOutboundClipboard=none\nRestrictInboundClipboard=none\n"
          << "[Sessions]\nX11DisplayOffset=" << 200 + port_ % 400 << "\nMaxSessions=4\n"
          << "KillDisconnected=false\nDisconnectedTimeLimit=0\nIdleTimeLimit=0\nPolicy=Default\n"
          << "[Logging]\nLogFile=" << (dir_.path() / "sesman.log").string()
          << "\nLogLevel=DEBUG\nEnableSyslog=false\n"
          << "[Xvnc]\nparam=Xvnc\nparam=-bs\nparam=-nolisten\nparam=tcp\nparam=-localhost\n"
          << "param=-dpi\nparam=96\n"
          << "[Chansrv]\nFuseMountName=thinclient_drives\nFileUmask=077\n"
          << "[ChansrvLogging]\nLogLevel=DEBUG\nEnableSyslog=false\n"
          << "[SessionVariables]\n";
        return s.str();
    };
    (void)write_file(dir_.path() / "sesman.ini", sesman_ini("::ffff:127.0.0.1"));

    // The stream is flushed and closed when it leaves scope, so the file is complete only once
    // write_config has returned. The autorun value must match the name of the [Xvnc] section at
    // the end.
    std::ofstream x(dir_.path() / "xrdp.ini");
    x << "[Globals]\nini_version=1\nfork=false\nport=tcp://" << options_.address << ":" << port_
      << "\n"
      << "use_vsock=false\ntcp_nodelay=true\ntcp_keepalive=true\n"
      << "security_layer=tls\ncrypt_level=none\n"
      << "certificate=" << certificate_.string() << "\nkey_file=" << key_.string() << "\n"
      << "ssl_protocols=TLSv1.2, TLSv1.3\nautorun=Xvnc\n"
      << "allow_channels=true\nallow_multimon=true\nbitmap_cache=true\n"
      << "bitmap_compression=true\nbulk_compression=false\nmax_bpp=32\nnew_cursors=true\n"
      << "use_fastpath=both\n"
      << "[Logging]\nLogFile=" << (dir_.path() / "xrdp.log").string()
      << "\nLogLevel=DEBUG\nEnableSyslog=false\n"
      << "[Channels]\nrdpdr=true\nrdpsnd=true\ndrdynvc=true\ncliprdr=true\nrail=true\n"
      << "xrdpvr=true\n"
      // port=-1: sesman starts the session and says which display it took.
      << "[Xvnc]\nname=Xvnc\nlib=libvnc.so\nusername=ask\npassword=ask\nip=127.0.0.1\n"
      << "port=-1\n";
}

bool XrdpSession::start_sesman() {
    // chansrv, which sesman starts in each session, reads only /etc/xrdp/sesman.ini, whose
    // clipboard and drive settings are the ones the tests need. It must stay in the system's
    // mount namespace: its drive and clipboard folders are FUSE mounts the tests read.
    sesman_ = std::make_unique<ChildProcess>(ChildOptions{
        .argv = {SESMAN, "--nodaemon", "--config", (dir_.path() / "sesman.ini").string()},
        .output = dir_.path() / "sesman.out"});
    if (!sesman_->started()) {
        error_ = "xrdp-sesman did not start: " + sesman_->error();
        return false;
    }
    // Kept apart from the result of the wait because the condition also ends it when the process
    // dies. An early exit is thus reported at once, not after the full 20 s, and with its own
    // wording.
    bool exited = false;
    const bool listening = eventually(
        [&] {
            exited = !sesman_->running();
            // The zero limit leaves the repeating to eventually, so each round also checks that
            // sesman still runs.
            return exited || wait_port(sesman_port_, 0ms);
        },
        20s, 25ms);
    if (exited || !listening) {
        error_ = std::string("xrdp-sesman ") + (exited ? "exited at start: " : "did not listen: ") +
                 log_tail();
        return false;
    }
    return true;
}

bool XrdpSession::start_xrdp() {
    // The fixture's sesman.ini over the system's, for xrdp's eyes only.
    const std::string script =
        "mount --bind \"$1\" /etc/xrdp/sesman.ini && exec \"$2\" --nodaemon --config \"$3\"";
    // The "sh" after the script becomes $0, so sesman.ini is $1, the xrdp program $2 and xrdp.ini
    // $3. unshare and the shell both exec what follows them, so the child's pid ends up being xrdp
    // itself. Private propagation keeps the bind mount out of the system's namespace. Output is
    // appended so that a restart keeps what the earlier xrdp printed.
    xrdp_ = std::make_unique<ChildProcess>(
        ChildOptions{.argv = {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh",
                              "-c", script, "sh", (dir_.path() / "sesman.ini").string(), XRDP,
                              (dir_.path() / "xrdp.ini").string()},
                     .output = dir_.path() / "xrdp.out",
                     .append = true});
    if (!xrdp_->started()) {
        error_ = "xrdp did not start: " + xrdp_->error();
        return false;
    }
    bool exited = false;
    const bool listening = eventually(
        [&] {
            exited = !xrdp_->running();
            // Probes the configured address, since xrdp may listen on a loopback address other
            // than 127.0.0.1.
            return exited || accepts(options_.address, port_);
        },
        20s, 25ms);
    if (exited || !listening) {
        // Includes xrdp.out because a failed mount in the start script shows up only there: xrdp
        // never ran, so it logged nothing.
        error_ = std::string("xrdp ") + (exited ? "exited at start: " : "did not listen: ") +
                 read_file(dir_.path() / "xrdp.out") + log_tail();
        return false;
    }
    return true;
}

bool XrdpSession::restart_xrdp(bool new_key, std::optional<std::filesystem::path> certificate,
                               std::optional<std::filesystem::path> key) {
    // An error is final: after any recorded failure, further restarts are refused and the first
    // reason is kept.
    if (!error_.empty()) return false;
    if (xrdp_) xrdp_->stop(2s);
    // The port must be free again before the new server binds it.
    if (!eventually([&] { return !accepts(options_.address, port_); }, 10s, 25ms)) {
        error_ = "the old xrdp still listened on its port";
        return false;
    }
    // new_key wins over paths passed along with it. Without it both paths are needed to change the
    // pair; otherwise the present one is served again.
    if (new_key) {
        if (!make_certificate()) {
            error_ = "openssl could not make the new test certificate (Debian package openssl)";
            return false;
        }
    } else if (certificate && key) {
        certificate_ = *certificate;
        key_ = *key;
    }
    // Rewrites sesman.ini too, with the same contents, as the ports do not change; the running
    // sesman is not restarted.
    write_config();
    return start_xrdp();
}

bool XrdpSession::wait_for_session(std::chrono::milliseconds limit) {
    if (!error_.empty() || !sesman_) return false;
    // One deadline covers all three waits: the display's number, its first answer, and chansrv.
    // Time spent in one is taken from the next.
    const auto end = std::chrono::steady_clock::now() + limit;
    std::string display;
    const bool found = eventually(
        [&] {
            for (const auto& p : descendants(sesman_->pid())) {
                // Matching both owner and name skips sesman's other children.
                if (p.uid != uid_ || !p.comm.starts_with("Xvnc")) continue;
                for (const auto& arg : cmdline(p.pid)) {
                    // The display is the argument that starts with a colon, such as ":323" in
                    // "Xvnc :323 -auth .Xauthority".
                    if (arg.size() > 1 && arg[0] == ':') display = arg;
                }
            }
            return !display.empty();
        },
        limit, 50ms);
    if (!found) {
        error_ = "no Xvnc session of " + options_.user + " started: " + log_tail();
        return false;
    }
    // Must be set before the next wait, because run_in_session takes DISPLAY from it. The failure
    // paths below clear it again, so display() stays empty unless everything succeeded.
    display_ = display;
    const auto left = [&] {
        // Clamped at zero: 200 ms past the deadline gives 0, not -200.
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::max(
            end - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration{}));
    };
    std::string last;
    if (!eventually(
            [&] {
                auto run = run_in_session({"xdpyinfo"}, 10s);
                last = run.output;
                // An empty exit code compares unequal to 0, so a run that did not start or hit its
                // own 10 s limit counts as no answer and is tried again.
                return run.exit_code == 0;
            },
            left(), 100ms)) {
        error_ = "the session's display " + display_ + " did not answer: " + last;
        display_.clear();
        return false;
    }
    if (!eventually(
            [&] {
                const auto all = descendants(sesman_->pid());
                return std::any_of(all.begin(), all.end(), [&](const ProcInfo& p) {
                    return p.uid == uid_ && p.comm.starts_with("xrdp-chansrv");
                });
            },
            left(), 50ms)) {
        // The log is collected before display_ is cleared, as log_tail finds chansrv's log through
        // it.
        error_ = "xrdp-chansrv did not start in the session: " + log_tail();
        display_.clear();
        return false;
    }
    return true;
}

bool XrdpSession::wait_drives_mounted(std::chrono::milliseconds limit) const {
    return eventually([&] { return is_mounted(drives_path()); }, limit, 50ms);
}

// DISPLAY is empty until wait_for_session has set display_. The cookie file in the account's home
// is what lets a client onto the session's X display.
std::vector<std::string> XrdpSession::session_environment() const {
    return {"DISPLAY=" + display_,
            "XAUTHORITY=" + (home_ / ".Xauthority").string(),
            "HOME=" + home_.string(),
            "USER=" + options_.user,
            "LOGNAME=" + options_.user,
            "SHELL=/bin/sh",
            "PATH=/usr/local/bin:/usr/bin:/bin",
            "LANG=C.UTF-8"};
}

std::unique_ptr<ChildProcess> XrdpSession::start_in_session(
    const std::vector<std::string>& argv, std::optional<std::filesystem::path> output) const {
    // setpriv does not search PATH; env does, in the session's PATH.
    std::vector<std::string> full = {"/usr/bin/setpriv",
                                     "--reuid=" + std::to_string(uid_),
                                     "--regid=" + std::to_string(gid_),
                                     "--init-groups",
                                     "--",
                                     "/usr/bin/env"};
    full.insert(full.end(), argv.begin(), argv.end());
    return std::make_unique<ChildProcess>(
        ChildOptions{.argv = std::move(full), .env = session_environment(), .output = output});
}

// A command that could not start gives no exit code and the start error as its output; one that
// ran out of time gives no exit code and whatever it had written so far.
SessionRun XrdpSession::run_in_session(const std::vector<std::string>& argv,
                                       std::chrono::milliseconds limit) const {
    SessionRun result;
    TempDir out;
    const auto path = out.path() / "output";
    auto child = start_in_session(argv, path);
    if (!child->started()) {
        result.output = child->error();
        return result;
    }
    result.exit_code = child->wait_exit(limit);
    if (!result.exit_code) child->stop(0ms);
    child.reset();  // its group too, so nothing it left keeps writing
    result.output = read_file(path);
    return result;
}

RootImage XrdpSession::root_image() const {
    // Uses display_ as it stands, so wait_for_session must have succeeded first.
    return grab_root(display_, (home_ / ".Xauthority").string());
}

void XrdpSession::end_sessions() {
    if (!sesman_) return;
    // The sessions sesman started run in session ids of their own (setsid): take them while
    // sesman is still their ancestor, then end every process of those sessions.
    std::set<pid_t> own;
    std::set<pid_t> sids;
    const pid_t mine = ::getsid(0);
    for (const auto& p : descendants(sesman_->pid())) {
        if (p.pid == sesman_->pid()) continue;
        own.insert(p.pid);
        // The test's own session id and sesman's are left out: collecting them would mark the
        // account's unrelated processes there for killing. Children that share such an id are
        // still covered by pid through `own`.
        if (p.sid != mine && p.sid != ::getsid(sesman_->pid())) sids.insert(p.sid);
    }
    // Scans /proc afresh on each call, so it also finds processes started since in the collected
    // sessions, even after their parent has gone. The uid check limits that wider match to the
    // test account. Zombies are not listed, so the result becomes empty without anyone having to
    // reap them.
    const auto members = [&] {
        std::vector<pid_t> found;
        for (const auto& p : processes()) {
            if (own.contains(p.pid) || (sids.contains(p.sid) && p.uid == uid_)) {
                found.push_back(p.pid);
            }
        }
        return found;
    };
    // SIGTERM first, so chansrv unmounts its drives and Xvnc removes its socket.
    for (const pid_t pid : members()) ::kill(pid, SIGTERM);
    sesman_->stop(2s);
    // Gives the sessions 3 s to end by themselves before SIGKILL.
    if (!eventually([&] { return members().empty(); }, 3s, 25ms)) {
        for (const pid_t pid : members()) ::kill(pid, SIGKILL);
        (void)eventually([&] { return members().empty(); }, 5s, 25ms);
    }
    // A chansrv that had to be killed could not unmount its drives. The lazy unmount (-z) detaches
    // them even if something still uses the folder.
    if (is_mounted(drives_path())) {
        (void)run_program({"fusermount", "-u", "-z", drives_path().string()},
                          dir_.path() / "fusermount.log", 10s);
    }
}

std::filesystem::path XrdpSession::chansrv_log() const {
    // Needs a colon and at least one digit: ":323" leads to xrdp-chansrv.323.log. Otherwise the
    // path is empty, and log_tail leaves that section out.
    if (display_.size() < 2) return {};
    // chansrv's own convention: $HOME/.local/share/xrdp/xrdp-chansrv.<display number>.log
    return home_ / ".local" / "share" / "xrdp" / ("xrdp-chansrv." + display_.substr(1) + ".log");
}

std::string XrdpSession::log_tail() const {
    std::string out = "\n--- xrdp.log ---\n" + tail(dir_.path() / "xrdp.log", 2500) +
                      "\n--- sesman.log ---\n" + tail(dir_.path() / "sesman.log", 2500);
    if (const auto chansrv = chansrv_log(); !chansrv.empty())
        out += "\n--- " + chansrv.filename().string() + " ---\n" + tail(chansrv, 2500);
    return out;
}

}  // namespace tolvarin::testing
