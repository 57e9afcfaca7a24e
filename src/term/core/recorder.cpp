// The recording file: directory, file, header, and a buffered writer in front of the descriptor.
#include "term/core/recorder.hpp"

#include <chrono>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/runtime.hpp"
#include "platform/fd_io.hpp"
#include "platform/local_fs.hpp"
#include "term/core/event_line.hpp"

namespace tolvarin::term {
namespace {

namespace asio = boost::asio;

// A moved-from recorder has no file.
RecordError closed() {
    return {{}, std::make_error_code(std::errc::bad_file_descriptor)};
}

std::error_code system_cause(int code) {
    return {code, std::system_category()};
}

// Writes all of `bytes` (fd_io goes on after short writes and interruptions).
std::error_code write_fully(const platform::OwnedFd& file, std::span<const std::byte> bytes) {
    auto written = platform::write_all(file.get(), bytes);
    if (!written) return system_cause(written.error().code);
    return {};
}

struct Opened {
    platform::OwnedFd file;
    RecordError error;
};

Opened open_file(const std::filesystem::path& path) {
    const std::filesystem::path dir = path.parent_path();
    if (!dir.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec) return {{}, {kStepCreateParentDir, ec}};
    }
    auto file = platform::fs::open_file(path, {.write = true, .truncate = true, .create = true});
    if (!file) return {{}, {kStepCreateFile, system_cause(file.error().code)}};
    return {std::move(*file), {}};
}

}  // namespace

std::string RecordError::to_string() const {
    std::string cause_text = cause.category() == std::system_category()
                                 ? fmt::format("{} (os error {})", cause.message(), cause.value())
                                 : cause.message();
    if (step.empty()) return cause_text;
    return fmt::format("{}: {}", step, cause_text);
}

Recorder::Recorder(platform::OwnedFd file) : file_(std::move(file)) {
    buffer_.reserve(kRecordBufferSize);
}

asio::awaitable<std::expected<Recorder, RecordError>> Recorder::open(std::filesystem::path path,
                                                                     std::uint64_t width,
                                                                     std::uint64_t height) {
    // The lambda is built apart from the co_await: g++ 12 mishandles both in one expression.
    auto work = [&path] { return open_file(path); };
    Opened opened = co_await runtime::run_blocking(std::move(work));
    if (!opened.file) co_return std::unexpected(opened.error);
    Recorder recorder(std::move(opened.file));
    std::string header;
    append_header_line(header, width, height, std::chrono::system_clock::now());
    auto written = co_await recorder.write_all(std::string_view(header));
    if (!written) co_return std::unexpected(RecordError{kStepHeader, written.error().cause});
    co_return std::move(recorder);
}

std::error_code Recorder::write_out(std::span<const std::byte> extra) {
    if (auto ec = write_fully(file_, buffer_)) return ec;
    buffer_.clear();
    return write_fully(file_, extra);
}

asio::awaitable<std::expected<void, RecordError>> Recorder::write_all(
    std::span<const std::byte> bytes) {
    if (!file_) co_return std::unexpected(closed());
    if (bytes.size() <= kRecordBufferSize - buffer_.size()) {
        buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
        co_return std::expected<void, RecordError>{};
    }
    // Too much for the buffer: write it out, then the bytes directly when they would fill a
    // buffer of their own, else keep them buffered.
    const bool direct = bytes.size() >= kRecordBufferSize;
    const auto extra = direct ? bytes : std::span<const std::byte>{};
    auto work = [this, extra] { return write_out(extra); };
    const std::error_code ec = co_await runtime::run_blocking(std::move(work));
    if (ec) co_return std::unexpected(RecordError{{}, ec});
    if (!direct) buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    co_return std::expected<void, RecordError>{};
}

asio::awaitable<std::expected<void, RecordError>> Recorder::write_all(std::string_view text) {
    return write_all(std::as_bytes(std::span(text.data(), text.size())));
}

asio::awaitable<std::expected<void, RecordError>> Recorder::flush() {
    if (!file_) co_return std::unexpected(closed());
    if (buffer_.empty()) co_return std::expected<void, RecordError>{};
    auto work = [this] { return write_out({}); };
    const std::error_code ec = co_await runtime::run_blocking(std::move(work));
    if (ec) co_return std::unexpected(RecordError{{}, ec});
    co_return std::expected<void, RecordError>{};
}

}  // namespace tolvarin::term
