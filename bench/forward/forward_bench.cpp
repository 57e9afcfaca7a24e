// curl downloads through our local forward and our SOCKS5 port (ssh_forward through the
// dispatcher on a connection from ssh_connect) beside OpenSSH's ssh -N -L and ssh -N -D against
// the same sshd, in the same run, through a delay relay at each round trip asked for. The
// download comes from a small HTTP responder in this process that writes the body from
// memory, so the server is never the limit. Runs interleave ours and OpenSSH's.
//
// Usage: forward_bench [MiB, default 1024] [round trips in ms, default 0,50] [runs, default 3]
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "conn/ssh/mod/ssh_manager.hpp"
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

    tolvarin::testing::SshLogin sshd;
    if (!sshd.started()) {
        std::fprintf(stderr, "sshd did not start: %s\n", sshd.log().c_str());
        return 1;
    }
    CommandApp app;
    (void)app.state().manage(std::make_shared<tolvarin::conn::SshManager>());
    Responder http(mib << 20);
    if (http.port() == 0) return 1;
    const std::string url = "http://127.0.0.1:" + std::to_string(http.port()) + "/";
    std::printf("download %zu MiB with curl\n", mib);

    bool ok = true;
    int next = 0;
    for (int rtt : rtts) {
        tolvarin::testing::DelayRelay relay(sshd.port(), std::chrono::milliseconds(rtt));
        if (!relay.started()) return 1;
        // Our client checks the host key under the port it dials.
        auto line = sshd.known_hosts_line();
        line = line.substr(0, line.find("]:") + 2) + std::to_string(relay.port()) +
               line.substr(line.find(' '));
        std::ofstream(sshd.home() / ".ssh/known_hosts", std::ios::app) << line << "\n";

        auto forward = [&](const Json& rule) {
            auto c = app.call(
                "ssh_connect",
                {{"host", "127.0.0.1"},
                 {"port", relay.port()},
                 {"user", sshd.user()},
                 {"auth", {{"type", "PrivateKey"}, {"data", {{"key", sshd.key().private_text}}}}},
                 {"forward", true},
                 {"ch", CommandApp::channel_ref(app.new_channel_id())}},
                "main", 60s);
            if (!c.ok) return false;
            const std::string id = c.json().get<std::string>();
            auto f = app.call("ssh_forward", {{"id", id}, {"spec", rule}}, "main", 60s);
            if (!f.ok) std::fprintf(stderr, "ssh_forward: %s\n", f.text.c_str());
            ++next;
            return f.ok;
        };
        const auto our_l = tolvarin::testing::free_port();
        const auto our_d = tolvarin::testing::free_port();
        if (!forward(
                {{"type", "Local"},
                 {"data", {{"bindPort", our_l}, {"host", "127.0.0.1"}, {"port", http.port()}}}}) ||
            !forward({{"type", "Dynamic"}, {"data", {{"bindPort", our_d}}}}))
            return 1;

        const auto ssh_l = tolvarin::testing::free_port();
        const auto ssh_d = tolvarin::testing::free_port();
        auto ssh = [&](const std::vector<std::string>& forwarding) {
            std::vector<std::string> cmd{"ssh", "-N",
                                         "-p",  std::to_string(relay.port()),
                                         "-i",  sshd.key_path().string(),
                                         "-o",  "StrictHostKeyChecking=no",
                                         "-o",  "UserKnownHostsFile=/dev/null",
                                         "-o",  "BatchMode=yes",
                                         "-o",  "LogLevel=ERROR"};
            cmd.insert(cmd.end(), forwarding.begin(), forwarding.end());
            cmd.push_back(sshd.user() + "@127.0.0.1");
            return std::make_unique<tolvarin::testing::PeerProcess>(cmd);
        };
        auto openssh_l =
            ssh({"-L", std::to_string(ssh_l) + ":127.0.0.1:" + std::to_string(http.port())});
        auto openssh_d = ssh({"-D", "127.0.0.1:" + std::to_string(ssh_d)});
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
            for (double s : *v) ok = s > 0 && ok;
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
