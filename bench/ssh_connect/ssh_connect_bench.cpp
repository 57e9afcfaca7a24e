// ssh_connect's time to the connection identifier against real sshd instances, beside
// `ssh -o BatchMode=yes [-J ...] host true` over the same routes in the same run. Prints the
// median of each route and the ratio (ours / OpenSSH; below 1 is faster).
// The two direct routes time each post-quantum key exchange: sntrup761x25519-sha512 against
// Debian 12's sshd 9.2 beside Debian's ssh, and mlkem768x25519-sha256 against OpenSSH 10's
// sshd beside OpenSSH 10's ssh (both built by scripts/deps); OpenSSH is held to that one
// method, and ours must have negotiated it (its log record of the key exchange says).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "conn/ssh/route/connect.hpp"
#include "conn/ssh/route/ssh_manager.hpp"
#include "core/runtime.hpp"
#include "shell/testing/test_app.hpp"
#include "support/log_capture.hpp"
#include "support/proxy_fixture.hpp"
#include "support/sshd_fixture.hpp"

namespace {

using namespace tolvarin;
using Clock = std::chrono::steady_clock;

// Takes a copy, so the caller's samples keep their order. With 7 samples index 3 is the fourth
// smallest; an even count gives the upper of the two middle ones. No samples give 0, which main
// reads as a route OpenSSH was not timed on.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 7;
    // Declared before the servers and proxies, so it is destroyed after them.
    testing::TempDir home;
    std::filesystem::create_directories(home.path() / ".ssh");
    ::setenv("HOME", home.path().c_str(), 1);
    // Distinct jump hosts: OpenSSH refuses a route that visits one host twice.
    std::vector<std::unique_ptr<testing::Sshd>> jump_hosts;
    // The longest route below has 8 hops and jumps(n) takes the first n of these, so a longer
    // route needs more servers here.
    for (int i = 0; i < 8; ++i) jump_hosts.push_back(std::make_unique<testing::Sshd>());
    testing::Sshd target;
    testing::SshdOptions sshd10;
    sshd10.openssh10 = true;
    testing::Sshd target10(sshd10);
    const std::string ssh10 = std::string(TOLVARIN_SSHD10_DIR) + "/ssh";
    testing::Tinyproxy http;
    testing::Dante socks;
    testing::LogCapture log;
    // Everything has to be up before the first timing, because the routes share these peers.
    bool all = target.started() && target10.started() && http.started() && socks.started() &&
               log.installed() && std::filesystem::exists(ssh10);
    for (auto& j : jump_hosts) all = all && j->started();
    if (!all) {
        std::fprintf(stderr, "peers did not start\n");
        return 1;
    }
    // One key opens every hop and both targets. Our side gets its private text in the request,
    // OpenSSH gets its path through the config file.
    auto key = testing::make_user_key(home.path(), "id", "ed25519");
    for (auto& j : jump_hosts) j->authorize(key.public_line);
    target.authorize(key.public_line);
    target10.authorize(key.public_line);
    {
        // The block closes the stream, so the config is on disk before ssh reads it. The settings
        // go in a file because options on ssh's command line apply to the destination and not to
        // the -J hops.
        std::ofstream c(home.path() / ".ssh/config");
        c << "Host *\n  IdentityFile " << key.path.string()
          << "\n  StrictHostKeyChecking no\n  UserKnownHostsFile /dev/null\n  BatchMode yes\n  "
             "LogLevel ERROR\n";
    }
    shell::testing::TestApp app;
    auto manager = std::make_shared<conn::SshManager>();
    (void)app.state().manage(manager);
    auto channel = app.channel_for_page(app.new_channel_id());
    const std::string user = target.user();

    struct Route {
        std::string name;
        std::optional<conn::ssh::transport::TransportConfig> transport;
        std::string openssh;  // empty: OpenSSH has no such transport
        // Not owned: points at target or target10, which outlive the list of routes.
        const testing::Sshd* server = nullptr;
        std::string ssh_program = "ssh";
        std::string method;  // the key exchange both must negotiate; empty: any
    };
    auto jumps = [&](int n) {
        conn::ssh::transport::config::ProxyJump j;
        std::string hop_list;
        for (int i = 0; i < n; ++i) {
            conn::ssh::transport::JumpTarget t;
            t.host = "127.0.0.1";
            t.port = jump_hosts[static_cast<std::size_t>(i)]->port();
            t.user = user;
            t.auth = conn::ssh::auth::AuthMethod(
                conn::ssh::auth::method::PrivateKey{key.private_text, std::nullopt});
            hop_list += (i ? "," : "") + user + "@127.0.0.1:" + std::to_string(t.port);
            j.jumps.push_back(std::move(t));
        }
        return Route{std::to_string(n) + " jump hop(s)",
                     conn::ssh::transport::TransportConfig(j),
                     "-J " + hop_list,
                     &target,
                     "ssh",
                     ""};
    };
    std::vector<Route> routes;
    // Each name serves twice, as the value of KexAlgorithms for ssh and as the text looked for in
    // our log, so it must match both.
    const std::string sntrup = "sntrup761x25519-sha512@openssh.com";
    const std::string mlkem = "mlkem768x25519-sha256";
    // Only ssh is pinned to the method. Our request names none, which is why the log is checked
    // after the runs.
    routes.push_back(
        {"direct sntrup761", std::nullopt, "-o KexAlgorithms=" + sntrup, &target, "ssh", sntrup});
    routes.push_back(
        {"direct mlkem768", std::nullopt, "-o KexAlgorithms=" + mlkem, &target10, ssh10, mlkem});
    conn::ssh::transport::config::HttpProxy hp;
    hp.endpoint.host = "127.0.0.1";
    hp.endpoint.port = http.port();
    routes.push_back(
        {"tinyproxy", conn::ssh::transport::TransportConfig(hp), "", &target, "ssh", ""});
    conn::ssh::transport::config::Socks5Proxy sp;
    sp.endpoint.host = "127.0.0.1";
    sp.endpoint.port = socks.port();
    routes.push_back(
        {"dante socks5", conn::ssh::transport::TransportConfig(sp), "", &target, "ssh", ""});
    for (int n : {1, 4, 8}) routes.push_back(jumps(n));

    std::printf("%-16s %12s %12s %8s\n", "route", "ours ms", "openssh ms", "ratio");
    for (const auto& route : routes) {
        std::vector<double> ours, theirs;
        const std::string target_port = std::to_string(route.server->port());
        const std::string record = "@127.0.0.1:" + target_port + "` key exchange: ";
        // Taken before the runs so that only this route's records count; several routes lead to
        // the same target.
        const std::size_t negotiated_before = log.count(record + route.method);
        // Ours and OpenSSH take turns within each run, so a change in the machine's load touches
        // both.
        for (int i = 0; i < runs; ++i) {
            conn::ssh::ConnectRequest r;
            r.host = "127.0.0.1";
            r.port = route.server->port();
            r.user = user;
            r.auth = conn::ssh::auth::AuthMethod(
                conn::ssh::auth::method::PrivateKey{key.private_text, std::nullopt});
            r.transport = route.transport;
            r.reuse = false;
            r.channel = channel;
            const auto start = Clock::now();
            // The coroutine runs on the runtime's io context while this thread blocks in get(), so
            // the time includes the hand-over in both directions.
            auto result =
                boost::asio::co_spawn(runtime::io(),
                                      conn::ssh::connect_route(std::move(r), *manager, nullptr),
                                      boost::asio::use_future)
                    .get();
            ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            if (!result) {
                std::fprintf(stderr, "%s: %s\n", route.name.c_str(),
                             result.error().to_string().c_str());
                return 1;
            }
            (void)manager->raw_channels.take(*result);
            if (!route.openssh.empty()) {
                const std::string cmd = route.ssh_program + " -F " +
                                        (home.path() / ".ssh/config").string() + " " +
                                        route.openssh + " -p " + target_port + " " + user +
                                        "@127.0.0.1 true >/dev/null 2>&1";
                const auto s = Clock::now();
                if (std::system(cmd.c_str()) != 0) {
                    std::fprintf(stderr, "openssh failed: %s\n", cmd.c_str());
                    // Runs the failed command again with the redirection cut off, so that the
                    // first three lines of its output reach standard error.
                    std::string again =
                        cmd.substr(0, cmd.find(" >/dev/null")) + " 2>&1 | head -3 >&2";
                    (void)std::system(again.c_str());
                    return 1;
                }
                theirs.push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - s).count());
            }
        }
        // Each run must have added one record naming the method: with 7 runs the count has to grow
        // by 7. Routes with an empty method skip this.
        if (!route.method.empty() && log.count(record + route.method) - negotiated_before !=
                                         static_cast<std::size_t>(runs)) {
            std::fprintf(stderr, "%s: ours did not negotiate %s every time:\n%s\n",
                         route.name.c_str(), route.method.c_str(), log.line_with(record).c_str());
            return 1;
        }
        const double a = median(ours), b = median(theirs);
        // A zero median means no OpenSSH samples, as on the proxy routes, and there is no ratio to
        // print.
        if (b > 0) {
            std::printf("%-16s %12.1f %12.1f %8.2f\n", route.name.c_str(), a, b, a / b);
        } else {
            std::printf("%-16s %12.1f %12s %8s\n", route.name.c_str(), a, "-", "-");
        }
    }
    return 0;
}
