// The local sampler on fixture /proc trees: rates and their rounding, counters that drop, a
// zero interval, the interface and disk rules, memory in MiB, the miss rule and the line.
#include "exec/monitor/sampler.hpp"

#include <cmath>
#include <fstream>
#include <limits>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tolvarin::exec::monitor {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kNetHeader =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
    "drop fifo colls carrier compressed\n";

// A /proc tree of our own, written in place (the sampler keeps its descriptors open), with a
// clock the test moves.
struct FakeProc {
    FakeProc() {
        std::filesystem::create_directories(dir.path() / "net");
        std::filesystem::create_directories(dir.path() / "self");
        stat(1000, 0, 4);
        meminfo("MemTotal:       16384000 kB\nMemFree: 1 kB\nMemAvailable:    8192000 kB\n");
        net({});
        disks("", "");
    }
    void put(const std::string& name, const std::string& text) {
        std::ofstream out(dir.path() / name,
                          std::ios::binary | std::ios::in | std::ios::out | std::ios::trunc);
        if (!out) out.open(dir.path() / name, std::ios::binary | std::ios::out);
        out << text;
    }
    // The aggregate line with `busy` user time and `idle` idle time, and `cpus` cpuN lines.
    void stat(std::uint64_t busy, std::uint64_t idle, int cpus, std::uint64_t iowait = 0) {
        std::string text = "cpu  " + std::to_string(busy) + " 0 0 " + std::to_string(idle) + " " +
                           std::to_string(iowait) + " 0 0 0 0 0\n";
        for (int i = 0; i < cpus; ++i) text += "cpu" + std::to_string(i) + " 1 0 0 1 0 0 0 0 0 0\n";
        text += "intr 1 2 3\nctxt 5\nbtime 1\n";
        put("stat", text);
    }
    void meminfo(const std::string& text) { put("meminfo", text); }
    struct If {
        std::string name;
        std::uint64_t rx, tx;
    };
    void net(const std::vector<If>& ifs) {
        std::string text = kNetHeader;
        for (const auto& i : ifs)
            text += "  " + i.name + ": " + std::to_string(i.rx) + " 1 0 0 0 0 0 0 " +
                    std::to_string(i.tx) + " 1 0 0 0 0 0 0\n";
        put("net/dev", text);
    }
    void disks(const std::string& diskstats, const std::string& mountinfo) {
        put("diskstats", diskstats);
        put("self/mountinfo", mountinfo);
    }
    MonitorCollector collector() {
        return MonitorCollector::create(dir.path(), [t = now] { return *t; });
    }
    // One measurement `dt` after the previous clock reading.
    std::optional<MonitorSample> sample(std::optional<MonitorCollector>& c, Clock::duration dt) {
        *now += dt;
        auto r = sample_local(std::move(*c));
        c.emplace(std::move(r.collector));
        return r.sample;
    }

    testing::TempDir dir;
    std::shared_ptr<Clock::time_point> now = std::make_shared<Clock::time_point>(Clock::now());
};

TEST(Sampler, RatesRoundHalfAwayAndCountersThatDropStartAgain) {
    FakeProc p;
    p.net({{"eth0", 0, 0}});
    std::optional<MonitorCollector> c = p.collector();
    struct Step {
        std::uint64_t rx;  // the new cumulative counter
        Clock::duration dt;
        std::uint64_t want;
    };
    const Step steps[] = {
        {1535, 1s, 1},         // 1.499 KiB/s
        {1535 + 1536, 1s, 2},  // 1.5 rounds away from zero
        {1000, 1s, 0},         // the counter went down: 0, and 1000 is the new baseline
        {1000 + 10240, 2s, 5},
        {1000 + 10240 + 2048, 0s, 0},  // no time at all: zeros, and the baseline moves
        {1000 + 10240 + 2048 + 1024, 1s, 1},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.rx);
        p.net({{"eth0", s.rx, 2 * s.rx}});
        auto got = p.sample(c, s.dt);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->net_rx, s.want);
    }
}

TEST(Sampler, KibRateSaturates) {
    EXPECT_EQ(kib_rate(1536, 1.0), 2u);
    EXPECT_EQ(kib_rate(0, 1.0), 0u);
    EXPECT_EQ(kib_rate(UINT64_MAX, 1e-300), UINT64_MAX);
    EXPECT_EQ(kib_rate(1024, std::numeric_limits<double>::quiet_NaN()), 0u);
}

TEST(Sampler, InterfaceRules) {
    struct Case {
        const char* name;
        bool counted;
    };
    const Case cases[] = {
        {"lo", false},
        {"lo0", false},
        {"awdl0", false},
        {"docker0", false},
        {"br-1a2b", false},
        {"virbr0", false},
        {"veth12ab", false},
        {"bridge7", false},
        {"utun3", false},
        {"vEthernet (WSL)", false},
        {"Loopback Pseudo-Interface 1", false},
        // Lower-case "vethernet" starts with "veth": kept out with the veth pairs.
        {"vethernet", false},
        {"lo1", true},
        {"eth0", true},
        {"Ethernet", true},
        {"Wi-Fi", true},
        {"enp3s0", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_counted_interface(c.name), c.counted);
    }
}

TEST(Sampler, OnlyCountedInterfacesAddUpAndVanishedOnesLeave) {
    FakeProc p;
    const std::vector<FakeProc::If> ifs = {
        {"lo", 1'000'000, 1'000'000}, {"docker0", 500'000, 500'000}, {"br-1a2b", 7'000, 7'000},
        {"awdl0", 9'000, 9'000},      {"eth0", 2'048, 1'024},        {"lo1", 1'024, 1'024}};
    p.net(ifs);
    std::optional<MonitorCollector> c = p.collector();
    EXPECT_EQ(total_network_bytes(c->interfaces),
              (std::pair<std::uint64_t, std::uint64_t>(3072, 2048)));
    auto grown = ifs;
    for (auto& i : grown) {
        i.rx += 10240;
        i.tx += 20480;
    }
    p.net(grown);
    auto s = p.sample(c, 1s);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->net_rx, 20u);  // eth0 and lo1 only
    EXPECT_EQ(s->net_tx, 40u);
    // eth0 goes away: its bytes leave the total, that measurement reads 0, the next one
    // measures from the lower total.
    p.net({grown[5]});
    s = p.sample(c, 1s);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->net_rx, 0u);
    EXPECT_EQ(c->interfaces.list().size(), 1u);
    p.net({{"lo1", grown[5].rx + 3072, grown[5].tx}});
    s = p.sample(c, 1s);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->net_rx, 3u);
}

TEST(Sampler, DisksAreMountedDevicesAndEachMountPointCountsOnce) {
    FakeProc p;
    // sda1 and sdb1 both show the mount point /data (sdb1 listed second); loop0 and ram0 are
    // mounted but never counted; sdc is not mounted at all; vdb is found by its source name.
    const auto stats = [](std::uint64_t n) {
        const auto line = [&](const char* dev, const char* name, std::uint64_t r, std::uint64_t w) {
            return std::string(dev) + " " + name + " 1 0 " + std::to_string(r) + " 0 1 0 " +
                   std::to_string(w) + " 0 0 0 0 0 0 0 0 0 0\n";
        };
        return line("8 1", "sda1", 2 * n, 4 * n) + line("8 17", "sdb1", 100 * n, 100 * n) +
               line("7 0", "loop0", 100 * n, 100 * n) + line("1 0", "ram0", 100 * n, 100 * n) +
               line("8 32", "sdc", 100 * n, 100 * n) + line("254 16", "vdb", 6 * n, 0);
    };
    const std::string mounts =
        "21 1 8:1 / /data rw - ext4 /dev/sda1 rw\n"
        "22 1 8:17 / /data rw - ext4 /dev/sdb1 rw\n"
        "23 1 7:0 / /snap/x rw - squashfs /dev/loop0 ro\n"
        "24 1 1:0 / /ram rw - ext2 /dev/ram0 rw\n"
        "25 1 0:44 / /my\\040disk rw - btrfs /dev/vdb rw\n"
        "26 1 0:5 / /proc rw - proc proc rw\n";
    p.disks(stats(0), mounts);
    std::optional<MonitorCollector> c = p.collector();
    ASSERT_EQ(c->disks.list().size(), 5u);  // sdc is not mounted
    EXPECT_EQ(c->disks.list()[4].name, "vdb");
    EXPECT_EQ(c->disks.list()[4].mount_point, "/my disk");
    p.disks(stats(1024), mounts);  // each unit is 512 bytes
    auto s = p.sample(c, 1s);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->disk_rx, (2u + 6u) * 1024u * 512u / 1024u);
    EXPECT_EQ(s->disk_tx, 4u * 1024u * 512u / 1024u);
    EXPECT_FALSE(is_counted_disk("loopback"));
    EXPECT_FALSE(is_counted_disk("ramdisk"));
    EXPECT_FALSE(is_counted_disk("nbd0"));
    EXPECT_TRUE(is_counted_disk("nvme0n1p2"));
}

TEST(Sampler, CpuUsageIsTheBusyShareBetweenRefreshes) {
    FakeProc p;
    p.stat(100, 700, 8, 100);
    std::optional<MonitorCollector> c = p.collector();
    // 800 more ticks, of which 600 idle and 100 iowait: 1/8 busy.
    p.stat(200, 1300, 8, 200);
    auto s = p.sample(c, 1s);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->cpu_num, 8u);
    EXPECT_FLOAT_EQ(s->cpu_usage, 12.5F);
    // No time counted: not a number, reported as 0.
    s = p.sample(c, 1s);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->cpu_usage, 0.0F);
}

TEST(Sampler, MemoryInMiBFromBytesAndTheMissRule) {
    FakeProc p;
    // 17,179,869,184 bytes in all, 8,589,933,568 available: 8,192 MiB used although the MiB
    // figures differ by 8,193.
    p.meminfo("MemTotal:       16777216 kB\nMemAvailable:    8388607 kB\n");
    std::optional<MonitorCollector> c = p.collector();
    auto s = p.sample(c, 1s);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->mem_total, 16384u);
    EXPECT_EQ(s->mem_used, 8192u);

    struct Case {
        const char* what;
        int cpus;
        const char* meminfo;
    };
    const Case misses[] = {
        {"no cpuN lines", 0, "MemTotal: 1024 kB\nMemAvailable: 0 kB\n"},
        {"no MemTotal", 4, "MemAvailable: 1024 kB\n"},
        {"under one MiB", 4, "MemTotal: 1023 kB\nMemAvailable: 0 kB\n"},
    };
    for (const auto& m : misses) {
        SCOPED_TRACE(m.what);
        p.stat(5000, 5000, m.cpus);
        p.meminfo(m.meminfo);
        EXPECT_FALSE(p.sample(c, 1s));
    }
    // A missing table reads as empty: a miss, not a failure.
    std::filesystem::remove(p.dir.path() / "stat");
    EXPECT_FALSE(p.sample(c, 1s));
}

TEST(Sampler, LineText) {
    struct Case {
        float usage;
        const char* text;
    };
    const Case cases[] = {{12.5F, "12.5"}, {7.25F, "7.2"}, {99.96F, "100.0"},
                          {0.0F, "0.0"},   {0.05F, "0.1"}, {100.0F, "100.0"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        MonitorSample s{8, 6000, 16000, 300, 20, 0, 1500, c.usage};
        EXPECT_EQ(format_sample_line(s),
                  std::string("\x1b]1337;monitor;cpu_usage:") + c.text +
                      ";cpu_num:8;mem_usage:6000/16000,MB;net_rx:300,KB;net_tx:20,KB;disk_rx:0,"
                      "KB;disk_tx:1500,KB\x07");
    }
    MonitorSample big{1, 0, 1, UINT64_MAX, 0, 0, 0, 0.0F};
    EXPECT_NE(format_sample_line(big).find("net_rx:18446744073709551615,KB"), std::string::npos);
}

}  // namespace
}  // namespace tolvarin::exec::monitor
