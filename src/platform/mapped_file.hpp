// A whole file mapped read-only; unmapped and closed when destroyed. Font files are read in place
// through it (the font list) or copied once from it (the host font of an instance).
//
// Threads: the bytes may be read from any thread while the object lives; moving it is not safe
// against a concurrent read.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

#include "platform/owned_fd.hpp"

namespace tolvarin::platform {

class MappedFile {
  public:
    // The error names the step (open, stat, map) and the system's reason.
    [[nodiscard]] static std::expected<MappedFile, std::string> open(
        const std::filesystem::path& path);
    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&&) = delete;
    MappedFile(const MappedFile&) = delete;
    ~MappedFile();

    // Valid while this object lives. Empty for an empty file.
    [[nodiscard]] std::span<const std::uint8_t> bytes() const;

  private:
    MappedFile() = default;
    OwnedFd fd_;
    void* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace tolvarin::platform
