// Parsers of the five kernel tables behind the local sampler. Each table is read whole into a
// kept buffer and walked line by line through views; a malformed line is skipped.
#include "exec/monitor/proc_collector.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

namespace tolvarin::exec::monitor {

namespace {

// Bytes per sector in /proc/diskstats, whatever the device's own sector size.
constexpr std::uint64_t kSectorBytes = 512;
// MemTotal and MemAvailable are written in kB, meaning KiB.
constexpr std::uint64_t kMeminfoUnit = 1024;
// /proc/stat's cpu line: user nice system idle iowait irq softirq steal; guest time is
// already counted in user and nice, so the two guest columns are left out of the total.
constexpr std::size_t kCpuColumns = 8;
constexpr std::size_t kIdleColumn = 3, kIowaitColumn = 4;
// /proc/net/dev: after "name:", 8 received columns then the transmitted ones.
constexpr std::size_t kNetTxColumn = 8;
// /proc/diskstats: major minor name, then sectors read at column 2 and written at column 6
// of the counters.
constexpr std::size_t kDiskReadColumn = 2, kDiskWriteColumn = 6;

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// The next line of `rest` (without its '\n'); rest moves past it.
std::string_view next_line(std::string_view& rest) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    return line;
}

// The next blank-separated token; empty at the end.
std::string_view next_token(std::string_view& rest) {
    std::size_t i = 0;
    while (i < rest.size() && is_blank(rest[i])) ++i;
    std::size_t j = i;
    while (j < rest.size() && !is_blank(rest[j])) ++j;
    std::string_view token = rest.substr(i, j - i);
    rest.remove_prefix(j);
    return token;
}

bool parse_u64(std::string_view text, std::uint64_t& out) {
    if (text.empty()) return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc{} && end == text.data() + text.size();
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

// Finds the entry named `name`, appending one when there is none; marks it seen.
template <class Entry>
Entry& entry_named(std::vector<Entry>& list, std::string_view name) {
    auto it =
        std::find_if(list.begin(), list.end(), [&](const Entry& e) { return e.name == name; });
    if (it == list.end()) {
        list.emplace_back();
        it = list.end() - 1;
        it->name.assign(name);
    }
    it->seen = true;
    return *it;
}

template <class Entry>
void begin_refresh(std::vector<Entry>& list) {
    for (auto& e : list) e.seen = false;
}

template <class Entry>
void end_refresh(std::vector<Entry>& list, bool remove_gone) {
    if (remove_gone) std::erase_if(list, [](const Entry& e) { return !e.seen; });
}

}  // namespace

SystemView::SystemView(const std::filesystem::path& proc_root)
    : stat_(proc_root / "stat"), meminfo_(proc_root / "meminfo") {}

void SystemView::refresh_cpu() {
    std::size_t cpus = 0;
    bool have_total = false;
    std::uint64_t idle = 0, total = 0;
    if (stat_.read_into(buffer_)) {
        std::string_view rest = buffer_;
        while (!rest.empty()) {
            std::string_view line = next_line(rest);
            std::string_view name = next_token(line);
            if (!name.starts_with("cpu")) continue;
            if (name.size() > 3) {
                std::uint64_t index = 0;
                if (parse_u64(name.substr(3), index)) ++cpus;
                continue;
            }
            std::uint64_t sum = 0, idle_sum = 0;
            std::size_t column = 0;
            for (; column < kCpuColumns; ++column) {
                std::uint64_t v = 0;
                if (!parse_u64(next_token(line), v)) break;
                sum += v;
                if (column == kIdleColumn || column == kIowaitColumn) idle_sum += v;
            }
            // Kernels before 2.6.11 wrote fewer columns; at least user..idle must be there.
            if (column > kIdleColumn) {
                have_total = true;
                idle = idle_sum;
                total = sum;
            }
        }
    }
    cpu_count_ = cpus;
    if (!have_total) {
        usage_ = std::numeric_limits<float>::quiet_NaN();
        primed_ = false;
        return;
    }
    if (primed_) {
        // Counters only grow; a table that went back (a fixture, a reset) counts no time.
        const double d_total =
            total >= prev_total_ ? static_cast<double>(total - prev_total_) : 0.0;
        const double d_idle = idle >= prev_idle_ ? static_cast<double>(idle - prev_idle_) : 0.0;
        double usage = 100.0 * (1.0 - d_idle / d_total);
        if (usage < 0.0) usage = 0.0;
        usage_ = static_cast<float>(usage);
    } else {
        usage_ = std::numeric_limits<float>::quiet_NaN();
    }
    primed_ = true;
    prev_idle_ = idle;
    prev_total_ = total;
}

void SystemView::refresh_memory() {
    mem_total_ = 0;
    mem_available_ = 0;
    if (!meminfo_.read_into(buffer_)) return;
    std::string_view rest = buffer_;
    int found = 0;
    while (!rest.empty() && found < 2) {
        std::string_view line = next_line(rest);
        std::uint64_t* into = nullptr;
        if (line.starts_with("MemTotal:")) {
            into = &mem_total_;
        } else if (line.starts_with("MemAvailable:")) {
            into = &mem_available_;
        } else {
            continue;
        }
        line.remove_prefix(line.find(':') + 1);
        std::uint64_t kib = 0;
        if (parse_u64(next_token(line), kib)) *into = kib * kMeminfoUnit;
        ++found;
    }
}

InterfaceList::InterfaceList(const std::filesystem::path& proc_root)
    : dev_(proc_root / "net" / "dev") {}

void InterfaceList::refresh(bool remove_gone) {
    begin_refresh(list_);
    if (dev_.read_into(buffer_)) {
        std::string_view rest = buffer_;
        while (!rest.empty()) {
            std::string_view line = next_line(rest);
            // The two header lines hold '|' and no "name:".
            const auto colon = line.find(':');
            if (colon == std::string_view::npos || line.find('|') != std::string_view::npos)
                continue;
            const std::string_view name = trim(line.substr(0, colon));
            if (name.empty()) continue;
            std::string_view counters = line.substr(colon + 1);
            std::uint64_t rx = 0, tx = 0, v = 0;
            bool ok = true;
            for (std::size_t column = 0; column <= kNetTxColumn; ++column) {
                if (!parse_u64(next_token(counters), v)) {
                    ok = false;
                    break;
                }
                if (column == 0) rx = v;
                if (column == kNetTxColumn) tx = v;
            }
            if (!ok) continue;
            auto& e = entry_named(list_, name);
            e.received = rx;
            e.transmitted = tx;
        }
    }
    end_refresh(list_, remove_gone);
}

void unescape_mount_field(std::string_view field, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < field.size(); ++i) {
        const char c = field[i];
        // The kernel writes space, tab, newline and backslash as a backslash and three octal
        // digits.
        if (c == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
            field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' &&
            field[i + 3] <= '7') {
            out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                            (field[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(c);
        }
    }
}

DiskList::DiskList(const std::filesystem::path& proc_root)
    : stats_(proc_root / "diskstats"), mountinfo_(proc_root / "self" / "mountinfo") {}

void DiskList::refresh(bool remove_gone) {
    begin_refresh(list_);
    mounts_.clear();
    if (mountinfo_.read_into(mounts_text_)) {
        std::string_view rest = mounts_text_;
        while (!rest.empty()) {
            std::string_view line = next_line(rest);
            (void)next_token(line);  // mount id
            (void)next_token(line);  // parent id
            const std::string_view devno = next_token(line);
            (void)next_token(line);  // root within the file system
            const std::string_view point = next_token(line);
            const auto dash = line.find(" - ");
            if (point.empty() || dash == std::string_view::npos) continue;
            std::string_view tail = line.substr(dash + 3);
            (void)next_token(tail);  // file system type
            const std::string_view source = next_token(tail);
            const auto colon = devno.find(':');
            std::uint64_t major = 0, minor = 0;
            if (colon == std::string_view::npos || !parse_u64(devno.substr(0, colon), major) ||
                !parse_u64(devno.substr(colon + 1), minor))
                continue;
            mounts_.push_back({major << 32 | minor, source, point});
        }
    }
    if (stats_.read_into(stats_text_)) {
        std::string_view rest = stats_text_;
        while (!rest.empty()) {
            std::string_view line = next_line(rest);
            std::uint64_t major = 0, minor = 0;
            if (!parse_u64(next_token(line), major) || !parse_u64(next_token(line), minor))
                continue;
            const std::string_view name = next_token(line);
            if (name.empty()) continue;
            std::uint64_t sectors_read = 0, sectors_written = 0, v = 0;
            bool ok = true;
            for (std::size_t column = 0; column <= kDiskWriteColumn; ++column) {
                if (!parse_u64(next_token(line), v)) {
                    ok = false;
                    break;
                }
                if (column == kDiskReadColumn) sectors_read = v;
                if (column == kDiskWriteColumn) sectors_written = v;
            }
            if (!ok) continue;
            // The first mount of this device, by its number or, for file systems that show an
            // anonymous number (btrfs), by its /dev source.
            const std::uint64_t device = major << 32 | minor;
            const auto mount = std::find_if(mounts_.begin(), mounts_.end(), [&](const Mount& m) {
                return m.device == device ||
                       (m.source.starts_with("/dev/") && m.source.substr(5) == name);
            });
            if (mount == mounts_.end()) continue;
            auto& disk = entry_named(list_, name);
            unescape_mount_field(mount->mount_point, disk.mount_point);
            disk.read_bytes = sectors_read * kSectorBytes;
            disk.written_bytes = sectors_written * kSectorBytes;
        }
    }
    end_refresh(list_, remove_gone);
}

}  // namespace tolvarin::exec::monitor
