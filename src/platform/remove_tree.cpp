#include "platform/remove_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/fs_core.hpp"
#include "platform/owned_fd.hpp"

namespace tolvarin::platform::fs {

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::unexpected<FsError> last_error() {
    return std::unexpected(FsError::from_errno(errno));
}

// The names in the directory, read before anything is removed so that removal does not
// disturb the reading.
std::expected<std::vector<std::string>, FsError> names_in(int dir_fd) {
    auto dir = detail::dir_stream(dir_fd);
    if (!dir) return std::unexpected(FsError::from_errno(dir.error()));
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(dir->get());
        if (e == nullptr) break;
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        names.emplace_back(e->d_name);
    }
    if (errno != 0) return std::unexpected(FsError::from_errno(errno));
    return names;
}

}  // namespace

std::expected<void, FsError> remove_contents(int dir_fd) {
    auto names = names_in(dir_fd);
    if (!names) return std::unexpected(names.error());
    for (const auto& name : *names) {
        if (auto removed = detail::remove_entry_at(dir_fd, name); !removed) return removed;
    }
    return {};
}

std::expected<void, FsError> remove_tree(const std::filesystem::path& given) {
    // A trailing slash makes the system resolve a link in the last component despite
    // O_NOFOLLOW, which would empty the folder it points to: the link itself is what goes.
    std::string text = given.native();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    const std::filesystem::path path(std::move(text));
    OwnedFd dir(::open(path.c_str(), kDirFlags));
    if (!dir) {
        const int e = errno;
        if (e != ELOOP && e != ENOTDIR) return std::unexpected(FsError::from_errno(e));
        struct stat st{};
        if (::lstat(path.c_str(), &st) != 0) return last_error();
        if (!S_ISLNK(st.st_mode)) return std::unexpected(FsError::from_errno(ENOTDIR));
        if (::unlink(path.c_str()) != 0) return last_error();
        return {};
    }
    auto inner = remove_contents(dir.get());
    if (!inner) return inner;
    dir.reset();
    if (::rmdir(path.c_str()) != 0) return last_error();
    return {};
}

}  // namespace tolvarin::platform::fs
