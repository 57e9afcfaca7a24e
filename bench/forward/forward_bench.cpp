// curl downloads through our local forward and our SOCKS5 port (ssh_forward through the
// dispatcher on a connection from ssh_connect) beside OpenSSH's ssh -N -L and ssh -N -D against
// the same sshd, in the same run, through a delay relay at each round trip asked for. The
// download comes from a small HTTP responder in this process that writes the body from
// memory, so the server is never the limit. Runs interleave ours and OpenSSH's.
//
// First, short connections one after another through a local forward of each, straight to
// sshd: connect, a line each way, close; what each costs is the channel open, the tunnel's
// set-up and its end, on either side.
//
// Usage: forward_bench [MiB, default 1024; 0: no downloads] [round trips in ms, default 0,50]
//                      [runs, default 3] [short connections per run, default 1000; 0: none]
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "conn/ssh/route/ssh_manager.hpp"
#include "support/command_app.hpp"
#include "support/delay_relay.hpp"
#include "support/loopback.hpp"
#include "support/peer_process.hpp"
#include "support/sshd_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tolvarin::shell::Json;
using tolvarin::testing::CommandApp;

// Answers every connection with one response of `bytes` zero bytes, whatever it asked.
class Responder {
  public:
    explicit Responder(std::size_t bytes) : bytes_(bytes) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~Responder() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        if (thread_.joinable()) thread_.join();
    }
    [[nodiscard]] std::uint16_t port() const { return port_; }

  private:
    void run() {
        const std::vector<char> block(1 << 20, 0);
        while (!stop_) {
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            std::thread([c, &block, this] {
                std::string req;
                char buf[4096];
                while (req.find("\r\n\r\n") == std::string::npos) {
                    const ssize_t n = ::recv(c, buf, sizeof buf, 0);
                    if (n <= 0) break;
                    req.append(buf, static_cast<std::size_t>(n));
                }
                const std::string head =
                    "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(bytes_) + "\r\n\r\n";
                (void)!::send(c, head.data(), head.size(), MSG_NOSIGNAL);
                for (std::size_t left = bytes_; left > 0;) {
                    const auto n =
                        ::send(c, block.data(), std::min(left, block.size()), MSG_NOSIGNAL);
                    if (n <= 0) break;
                    left -= static_cast<std::size_t>(n);
                }
                ::close(c);
            }).detach();
        }
    }
    std::size_t bytes_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Answers each connection, one at a time, with one line once it sent one, and closes once the
// client has.
class LineResponder {
  public:
    LineResponder() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            while (!stop_) {
                const int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                char buf[256];
                std::string got;
                while (got.find('\n') == std::string::npos) {
                    const ssize_t n = ::recv(c, buf, sizeof buf, 0);
                    if (n <= 0) break;
                    got.append(buf, static_cast<std::size_t>(n));
                }
                (void)!::send(c, "pong\n", 5, MSG_NOSIGNAL);
                // The client ends the connection: a server that closes first sends its end of
                // stream right behind the answer, which the SSH server's Nagle holds for the
                // client's delayed acknowledgement (40 ms here, for either client).
                while (::recv(c, buf, sizeof buf, 0) > 0) {
                }
                ::close(c);
            }
        });
    }
    ~LineResponder() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        if (thread_.joinable()) thread_.join();
    }
    [[nodiscard]] std::uint16_t port() const { return port_; }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Seconds for `count` connections to 127.0.0.1:port, one after another, each a line each way,
// then closed (negative on the first failure).
double short_connections(std::uint16_t port, int count) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    const auto t = Clock::now();
    for (int i = 0; i < count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval limit{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
                  ::send(fd, "ping\n", 5, MSG_NOSIGNAL) == 5;
        std::string got;
        char buf[64];
        while (ok && got.size() < 5) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n > 0) got.append(buf, static_cast<std::size_t>(n));
            ok = n > 0;
        }
        ::close(fd);
        if (!ok || got != "pong\n") return -1;
    }
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// CPU seconds this process has used.
double own_cpu() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU seconds process `pid` has used (/proc/PID/stat, utime + stime).
double process_cpu(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14 || i == 15) ticks += std::atof(field.c_str());
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Seconds for one curl download (negative on failure).
double download(const std::vector<std::string>& args) {
    std::string cmd = "curl -s -f -o /dev/null --max-time 600";
    for (const auto& a : args) cmd += " '" + a + "'";
    const auto t = Clock::now();
    if (std::system(cmd.c_str()) != 0) return -1;
    return std::chrono::duration<double>(Clock::now() - t).count();
}

std::vector<int> parse_list(const std::string& text) {
    std::vector<int> out;
    std::stringstream s(text);
    for (std::string item; std::getline(s, item, ',');) out.push_back(std::atoi(item.c_str()));
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    const auto rtts = parse_list(argc > 2 ? argv[2] : "0,50");
    const int runs = argc > 3 ? std::atoi(argv[3]) : 3;
    const int shorts = argc > 4 ? std::atoi(argv[4]) : 1000;

    tolvarin::testing::SshLogin sshd;
    if (!sshd.started()) {
        std::fprintf(stderr, "sshd did not start: %s\n", sshd.log().c_str());
        return 1;
    }
    CommandApp app;
    (void)app.state().manage(std::make_shared<tolvarin::conn::SshManager>());
    Responder http(mib << 20);
    LineResponder lines;
    if (http.port() == 0 || lines.port() == 0) return 1;
    const std::string url = "http://127.0.0.1:" + std::to_string(http.port()) + "/";
    if (mib > 0) std::printf("download %zu MiB with curl\n", mib);

    // A forwarding of ours on a new connection from ssh_connect to 127.0.0.1:port.
    auto forward = [&](std::uint16_t port, const Json& rule) {
        auto c = app.call(
            "ssh_connect",
            {{"host", "127.0.0.1"},
             {"port", port},
             {"user", sshd.user()},
             {"auth", {{"type", "PrivateKey"}, {"data", {{"key", sshd.key().private_text}}}}},
             {"forward", true},
             {"ch", CommandApp::channel_ref(app.new_channel_id())}},
            "main", 60s);
        if (!c.ok) return false;
        const std::string id = c.json().get<std::string>();
        auto f = app.call("ssh_forward", {{"id", id}, {"spec", rule}}, "main", 60s);
        if (!f.ok) std::fprintf(stderr, "ssh_forward: %s\n", f.text.c_str());
        return f.ok;
    };
    // OpenSSH's client to 127.0.0.1:port with `forwarding`.
    auto ssh = [&](std::uint16_t port, const std::vector<std::string>& forwarding) {
        std::vector<std::string> cmd{"ssh", "-N",
                                     "-p",  std::to_string(port),
                                     "-i",  sshd.key_path().string(),
                                     "-o",  "StrictHostKeyChecking=no",
                                     "-o",  "UserKnownHostsFile=/dev/null",
                                     "-o",  "BatchMode=yes",
                                     "-o",  "LogLevel=ERROR"};
        cmd.insert(cmd.end(), forwarding.begin(), forwarding.end());
        cmd.push_back(sshd.user() + "@127.0.0.1");
        return std::make_unique<tolvarin::testing::PeerProcess>(cmd);
    };

    bool ok = true;
    if (shorts > 0) {
        // Straight to sshd: a relay's own hop would be most of a short connection's time.
        const auto ours = tolvarin::testing::free_port();
        const auto theirs = tolvarin::testing::free_port();
        if (!forward(
                sshd.port(),
                {{"type", "Local"},
                 {"data", {{"bindPort", ours}, {"host", "127.0.0.1"}, {"port", lines.port()}}}}))
            return 1;
        auto openssh = ssh(sshd.port(), {"-L", std::to_string(theirs) +
                                                   ":127.0.0.1:" + std::to_string(lines.port())});
        if (!tolvarin::testing::wait_port(theirs, 30s)) {
            std::fprintf(stderr, "ssh -N did not listen\n");
            return 1;
        }
        // One untimed connection through each first: ssh -L's readiness probe above is itself a
        // forwarded connection, which holds the one-at-a-time responder until OpenSSH has
        // carried its end (tens of ms), and the first timed connection would wait behind it.
        if (short_connections(theirs, 1) < 0 || short_connections(ours, 1) < 0) {
            std::fprintf(stderr, "a first short connection failed\n");
            return 1;
        }
        std::vector<double> co, ct;
        // CPU: this process while ours run, less the client's own share (this process while
        // OpenSSH's run), beside the ssh process's.
        double cpu_ours = 0, cpu_client = 0, cpu_theirs = 0;
        for (int i = 0; i < runs; ++i) {
            double before = own_cpu();
            co.push_back(short_connections(ours, shorts));
            cpu_ours += own_cpu() - before;
            before = own_cpu();
            const double ssh_before = process_cpu(openssh->pid());
            ct.push_back(short_connections(theirs, shorts));
            cpu_client += own_cpu() - before;
            cpu_theirs += process_cpu(openssh->pid()) - ssh_before;
        }
        for (const auto* v : {&co, &ct})
            for (double t : *v) ok = t > 0 && ok;
        // Time ratio: ours over OpenSSH's (median of the runs).
        const double n = shorts;
        std::printf(
            "%d short connections one after another: ours %.3f ms each | openssh %.3f ms each | "
            "ratio %.2f (time)\n",
            shorts, 1000 * median(co) / n, 1000 * median(ct) / n, median(co) / median(ct));
        const double all = n * runs;
        std::printf(
            "  CPU per connection: ours %.3f ms | openssh %.3f ms (client's own %.3f ms "
            "taken out)\n",
            1000 * (cpu_ours - cpu_client) / all, 1000 * cpu_theirs / all, 1000 * cpu_client / all);
        std::fflush(stdout);
    }
    for (int rtt : mib > 0 ? rtts : std::vector<int>{}) {
        tolvarin::testing::DelayRelay relay(sshd.port(), std::chrono::milliseconds(rtt));
        if (!relay.started()) return 1;
        // Our client checks the host key under the port it dials.
        auto line = sshd.known_hosts_line();
        line = line.substr(0, line.find("]:") + 2) + std::to_string(relay.port()) +
               line.substr(line.find(' '));
        std::ofstream(sshd.home() / ".ssh/known_hosts", std::ios::app) << line << "\n";

        const auto our_l = tolvarin::testing::free_port();
        const auto our_d = tolvarin::testing::free_port();
        if (!forward(
                relay.port(),
                {{"type", "Local"},
                 {"data", {{"bindPort", our_l}, {"host", "127.0.0.1"}, {"port", http.port()}}}}) ||
            !forward(relay.port(), {{"type", "Dynamic"}, {"data", {{"bindPort", our_d}}}}))
            return 1;

        const auto ssh_l = tolvarin::testing::free_port();
        const auto ssh_d = tolvarin::testing::free_port();
        auto openssh_l = ssh(relay.port(), {"-L", std::to_string(ssh_l) +
                                                      ":127.0.0.1:" + std::to_string(http.port())});
        auto openssh_d = ssh(relay.port(), {"-D", "127.0.0.1:" + std::to_string(ssh_d)});
        if (!tolvarin::testing::wait_port(ssh_l, 30s) ||
            !tolvarin::testing::wait_port(ssh_d, 30s)) {
            std::fprintf(stderr, "ssh -N did not listen\n");
            return 1;
        }
        const std::string socks_ours = "127.0.0.1:" + std::to_string(our_d);
        const std::string socks_theirs = "127.0.0.1:" + std::to_string(ssh_d);
        const std::string local_ours = "http://127.0.0.1:" + std::to_string(our_l) + "/";
        const std::string local_theirs = "http://127.0.0.1:" + std::to_string(ssh_l) + "/";
        std::vector<double> lo, lt, so, st;
        for (int i = 0; i < runs; ++i) {
            lo.push_back(download({local_ours}));
            lt.push_back(download({local_theirs}));
            so.push_back(download({"--socks5-hostname", socks_ours, url}));
            st.push_back(download({"--socks5-hostname", socks_theirs, url}));
        }
        for (const auto* v : {&lo, &lt, &so, &st})
            for (double t : *v) ok = t > 0 && ok;
        const double m = static_cast<double>(mib);
        std::printf("%4d ms local   ours %8.1f MiB/s | openssh %8.1f MiB/s | ratio %5.2f\n", rtt,
                    m / median(lo), m / median(lt), median(lt) / median(lo));
        std::printf("%4d ms dynamic ours %8.1f MiB/s | openssh %8.1f MiB/s | ratio %5.2f\n", rtt,
                    m / median(so), m / median(st), median(st) / median(so));
        std::fflush(stdout);
    }
    if (!ok) std::fprintf(stderr, "a download failed\n");
    return ok ? 0 : 1;
}
