// g++ 12 reports asio's coroutine frame allocator as mismatched when frames are inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "file/core/remove.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "file/core/remote_remove.hpp"
#include "platform/remove_tree.hpp"

namespace tolvarin::file {

namespace {

namespace pfs = platform::fs;
constexpr std::string_view kFileTarget = "tolvarin_desktop_lib::file";

CommandError local_tree_failure(const FsError& e, const std::filesystem::path& path) {
    const std::string shown = display_path(path);
    switch (e.kind) {
        case ErrorKind::NotFound:
            return CommandError::not_found(fmt::format("[local] dir {}", shown));
        case ErrorKind::PermissionDenied:
            return CommandError::permission_denied(fmt::format("[local] file {}", shown));
        case ErrorKind::NotADirectory:
            return CommandError::invalid_parameter(fmt::format("[local] {} is not dir", shown));
        default:
            return CommandError::internal_error(
                fmt::format("[local] remove dir all: {}", pfs::kind_text(e.kind)));
    }
}

Outcome<void> remove_steps(Target target, bool is_dir) {
    if (!is_dir) co_return co_await remove_file(std::move(target));
    if (auto* remote = std::get_if<RemoteTarget>(&target)) {
        auto walking = sftp::remove_dir_all(remote->channel->session(), remote->path);
        auto walked = co_await std::move(walking);
        if (!walked)
            co_return std::unexpected(
                context_error("[remote] remove dir", walked.error().to_string()));
        co_return std::expected<void, CommandError>{};
    }
    const auto path = std::get<LocalTarget>(target).path;
    auto job = runtime::run_blocking([path]() -> std::expected<void, FsError> {
        auto p = pfs::local_path(path.native());
        if (!p) return std::unexpected(p.error());
        return pfs::remove_tree(*p);
    });
    auto removed = co_await std::move(job);
    if (!removed) co_return std::unexpected(local_tree_failure(removed.error(), path));
    co_return std::expected<void, CommandError>{};
}

}  // namespace

Outcome<void> remove(Target target, bool is_dir, std::shared_ptr<command::CommandCall> call) {
    auto steps = remove_steps(std::move(target), is_dir);
    auto done = co_await std::move(steps);
    if (!done) {
        call->log_failure(kFileTarget, done.error());
    }
    co_return done;
}

}  // namespace tolvarin::file
