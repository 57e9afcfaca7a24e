// The local sampler on this machine beside sysstat over the same 2-second interval: CPU under
// stress-ng against mpstat, direct writes of dd against iostat, iperf3 traffic across a veth
// pair against sar; the CPU and memory figures against /proc; the first line of a run.
#include <sched.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "conn/ssh/route/ssh_manager.hpp"
#include "exec/monitor/monitor_registry.hpp"
#include "exec/monitor/sampler.hpp"
#include "support/child_process.hpp"
#include "support/command_app.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/loopback.hpp"
#include "support/peer_process.hpp"
#include "support/temp_dir.hpp"
#include "term/ssh/ssh_terminal.hpp"

namespace tolvarin::exec::monitor {
namespace {

using namespace std::chrono_literals;
using tolvarin::testing::eventually;

std::vector<std::string> split(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string t; in >> t;) out.push_back(t);
    return out;
}

// A program run to its end on a thread of its own, so that a measurement can span it.
class Beside {
  public:
    Beside(std::vector<std::string> argv, std::filesystem::path out)
        : out_(std::move(out)), thread_([this, argv = std::move(argv)] {
              code_ = tolvarin::testing::run_program(argv, out_, 30s);
          }) {}
    // Waits for the end; the program's output.
    std::string finish() {
        thread_.join();
        EXPECT_EQ(code_, 0) << tolvarin::testing::read_file(out_);
        return tolvarin::testing::read_file(out_);
    }

  private:
    std::filesystem::path out_;
    std::optional<int> code_;
    std::thread thread_;
};

// The value under `column` of the "Average:" line whose first field after it is `row`, with the
// header found as the line holding `column`.
std::optional<double> sysstat_average(const std::string& text, const std::string& row,
                                      const std::string& column) {
    std::istringstream in(text);
    std::vector<std::string> header;
    std::optional<double> found;
    for (std::string line; std::getline(in, line);) {
        auto t = split(line);
        if (t.empty()) continue;
        if (std::find(t.begin(), t.end(), column) != t.end() && t[0] != "Average:") header = t;
        if (t[0] == "Average:" && t.size() > 1 && t[1] == row && !header.empty()) {
            const auto at = std::find(header.begin(), header.end(), column) - header.begin();
            if (static_cast<std::size_t>(at) < t.size()) found = std::stod(t[at]);
        }
    }
    return found;
}

SampleResult sample_now(MonitorCollector c) {
    return sample_local(std::move(c));
}

// The CPUs this process may run on (taskset, a container's cpuset): all that a load started
// from here can keep busy, while the sampler, like mpstat's "all", counts the whole machine.
std::size_t usable_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return static_cast<std::size_t>(CPU_COUNT(&set));
}

TEST(MonitorLive, CpuUnderLoadMatchesMpstatAndCountsMatchProc) {
    ASSERT_TRUE(tolvarin::testing::have_program("mpstat", "sysstat"));
    ASSERT_TRUE(tolvarin::testing::have_program("stress-ng", "stress-ng"));
    tolvarin::testing::TempDir dir;
    const std::size_t usable = usable_cpus();
    tolvarin::testing::PeerProcess stress(
        {"stress-ng", "--cpu", std::to_string(usable), "--timeout", "60s", "--quiet"});
    // The load is there once a short measurement sees most of the usable CPUs' share of the
    // machine busy (other work on the machine only adds to it).
    std::optional<MonitorCollector> c = MonitorCollector::create();
    double loaded_share = 0;
    ASSERT_TRUE(eventually(
        [&] {
            auto r = sample_now(std::move(*c));
            c.emplace(std::move(r.collector));
            if (!r.sample || r.sample->cpu_num == 0) return false;
            loaded_share = 100.0 *
                           static_cast<double>(std::min<std::size_t>(usable, r.sample->cpu_num)) /
                           static_cast<double>(r.sample->cpu_num);
            return r.sample->cpu_usage > 0.8 * loaded_share;
        },
        15s, 250ms))
        << "usable CPUs " << usable << ", their share " << loaded_share << " %";

    Beside mpstat({"env", "LC_ALL=C", "mpstat", "2", "1"}, dir.path() / "mpstat.txt");
    c.emplace(MonitorCollector::create());
    const std::string text = mpstat.finish();
    auto r = sample_now(std::move(*c));
    ASSERT_TRUE(r.sample);
    const auto idle = sysstat_average(text, "all", "%idle");
    const auto iowait = sysstat_average(text, "all", "%iowait");
    ASSERT_TRUE(idle && iowait) << text;
    const double busy = 100.0 - *idle - *iowait;
    EXPECT_NEAR(r.sample->cpu_usage, busy, 10.0) << text;

    // The counts against the tables themselves.
    std::size_t cpus = 0;
    for (const auto& line : tolvarin::testing::read_lines("/proc/stat"))
        if (line.size() > 3 && line.starts_with("cpu") && std::isdigit(line[3])) ++cpus;
    EXPECT_EQ(r.sample->cpu_num, cpus);
    std::uint64_t mem_total_kib = 0;
    for (const auto& line : tolvarin::testing::read_lines("/proc/meminfo"))
        if (line.starts_with("MemTotal:")) mem_total_kib = std::stoull(split(line)[1]);
    EXPECT_EQ(r.sample->mem_total, mem_total_kib >> 10);
}

TEST(MonitorLive, DirectWritesMatchIostat) {
    ASSERT_TRUE(tolvarin::testing::have_program("iostat", "sysstat"));
    tolvarin::testing::TempDir dir;
    std::optional<MonitorCollector> c = MonitorCollector::create();
    // The block device under the temporary folder's file system: the disk mounted at "/".
    std::string device;
    for (const auto& d : c->disks.list())
        if (d.mount_point == "/") device = d.name;
    ASSERT_FALSE(device.empty()) << "no block device mounted at /";

    Beside iostat({"env", "LC_ALL=C", "iostat", "-y", "-d", "-k", device, "2", "1"},
                  dir.path() / "iostat.txt");
    c.emplace(MonitorCollector::create());
    tolvarin::testing::PeerProcess dd({"dd", "if=/dev/zero", "of=" + (dir.path() / "f").string(),
                                       "bs=1M", "count=256", "oflag=direct"});
    const std::string text = iostat.finish();
    auto r = sample_now(std::move(*c));
    ASSERT_TRUE(r.sample);
    // iostat writes no "Average:" line; its device row follows the header that names kB_wrtn/s.
    std::optional<double> written;
    {
        std::istringstream in(text);
        std::vector<std::string> header;
        for (std::string line; std::getline(in, line);) {
            auto t = split(line);
            if (t.empty()) continue;
            if (std::find(t.begin(), t.end(), "kB_wrtn/s") != t.end()) header = t;
            if (t[0] == device && !header.empty()) {
                const auto at =
                    std::find(header.begin(), header.end(), "kB_wrtn/s") - header.begin();
                written = std::stod(t[at]);
            }
        }
    }
    ASSERT_TRUE(written) << text;
    ASSERT_GT(*written, 1024.0) << "dd wrote too little to compare: " << text;
    EXPECT_NEAR(static_cast<double>(r.sample->disk_tx), *written, *written * 0.2) << text;
}

// The network case runs this program again inside a network namespace that holds one end of a
// veth pair (renamed "tolvmon0", a name outside the exclusions); iperf3's server listens in a
// second namespace at the other end. The pair's addresses are loopback ones (127.200.x.0/30,
// with route_localnet on both ends), so the traffic stays on 127.0.0.0/8. The host's own
// routing tables would take any 127/8 address for themselves, which is why neither end sits
// in the host's namespace: both are namespaces of their own, removed by name afterwards.
constexpr const char* kNetChildEnv = "TOLVARIN_MONITOR_NET_CHILD";
constexpr const char* kNetPortEnv = "TOLVARIN_MONITOR_NET_PORT";

bool run(const std::string& cmd) {
    return std::system(cmd.c_str()) == 0;
}

TEST(MonitorLive, DISABLED_NetworkInNamespaceChild) {
    const char* peer = std::getenv(kNetChildEnv);
    const char* port = std::getenv(kNetPortEnv);
    ASSERT_TRUE(peer && port);
    tolvarin::testing::TempDir dir;
    tolvarin::testing::PeerProcess client(
        {"iperf3", "-c", peer, "-p", port, "-t", "8", "-b", "800M"}, dir.path() / "iperf3.txt");
    std::optional<MonitorCollector> c = MonitorCollector::create();
    // Traffic flows once the counters move.
    ASSERT_TRUE(eventually(
        [&] {
            auto r = sample_now(std::move(*c));
            c.emplace(std::move(r.collector));
            return r.sample && r.sample->net_tx > 1024;
        },
        10s, 200ms))
        << tolvarin::testing::read_file(dir.path() / "iperf3.txt");
    Beside sar({"env", "LC_ALL=C", "sar", "-n", "DEV", "2", "1"}, dir.path() / "sar.txt");
    c.emplace(MonitorCollector::create());
    const std::string text = sar.finish();
    auto r = sample_now(std::move(*c));
    ASSERT_TRUE(r.sample);
    const auto tx = sysstat_average(text, "tolvmon0", "txkB/s");
    ASSERT_TRUE(tx) << text;
    EXPECT_NEAR(static_cast<double>(r.sample->net_tx), *tx, *tx * 0.2) << text;
    const auto rx = sysstat_average(text, "tolvmon0", "rxkB/s");
    ASSERT_TRUE(rx) << text;
    // The other way only acknowledgements flow: a small figure, compared with some slack.
    EXPECT_NEAR(static_cast<double>(r.sample->net_rx), *rx, std::max(*rx * 0.2, 64.0)) << text;
}

TEST(MonitorLive, NetworkAcrossAVethPairMatchesSar) {
    ASSERT_TRUE(tolvarin::testing::have_program("sar", "sysstat"));
    ASSERT_TRUE(tolvarin::testing::have_program("iperf3", "iperf3"));
    ASSERT_TRUE(tolvarin::testing::have_program("ip", "iproute2"));
    const std::string tag = std::to_string(::getpid() % 100000);
    const std::string ns_a = "tolvmon-a" + tag, ns_b = "tolvmon-b" + tag;
    const std::string link_a = "tvma" + tag, link_b = "tvmb" + tag;
    const std::string net = "127.200." + std::to_string(::getpid() % 250) + ".";
    struct Cleanup {
        std::string a, b;
        ~Cleanup() {
            (void)run("ip netns del " + a + " 2>/dev/null");
            (void)run("ip netns del " + b + " 2>/dev/null");
        }
    } cleanup{ns_a, ns_b};
    ASSERT_TRUE(run("ip netns add " + ns_a) && run("ip netns add " + ns_b))
        << "network namespaces are not available here";
    ASSERT_TRUE(run("ip link add " + link_a + " type veth peer name " + link_b));
    ASSERT_TRUE(run("ip link set " + link_a + " netns " + ns_a) &&
                run("ip link set " + link_b + " netns " + ns_b));
    ASSERT_TRUE(run("ip -n " + ns_a + " link set " + link_a + " name tolvmon0"));
    ASSERT_TRUE(run("ip -n " + ns_a + " addr add " + net + "1/30 dev tolvmon0") &&
                run("ip -n " + ns_b + " addr add " + net + "2/30 dev " + link_b));
    ASSERT_TRUE(run("ip -n " + ns_a + " link set tolvmon0 up") &&
                run("ip -n " + ns_b + " link set " + link_b + " up"));
    ASSERT_TRUE(
        run("ip netns exec " + ns_a + " sysctl -qw net.ipv4.conf.tolvmon0.route_localnet=1") &&
        run("ip netns exec " + ns_b + " sysctl -qw net.ipv4.conf." + link_b + ".route_localnet=1"));

    tolvarin::testing::TempDir dir;
    const auto port = tolvarin::testing::free_port();
    tolvarin::testing::PeerProcess server(
        {"ip", "netns", "exec", ns_b, "iperf3", "-s", "-B", net + "2", "-p", std::to_string(port)},
        dir.path() / "server.txt");
    ASSERT_TRUE(eventually(
        [&] {
            return run("ip netns exec " + ns_b + " sh -c 'cat /proc/net/tcp' | grep -qi ':" +
                       fmt::format("{:04X}", port) + " 00000000:0000 0A'");
        },
        10s));
    char self[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    const std::string child = "ip netns exec " + ns_a + " env " + kNetChildEnv + "=" + net + "2 " +
                              kNetPortEnv + "=" + std::to_string(port) + " " + self +
                              " --gtest_also_run_disabled_tests"
                              " --gtest_filter=MonitorLive.DISABLED_NetworkInNamespaceChild > " +
                              (dir.path() / "child.txt").string() + " 2>&1";
    EXPECT_TRUE(run(child)) << tolvarin::testing::read_file(dir.path() / "child.txt");
    // The child ran the comparison (a filter that matched nothing would pass as well).
    EXPECT_NE(tolvarin::testing::read_file(dir.path() / "child.txt").find("[  PASSED  ] 1 test"),
              std::string::npos)
        << tolvarin::testing::read_file(dir.path() / "child.txt");
}

TEST(MonitorLive, FirstLineAboutTwoSecondsAfterTheStart) {
    tolvarin::testing::CommandApp app;
    (void)app.state().manage(std::make_shared<conn::SshManager>());
    (void)app.state().manage(std::make_shared<term::ssh::SshTerminalManager>());
    (void)app.state().manage(std::make_shared<MonitorManager>());
    const auto ch = app.new_channel_id();
    const auto started = std::chrono::steady_clock::now();
    auto answer = app.call("monitor_start",
                           shell::Json{{"taskId", "live"},
                                       {"mode", "pty"},
                                       {"command", ""},
                                       {"ch", tolvarin::testing::CommandApp::channel_ref(ch)}});
    ASSERT_TRUE(answer.ok) << answer.text;
    ASSERT_TRUE(app.wait_messages(ch, 1, 10s));
    const auto first = std::chrono::steady_clock::now() - started;
    EXPECT_GE(first, 1900ms);
    EXPECT_LT(first, 3500ms);
    EXPECT_TRUE(app.messages(ch)[0].bytes_as_string().starts_with("\x1b]1337;monitor;cpu_usage:"));
    ASSERT_TRUE(app.call("monitor_stop", shell::Json{{"taskId", "live"}}, "main", 10s).ok);
}

}  // namespace
}  // namespace tolvarin::exec::monitor
