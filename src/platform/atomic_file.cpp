// POSIX implementation of the atomic file replacement: a unique file, write_all, fsync, rename(2),
// fsync of the directory.
#include "platform/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "platform/fd_io.hpp"
#include "platform/owned_fd.hpp"
#include "platform/unique_file.hpp"

namespace tolvarin::platform {
namespace {

std::string reason(int err) {
    return std::strerror(err);
}

}  // namespace

std::string atomic_temp_prefix(const std::filesystem::path& target) {
    return target.filename().string() + ".tmp-";
}

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& target,
                                                       std::string_view bytes, mode_t mode) {
    const auto dir =
        target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec)
        return std::unexpected(fmt::format("create directory {}: {}", dir.string(), ec.message()));

    auto made = create_unique_file(dir / atomic_temp_prefix(target));
    if (!made)
        return std::unexpected(
            fmt::format("{}: {}", made.error().operation, reason(made.error().code)));
    const std::string temp = made->path.string();
    OwnedFd fd = std::move(made->fd);
    auto fail = [&](std::string_view step, int err) {
        ::unlink(temp.c_str());
        return std::unexpected(fmt::format("{} {}: {}", step, temp, reason(err)));
    };
    if (::fchmod(fd.get(), mode) != 0) return fail("chmod", errno);
    if (auto written = write_all(fd.get(), bytes); !written)
        return fail("write", written.error().code);
    if (::fsync(fd.get()) != 0) return fail("fsync", errno);
    // Closes now and reports the close error (NFS reports write errors here).
    if (auto closed = fd.close(); !closed) return fail("close", closed.error().code);
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return std::unexpected(
            fmt::format("rename {} to {}: {}", temp, target.string(), reason(err)));
    }
    // Make the rename itself durable; a failure here leaves a complete file either way.
    OwnedFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dfd.get() >= 0) ::fsync(dfd.get());
    return {};
}

void remove_stale_temp_files(const std::filesystem::path& target) {
    const auto dir =
        target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
    const auto prefix = atomic_temp_prefix(target);
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename().string();
        if (name.starts_with(prefix)) {
            std::error_code ignored;
            std::filesystem::remove(it->path(), ignored);
        }
    }
}

}  // namespace tolvarin::platform
