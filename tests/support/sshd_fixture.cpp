#include "support/sshd_fixture.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "conn/ssh/config/paths.hpp"
#include "support/files.hpp"

namespace tolvarin::testing {

namespace {
std::string slurp(const std::filesystem::path& p) {
    return read_file(p);
}
std::string quote(const std::string& s) {
    return "'" + s + "'";
}
}  // namespace

UserKey make_user_key(const std::filesystem::path& dir, const std::string& name,
                      const std::string& type, const std::string& phrase,
                      const std::string& format) {
    UserKey k;
    k.path = dir / name;
    std::filesystem::remove(k.path);
    std::filesystem::remove(k.path.string() + ".pub");
    std::string cmd = "ssh-keygen -q -t " + type + " -N " + quote(phrase) + " -C test -f " +
                      quote(k.path.string());
    if (type == "rsa") cmd += " -b 2048";
    if (!format.empty()) cmd += " -m " + format;
    cmd += " </dev/null >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    k.private_text = slurp(k.path);
    k.public_line = slurp(k.path.string() + ".pub");
    while (!k.public_line.empty() && k.public_line.back() == '\n') k.public_line.pop_back();
    return k;
}

Sshd::Sshd(SshdOptions options) {
    if (!have_program("sshd", "openssh-server") || !have_program("ssh-keygen", "openssh-client"))
        return;
    std::string program = "/usr/sbin/sshd";
    if (options.openssh10) {
        // sshd 10 runs each connection in sshd-session and its authentication in sshd-auth,
        // from the paths it was built for unless the configuration names them.
        const std::filesystem::path built = TOLVARIN_SSHD10_DIR;
        for (const char* name : {"sshd", "sshd-session", "sshd-auth"}) {
            if (!std::filesystem::exists(built / name)) {
                ADD_FAILURE() << "OpenSSH 10's " << name << " is not in " << built
                              << ": run scripts/deps (it builds it from Debian 13's openssh "
                                 "source package)";
                return;
            }
        }
        program = (built / "sshd").string();
        options.config.push_back("SshdSessionPath " + (built / "sshd-session").string());
        options.config.push_back("SshdAuthPath " + (built / "sshd-auth").string());
    }
    std::filesystem::create_directories("/run/sshd");
    if (auto* pw = ::getpwuid(::getuid())) user_ = pw->pw_name;
    const auto host_key = dir() / "host_key";
    std::string cmd =
        "ssh-keygen -q -t " + options.host_key_type + " -N '' -f " + quote(host_key.string()) +
        (options.host_key_type == "rsa" ? " -b 2048" : "") + " </dev/null >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    std::ofstream(dir() / "authorized_keys").flush();
    std::filesystem::permissions(
        dir(), std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                   std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                   std::filesystem::perms::others_exec);
    port_ = free_port();
    {
        std::ofstream c(dir() / "sshd_config");
        c << "Port " << port_ << "\nListenAddress 127.0.0.1\nHostKey " << host_key.string()
          << "\nPidFile none\nAuthorizedKeysFile " << (dir() / "authorized_keys").string()
          << "\nStrictModes no\nUsePAM no\nPermitRootLogin yes\nPasswordAuthentication no\n"
             "KbdInteractiveAuthentication no\nAllowTcpForwarding yes\nLogLevel "
          << options.log_level << "\nMaxStartups 100\nMaxSessions 50\n";
        // Sessions start in an empty home: the account's own shell start-up files (a version
        // manager's hooks, a stale lock of theirs) must not decide whether a test's shell
        // answers in time. The working directory stays the account's home.
        const auto shell_home = dir() / "shell-home";
        std::filesystem::create_directories(shell_home);
        c << "SetEnv HOME=" << shell_home.string() << "\n";
        for (const auto& line : options.config) c << line << "\n";
    }
    process_ = std::make_unique<PeerProcess>(
        std::vector<std::string>{program, "-D", "-e", "-f", (dir() / "sshd_config").string()},
        dir() / "sshd.log");
    started_ = wait_port(port_, std::chrono::seconds(10));
    EXPECT_TRUE(started_) << "sshd did not start: " << log();
}

Sshd::~Sshd() {
    if (process_) process_->stop();
}

std::string Sshd::host_key() const {
    std::string line = slurp(dir() / "host_key.pub");
    auto first = line.find(' ');
    auto second = line.find(' ', first + 1);
    return line.substr(0, second);
}

void Sshd::authorize(const std::string& public_line) {
    std::ofstream out(dir() / "authorized_keys", std::ios::app);
    out << public_line << "\n";
}

std::string Sshd::log() const {
    return slurp(dir() / "sshd.log");
}

SshLogin::SshLogin(SshLoginOptions options) : sshd_(std::move(options.sshd)) {
    if (!sshd_.started()) return;
    key_ = make_user_key(dir(), "login-key", options.key_type, options.key_phrase);
    if (key_.public_line.empty()) return;
    authorize(key_.public_line);
    if (options.private_home) {
        home_ = home_dir_.path() / "home";
        std::filesystem::create_directories(home_ / ".ssh");
        std::filesystem::create_directories(home_dir_.path() / "etc-ssh");
        trust_in(home_ / ".ssh" / "known_hosts");
        if (const char* old = std::getenv("HOME")) old_home_ = old;
        ::setenv("HOME", home_.c_str(), 1);
        conn::ssh::config::set_machine_dir(home_dir_.path() / "etc-ssh");
    }
    started_ = true;
}

SshLogin::~SshLogin() {
    if (home_.empty()) return;
    if (old_home_) {
        ::setenv("HOME", old_home_->c_str(), 1);
    } else {
        ::unsetenv("HOME");
    }
    conn::ssh::config::reset_machine_dir();
}

std::string SshLogin::known_hosts_line() const {
    return "[127.0.0.1]:" + std::to_string(port()) + " " + sshd_.host_key();
}

void SshLogin::trust_in(const std::filesystem::path& known_hosts) const {
    std::filesystem::create_directories(known_hosts.parent_path());
    std::ofstream out(known_hosts, std::ios::app);
    out << known_hosts_line() << "\n";
}

}  // namespace tolvarin::testing
