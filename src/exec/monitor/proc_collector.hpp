// The system-information collector of the local sampler, over the kernel's tables under a proc
// root ("/proc", or a fixture tree in tests):
//   stat             the CPU list (its cpuN lines) and the busy share between two refreshes
//   meminfo          MemTotal and MemAvailable
//   net/dev          per-interface cumulative received and transmitted bytes
//   diskstats        per-device cumulative sectors read and written (512 bytes each)
//   self/mountinfo   which of those devices are mounted, and where first
// Every list is refreshed in place: descriptors, buffers and entries are kept between
// refreshes, so a steady machine costs no allocation per refresh. A table that cannot be read
// reads as empty (no CPUs, no memory, no interfaces, no disks); nothing here fails.
//
// Threads: each object belongs to one thread at a time (the sampler moves it between calls).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/proc_file.hpp"

namespace tolvarin::exec::monitor {

// CPUs and memory.
class SystemView {
  public:
    explicit SystemView(const std::filesystem::path& proc_root);

    // Reads the CPU counters: the CPU list, and the usage since the previous refresh.
    void refresh_cpu();
    // The number of cpuN lines at the last CPU refresh.
    [[nodiscard]] std::size_t cpu_count() const { return cpu_count_; }
    // 100 × (1 − Δ(idle + iowait) / Δtotal) over all CPUs between the last two refreshes; not
    // a number when no time was counted between them (or before a second refresh).
    [[nodiscard]] float global_cpu_usage() const { return usage_; }

    // Reads MemTotal and MemAvailable; a missing figure (or an unreadable table) reads as 0.
    void refresh_memory();
    [[nodiscard]] std::uint64_t total_memory() const { return mem_total_; }
    [[nodiscard]] std::uint64_t available_memory() const { return mem_available_; }

  private:
    platform::ProcFile stat_, meminfo_;
    std::string buffer_;
    std::size_t cpu_count_ = 0;
    bool primed_ = false;
    std::uint64_t prev_idle_ = 0, prev_total_ = 0;
    float usage_ = 0.0F;
    std::uint64_t mem_total_ = 0, mem_available_ = 0;
};

struct NetworkInterface {
    std::string name;
    std::uint64_t received = 0;
    std::uint64_t transmitted = 0;
    bool seen = false;  // present at the last refresh
};

class InterfaceList {
  public:
    explicit InterfaceList(const std::filesystem::path& proc_root);
    // Updates the counters; new interfaces are appended. With `remove_gone`, interfaces the
    // table no longer lists are dropped.
    void refresh(bool remove_gone);
    [[nodiscard]] const std::vector<NetworkInterface>& list() const { return list_; }

  private:
    platform::ProcFile dev_;
    std::string buffer_;
    std::vector<NetworkInterface> list_;
};

struct Disk {
    std::string name;         // the kernel's device name ("sda1", "nvme0n1p2", "loop3")
    std::string mount_point;  // its first mount point
    std::uint64_t read_bytes = 0;
    std::uint64_t written_bytes = 0;
    bool seen = false;
};

class DiskList {
  public:
    explicit DiskList(const std::filesystem::path& proc_root);
    // As InterfaceList::refresh, for the mounted block devices in the device table's order.
    void refresh(bool remove_gone);
    [[nodiscard]] const std::vector<Disk>& list() const { return list_; }

  private:
    struct Mount {
        std::uint64_t device = 0;      // major << 32 | minor
        std::string_view source;       // a view of mounts_text_
        std::string_view mount_point;  // escaped as the table writes it
    };
    platform::ProcFile stats_, mountinfo_;
    std::string stats_text_, mounts_text_;
    std::vector<Mount> mounts_;
    std::vector<Disk> list_;
};

// A mount point as mountinfo escapes it ("\040" for a space) written out plainly into `out`.
void unescape_mount_field(std::string_view field, std::string& out);

}  // namespace tolvarin::exec::monitor
