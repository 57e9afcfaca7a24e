// Whole-file reads of kernel tables through a kept descriptor (pread from offset 0).
#include "platform/proc_file.hpp"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace tolvarin::platform {

namespace {
// The first read's room; /proc/stat of a small machine and every other table fit in it.
constexpr std::size_t kFirstRoom = 4096;
}  // namespace

std::expected<void, SysError> ProcFile::read_once(std::string& out) {
    out.clear();
    if (!fd_) {
        const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return std::unexpected(system_error("open " + path_.string(), errno));
        fd_.reset(fd);
    }
    if (out.capacity() < kFirstRoom) out.reserve(kFirstRoom);
    std::size_t used = 0;
    for (;;) {
        if (used == out.capacity()) {
            if (out.capacity() >= kMaxBytes) {
                out.clear();
                return std::unexpected(too_large("read " + path_.string(), used, kMaxBytes));
            }
            out.reserve(out.capacity() * 2);
        }
        // Grow the size to the capacity without a per-read allocation, then trim below.
        out.resize(out.capacity());
        const ssize_t n =
            ::pread(fd_.get(), out.data() + used, out.size() - used, static_cast<off_t>(used));
        if (n < 0) {
            if (errno == EINTR) continue;
            const int code = errno;
            out.clear();
            return std::unexpected(system_error("read " + path_.string(), code));
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    out.resize(used);
    return {};
}

std::expected<void, SysError> ProcFile::read_into(std::string& out) {
    auto first = read_once(out);
    if (first) return first;
    // A kept descriptor may point at a file that was replaced or removed: try a fresh one once.
    if (!fd_) return first;
    fd_.reset();
    return read_once(out);
}

}  // namespace tolvarin::platform
