// The unique file of unique_file.hpp, by mkostemp.
#include "platform/unique_file.hpp"

#include <fcntl.h>
#include <stdlib.h>

#include <cerrno>
#include <string>

namespace tolvarin::platform {

std::expected<UniqueFile, SysError> create_unique_file(const std::filesystem::path& prefix) {
    std::string name = prefix.string() + "XXXXXX";
    OwnedFd fd(::mkostemp(name.data(), O_CLOEXEC));
    if (!fd) {
        const int code = errno;
        return std::unexpected(system_error("create " + name, code));
    }
    return UniqueFile{std::move(name), std::move(fd)};
}

}  // namespace tolvarin::platform
