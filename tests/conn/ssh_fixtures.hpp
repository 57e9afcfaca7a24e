// Helpers of the SSH configuration, known-hosts and host-key tests: the committed key
// fixtures, a scoped HOME and machine directory, running the real OpenSSH tools, and running
// a coroutine to its end.
#pragma once

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "conn/ssh/config/paths.hpp"
#include "conn/ssh/keys/public_key.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace tolvarin::conn::ssh::testing {

inline std::filesystem::path fixture_path(const std::string& name) {
    return std::filesystem::path(TOLVARIN_SOURCE_DIR) / "tests/conn/fixtures" / name;
}

inline std::string read_text(const std::filesystem::path& p) {
    return tolvarin::testing::read_file(p);
}

inline void write_text(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

// "type base64" of a fixture key, without its comment.
inline std::string key_text(const std::string& name) {
    std::string line = read_text(fixture_path(name + ".pub"));
    const auto first = line.find(' ');
    const auto second = line.find(' ', first + 1);
    return line.substr(0, second);
}

inline PublicKey fixture_key(const std::string& name) {
    auto key = PublicKey::from_openssh(key_text(name));
    if (!key) {
        ADD_FAILURE() << "fixture " << name << ": " << key.error().to_string();
        std::abort();
    }
    return std::move(*key);
}

struct RunResult {
    int status = -1;
    std::string out;
};

// Runs a shell command and collects its standard output.
inline RunResult run(const std::string& command) {
    RunResult r;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return r;
    std::array<char, 4096> buf{};
    std::size_t n = 0;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
    const int st = ::pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

inline std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out.push_back(c);
        }
    }
    return out + "'";
}

// Points HOME and the machine ssh directory at a private temporary tree for one test:
// home() / .ssh and machine() (both created empty).
class SshHome {
  public:
    SshHome() {
        const char* old = std::getenv("HOME");
        if (old != nullptr) old_home_ = old;
        std::filesystem::create_directories(home() / ".ssh");
        std::filesystem::create_directories(machine());
        ::setenv("HOME", home().c_str(), 1);
        config::set_machine_dir(machine());
    }
    SshHome(const SshHome&) = delete;
    SshHome& operator=(const SshHome&) = delete;
    ~SshHome() {
        if (old_home_) {
            ::setenv("HOME", old_home_->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
        config::reset_machine_dir();
    }
    [[nodiscard]] std::filesystem::path home() const { return dir_.path() / "home"; }
    [[nodiscard]] std::filesystem::path machine() const { return dir_.path() / "etc-ssh"; }
    [[nodiscard]] std::filesystem::path root() const { return dir_.path(); }

  private:
    tolvarin::testing::TempDir dir_;
    std::optional<std::string> old_home_;
};

// Runs `aw` on a private io_context until it completes and returns its result.
template <class T>
T run_coro(boost::asio::awaitable<T> aw) {
    boost::asio::io_context io;
    auto fut = boost::asio::co_spawn(io, std::move(aw), boost::asio::use_future);
    io.run();
    return fut.get();
}

inline void run_coro(boost::asio::awaitable<void> aw) {
    boost::asio::io_context io;
    auto fut = boost::asio::co_spawn(io, std::move(aw), boost::asio::use_future);
    io.run();
    fut.get();
}

}  // namespace tolvarin::conn::ssh::testing
