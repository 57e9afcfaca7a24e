// The memory a local forward keeps: CONNECTIONS connections at once through ssh_forward (on a
// connection from ssh_connect, through the dispatcher) each send MiB to an echo server and read
// it back, stay open, then close; several rounds; then the forwarding and its connection are
// closed. Beside OpenSSH's ssh -N -L to the same sshd and echo server, in the same run. The
// load runs in a process of its own (echo_load.hpp), so this process holds only the forward.
//
// Reported (resident set, MB): this process at the start, with the forward ready, with every
// connection open, after each round closed and after the forwarding closed; ssh -L's process
// at the same points of its own rounds; and how this process's heap stands (mallinfo2).
//
// Usage: forward_memory_bench [connections, default 200] [MiB each way, default 1] [rounds, 3]
#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "conn/ssh/route/ssh_manager.hpp"
#include "echo_load.hpp"
#include "support/command_app.hpp"
#include "support/eventually.hpp"
#include "support/loopback.hpp"
#include "support/peer_process.hpp"
#include "support/sshd_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using tolvarin::testing::CommandApp;

// A field of /proc/PID/status in MB (its kB value / 1024).
double status_mb(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(field + ":")) return std::atof(line.c_str() + field.size() + 1) / 1024;
    }
    return -1;
}
double rss(pid_t pid) {
    return status_mb(pid, "VmRSS");
}

std::size_t open_fds(pid_t pid) {
    std::size_t n = 0;
    if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (::readdir(d)) ++n;
        ::closedir(d);
    }
    return n;
}

// Waits until `pid` holds no more descriptors than `baseline` (its tunnels are gone).
bool settle(pid_t pid, std::size_t baseline) {
    return tolvarin::testing::eventually([&] { return open_fds(pid) <= baseline; }, 60s, 20ms);
}

// Whether something listens on 127.0.0.1:port (/proc/net/tcp, state 0A).
bool listening(std::uint16_t port) {
    char want[16];
    std::snprintf(want, sizeof want, ":%04X", port);
    std::ifstream in("/proc/net/tcp");
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (state == "0A" && local.ends_with(want)) return true;
    }
    return false;
}

// Where this process's heap stands: in use, free but kept by the allocator, mapped on its own.
std::string heap() {
    const auto m = mallinfo2();
    char text[128];
    std::snprintf(text, sizeof text, "heap in use %.1f, free kept %.1f, mapped %.1f",
                  static_cast<double>(m.uordblks) / (1 << 20),
                  static_cast<double>(m.fordblks) / (1 << 20),
                  static_cast<double>(m.hblkhd) / (1 << 20));
    return text;
}

struct Round {
    double open = 0, closed = 0;
    std::string heap_open, heap_closed;
};

}  // namespace

int main(int argc, char** argv) {
    const std::size_t connections = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200;
    const std::size_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;

    forward_bench::EchoLoad load;  // before any thread
    if (!load.started()) {
        std::fprintf(stderr, "the load process did not start\n");
        return 1;
    }
    tolvarin::testing::SshLogin sshd;
    if (!sshd.started()) {
        std::fprintf(stderr, "sshd did not start: %s\n", sshd.log().c_str());
        return 1;
    }
    const pid_t self = ::getpid();
    CommandApp app;
    (void)app.state().manage(std::make_shared<tolvarin::conn::SshManager>());
    auto connect = [&]() -> std::optional<std::string> {
        auto c = app.call(
            "ssh_connect",
            {{"host", "127.0.0.1"},
             {"port", sshd.port()},
             {"user", sshd.user()},
             {"auth", {{"type", "PrivateKey"}, {"data", {{"key", sshd.key().private_text}}}}},
             {"forward", true},
             {"reuse", false},
             {"ch", CommandApp::channel_ref(app.new_channel_id())}},
            "main", 60s);
        if (!c.ok) {
            std::fprintf(stderr, "ssh_connect: %s\n", c.text.c_str());
            return std::nullopt;
        }
        return c.json().get<std::string>();
    };
    // One connection made and released first, so that what the process starts once (the
    // runtime's threads and descriptors) is in the start.
    const auto warm = connect();
    if (!warm || !app.call("ssh_disconnect", {{"id", *warm}}, "main", 30s).ok) return 1;
    std::size_t start_fds = open_fds(self);
    for (int quiet = 0; quiet < 25;) {  // unchanged for half a second
        std::this_thread::sleep_for(20ms);
        const std::size_t now = open_fds(self);
        quiet = now == start_fds ? quiet + 1 : 0;
        start_fds = now;
    }
    const double start = rss(self);

    const auto connected = connect();
    if (!connected) return 1;
    const std::string id = *connected;
    const auto our_port = tolvarin::testing::free_port();
    auto f = app.call(
        "ssh_forward",
        {{"id", id},
         {"spec",
          {{"type", "Local"},
           {"data", {{"bindPort", our_port}, {"host", "127.0.0.1"}, {"port", load.echo_port()}}}}}},
        "main", 60s);
    if (!f.ok) {
        std::fprintf(stderr, "ssh_forward: %s\n", f.text.c_str());
        return 1;
    }
    const auto ssh_port = tolvarin::testing::free_port();
    const std::size_t before_peer = open_fds(self);
    tolvarin::testing::PeerProcess openssh(
        {"ssh", "-N", "-p", std::to_string(sshd.port()), "-i", sshd.key_path().string(), "-o",
         "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes",
         "-o", "LogLevel=ERROR", "-L",
         std::to_string(ssh_port) + ":127.0.0.1:" + std::to_string(load.echo_port()),
         sshd.user() + "@127.0.0.1"});
    // Seen in the kernel's table, so that no probe connection is still open when the
    // baseline is taken.
    if (!tolvarin::testing::eventually([&] { return listening(ssh_port); }, 30s, 20ms)) {
        std::fprintf(stderr, "ssh -L did not listen\n");
        return 1;
    }
    const pid_t theirs = openssh.pid();
    // What starting ssh left open here (its output's pipe, ...) stays to the end.
    const std::size_t peer_fds = open_fds(self) - before_peer;
    const std::size_t our_fds = open_fds(self);
    const std::size_t their_fds = open_fds(theirs);
    const double our_ready = rss(self);
    const double their_ready = rss(theirs);

    const std::string shape = std::to_string(connections) + " " + std::to_string(mib << 20);
    auto round = [&](pid_t pid, std::uint16_t port, std::size_t fds, Round& r) {
        auto opened = load.ask("run " + std::to_string(port) + " " + shape);
        if (!opened || *opened != "open") {
            std::fprintf(stderr, "round: %s\n", opened ? opened->c_str() : "load gone");
            return false;
        }
        r.open = rss(pid);
        if (pid == self) r.heap_open = heap();
        auto closed = load.ask("close");
        if (!closed || *closed != "closed" || !settle(pid, fds)) {
            std::fprintf(stderr, "close: %s\n", closed ? closed->c_str() : "load gone");
            return false;
        }
        r.closed = rss(pid);
        if (pid == self) r.heap_closed = heap();
        return true;
    };
    std::vector<Round> ours(static_cast<std::size_t>(rounds)), their(ours.size());
    for (std::size_t i = 0; i < ours.size(); ++i) {
        if (!round(self, our_port, our_fds, ours[i]) ||
            !round(theirs, ssh_port, their_fds, their[i]))
            return 1;
    }

    if (!app.call("ssh_forward_close", {{"id", id}}, "main", 30s).ok) return 1;
    if (!settle(self, start_fds + peer_fds))
        std::fprintf(stderr, "descriptors did not come back: %zu, %zu at the start\n",
                     open_fds(self), start_fds + peer_fds);
    const double our_end = rss(self);
    const std::string heap_end = heap();

    std::printf("%zu connections at once, %zu MiB each way, resident set in MB\n", connections,
                mib);
    std::printf("%-22s %9s %9s\n", "", "ours", "ssh -L");
    std::printf("%-22s %9.1f %9s\n", "start", start, "-");
    std::printf("%-22s %9.1f %9.1f\n", "forward ready", our_ready, their_ready);
    double our_open = 0, their_open = 0, our_after = 0, their_after = 0;
    for (std::size_t i = 0; i < ours.size(); ++i) {
        std::printf("round %zu %-14s %9.1f %9.1f\n", i + 1, "open", ours[i].open, their[i].open);
        std::printf("round %zu %-14s %9.1f %9.1f\n", i + 1, "closed", ours[i].closed,
                    their[i].closed);
        our_open = std::max(our_open, ours[i].open - our_ready);
        their_open = std::max(their_open, their[i].open - their_ready);
        our_after = std::max(our_after, ours[i].closed - our_ready);
        their_after = std::max(their_after, their[i].closed - their_ready);
    }
    std::printf("%-22s %9.1f %9s\n", "forwarding closed", our_end, "-");
    for (std::size_t i = 0; i < ours.size(); ++i) {
        std::printf("ours, round %zu open:    %s\n", i + 1, ours[i].heap_open.c_str());
        std::printf("ours, round %zu closed:  %s\n", i + 1, ours[i].heap_closed.c_str());
    }
    std::printf("ours, forwarding closed: %s\n", heap_end.c_str());
    std::printf("added while open (most)  ours %.1f | ssh -L %.1f | ratio %.2f\n", our_open,
                their_open, their_open > 0 ? our_open / their_open : 0.0);
    std::printf("kept after a round       ours %.1f | ssh -L %.1f\n", our_after, their_after);
    std::printf("kept after the forwarding closed: %.1f MB over the start (goal <= 32)\n",
                our_end - start);
    return 0;
}
