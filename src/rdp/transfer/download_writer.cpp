// Creating and writing a download's local file (see download_writer.hpp).
#include "rdp/transfer/download_writer.hpp"

#include <unistd.h>

#include <cerrno>

#include "platform/dir_at.hpp"
#include "platform/fd_io.hpp"

namespace tolvarin::rdp::transfer {
namespace {

namespace fs = platform::fs;

TransferError io_error(const fs::FsError& e) {
    return TransferError::io(e.message());
}

}  // namespace

std::expected<DownloadWriter, TransferError> DownloadWriter::create_beneath(
    const std::filesystem::path& base_dir, const std::filesystem::path& target,
    std::size_t buffer_capacity) {
    const std::filesystem::path relative = target.lexically_relative(base_dir);
    std::vector<std::string> parts;
    for (const auto& p : relative) parts.push_back(p.string());
    if (relative.empty() || relative.is_absolute() || parts.empty()) {
        return std::unexpected(TransferError::invalid_path());
    }
    for (const auto& p : parts) {
        if (p.empty() || p == "." || p == "..")
            return std::unexpected(TransferError::invalid_path());
    }
    auto dir = fs::open_dir(base_dir);
    if (!dir) return std::unexpected(io_error(dir.error()));
    platform::OwnedFd current = std::move(*dir);
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        auto next = fs::make_dir_at(current.get(), parts[i]);
        if (!next) return std::unexpected(io_error(next.error()));
        current = std::move(*next);
    }
    auto file = fs::create_new_file_at(current.get(), parts.back());
    if (!file) return std::unexpected(io_error(file.error()));
    return DownloadWriter(std::move(*file), buffer_capacity);
}

std::expected<void, TransferError> DownloadWriter::write(std::span<const std::uint8_t> data) {
    const std::size_t capacity = capacity_;
    while (!data.empty()) {
        const std::size_t n = std::min(capacity - buffer_.size(), data.size());
        buffer_.insert(buffer_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
        data = data.subspan(n);
        written_ += n;
        if (buffer_.size() == capacity) {
            if (auto r = flush(); !r) return r;
        }
    }
    return {};
}

std::expected<void, TransferError> DownloadWriter::write_at(std::uint64_t offset,
                                                            std::span<const std::uint8_t> data) {
    if (auto r = flush(); !r) return r;
    if (auto r = platform::write_all_at(fd_.get(), std::as_bytes(data), offset); !r) {
        return std::unexpected(TransferError::io(r.error().message()));
    }
    written_ += data.size();
    return {};
}

std::expected<void, TransferError> DownloadWriter::flush() {
    if (buffer_.empty()) return {};
    if (auto r = platform::write_all(fd_.get(), std::as_bytes(std::span(buffer_))); !r) {
        return std::unexpected(TransferError::io(r.error().message()));
    }
    buffer_.clear();
    return {};
}

std::expected<void, TransferError> DownloadWriter::sync() {
    if (::fdatasync(fd_.get()) != 0) {
        return std::unexpected(TransferError::io(fs::FsError::from_errno(errno).message()));
    }
    return {};
}

}  // namespace tolvarin::rdp::transfer
