// The transfer manager's tables, session creation and clean-up (see manager.hpp).
#include "rdp/transfer/manager.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <limits>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "platform/dir_at.hpp"
#include "platform/known_folders.hpp"
#include "platform/local_socket.hpp"
#include "platform/remove_tree.hpp"
#include "platform/wall_clock.hpp"
#include "rdp/transfer/path.hpp"

namespace tolvarin::rdp::transfer {
namespace {

namespace fs = platform::fs;

std::atomic<std::uint64_t> g_next_session_id{1};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

TransferError io_error(const fs::FsError& e) {
    return TransferError::io(e.message());
}

std::string upload_dir_name(TransferSessionId id) {
    return std::string(UPLOAD_DIR_PREFIX) + std::to_string(id.value);
}

// A directory chain below `parent`, each component made when missing; the last one stays open.
std::expected<platform::OwnedFd, TransferError> make_dirs_at(
    int parent, std::span<const std::string> components) {
    platform::OwnedFd current;
    int at = parent;
    for (const auto& c : components) {
        auto next = fs::make_dir_at(at, c);
        if (!next) return std::unexpected(io_error(next.error()));
        current = std::move(*next);
        at = current.get();
    }
    if (components.empty()) {
        const int copy = ::dup(parent);
        if (copy < 0) return std::unexpected(io_error(fs::FsError::from_errno(errno)));
        current = platform::OwnedFd(copy);
    }
    return current;
}

}  // namespace

std::string TransferSessionId::debug() const {
    return fmt::format("TransferSessionId({})", value);
}

std::string_view kind_text(TransferKind kind) {
    return kind == TransferKind::Upload ? "upload" : "download";
}

std::string session_folder_name(std::string_view id) {
    // The prefix keeps these apart from the "session_" folders the old-folder sweep removes.
    std::string out = "rdp-";
    const bool dots_only = id.find_first_not_of('.') == std::string_view::npos;
    for (const char ch : id) {
        const auto c = static_cast<unsigned char>(ch);
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                          (c == '.' && !dots_only);
        if (keep) {
            out += ch;
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

std::expected<std::filesystem::path, TransferError> clipboard_base_dir() {
    const auto env = platform::env_value("TMPDIR");
    std::filesystem::path tmp = env && env->front() == '/' ? std::filesystem::path(*env) : "/tmp";
    const std::filesystem::path user_dir = tmp / fmt::format("tolvarin-{}", ::getuid());
    if (auto ok = platform::ensure_private_dir(user_dir); !ok) {
        return std::unexpected(TransferError::io(ok.error().message()));
    }
    auto user_fd = fs::open_dir(user_dir);
    if (!user_fd) return std::unexpected(io_error(user_fd.error()));
    // The folder opened is the one that was checked: a swap in between would show here.
    struct stat st{};
    if (::fstat(user_fd->get(), &st) != 0 || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
        return std::unexpected(TransferError::io("refused " + user_dir.string() +
                                                 ": not a private folder of this user"));
    }
    auto base = fs::make_dir_at(user_fd->get(), "rdp-clipboard");
    if (!base) return std::unexpected(io_error(base.error()));
    return user_dir / "rdp-clipboard";
}

TransferManager::TransferManager(std::filesystem::path base_dir, std::string rdp_session_id,
                                 FreeSpace free_space)
    : base_dir_(std::move(base_dir)),
      rdp_session_id_(std::move(rdp_session_id)),
      free_space_(free_space ? std::move(free_space) : FreeSpace(fs::free_bytes)) {}

std::filesystem::path TransferManager::session_root() const {
    return base_dir_ / session_folder_name(rdp_session_id_);
}

std::expected<TransferSessionId, TransferError> TransferManager::create_download_session(
    std::span<const tessel::cliprdr::FileDescriptor> files,
    std::optional<std::uint32_t> clip_data_id) {
    const TransferSessionId id{g_next_session_id.fetch_add(1)};
    auto base = fs::open_dir(base_dir_);
    if (!base) return std::unexpected(io_error(base.error()));
    auto root = fs::make_dir_at(base->get(), session_folder_name(rdp_session_id_));
    if (!root) return std::unexpected(io_error(root.error()));
    auto download = fs::make_dir_at(root->get(), std::string(DOWNLOAD_DIR_NAME));
    if (!download) return std::unexpected(io_error(download.error()));
    // Files of the previous download go now, not earlier; links inside are removed, not
    // followed.
    if (auto emptied = fs::remove_contents(download->get()); !emptied) {
        return std::unexpected(io_error(emptied.error()));
    }
    const std::filesystem::path download_path = session_root() / DOWNLOAD_DIR_NAME;

    TransferSession session;
    session.clip_data_id = clip_data_id;
    session.id = id;
    session.kind = TransferKind::Download;
    std::set<std::filesystem::path> claimed;
    std::uint64_t total = 0;
    std::uint32_t index = 0;
    for (const auto& d : files) {
        const std::string listed = d.wire_name();
        auto relative = sanitize_relative_path(listed);
        if (!relative) return std::unexpected(relative.error());
        std::vector<std::string> parts = split_relative_path(*relative);
        std::filesystem::path target = download_path;
        for (const auto& p : parts) target /= p;

        TransferFile file;
        file.name = listed;
        file.index = index;
        if (d.attributes &&
            d.attributes->contains(tessel::cliprdr::ClipboardFileAttributes::DIRECTORY)) {
            auto dir = make_dirs_at(download->get(), parts);
            if (!dir) return std::unexpected(dir.error());
            file.size = 0;
            file.path = target;
            file.status = FileCompleted{};
            file.is_directory = true;
            session.files.emplace(index++, std::move(file));
            continue;
        }
        const std::string leaf = parts.back();
        parts.pop_back();
        auto parent = make_dirs_at(download->get(), parts);
        if (!parent) return std::unexpected(parent.error());
        const std::filesystem::path parent_path = target.parent_path();
        const int parent_fd = parent->get();
        auto name = resolve_filename_conflict(leaf, [&](const std::string& candidate) {
            return claimed.contains(parent_path / candidate) ||
                   fs::entry_exists_at(parent_fd, candidate);
        });
        file.size = d.file_size;
        if (!name) {
            // Every numbered name is taken: this entry fails rather than share a file.
            file.status = FileFailed{"no free file name"};
            session.files.emplace(index++, std::move(file));
            continue;
        }
        file.path = parent_path / *name;
        claimed.insert(*file.path);
        total = saturating_add(total, d.file_size.value_or(0));
        if (total > MAX_SESSION_BYTES) return std::unexpected(TransferError::quota_exceeded());
        session.files.emplace(index++, std::move(file));
    }

    auto free = free_space_(base->get());
    if (!free) return std::unexpected(io_error(free.error()));
    if (*free < saturating_add(total, DISK_SPACE_MARGIN)) {
        return std::unexpected(TransferError::insufficient_disk_space());
    }
    session.created_at = session.last_activity = std::chrono::steady_clock::now();
    std::unique_lock lock(sessions_mutex_);
    sessions_.insert_or_assign(id, std::move(session));
    return id;
}

std::expected<TransferSessionId, TransferError> TransferManager::create_upload_session(
    std::vector<TransferFile> files) {
    const TransferSessionId id{g_next_session_id.fetch_add(1)};
    TransferSession session;
    session.id = id;
    session.kind = TransferKind::Upload;
    std::uint64_t total = 0;
    std::uint32_t index = 0;
    for (auto& f : files) {
        total = saturating_add(total, f.is_directory ? 0 : f.size.value_or(0));
        if (total > MAX_SESSION_BYTES) return std::unexpected(TransferError::quota_exceeded());
        f.index = index;
        f.status = FilePending{};
        f.bytes_received = 0;
        f.stream_id = 0;
        session.files.emplace(index++, std::move(f));
    }
    session.created_at = session.last_activity = std::chrono::steady_clock::now();
    std::unique_lock lock(sessions_mutex_);
    sessions_.insert_or_assign(id, std::move(session));
    return id;
}

std::expected<std::filesystem::path, TransferError> TransferManager::session_dir(
    TransferSessionId id) const {
    std::optional<TransferKind> kind;
    {
        std::shared_lock lock(sessions_mutex_);
        if (auto it = sessions_.find(id); it != sessions_.end()) kind = it->second.kind;
    }
    if (!kind) return std::unexpected(TransferError::session_not_found());
    const std::filesystem::path dir =
        session_root() /
        (*kind == TransferKind::Download ? std::string(DOWNLOAD_DIR_NAME) : upload_dir_name(id));
    auto meta = fs::metadata(dir, false);
    if (!meta || !meta->is_dir() || meta->is_symlink()) {
        return std::unexpected(TransferError::session_not_found());
    }
    return dir;
}

std::optional<TransferSession> TransferManager::session(TransferSessionId id) const {
    std::shared_lock lock(sessions_mutex_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return std::nullopt;
    return it->second;
}

std::vector<TransferSessionId> TransferManager::session_ids(TransferKind kind) const {
    std::shared_lock lock(sessions_mutex_);
    std::vector<TransferSessionId> ids;
    for (const auto& [id, session] : sessions_)
        if (session.kind == kind) ids.push_back(id);
    return ids;
}

std::size_t TransferManager::session_count() const {
    std::shared_lock lock(sessions_mutex_);
    return sessions_.size();
}

std::expected<void, TransferError> TransferManager::set_file_stream_id(TransferSessionId id,
                                                                       std::uint32_t index,
                                                                       std::uint32_t stream_id) {
    std::unique_lock lock(sessions_mutex_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return std::unexpected(TransferError::session_not_found());
    auto file = it->second.files.find(index);
    if (file == it->second.files.end()) return std::unexpected(TransferError::file_not_found());
    file->second.stream_id = stream_id;
    return {};
}

void TransferManager::register_download_stream(std::uint32_t stream_id, TransferSessionId id) {
    std::unique_lock lock(download_streams_mutex_);
    download_streams_.insert_or_assign(stream_id, id);
}

void TransferManager::unregister_download_stream(std::uint32_t stream_id) {
    std::unique_lock lock(download_streams_mutex_);
    download_streams_.erase(stream_id);
}

void TransferManager::register_upload_stream(std::uint32_t stream_id, TransferSessionId id) {
    std::unique_lock lock(upload_streams_mutex_);
    upload_streams_.try_emplace(stream_id, id);
}

bool TransferManager::with_session(TransferSessionId id,
                                   const std::function<void(const TransferSession&)>& look) const {
    std::shared_lock lock(sessions_mutex_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return false;
    look(it->second);
    return true;
}

std::optional<TransferManager::FileView> TransferManager::file_of(TransferSessionId id,
                                                                  std::uint32_t index) const {
    std::shared_lock lock(sessions_mutex_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return std::nullopt;
    auto file = it->second.files.find(index);
    if (file == it->second.files.end()) return std::nullopt;
    return FileView{it->second.kind, it->second.clip_data_id, file->second};
}

bool TransferManager::update_file(TransferSessionId id, std::uint32_t index,
                                  const std::function<void(TransferFile&)>& change) {
    std::unique_lock lock(sessions_mutex_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return false;
    auto file = it->second.files.find(index);
    if (file == it->second.files.end()) return false;
    change(file->second);
    return true;
}

std::optional<std::pair<TransferSessionId, std::uint32_t>> TransferManager::find_download_by_stream(
    std::uint32_t stream_id) const {
    std::optional<TransferSessionId> registered;
    {
        std::shared_lock lock(download_streams_mutex_);
        if (auto it = download_streams_.find(stream_id); it != download_streams_.end()) {
            registered = it->second;
        }
    }
    std::shared_lock lock(sessions_mutex_);
    if (registered) {
        if (auto it = sessions_.find(*registered); it != sessions_.end()) {
            for (const auto& [index, file] : it->second.files) {
                if (file.stream_id == stream_id) return std::pair{*registered, index};
            }
        }
    }
    if (stream_id != 0) {
        for (const auto& [id, session] : sessions_) {
            if (session.kind != TransferKind::Download) continue;
            for (const auto& [index, file] : session.files) {
                if (file.stream_id == stream_id) return std::pair{id, index};
            }
        }
    }
    TLOG_WARN(MANAGER_TARGET, "No download session found for stream_id={}{}", stream_id,
              log_suffix());
    return std::nullopt;
}

void TransferManager::mark_file_failed(TransferSessionId id, std::uint32_t index,
                                       std::string reason) {
    std::unique_lock lock(sessions_mutex_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return;
    auto file = it->second.files.find(index);
    if (file == it->second.files.end()) return;
    file->second.status = FileFailed{std::move(reason)};
}

void TransferManager::register_download_range(std::uint32_t stream_id, const DownloadRange& range) {
    {
        std::lock_guard lock(download_ranges_mutex_);
        download_ranges_.insert_or_assign(stream_id, range);
    }
    register_download_stream(stream_id, range.session);
}

std::optional<DownloadRange> TransferManager::take_download_range(std::uint32_t stream_id) {
    std::optional<DownloadRange> range;
    {
        std::lock_guard lock(download_ranges_mutex_);
        auto it = download_ranges_.find(stream_id);
        if (it == download_ranges_.end()) return std::nullopt;
        range = it->second;
        download_ranges_.erase(it);
    }
    // The file's own stream stays: it names the file until the file is done.
    if (stream_id != range->file_stream) unregister_download_stream(stream_id);
    return range;
}

std::size_t TransferManager::ghost_download_ranges(TransferSessionId id, std::uint32_t index) {
    std::vector<std::uint32_t> streams;
    {
        std::lock_guard lock(download_ranges_mutex_);
        std::erase_if(download_ranges_, [&](const auto& e) {
            if (e.second.session != id || e.second.index != index) return false;
            streams.push_back(e.first);
            return true;
        });
    }
    if (streams.empty()) return 0;
    {
        std::unique_lock lock(ghost_streams_mutex_);
        ghost_streams_.insert(streams.begin(), streams.end());
    }
    std::unique_lock lock(download_streams_mutex_);
    for (auto s : streams) download_streams_.erase(s);
    return streams.size();
}

std::size_t TransferManager::download_range_count() const {
    std::lock_guard lock(download_ranges_mutex_);
    return download_ranges_.size();
}

void TransferManager::touch(TransferSessionId id, std::chrono::steady_clock::time_point now) {
    std::unique_lock lock(sessions_mutex_);
    if (auto it = sessions_.find(id); it != sessions_.end() && now > it->second.last_activity) {
        it->second.last_activity = now;
    }
}

std::expected<void, TransferError> TransferManager::cleanup_session(TransferSessionId id) {
    TransferKind kind{};
    std::vector<std::uint32_t> streams;
    {
        std::shared_lock lock(sessions_mutex_);
        auto it = sessions_.find(id);
        if (it == sessions_.end()) return std::unexpected(TransferError::session_not_found());
        kind = it->second.kind;
        for (const auto& [index, file] : it->second.files) {
            if (file.stream_id != 0) streams.push_back(file.stream_id);
        }
    }
    if (kind == TransferKind::Download) {
        for (auto s : streams) cleanup_download_writer(s);
        {
            // Ranges in flight carry streams of their own: they become ghosts below.
            std::lock_guard lock(download_ranges_mutex_);
            std::erase_if(download_ranges_, [&](const auto& e) {
                if (e.second.session != id) return false;
                if (e.first != e.second.file_stream) streams.push_back(e.first);
                return true;
            });
        }
        std::vector<std::uint32_t> outstanding;
        {
            std::shared_lock lock(download_streams_mutex_);
            for (auto s : streams) {
                if (download_streams_.contains(s)) outstanding.push_back(s);
            }
        }
        if (!outstanding.empty()) {
            std::unique_lock lock(ghost_streams_mutex_);
            ghost_streams_.insert(outstanding.begin(), outstanding.end());
        }
        std::unique_lock lock(download_streams_mutex_);
        for (auto s : streams) download_streams_.erase(s);
    } else {
        {
            std::unique_lock lock(upload_streams_mutex_);
            for (auto s : streams) upload_streams_.erase(s);
            std::erase_if(upload_streams_, [&](const auto& e) { return e.second == id; });
        }
        {
            std::lock_guard lock(upload_readers_mutex_);
            std::erase_if(upload_readers_, [&](const auto& e) { return e.second->session == id; });
        }
        std::lock_guard lock(upload_locks_mutex_);
        std::erase_if(upload_locks_, [&](const auto& e) { return e.second == id; });
    }
    {
        std::unique_lock lock(sessions_mutex_);
        sessions_.erase(id);
    }
    if (kind == TransferKind::Upload) {
        const std::string name = upload_dir_name(id);
        auto root = fs::open_dir(session_root());
        if (root && fs::entry_exists_at(root->get(), name)) {
            if (auto removed = fs::remove_tree_at(root->get(), name); !removed) {
                TLOG_WARN(MANAGER_TARGET, "Failed to delete temporary directory {}: {}{}",
                          (session_root() / name).string(), removed.error().message(),
                          log_suffix());
            }
        }
    }
    return {};
}

std::size_t TransferManager::cleanup_sessions_of_kind(TransferKind kind) {
    std::vector<TransferSessionId> ids;
    {
        std::shared_lock lock(sessions_mutex_);
        for (const auto& [id, session] : sessions_) {
            if (session.kind == kind) ids.push_back(id);
        }
    }
    for (auto id : ids) {
        if (auto r = cleanup_session(id); !r) {
            TLOG_WARN(MANAGER_TARGET, "Failed to cleanup {} session {}: {}{}", kind_text(kind),
                      id.debug(), r.error().to_string(), log_suffix());
        }
    }
    return ids.size();
}

std::shared_ptr<DownloadWriterSlot> TransferManager::download_writer(std::uint32_t stream_id) {
    WriterShard& shard = download_writers_[stream_id % WRITER_SHARDS];
    std::lock_guard lock(shard.mutex);
    auto& slot = shard.slots[stream_id];
    if (!slot) slot = std::make_shared<DownloadWriterSlot>();
    return slot;
}

bool TransferManager::has_download_writer(std::uint32_t stream_id) const {
    const WriterShard& shard = download_writers_[stream_id % WRITER_SHARDS];
    std::lock_guard lock(shard.mutex);
    return shard.slots.contains(stream_id);
}

void TransferManager::cleanup_download_writer(std::uint32_t stream_id) {
    std::shared_ptr<DownloadWriterSlot> slot;
    {
        WriterShard& shard = download_writers_[stream_id % WRITER_SHARDS];
        std::lock_guard lock(shard.mutex);
        auto it = shard.slots.find(stream_id);
        if (it == shard.slots.end()) return;
        slot = std::move(it->second);
        shard.slots.erase(it);
    }
    std::optional<DownloadWriter> writer;
    {
        std::lock_guard lock(slot->mutex);  // a chunk being written finishes first
        writer = std::exchange(slot->writer, std::nullopt);
    }
    if (!writer) return;
    if (auto r = writer->flush(); !r) {
        TLOG_WARN(MANAGER_TARGET, "cleanup_download_writer: flush failed for stream {}: {}{}",
                  stream_id, r.error().to_string(), log_suffix());
    }
}

std::expected<std::shared_ptr<const UploadReader>, TransferError> TransferManager::upload_reader(
    std::uint32_t stream_id, std::uint32_t index, TransferSessionId session,
    const std::filesystem::path& path) {
    const std::pair key{stream_id, index};
    {
        std::lock_guard lock(upload_readers_mutex_);
        if (auto it = upload_readers_.find(key); it != upload_readers_.end()) return it->second;
    }
    // Opened outside the lock; a reader another task inserted meanwhile wins.
    auto fd = fs::open_file(path, fs::OpenSwitches{.read = true});
    if (!fd) return std::unexpected(io_error(fd.error()));
    auto reader = std::make_shared<const UploadReader>(UploadReader{std::move(*fd), session});
    std::lock_guard lock(upload_readers_mutex_);
    return upload_readers_.try_emplace(key, std::move(reader)).first->second;
}

void TransferManager::remove_upload_reader(std::uint32_t stream_id, std::uint32_t index) {
    std::lock_guard lock(upload_readers_mutex_);
    upload_readers_.erase(std::pair{stream_id, index});
}

std::size_t TransferManager::upload_reader_count() const {
    std::lock_guard lock(upload_readers_mutex_);
    return upload_readers_.size();
}

std::optional<TransferSessionId> TransferManager::latest_upload_session() const {
    std::shared_lock lock(sessions_mutex_);
    std::optional<TransferSessionId> best;
    std::chrono::steady_clock::time_point best_at{};
    for (const auto& [id, session] : sessions_) {
        if (session.kind != TransferKind::Upload) continue;
        // Equal creation times: the higher id was made later.
        if (!best || session.created_at > best_at ||
            (session.created_at == best_at && id.value > best->value)) {
            best = id;
            best_at = session.created_at;
        }
    }
    return best;
}

void TransferManager::bind_upload_lock(std::uint32_t clip_data_id) {
    auto latest = latest_upload_session();
    if (!latest) return;
    std::lock_guard lock(upload_locks_mutex_);
    upload_locks_.insert_or_assign(clip_data_id, *latest);
}

void TransferManager::release_upload_lock(std::uint32_t clip_data_id) {
    std::lock_guard lock(upload_locks_mutex_);
    upload_locks_.erase(clip_data_id);
}

std::optional<TransferSessionId> TransferManager::upload_session_for(
    std::optional<std::uint32_t> clip_data_id) const {
    if (clip_data_id) {
        std::lock_guard lock(upload_locks_mutex_);
        if (auto it = upload_locks_.find(*clip_data_id); it != upload_locks_.end()) {
            return it->second;
        }
    }
    return latest_upload_session();
}

std::optional<DownloadWriter> TransferManager::take_download_writer(std::uint32_t stream_id) {
    std::shared_ptr<DownloadWriterSlot> slot;
    {
        WriterShard& shard = download_writers_[stream_id % WRITER_SHARDS];
        std::lock_guard lock(shard.mutex);
        auto it = shard.slots.find(stream_id);
        if (it == shard.slots.end()) return std::nullopt;
        slot = std::move(it->second);
        shard.slots.erase(it);
    }
    std::lock_guard lock(slot->mutex);
    return std::exchange(slot->writer, std::nullopt);
}

bool TransferManager::take_ghost_stream(std::uint32_t stream_id) {
    std::unique_lock lock(ghost_streams_mutex_);
    return ghost_streams_.erase(stream_id) != 0;
}

std::size_t TransferManager::ghost_stream_count() const {
    std::shared_lock lock(ghost_streams_mutex_);
    return ghost_streams_.size();
}

bool TransferManager::is_ghost_stream(std::uint32_t stream_id) const {
    std::shared_lock lock(ghost_streams_mutex_);
    return ghost_streams_.contains(stream_id);
}

void TransferManager::clear_ghost_streams() {
    std::unique_lock lock(ghost_streams_mutex_);
    ghost_streams_.clear();
}

void TransferManager::cleanup_tick(std::chrono::steady_clock::time_point now) {
    std::vector<TransferSessionId> stale;
    {
        std::shared_lock lock(sessions_mutex_);
        for (const auto& [id, session] : sessions_) {
            // Counted from the last activity, so a long transfer that keeps moving stays.
            const auto idle = now > session.last_activity ? now - session.last_activity
                                                          : std::chrono::steady_clock::duration{};
            if (idle > STALE_SESSION_AGE) stale.push_back(id);
        }
    }
    for (auto id : stale) {
        if (auto r = cleanup_session(id); !r) {
            TLOG_WARN(MANAGER_TARGET, "Failed to cleanup stale session {}: {}{}", id.debug(),
                      r.error().to_string(), log_suffix());
        }
    }
    clear_ghost_streams();
}

boost::asio::awaitable<void> TransferManager::cleanup_loop() {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (;;) {
        co_await runtime::run_blocking([this] { cleanup_tick(); });
        timer.expires_after(CLEANUP_INTERVAL);
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
}

std::expected<void, TransferError> TransferManager::cleanup_old_temp_dirs(
    std::chrono::seconds max_age) {
    auto base = fs::open_dir(base_dir_);
    if (!base) {
        if (base.error().kind == fs::ErrorKind::NotFound) return {};
        return std::unexpected(TransferError::internal("read temp dir: " + base.error().message()));
    }
    const auto now_ms = static_cast<std::int64_t>(platform::unix_time_millis());
    const std::int64_t max_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(max_age).count();
    // Removes the old upload folders among `entries` of the open folder `dir`.
    auto sweep = [&](int dir, const std::filesystem::path& dir_path,
                     const std::vector<fs::DirEntryAt>& entries) {
        for (const auto& e : entries) {
            if (!e.is_dir || !e.name.starts_with(UPLOAD_DIR_PREFIX) ||
                e.name == DOWNLOAD_DIR_NAME) {
                continue;
            }
            if (e.last_write_unix_ms > now_ms || now_ms - e.last_write_unix_ms <= max_ms) continue;
            if (auto r = fs::remove_tree_at(dir, e.name); !r) {
                TLOG_WARN(MANAGER_TARGET, "Failed to remove old temp dir {}: {}{}",
                          (dir_path / e.name).string(), r.error().message(), log_suffix());
            }
        }
    };
    auto entries = fs::list_dir_at(base->get());
    if (!entries) {
        return std::unexpected(
            TransferError::internal("read temp dir: " + entries.error().message()));
    }
    sweep(base->get(), base_dir_, *entries);
    for (const auto& e : *entries) {
        if (!e.is_dir || e.name.starts_with(UPLOAD_DIR_PREFIX)) continue;
        auto session_dir = fs::open_dir_at(base->get(), e.name);
        if (!session_dir) continue;  // vanished or not ours to enter
        auto inner = fs::list_dir_at(session_dir->get());
        if (!inner) {
            return std::unexpected(
                TransferError::internal("read entry: " + inner.error().message()));
        }
        sweep(session_dir->get(), base_dir_ / e.name, *inner);
    }
    return {};
}

}  // namespace tolvarin::rdp::transfer
