// Rates, counting rules and the line text of the local sampler.
#include "exec/monitor/sampler.hpp"

#include <array>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

namespace tolvarin::exec::monitor {

namespace {

// Interfaces that carry no traffic of the machine's own: loopbacks, tunnels, bridges and the
// virtual ends of containers and VMs (which would count a container's traffic twice). The
// names of other systems are kept, since a fixture or a foreign kernel may show them.
constexpr std::array<std::string_view, 9> kSkippedInterfaces = {
    "lo", "lo0", "ap1", "stf0", "gif0", "llw0", "awdl0", "pktap0", "bridge0"};
constexpr std::array<std::string_view, 9> kSkippedInterfacePrefixes = {
    "utun", "anpi", "awdl", "bridge", "veth", "docker", "br-", "virbr", "vEthernet"};
constexpr std::array<std::string_view, 2> kSkippedInterfaceParts = {"Loopback", "Pseudo-Interface"};
// Loop devices, RAM disks and network block devices: their I/O is counted again on the disk
// underneath, or is no disk traffic at all.
constexpr std::array<std::string_view, 3> kSkippedDiskPrefixes = {"loop", "ram", "nbd"};

// 2^64 as a double: the first value that does not fit an unsigned 64-bit integer.
constexpr double kU64Limit = 18446744073709551616.0;
constexpr double kKiB = 1024.0;
constexpr unsigned kMiBShift = 20;

std::uint64_t delta_of(std::uint64_t now, std::uint64_t before) {
    return now >= before ? now - before : 0;
}

}  // namespace

MonitorCollector MonitorCollector::create(const std::filesystem::path& proc_root,
                                          MonitorClock clock) {
    if (!clock) clock = [] { return std::chrono::steady_clock::now(); };
    MonitorCollector c{SystemView(proc_root),
                       InterfaceList(proc_root),
                       DiskList(proc_root),
                       std::move(clock),
                       {},
                       0,
                       0,
                       0,
                       0};
    c.system.refresh_cpu();
    c.interfaces.refresh(false);
    c.disks.refresh(false);
    std::tie(c.prev_received, c.prev_transmitted) = total_network_bytes(c.interfaces);
    std::tie(c.prev_read, c.prev_written) = total_disk_bytes(c.disks);
    c.last_sample = c.clock();
    return c;
}

SampleResult sample_local(MonitorCollector c) {
    const auto t0 = c.clock();
    double elapsed = 0.0;
    if (t0 >= c.last_sample) elapsed = std::chrono::duration<double>(t0 - c.last_sample).count();

    c.system.refresh_cpu();
    float cpu_usage = c.system.global_cpu_usage();
    if (!std::isfinite(cpu_usage)) cpu_usage = 0.0F;
    c.system.refresh_memory();
    const std::uint64_t total = c.system.total_memory();
    const std::uint64_t available = c.system.available_memory();
    c.interfaces.refresh(true);
    c.disks.refresh(true);
    const auto [received, transmitted] = total_network_bytes(c.interfaces);
    const auto [read, written] = total_disk_bytes(c.disks);

    const std::array<std::uint64_t, 4> before = {c.prev_received, c.prev_transmitted, c.prev_read,
                                                 c.prev_written};
    const std::array<std::uint64_t, 4> now = {received, transmitted, read, written};
    c.prev_received = received;
    c.prev_transmitted = transmitted;
    c.prev_read = read;
    c.prev_written = written;
    c.last_sample = c.clock();

    std::array<std::uint64_t, 4> rates{};
    if (elapsed != 0.0 && std::isfinite(elapsed)) {
        for (std::size_t i = 0; i < rates.size(); ++i)
            rates[i] = kib_rate(delta_of(now[i], before[i]), elapsed);
    }
    MonitorSample s;
    s.cpu_num = c.system.cpu_count();
    s.mem_total = total >> kMiBShift;
    // The difference in bytes first: (total - available) >> 20 may exceed the MiB difference.
    s.mem_used = (total >= available ? total - available : 0) >> kMiBShift;
    s.net_rx = rates[0];
    s.net_tx = rates[1];
    s.disk_rx = rates[2];
    s.disk_tx = rates[3];
    s.cpu_usage = cpu_usage;
    SampleResult result{std::move(c), std::nullopt};
    if (s.cpu_num > 0 && s.mem_total > 0) result.sample = s;
    return result;
}

bool is_counted_interface(std::string_view name) {
    for (auto n : kSkippedInterfaces)
        if (name == n) return false;
    for (auto p : kSkippedInterfacePrefixes)
        if (name.starts_with(p)) return false;
    for (auto part : kSkippedInterfaceParts)
        if (name.find(part) != std::string_view::npos) return false;
    return true;
}

bool is_counted_disk(std::string_view name) {
    for (auto p : kSkippedDiskPrefixes)
        if (name.starts_with(p)) return false;
    return true;
}

std::pair<std::uint64_t, std::uint64_t> total_network_bytes(const InterfaceList& list) {
    std::uint64_t rx = 0, tx = 0;
    for (const auto& i : list.list()) {
        if (!is_counted_interface(i.name)) continue;
        rx += i.received;
        tx += i.transmitted;
    }
    return {rx, tx};
}

std::pair<std::uint64_t, std::uint64_t> total_disk_bytes(const DiskList& list) {
    std::uint64_t read = 0, written = 0;
    const auto& disks = list.list();
    for (std::size_t i = 0; i < disks.size(); ++i) {
        const auto& d = disks[i];
        if (!is_counted_disk(d.name)) continue;
        // The first counted disk with this mount point wins. A machine mounts few disks, so a
        // look back over the list is cheaper than a set, and it allocates nothing.
        bool again = false;
        for (std::size_t j = 0; j < i && !again; ++j)
            again = is_counted_disk(disks[j].name) && disks[j].mount_point == d.mount_point;
        if (again) continue;
        read += d.read_bytes;
        written += d.written_bytes;
    }
    return {read, written};
}

std::uint64_t kib_rate(std::uint64_t delta, double elapsed_seconds) {
    const double rate = std::round(static_cast<double>(delta) / kKiB / elapsed_seconds);
    if (!(rate >= 0.0)) return 0;  // negative or not a number
    if (rate >= kU64Limit) return UINT64_MAX;
    return static_cast<std::uint64_t>(rate);
}

std::string format_sample_line(const MonitorSample& s) {
    // printf's fixed form rounds the float's exact binary value, ties to even (7.25 -> 7.2).
    char usage[64];
    (void)std::snprintf(usage, sizeof usage, "%.1f", static_cast<double>(s.cpu_usage));
    return fmt::format(
        "\x1b]1337;monitor;cpu_usage:{};cpu_num:{};mem_usage:{}/{},MB;net_rx:{},KB;net_tx:{},KB;"
        "disk_rx:{},KB;disk_tx:{},KB\x07",
        usage, s.cpu_num, s.mem_used, s.mem_total, s.net_rx, s.net_tx, s.disk_rx, s.disk_tx);
}

}  // namespace tolvarin::exec::monitor
