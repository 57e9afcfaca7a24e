// The local metrics sampler: a per-run collector of cumulative counters, one measurement that
// turns them into rates, the rules of which interfaces and disks count, and the one-line text
// (an OSC 1337 sequence) in which a run writes each sample. "MB" in the line means MiB and
// "KB" KiB per second.
//
// Threads: a MonitorCollector belongs to one run; it is moved into each measurement and back,
// so it needs no lock. sample_local blocks on file reads: run it on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "exec/monitor/proc_collector.hpp"

namespace tolvarin::exec::monitor {

struct MonitorSample {
    std::size_t cpu_num = 0;
    std::uint64_t mem_used = 0;   // MiB
    std::uint64_t mem_total = 0;  // MiB
    std::uint64_t net_rx = 0;     // KiB/s, and the three below
    std::uint64_t net_tx = 0;
    std::uint64_t disk_rx = 0;
    std::uint64_t disk_tx = 0;
    float cpu_usage = 0.0F;  // percent of all CPUs
};

using MonitorClock = std::function<std::chrono::steady_clock::time_point()>;

struct MonitorCollector {
    // Primes the CPU measurement and takes the first totals (memory is not read yet), so the
    // first sample measures from now. `clock` is the steady clock unless a test gives one.
    [[nodiscard]] static MonitorCollector create(const std::filesystem::path& proc_root = "/proc",
                                                 MonitorClock clock = {});

    SystemView system;
    InterfaceList interfaces;
    DiskList disks;
    MonitorClock clock;
    std::chrono::steady_clock::time_point last_sample;
    std::uint64_t prev_received = 0, prev_transmitted = 0;
    std::uint64_t prev_read = 0, prev_written = 0;
};

struct SampleResult {
    MonitorCollector collector;
    std::optional<MonitorSample> sample;  // none: a miss (no CPUs or no memory figure)
};

// One measurement; the totals become the new baseline whatever the outcome.
[[nodiscard]] SampleResult sample_local(MonitorCollector collector);

[[nodiscard]] bool is_counted_interface(std::string_view name);
[[nodiscard]] bool is_counted_disk(std::string_view name);
// (received, transmitted) over the counted interfaces, wrapping.
[[nodiscard]] std::pair<std::uint64_t, std::uint64_t> total_network_bytes(
    const InterfaceList& list);
// (read, written) over the counted disks, each mount point once (its first disk), wrapping.
[[nodiscard]] std::pair<std::uint64_t, std::uint64_t> total_disk_bytes(const DiskList& list);

// delta / 1024 / elapsed, halves away from zero, saturated into 0 .. 2^64 - 1.
[[nodiscard]] std::uint64_t kib_rate(std::uint64_t delta, double elapsed_seconds);

// ESC "]1337;monitor;cpu_usage:12.5;cpu_num:8;mem_usage:6000/16000,MB;net_rx:300,KB;..." BEL
[[nodiscard]] std::string format_sample_line(const MonitorSample& sample);

}  // namespace tolvarin::exec::monitor
