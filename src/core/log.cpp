// The process logger: the installed writer, the filter at the logging call, the log
// directory and the start banner.
#include "core/log.hpp"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>

#include "core/log_internal.hpp"
#include "core/log_writer.hpp"
#include "core/panic.hpp"
#include "platform/known_folders.hpp"

namespace tolvarin::log {

namespace {

namespace fs = std::filesystem;

// The installed writer. Writers are never freed once installed: a thread may still be
// pushing into a replaced one (tests only), and at exit no destructor must race the logging
// of other threads.
std::atomic<LogWriter*> g_writer{nullptr};
std::mutex g_install_mutex;

void drain_at_exit() {
    (void)flush(kDrainLimit);
}

[[nodiscard]] std::expected<LogWriter*, std::string> start_writer(const fs::path& directory,
                                                                  std::uint64_t size_limit) {
    auto writer =
        LogWriter::start({.directory = directory, .size_limit = size_limit, .report = {}});
    if (!writer) return std::unexpected(std::move(writer.error()));
    return writer->release();
}

}  // namespace

bool enabled(Level level, std::string_view target) {
    return passes_filter(level, target) && g_writer.load(std::memory_order_acquire) != nullptr;
}

void write(Level level, std::string_view target, std::string_view file, unsigned line,
           std::string message, Fields fields) {
    if (!passes_filter(level, target)) return;
    LogWriter* writer = g_writer.load(std::memory_order_acquire);
    if (writer == nullptr) return;
    writer->push(Record{.time = std::chrono::system_clock::now(),
                        .level = level,
                        .target = std::string(target),
                        .file = std::string(file_name_of(file)),
                        .line = line,
                        .message = std::move(message),
                        .fields = std::move(fields)});
}

fs::path log_directory() {
    // An absolute home from $HOME or the password database, as the XDG rules ask.
    auto state = platform::xdg_base(platform::XdgBase::State);
    if (!state) return "logs";
    return *state / platform::kAppId / "logs";
}

fs::path init_logging() {
    return init_logging_in(log_directory());
}

fs::path init_logging_in(const fs::path& directory, std::uint64_t size_limit) {
    std::lock_guard lock(g_install_mutex);
    if (g_writer.load() != nullptr) panic("the process logger is already installed");
    auto writer = start_writer(directory, size_limit);
    if (!writer) panic(writer.error());
    g_writer.store(*writer, std::memory_order_release);
    std::atexit(drain_at_exit);
    return directory;
}

bool install_for_testing(const fs::path& directory, std::uint64_t size_limit) {
    std::lock_guard lock(g_install_mutex);
    auto writer = start_writer(directory, size_limit);
    if (!writer) {
        std::string line = writer.error() + "\n";
        (void)detail::write_all(STDERR_FILENO, line.data(), line.size());
        return false;
    }
    LogWriter* old = g_writer.exchange(*writer, std::memory_order_acq_rel);
    if (old != nullptr) {
        (void)old->flush(std::chrono::seconds(5));
    } else {
        std::atexit(drain_at_exit);
    }
    return true;
}

bool flush(std::chrono::milliseconds limit) {
    LogWriter* writer = g_writer.load(std::memory_order_acquire);
    return writer == nullptr || writer->flush(limit);
}

std::string start_banner(std::string_view app_version, std::string_view webview_version) {
    return fmt::format("======= tolvarin-desktop start, version: {}, webview: {} =======",
                       app_version, webview_version);
}

void log_start_banner(std::string_view app_version, std::string_view webview_version) {
    TLOG_INFO("tolvarin_desktop_lib", "{}", start_banner(app_version, webview_version));
}

namespace detail {

bool installed() noexcept {
    return g_writer.load(std::memory_order_acquire) != nullptr;
}

bool on_writer_thread() noexcept {
    LogWriter* writer = g_writer.load(std::memory_order_acquire);
    return writer != nullptr && writer->on_writer_thread();
}

void write_direct(Level level, std::string_view target, std::string_view file, unsigned line,
                  std::string_view message, std::chrono::milliseconds drain_limit) noexcept {
    LogWriter* writer = g_writer.load(std::memory_order_acquire);
    if (writer == nullptr) return;
    // Let the records queued before this one go first, unless this is the writer itself.
    if (!writer->on_writer_thread()) (void)writer->wait_written_signal_safe(drain_limit);

    char buffer[4096];
    std::size_t used = 0;
    auto put = [&](std::string_view s) {
        const std::size_t n = std::min(s.size(), sizeof buffer - 1 - used);
        for (std::size_t i = 0; i < n; ++i) buffer[used + i] = s[i];
        used += n;
    };
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    char ts[kTimestampLength];
    put({ts, format_timestamp(ts, std::int64_t{now.tv_sec} * 1'000'000 + now.tv_nsec / 1000,
                              writer->last_utc_offset())});
    put(" ");
    const std::string_view name = level_name(level);
    put(std::string_view("      ").substr(name.size()));
    put(name);
    put(" ");
    put(target);
    put(": ");
    put(file_name_of(file));
    put(":");
    char digits[12];
    std::size_t nd = 0;
    do {
        digits[sizeof digits - 1 - nd++] = static_cast<char>('0' + line % 10);
        line /= 10;
    } while (line != 0 && nd < sizeof digits);
    put({digits + sizeof digits - nd, nd});
    put(" ");
    used += escape_into(buffer + used, sizeof buffer - 1 - used, message);
    buffer[used++] = '\n';

    const int fd = writer->current_fd();
    if (fd >= 0) (void)write_all(fd, buffer, used);
}

}  // namespace detail

}  // namespace tolvarin::log
