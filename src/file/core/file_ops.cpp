// g++ 12 reports asio's coroutine frame allocator as mismatched when frames are inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "file/core/file_ops.hpp"

#include <fmt/format.h>

#include "core/runtime.hpp"

namespace tolvarin::file {

namespace {

namespace fs = platform::fs;
using corvash::sftp::SftpStatusCode;

// A local path through the drive table; an unknown letter fails like a missing path.
std::expected<std::filesystem::path, FsError> resolve(const std::filesystem::path& path) {
    return fs::local_path(path.native());
}

}  // namespace

Outcome<platform::OwnedFd> read_local_file(fs::OpenSwitches switches, std::filesystem::path path) {
    auto job1 =
        runtime::run_blocking([switches, path]() -> std::expected<platform::OwnedFd, FsError> {
            auto local = resolve(path);
            if (!local) return std::unexpected(local.error());
            return fs::open_file(*local, switches);
        });
    auto opened = co_await std::move(job1);
    if (!opened)
        co_return std::unexpected(local_failure(
            opened.error(), fmt::format("file {}", display_path(path)), "open file", true));
    co_return std::move(*opened);
}

Outcome<FileHandle> open(OpenOptions options, Target target) {
    if (auto* local = std::get_if<LocalTarget>(&target)) {
        auto fd = co_await read_local_file(options.local, local->path);
        if (!fd) co_return std::unexpected(std::move(fd.error()));
        co_return FileHandle::local(std::move(*fd));
    }
    auto& remote = std::get<RemoteTarget>(target);
    auto file = co_await remote.channel->sftp().open_file(remote.path, options.flags);
    auto opened = context_sftp_error(std::move(file), "[remote] open file");
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    co_return FileHandle::remote(std::move(*opened));
}

Outcome<Metadata> metadata(Target target) {
    if (auto* local = std::get_if<LocalTarget>(&target)) {
        auto path = local->path;
        auto job2 = runtime::run_blocking([path]() -> std::expected<fs::LocalMetadata, FsError> {
            auto p = resolve(path);
            if (!p) return std::unexpected(p.error());
            return fs::metadata(*p, true);
        });
        auto meta = co_await std::move(job2);
        if (!meta)
            co_return std::unexpected(local_failure(
                meta.error(), fmt::format("path {}", display_path(path)), "get metadata"));
        co_return Metadata(*meta);
    }
    auto& remote = std::get<RemoteTarget>(target);
    auto attrs = context_sftp_error(co_await remote.channel->sftp().stat(remote.path),
                                    "[remote] get metadata");
    if (!attrs) co_return std::unexpected(std::move(attrs.error()));
    co_return Metadata(std::move(*attrs));
}

Outcome<void> remove_file(Target target) {
    if (auto* local = std::get_if<LocalTarget>(&target)) {
        auto path = local->path;
        auto job3 = runtime::run_blocking([path]() -> std::expected<void, FsError> {
            auto p = resolve(path);
            if (!p) return std::unexpected(p.error());
            return fs::remove_file(*p);
        });
        auto removed = co_await std::move(job3);
        if (removed) co_return std::expected<void, CommandError>{};
        if (removed.error().kind == ErrorKind::IsADirectory)
            co_return std::unexpected(CommandError::invalid_parameter(
                fmt::format("[local] {} is dir", display_path(path))));
        co_return std::unexpected(local_failure(
            removed.error(), fmt::format("file {}", display_path(path)), "remove file"));
    }
    auto& remote = std::get<RemoteTarget>(target);
    co_return context_sftp_error(co_await remote.channel->sftp().remove(remote.path),
                                 "[remote] remove file");
}

Outcome<void> rename(Target from, Target to) {
    auto* local_from = std::get_if<LocalTarget>(&from);
    auto* local_to = std::get_if<LocalTarget>(&to);
    if ((local_from == nullptr) != (local_to == nullptr))
        co_return std::unexpected(CommandError::internal_error("rename: Invalid new path"));
    if (local_from) {
        auto old_path = local_from->path;
        auto new_path = local_to->path;
        auto job4 = runtime::run_blocking([old_path, new_path]() -> std::expected<void, FsError> {
            auto a = resolve(old_path);
            if (!a) return std::unexpected(a.error());
            auto b = resolve(new_path);
            if (!b) return std::unexpected(b.error());
            return fs::rename(*a, *b);
        });
        auto moved = co_await std::move(job4);
        if (moved) co_return std::expected<void, CommandError>{};
        co_return std::unexpected(local_failure(
            moved.error(),
            fmt::format("file {} or {}", display_path(old_path), display_path(new_path)),
            "rename"));
    }
    auto& old_remote = std::get<RemoteTarget>(from);
    auto& new_remote = std::get<RemoteTarget>(to);
    auto& sftp = old_remote.channel->sftp();
    if (sftp.extensions().posix_rename) {
        co_return context_sftp_error(co_await sftp.posix_rename(old_remote.path, new_remote.path),
                                     "[remote] rename");
    }
    if (old_remote.path != new_remote.path) {
        // Only a rename that can succeed may cost the target: the old path must be there.
        auto old_there = co_await sftp.lstat(old_remote.path);
        if (old_there) {
            auto removing = remove_file(to);
            (void)co_await std::move(removing);
        }
    }
    co_return context_sftp_error(co_await sftp.rename(old_remote.path, new_remote.path),
                                 "[remote] rename");
}

Outcome<bool> try_exists(Target target) {
    if (auto* local = std::get_if<LocalTarget>(&target)) {
        auto path = local->path;
        auto job5 = runtime::run_blocking([path]() -> std::expected<bool, FsError> {
            auto p = resolve(path);
            if (!p) return false;  // an unknown drive holds nothing
            return fs::try_exists(*p);
        });
        auto there = co_await std::move(job5);
        if (there) co_return *there;
        if (there.error().kind == ErrorKind::PermissionDenied)
            co_return std::unexpected(CommandError::permission_denied(
                fmt::format("[local] path {}", display_path(path))));
        co_return std::unexpected(CommandError::internal_error(
            fmt::format("[local] try exist: {}", fs::kind_text(there.error().kind))));
    }
    auto& remote = std::get<RemoteTarget>(target);
    auto attrs = co_await remote.channel->sftp().stat(remote.path);
    if (attrs) co_return true;
    if (attrs.error().is_status(SftpStatusCode::NoSuchFile)) co_return false;
    co_return std::unexpected(
        context_error("[remote] try exist", corvash::sftp::client::to_string(attrs.error())));
}

}  // namespace tolvarin::file
