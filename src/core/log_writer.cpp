// The asynchronous log writer and the rotation of the log files (see log_writer.hpp).
#include "core/log_writer.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/log_internal.hpp"

namespace tolvarin::log {

namespace detail {

bool write_all(int fd, const char* data, std::size_t size) noexcept {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A zero return for a non-empty request could make the loop spin for ever, so it counts as
        // an error, with errno set for the caller's report.
        if (n == 0) {
            errno = EIO;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace detail

namespace {

namespace fs = std::filesystem;

pid_t current_tid() noexcept {
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

int open_current(const fs::path& path) noexcept {
    int fd;
    do {
        // O_APPEND puts each write at the end of the file, whoever makes it, so the writer thread
        // and a direct write through current_fd() do not overwrite each other.
        fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// The archives present in `dir`, by number (a stray "tolvarin.0.log" or other names ignored).
std::expected<std::map<std::uint64_t, fs::path>, std::error_code> list_archives(
    const fs::path& dir) {
    std::map<std::uint64_t, fs::path> archives;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return std::unexpected(ec);
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::unexpected(ec);
        const auto n = parse_log_file_name(it->path().filename().native());
        if (n && *n != 0) archives.emplace(*n, it->path());
    }
    if (ec) return std::unexpected(ec);
    return archives;
}

}  // namespace

std::expected<std::unique_ptr<LogWriter>, std::string> LogWriter::start(Options options) {
    std::error_code ec;
    fs::create_directories(options.directory, ec);
    if (ec) {
        return std::unexpected(fmt::format("failed to create log directory: {}: {}",
                                           options.directory.string(), ec.message()));
    }
    const fs::path current = options.directory / current_file_name();
    const int fd = open_current(current);
    if (fd < 0) {
        return std::unexpected(fmt::format("failed to open current log: {}: {}", current.string(),
                                           std::strerror(errno)));
    }
    struct stat st{};
    // Bytes from earlier runs count toward the limit, so a file that is already full is rotated
    // before the first new record.
    const std::uint64_t size = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;

    // From here the writer owns `fd`: if the thread cannot be started, the destructor closes the
    // descriptor and skips the join.
    std::unique_ptr<LogWriter> writer(new LogWriter(std::move(options), fd, size));
    try {
        writer->thread_ = std::thread([w = writer.get()] { w->run(); });
    } catch (const std::system_error& e) {
        return std::unexpected(fmt::format("failed to spawn async appender thread: {}", e.what()));
    }
    return writer;
}

LogWriter::LogWriter(Options options, int fd, std::uint64_t size)
    : dir_(std::move(options.directory)),
      limit_(options.size_limit),
      report_(std::move(options.report)),
      fd_(fd),
      size_(size),
      offset_(local_utc_offset(std::chrono::system_clock::now())) {}

// run() returns only when the queue is empty, so the join also waits for the last records; the
// descriptor must stay open until then.
LogWriter::~LogWriter() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
    const int fd = fd_.exchange(-1);
    if (fd >= 0) ::close(fd);
}

void LogWriter::push(Record record) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(record));
        pushed_.fetch_add(1, std::memory_order_release);
    }
    wake_.notify_one();
}

bool LogWriter::flush(std::chrono::milliseconds limit) {
    if (on_writer_thread()) return false;
    std::unique_lock lock(mutex_);
    // Records pushed after this point are not waited for, so a steady stream from other threads
    // cannot hold the caller up.
    const std::uint64_t target = pushed_.load();
    return written_cv_.wait_for(lock, limit, [&] { return written_.load() >= target; });
}

bool LogWriter::wait_written_signal_safe(std::chrono::milliseconds limit) const noexcept {
    // Uses only atomics and nanosleep, since a signal handler may have interrupted a thread that
    // holds mutex_. The count is read once per step of 2 ms, so a limit of 200 ms means at most
    // 101 sleeps.
    const std::uint64_t target = pushed_.load();
    constexpr long kStepNs = 2'000'000;
    for (long waited = 0; waited <= limit.count() * 1'000'000; waited += kStepNs) {
        if (written_.load() >= target) return true;
        timespec step{0, kStepNs};
        ::nanosleep(&step, nullptr);
    }
    return written_.load() >= target;
}

bool LogWriter::on_writer_thread() const noexcept {
    return writer_tid_.load() == current_tid();
}

void LogWriter::run() {
    writer_tid_.store(current_tid());
    pthread_setname_np(pthread_self(), "log-writer");
    std::deque<Record> batch;
    for (;;) {
        std::uint64_t taken = 0;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;  // stopping, and everything is written
            // The whole queue is taken at once and written without the lock, so push() never waits
            // for the disk. `taken` is read under the same lock as the swap and thus counts
            // exactly the records up to the end of this batch.
            batch.swap(queue_);
            taken = pushed_.load();
        }
        write_batch(batch);
        batch.clear();
        {
            // Stored under the lock so that flush() cannot miss the notification between testing
            // the count and going to sleep.
            std::lock_guard lock(mutex_);
            written_.store(taken);
        }
        written_cv_.notify_all();
    }
}

void LogWriter::write_batch(std::deque<Record>& batch) {
    // Lines are gathered into one write, cut wherever the size check asks for a rotation.
    std::string pending;
    for (const Record& record : batch) {
        const std::int32_t offset = local_utc_offset(record.time);
        // Kept for the signal path, where localtime_r may not be called.
        offset_.store(offset);
        std::string line = format_line(record, offset);
        // The limit is tested before a line is added, so a file may pass it by its last line. With
        // a limit of 100 and 90 bytes in the file, a line of 30 still goes in; the next record
        // finds 120, has the pending text written and rotates.
        if (size_ + pending.size() >= limit_) {
            append(pending);
            pending.clear();
            if (size_ >= limit_) rotate();
        }
        pending += line;
    }
    append(pending);
}

void LogWriter::append(const std::string& bytes) {
    if (bytes.empty()) return;
    const int fd = fd_.load();
    if (fd < 0 || !detail::write_all(fd, bytes.data(), bytes.size())) {
        report(fmt::format("failed to append record: {}", std::strerror(fd < 0 ? EBADF : errno)));
        return;
    }
    size_ += bytes.size();
}

void LogWriter::rotate() {
    // 1. Note archives 1..4 in turn, up to the first that is missing.
    std::error_code ec;
    int noted = 0;
    while (noted < kArchivesKept && fs::exists(dir_ / archive_file_name(noted + 1), ec)) ++noted;

    // 2. Move them up by one, the highest first, so that nothing is overwritten.
    for (int n = noted; n >= 1; --n) {
        fs::rename(dir_ / archive_file_name(n), dir_ / archive_file_name(n + 1), ec);
        if (ec) report(fmt::format("failed to rotate log: {}", ec.message()));
    }

    // 3. The current file becomes archive 1. On failure the open file stays current.
    fs::rename(dir_ / current_file_name(), dir_ / archive_file_name(1), ec);
    if (ec) {
        report(fmt::format("failed to archive log: {}", ec.message()));
        // size_ is left at or above the limit, so the next record tries the rotation again.
        return;
    }

    // 4. Keep the four newest archives.
    auto archives = list_archives(dir_);
    if (!archives) {
        report(fmt::format("failed to delete oldest logs: {}", archives.error().message()));
    } else {
        while (archives->size() > static_cast<std::size_t>(kArchivesKept)) {
            // The map is ordered by number and a higher number is older, so the last entry goes
            // first. With archives 1 to 4 before the rotation there are now 1 to 5, and 5 is
            // deleted.
            auto oldest = std::prev(archives->end());
            fs::remove(oldest->second, ec);
            if (ec) report(fmt::format("failed to remove old log: {}", ec.message()));
            // Dropped from the map even if the removal failed, or the loop would not end.
            archives->erase(oldest);
        }
    }

    // 5. A fresh current file; until it opens, records go on into the archived one.
    const int fd = open_current(dir_ / current_file_name());
    if (fd < 0) {
        report(fmt::format("failed to rotate log writer: {}", std::strerror(errno)));
        return;
    }
    // The new descriptor is in place before the old one is closed, so fd_ never holds a closed
    // one.
    const int old = fd_.exchange(fd);
    if (old >= 0) ::close(old);
    size_ = 0;
}

void LogWriter::report(std::string_view text) const {
    if (report_) {
        report_(text);
        return;
    }
    std::string line(text);
    line += '\n';
    (void)detail::write_all(STDERR_FILENO, line.data(), line.size());
}

}  // namespace tolvarin::log
