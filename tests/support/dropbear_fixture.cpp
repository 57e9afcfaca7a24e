/*
 * Sets up and runs a dropbear server that accepts one user key. The constructor makes a host key,
 * fills a temporary home with authorized_keys, and starts the server in a mount namespace where
 * that home covers the real one. A setup step that reports a failure and returns leaves `process_`
 * null and `started_` false. Clients take the port and host key from the known_hosts entry built
 * here.
 */
#include "support/dropbear_fixture.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/loopback.hpp"

namespace tolvarin::testing {

namespace {

// Makes one shell word of `s`: each inner quote closes the string, adds an escaped quote and
// reopens it, so it's becomes 'it'\''s'.
std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

// Returns standard output only; the exit status is dropped, and a pipe that cannot be opened gives
// an empty string.
std::string command_output(const std::string& cmd) {
    std::string out;
    FILE* pipe = ::popen(cmd.c_str(), "r");
    if (!pipe) return out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
    (void)::pclose(pipe);
    return out;
}

}  // namespace

Dropbear::Dropbear(const UserKey& key) {
    namespace fs = std::filesystem;
    const fs::path host_key = dir_.path() / "host_key";
    if (std::system(("dropbearkey -t ed25519 -f " + quote(host_key.string()) + " >/dev/null 2>&1")
                        .c_str()) != 0) {
        ADD_FAILURE() << "dropbearkey failed (is dropbear-bin installed?)";
        return;
    }
    // "ssh-ed25519 AAAA... comment" among dropbearkey's lines.
    std::istringstream lines(command_output("dropbearkey -y -f " + quote(host_key.string())));
    // Keeps the first two words of the key line and drops its comment: "ssh-ed25519 AAAA me" is
    // stored as "ssh-ed25519 AAAA".
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("ssh-")) {
            std::istringstream words(line);
            std::string type, blob;
            words >> type >> blob;
            host_key_ = type + " " + blob;
        }
    }
    const fs::path home = dir_.path() / "home";
    fs::create_directories(home / ".ssh");
    // dropbear refuses authorized_keys when the file or its folders are writable by group or
    // others, hence owner-only modes.
    fs::permissions(home, fs::perms::owner_all);
    fs::permissions(home / ".ssh", fs::perms::owner_all);
    {
        std::ofstream keys(home / ".ssh" / "authorized_keys");
        keys << key.public_line << "\n";
    }
    fs::permissions(home / ".ssh" / "authorized_keys",
                    fs::perms::owner_read | fs::perms::owner_write);
    const passwd* pw = ::getpwuid(::getuid());
    if (!pw || !pw->pw_dir) {
        ADD_FAILURE() << "no home directory for the current user";
        return;
    }
    port_ = free_port();
    // `&&` keeps dropbear from starting over the real home if the mount fails. `exec` and -F keep
    // the server in the shell's own process instead of a detached one.
    const std::string script = "mount --bind " + quote(home.string()) + " " + quote(pw->pw_dir) +
                               " && exec dropbear -F -E -s -m -r " + quote(host_key.string()) +
                               " -p 127.0.0.1:" + std::to_string(port_) + " -P " +
                               quote((dir_.path() / "pid").string());
    process_ = std::make_unique<PeerProcess>(
        std::vector<std::string>{"unshare", "-m", "sh", "-c", script}, dir_.path() / "log");
    started_ = wait_port(port_, std::chrono::seconds(10));
    EXPECT_TRUE(started_) << "dropbear did not start: " << log();
}

Dropbear::~Dropbear() {
    if (process_) process_->stop();
}

std::string Dropbear::log() const {
    return read_file(dir_.path() / "log");
}

std::string Dropbear::known_hosts_line() const {
    return "[127.0.0.1]:" + std::to_string(port_) + " " + host_key_;
}

void Dropbear::trust_in(const std::filesystem::path& known_hosts) const {
    std::filesystem::create_directories(known_hosts.parent_path());
    // Appending keeps the entries of other servers already in the file.
    std::ofstream out(known_hosts, std::ios::app);
    out << known_hosts_line() << "\n";
}

}  // namespace tolvarin::testing
