// ProcFile: a kernel table under /proc read again and again through one descriptor. The
// descriptor is opened on the first read and kept; each read starts at offset 0 (the kernel
// regenerates the text on every read from the start), fills a buffer the caller keeps, and
// reopens the file once when the old descriptor no longer answers (a fixture tree replaced).
//
// Lifetime: the object owns its descriptor and closes it when destroyed. Threads: one object
// is used by one thread at a time; distinct objects are independent.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

#include "platform/owned_fd.hpp"
#include "platform/sys_error.hpp"

namespace tolvarin::platform {

class ProcFile {
  public:
    // Nothing is opened yet.
    explicit ProcFile(std::filesystem::path path) : path_(std::move(path)) {}

    // Replaces `out` with the whole file; its capacity is kept between calls, so a table of
    // steady size costs no allocation. Errors: the open or read failure (the file missing,
    // not readable), or too_large beyond kMaxBytes; `out` is then empty.
    [[nodiscard]] std::expected<void, SysError> read_into(std::string& out);

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

    // No kernel table read here is near this size (a machine with thousands of CPUs writes a
    // /proc/stat of about a megabyte); a bigger file is refused instead of growing for ever.
    static constexpr std::size_t kMaxBytes = 16u << 20;

  private:
    [[nodiscard]] std::expected<void, SysError> read_once(std::string& out);

    std::filesystem::path path_;
    OwnedFd fd_;
};

}  // namespace tolvarin::platform
