// Starts and ends the scripted SSH server.
#include "support/scripted_ssh_server.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/child_process.hpp"
#include "support/files.hpp"
#include "support/loopback.hpp"

namespace tolvarin::testing {

namespace {
constexpr const char* kProgram = TOLVARIN_BINARY_DIR "/tests/support/tolvarin_scripted_sshd";
}  // namespace

ScriptedSshServer::ScriptedSshServer() {
    if (!have_program("ssh-keygen", "openssh-client")) return;
    const auto key = dir_.path() / "host_key";
    const std::string cmd =
        "ssh-keygen -q -t ed25519 -N '' -f '" + key.string() + "' </dev/null >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) {
        ADD_FAILURE() << "ssh-keygen failed";
        return;
    }
    port_ = free_port();
    process_ = std::make_unique<PeerProcess>(
        std::vector<std::string>{kProgram, std::to_string(port_), key.string()},
        dir_.path() / "server.log");
    started_ = wait_port(port_, std::chrono::seconds(10));
    EXPECT_TRUE(started_) << "the scripted SSH server did not start: " << log();
}

ScriptedSshServer::~ScriptedSshServer() {
    if (process_) process_->stop();
}

std::string ScriptedSshServer::log() const {
    return read_file(dir_.path() / "server.log");
}

void ScriptedSshServer::trust_in(const std::filesystem::path& known_hosts) const {
    std::string line = read_file(dir_.path() / "host_key.pub");
    const auto first = line.find(' ');
    const auto second = line.find(' ', first + 1);
    std::filesystem::create_directories(known_hosts.parent_path());
    std::ofstream out(known_hosts, std::ios::app);
    out << "[127.0.0.1]:" << port_ << " " << line.substr(0, second) << "\n";
}

}  // namespace tolvarin::testing
