// The clipboard file transfers of one RDP session: a download session for every server file
// list the client fetches, an upload session for every local list it offers; the folders under
// the private temporary folder, the quota and free-space checks, the tables that tie clipboard
// streams to sessions, and the clean-up of sessions and of old folders.
//
// Folders: <temporary folder>/tolvarin-<uid> (0700, ours; see clipboard_base_dir)
//            /rdp-clipboard                         base_dir
//              /rdp-<RDP session id, encoded>       this session's folder
//                /session_download                  the one folder of every download
//                /session_<n>                       an upload session's folder
// Every folder below base_dir is made and entered relative to its parent's descriptor without
// following links, so nothing a file list names can lead outside its session's folder.
//
// Threads: every operation may run on any thread; each table has a lock of its own, held only
// for the table's own work (never across file-system calls) and never two at once. The calls
// that touch the file system block: run them on the blocking pool.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/local_fs.hpp"
#include "rdp/transfer/download_writer.hpp"
#include "rdp/transfer/error.hpp"
#include "tessel/cliprdr/file_list.hpp"

namespace tolvarin::rdp::transfer {

inline constexpr std::string_view MANAGER_TARGET = "tolvarin_desktop_lib::rdp::transfer::manager";
inline constexpr std::string_view DOWNLOAD_DIR_NAME = "session_download";
inline constexpr std::string_view UPLOAD_DIR_PREFIX = "session_";

// Buffer size of writers and readers, and the size of the ranges asked for.
inline constexpr std::uint64_t CHUNK_SIZE = 131'072;
// The largest total of file sizes in one session (10 GiB).
inline constexpr std::uint64_t MAX_SESSION_BYTES = 10'737'418'240;
// Room left free on the volume beyond a download's total (100 MiB).
inline constexpr std::uint64_t DISK_SPACE_MARGIN = 104'857'600;
// A session without activity for this long is removed by the clean-up loop.
inline constexpr std::chrono::seconds STALE_SESSION_AGE{3600};
inline constexpr std::chrono::seconds CLEANUP_INTERVAL{300};
// Folders of earlier runs older than this are removed once per RDP session.
inline constexpr std::chrono::seconds OLD_DIR_MAX_AGE{86'400};

// A number from one process-wide counter that starts at 1.
struct TransferSessionId {
    std::uint64_t value = 0;
    auto operator<=>(const TransferSessionId&) const = default;
    // "TransferSessionId(7)"
    [[nodiscard]] std::string debug() const;
};
struct TransferSessionIdHash {
    std::size_t operator()(TransferSessionId id) const noexcept {
        return std::hash<std::uint64_t>{}(id.value);
    }
};

enum class TransferKind : std::uint8_t { Upload = 0, Download = 1 };
// "upload", "download"
[[nodiscard]] std::string_view kind_text(TransferKind kind);

struct FilePending {
    bool operator==(const FilePending&) const = default;
};
struct FileCompleted {
    bool operator==(const FileCompleted&) const = default;
};
struct FileFailed {
    std::string reason;
    bool operator==(const FileFailed&) const = default;
};
using FileStatus = std::variant<FilePending, FileCompleted, FileFailed>;

struct TransferFile {
    std::optional<std::uint64_t> size;
    std::string name;  // as listed (downloads: as the server sent it)
    std::optional<std::filesystem::path> path;
    FileStatus status = FilePending{};
    std::uint64_t bytes_received = 0;
    std::uint32_t index = 0;
    std::uint32_t stream_id = 0;  // 0: none yet
    bool is_directory = false;
    // Downloads: the end of the ranges asked for so far (bytes_received lags behind it by what
    // is in flight).
    std::uint64_t bytes_requested = 0;
};

// One range request of a download in flight. Every range has a stream id of its own, so its
// answer, which names only the stream, says where its bytes go, whatever order the answers
// take; the first range of a file uses the file's own stream id.
struct DownloadRange {
    TransferSessionId session;
    std::uint32_t index = 0;        // the file
    std::uint32_t file_stream = 0;  // the file's own stream, the key of its writer
    std::uint64_t position = 0;
    std::uint32_t length = 0;
};

struct TransferSession {
    std::optional<std::uint32_t> clip_data_id;  // the server lock a download belongs to
    std::chrono::steady_clock::time_point created_at;
    std::chrono::steady_clock::time_point last_activity;
    std::unordered_map<std::uint32_t, TransferFile> files;
    TransferSessionId id;
    TransferKind kind = TransferKind::Download;
};

// <$TMPDIR or /tmp>/tolvarin-<uid>/rdp-clipboard, made when missing. The per-user folder
// must be a real directory of this user with mode 0700 (checked with lstat; a link or
// another user's folder is refused, never fixed); the last folder is made beneath it.
[[nodiscard]] std::expected<std::filesystem::path, TransferError> clipboard_base_dir();

// The folder name of an RDP session id: "rdp-", then the id with letters, digits, "-", "_" and
// "." (but not an id of dots only) kept and every other byte as "%XX", so no id names a path.
[[nodiscard]] std::string session_folder_name(std::string_view rdp_session_id);

// An upload stream's open local file, read by position (pread), so requests of one stream
// overlapping in time each read their own range without a shared file position.
struct UploadReader {
    platform::OwnedFd fd;
    TransferSessionId session;
};

// A download stream's writer slot: empty until the first chunk opens the file.
struct DownloadWriterSlot {
    std::mutex mutex;
    std::optional<DownloadWriter> writer;
};

class TransferManager {
  public:
    // How the free space of base_dir's volume is read (tests replace it).
    using FreeSpace = std::function<std::expected<std::uint64_t, platform::fs::FsError>(int fd)>;

    TransferManager(std::filesystem::path base_dir, std::string rdp_session_id,
                    FreeSpace free_space = {});

    [[nodiscard]] const std::filesystem::path& base_dir() const noexcept { return base_dir_; }
    // base_dir / the session's folder.
    [[nodiscard]] std::filesystem::path session_root() const;
    [[nodiscard]] const std::string& rdp_session_id() const noexcept { return rdp_session_id_; }

    // Empties "session_download", maps every descriptor (its relative path and name, "\"
    // separated) below it: directories are made; files get a free name (two entries of one
    // list never share one; an entry with no free name left is Failed). Then the quota and
    // the free space (the total plus 100 MiB). A failure leaves no session behind.
    [[nodiscard]] std::expected<TransferSessionId, TransferError> create_download_session(
        std::span<const tessel::cliprdr::FileDescriptor> files,
        std::optional<std::uint32_t> clip_data_id);
    // Inserts an upload session of scanned local files (index = position); the total of the
    // sizes above max_session_bytes is QuotaExceeded.
    [[nodiscard]] std::expected<TransferSessionId, TransferError> create_upload_session(
        std::vector<TransferFile> files);

    // The session's folder; SessionNotFound when there is no such session or no folder.
    [[nodiscard]] std::expected<std::filesystem::path, TransferError> session_dir(
        TransferSessionId id) const;
    // A copy of the session, or nothing.
    [[nodiscard]] std::optional<TransferSession> session(TransferSessionId id) const;
    [[nodiscard]] std::size_t session_count() const;
    // The ids of the sessions of one kind, in no particular order.
    [[nodiscard]] std::vector<TransferSessionId> session_ids(TransferKind kind) const;
    // Runs `look` on the session under the table's shared lock (no copy); false when there is
    // no such session. `look` must not call back into the manager.
    bool with_session(TransferSessionId id,
                      const std::function<void(const TransferSession&)>& look) const;
    // What a transfer needs of one file: the session's kind and lock, and a copy of the file.
    struct FileView {
        TransferKind kind = TransferKind::Download;
        std::optional<std::uint32_t> clip_data_id;
        TransferFile file;
    };
    [[nodiscard]] std::optional<FileView> file_of(TransferSessionId id, std::uint32_t index) const;
    // Changes one file under the table's exclusive lock; false when session or file is missing.
    bool update_file(TransferSessionId id, std::uint32_t index,
                     const std::function<void(TransferFile&)>& change);

    [[nodiscard]] std::expected<void, TransferError> set_file_stream_id(TransferSessionId id,
                                                                        std::uint32_t index,
                                                                        std::uint32_t stream_id);
    void register_download_stream(std::uint32_t stream_id, TransferSessionId id);
    void unregister_download_stream(std::uint32_t stream_id);
    // Records the stream's session unless the stream is already recorded.
    void register_upload_stream(std::uint32_t stream_id, TransferSessionId id);
    // The session and file index of a download stream: the stream table first, then every
    // download session's files.
    [[nodiscard]] std::optional<std::pair<TransferSessionId, std::uint32_t>>
    find_download_by_stream(std::uint32_t stream_id) const;
    void mark_file_failed(TransferSessionId id, std::uint32_t index, std::string reason);
    // Records a range in flight, and its stream in the stream table.
    void register_download_range(std::uint32_t stream_id, const DownloadRange& range);
    // Removes and hands out the range an answer on `stream_id` belongs to (and the stream's
    // table entry); nothing for a stream that carries no range.
    [[nodiscard]] std::optional<DownloadRange> take_download_range(std::uint32_t stream_id);
    // The file's ranges still in flight become ghost streams (their late answers are dropped);
    // the number of them.
    std::size_t ghost_download_ranges(TransferSessionId id, std::uint32_t index);
    [[nodiscard]] std::size_t download_range_count() const;
    // Moves the session's last activity to `now` (a chunk written or served).
    void touch(TransferSessionId id,
               std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

    // Removes the session and its streams; a download's streams still awaiting an answer
    // become ghost streams; an upload's folder is removed (a failure is logged only).
    [[nodiscard]] std::expected<void, TransferError> cleanup_session(TransferSessionId id);
    std::size_t cleanup_download_sessions() {
        return cleanup_sessions_of_kind(TransferKind::Download);
    }
    std::size_t cleanup_upload_sessions() { return cleanup_sessions_of_kind(TransferKind::Upload); }
    // The stream's writer slot, inserted empty when the stream has none.
    [[nodiscard]] std::shared_ptr<DownloadWriterSlot> download_writer(std::uint32_t stream_id);
    [[nodiscard]] bool has_download_writer(std::uint32_t stream_id) const;
    // Removes the stream's slot and flushes its writer, if any (a failure is logged), which
    // then closes the file.
    void cleanup_download_writer(std::uint32_t stream_id);
    // Removes the stream's slot and hands its writer out (waiting for a chunk being written).
    [[nodiscard]] std::optional<DownloadWriter> take_download_writer(std::uint32_t stream_id);

    // The reader of (stream id, file index), opening `path` for reading when there is none;
    // two callers racing get the same reader. Io when the file cannot be opened.
    [[nodiscard]] std::expected<std::shared_ptr<const UploadReader>, TransferError> upload_reader(
        std::uint32_t stream_id, std::uint32_t index, TransferSessionId session,
        const std::filesystem::path& path);
    // Forgets the reader; the file closes when its last holder lets go.
    void remove_upload_reader(std::uint32_t stream_id, std::uint32_t index);
    [[nodiscard]] std::size_t upload_reader_count() const;

    // The server locked the local list: `clip_data_id` names the upload session made last.
    // Without any upload session nothing is bound.
    void bind_upload_lock(std::uint32_t clip_data_id);
    void release_upload_lock(std::uint32_t clip_data_id);
    // The upload session a request is served from: the one its lock names, else (no id, or an
    // id never bound) the upload session made last; nothing when there is none.
    [[nodiscard]] std::optional<TransferSessionId> upload_session_for(
        std::optional<std::uint32_t> clip_data_id) const;

    [[nodiscard]] std::size_t ghost_stream_count() const;
    [[nodiscard]] bool is_ghost_stream(std::uint32_t stream_id) const;
    // Removes the stream from the ghost streams; true when it was one.
    bool take_ghost_stream(std::uint32_t stream_id);
    void clear_ghost_streams();

    // One tick of the clean-up loop: sessions idle for more than an hour go, then the ghost
    // streams are forgotten.
    void cleanup_tick(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
    // Every 300 s, the first tick at once, until the task is stopped (its work runs on the
    // blocking pool).
    boost::asio::awaitable<void> cleanup_loop();

    // Removes "session_<n>" folders (never "session_download") older than `max_age` by their
    // last write, in every RDP session's folder below base_dir and directly in it. Links are
    // never followed. Listing failures end it (Internal); a failed removal is logged.
    [[nodiscard]] std::expected<void, TransferError> cleanup_old_temp_dirs(
        std::chrono::seconds max_age);

  private:
    std::size_t cleanup_sessions_of_kind(TransferKind kind);
    [[nodiscard]] std::optional<TransferSessionId> latest_upload_session() const;
    [[nodiscard]] std::string log_suffix() const { return ", id: " + rdp_session_id_; }

    std::filesystem::path base_dir_;
    std::string rdp_session_id_;
    FreeSpace free_space_;

    mutable std::shared_mutex sessions_mutex_;
    std::unordered_map<TransferSessionId, TransferSession, TransferSessionIdHash> sessions_;
    mutable std::shared_mutex upload_streams_mutex_;
    std::unordered_map<std::uint32_t, TransferSessionId> upload_streams_;
    mutable std::shared_mutex download_streams_mutex_;
    std::unordered_map<std::uint32_t, TransferSessionId> download_streams_;
    // Sharded, so that chunks of different streams never wait on one lock.
    static constexpr std::size_t WRITER_SHARDS = 16;
    struct WriterShard {
        mutable std::mutex mutex;
        std::unordered_map<std::uint32_t, std::shared_ptr<DownloadWriterSlot>> slots;
    };
    std::array<WriterShard, WRITER_SHARDS> download_writers_;
    struct ReaderKeyHash {
        std::size_t operator()(std::pair<std::uint32_t, std::uint32_t> k) const noexcept {
            return std::hash<std::uint64_t>{}((std::uint64_t{k.first} << 32) | k.second);
        }
    };
    mutable std::mutex upload_readers_mutex_;
    std::unordered_map<std::pair<std::uint32_t, std::uint32_t>, std::shared_ptr<const UploadReader>,
                       ReaderKeyHash>
        upload_readers_;
    mutable std::mutex upload_locks_mutex_;
    std::unordered_map<std::uint32_t, TransferSessionId> upload_locks_;
    mutable std::mutex download_ranges_mutex_;
    std::unordered_map<std::uint32_t, DownloadRange> download_ranges_;
    mutable std::shared_mutex ghost_streams_mutex_;
    std::unordered_set<std::uint32_t> ghost_streams_;
};

}  // namespace tolvarin::rdp::transfer
