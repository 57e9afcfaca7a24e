// g++ 12 reports asio's coroutine frame allocator as mismatched when frames are inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "file/core/listing.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "corvash/sftp/cursor.hpp"
#include "file/core/file_ops.hpp"

namespace tolvarin::file {

namespace {

namespace fs = platform::fs;
constexpr std::string_view kSftpTarget = "tolvarin_desktop_lib::file::sftp";
constexpr std::string_view kLocalTarget = "tolvarin_desktop_lib::file::local";

std::string lossy(std::string_view raw) {
    return corvash::sftp::utf8_lossy(
        std::span(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
}

// One step of the enumeration, on the blocking pool: the next entry that survives the hidden
// rule and the filter, nothing at the end.
struct LocalStep {
    std::optional<FileInfo> info;
    bool end = false;
};

}  // namespace

std::expected<Glob, CommandError> compile_filter(const std::string& filter) {
    auto g = Glob::compile(filter);
    if (!g)
        return std::unexpected(CommandError::invalid_parameter(
            fmt::format("filter parse failed: {}", g.error().to_string())));
    return std::move(*g);
}

boost::asio::awaitable<std::expected<void, CommandError>> list_remote(
    std::shared_ptr<SftpChannel> channel, std::string id, ListRequest request) {
    const std::string filter = request.filter.value_or("*");
    const bool show_hidden = request.show_hidden.value_or(true);
    auto glob = compile_filter(filter);
    if (!glob) co_return std::unexpected(std::move(glob.error()));
    auto dir = co_await channel->sftp().list_directory(request.path);
    if (!dir)
        co_return std::unexpected(CommandError::internal_error(
            fmt::format("Error: {}", corvash::sftp::client::to_string(dir.error()))));
    std::vector<FileInfo> kept;
    while (auto entry = dir->next_entry()) {
        if (!show_hidden && !entry->name.empty() && entry->name.front() == '.') continue;
        if (!glob->matches(entry->name)) continue;
        auto info = file_info(Metadata(std::move(entry->attrs)), std::move(entry->name));
        if (!info) {
            TLOG_WARN(kSftpTarget, "sftp_list get file info err: {}", info.error().to_string());
            continue;
        }
        kept.push_back(std::move(*info));
    }
    for (std::size_t at = 0; at < kept.size(); at += kListSlice) {
        const std::size_t end = std::min(kept.size(), at + kListSlice);
        std::vector<FileInfo> slice(
            std::make_move_iterator(kept.begin() + static_cast<std::ptrdiff_t>(at)),
            std::make_move_iterator(kept.begin() + static_cast<std::ptrdiff_t>(end)));
        if (auto sent = entries_json_response(request.channel, std::move(slice)); !sent)
            TLOG_WARN(kSftpTarget, "sftp_list send error: {}, id: {}", sent.error(), id);
    }
    TLOG_INFO(kSftpTarget, "sftp_list process ended, id: {}, path: {}, filter: {}", id,
              request.path, filter);
    co_return std::expected<void, CommandError>{};
}

boost::asio::awaitable<std::expected<void, CommandError>> list_local(ListRequest request) {
    const std::string filter = request.filter.value_or("*");
    const bool show_hidden = request.show_hidden.value_or(true);
    if (request.path == "/") {
        std::vector<FileInfo> drives;
        for (char letter : fs::drive_letters()) drives.push_back(drive_info(letter));
        if (auto sent = entries_json_response(request.channel, std::move(drives)); !sent)
            co_return std::unexpected(
                CommandError::internal_error(fmt::format("Error: {}", sent.error())));
        co_return std::expected<void, CommandError>{};
    }
    // "/C:/Users" is "C:/Users"; a POSIX path keeps its "/" (else it would become relative).
    std::string path = request.path;
    if (path.size() > 1 && path.front() == '/' &&
        fs::has_drive_prefix(std::string_view(path).substr(1)))
        path.erase(0, 1);
    auto glob = compile_filter(filter);
    if (!glob) co_return std::unexpected(std::move(glob.error()));

    auto job1 = runtime::run_blocking([path]() -> std::expected<fs::DirReader, FsError> {
        auto local = fs::local_path(path);
        if (!local) return std::unexpected(local.error());
        return fs::DirReader::open(*local);
    });
    auto reader = co_await std::move(job1);
    if (!reader)
        co_return std::unexpected(
            CommandError::internal_error(fmt::format("Error: {}", reader.error().message())));
    auto shared_reader = std::make_shared<fs::DirReader>(std::move(*reader));
    auto shared_glob = std::make_shared<Glob>(std::move(*glob));

    std::vector<FileInfo> slice;
    auto flush = [&] {
        if (slice.empty()) return;
        if (auto sent = entries_json_response(request.channel, std::move(slice)); !sent)
            TLOG_WARN(kLocalTarget, "file_list send error: {}", sent.error());
        slice.clear();
    };
    for (;;) {
        auto job2 = runtime::run_blocking([shared_reader, shared_glob, show_hidden] {
            for (;;) {
                auto next = shared_reader->next();
                if (!next) return LocalStep{std::nullopt, true};
                if (!*next) continue;  // an entry the system could not read
                auto& entry = **next;
                if (!entry.metadata) continue;
                std::string name = lossy(entry.name);
                if (!show_hidden && (entry.metadata->attributes & fs::kAttrHidden)) continue;
                if (!shared_glob->matches(name)) continue;
                auto info = file_info(Metadata(*entry.metadata), std::move(name));
                if (!info) {
                    TLOG_WARN(kLocalTarget, "file_list get file info err: {}",
                              info.error().to_string());
                    continue;
                }
                return LocalStep{std::move(*info), false};
            }
        });
        auto step = co_await std::move(job2);
        if (step.end) break;
        slice.push_back(std::move(*step.info));
        if (slice.size() == kListSlice) flush();
    }
    flush();
    TLOG_INFO(kLocalTarget, "file_list process ended, path: {}, filter: {}", path, filter);
    co_return std::expected<void, CommandError>{};
}

boost::asio::awaitable<std::expected<FileInfo, CommandError>> describe(Target target,
                                                                       std::string name) {
    auto reading = metadata(std::move(target));
    auto meta = co_await std::move(reading);
    if (!meta) co_return std::unexpected(std::move(meta.error()));
    auto info = file_info(*meta, std::move(name));
    if (!info)
        co_return std::unexpected(
            CommandError::internal_error(fmt::format("Error: {}", info.error().to_string())));
    co_return std::move(*info);
}

}  // namespace tolvarin::file
