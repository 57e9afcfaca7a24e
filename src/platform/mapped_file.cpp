// Read-only whole-file mappings (see mapped_file.hpp).
#include "platform/mapped_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace tolvarin::platform {

std::expected<MappedFile, std::string> MappedFile::open(const std::filesystem::path& path) {
    MappedFile m;
    m.fd_.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!m.fd_) return std::unexpected(fmt::format("open: {}", std::strerror(errno)));
    struct stat st{};
    if (::fstat(m.fd_.get(), &st) != 0)
        return std::unexpected(fmt::format("stat: {}", std::strerror(errno)));
    m.size_ = static_cast<std::size_t>(st.st_size);
    if (m.size_ == 0) return m;
    void* data = ::mmap(nullptr, m.size_, PROT_READ, MAP_PRIVATE, m.fd_.get(), 0);
    if (data == MAP_FAILED) return std::unexpected(fmt::format("map: {}", std::strerror(errno)));
    m.data_ = data;
    return m;
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : fd_(std::move(other.fd_)), data_(other.data_), size_(other.size_) {
    other.data_ = nullptr;
    other.size_ = 0;
}

MappedFile::~MappedFile() {
    if (data_ != nullptr) ::munmap(data_, size_);
}

std::span<const std::uint8_t> MappedFile::bytes() const {
    if (data_ == nullptr) return {};
    return {static_cast<const std::uint8_t*>(data_), size_};
}

}  // namespace tolvarin::platform
