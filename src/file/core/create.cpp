// g++ 12 reports asio's coroutine frame allocator as mismatched when frames are inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "file/core/create.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "file/core/path_parent.hpp"

namespace tolvarin::file {

namespace {

namespace pfs = platform::fs;
constexpr std::string_view kFileTarget = "tolvarin_desktop_lib::file";
constexpr std::uint32_t kTypeMask = 0xF000;
constexpr std::uint32_t kTypeLink = 0xA000;
constexpr std::uint32_t kTypeFile = 0x8000;
constexpr std::uint32_t kTypeDir = 0x4000;

std::string path_text(const Target& t) {
    if (const auto* l = std::get_if<LocalTarget>(&t)) return l->path.native();
    return std::get<RemoteTarget>(t).path;
}

std::optional<std::string> parent_of(const Target& t) {
    if (std::holds_alternative<LocalTarget>(t)) return local_parent(path_text(t));
    return slash_parent(path_text(t));
}

struct TypeTest {
    bool is_symlink = false;
    bool is_different_type = false;
    bool is_existing_dir = false;
};

TypeTest type_test(const Metadata& meta, bool is_dir) {
    TypeTest t;
    if (const auto* local = std::get_if<pfs::LocalMetadata>(&meta)) {
        t.is_symlink = local->is_symlink();
        t.is_different_type = !t.is_symlink && (is_dir ? !local->is_dir() : local->is_dir());
        t.is_existing_dir = local->is_dir();
        return t;
    }
    const auto& attrs = std::get<corvash::sftp::FileAttributes>(meta);
    if (!attrs.permissions) return t;
    const std::uint32_t type = *attrs.permissions & kTypeMask;
    t.is_symlink = type == kTypeLink;
    t.is_different_type = is_dir ? type == kTypeFile : type == kTypeDir;
    t.is_existing_dir = type == kTypeDir;
    return t;
}

std::expected<void, FsError> local_mkdir(const std::filesystem::path& path) {
    auto p = pfs::local_path(path.native());
    if (!p) return std::unexpected(p.error());
    if (::mkdir(p->c_str(), 0777) != 0) return std::unexpected(FsError::from_errno(errno));
    return {};
}

std::expected<void, FsError> local_mkdir_all(const std::filesystem::path& path) {
    auto p = pfs::local_path(path.native());
    if (!p) return std::unexpected(p.error());
    std::error_code ec;
    std::filesystem::create_directories(*p, ec);
    if (ec) return std::unexpected(FsError::from_errno(ec.value()));
    return {};
}

Outcome<void> create_steps(Target target, bool is_dir, bool overwrite, std::uint32_t mode) {
    auto testing = try_exists(target);
    auto exists = co_await std::move(testing);
    if (!exists) co_return std::unexpected(std::move(exists.error()));
    if (*exists) {
        auto reading = metadata(target);
        auto meta = co_await std::move(reading);
        if (!meta) co_return std::unexpected(std::move(meta.error()));
        const TypeTest t = type_test(*meta, is_dir);
        if (t.is_symlink || t.is_different_type || !overwrite) {
            co_return std::unexpected(CommandError::invalid_parameter(fmt::format(
                "path `{}` already exist, overwrite: {}, is_different_type: {}, is_symlink: {}",
                display(target), overwrite, t.is_different_type, t.is_symlink)));
        }
        if (is_dir && t.is_existing_dir) co_return std::expected<void, CommandError>{};
    }
    auto parent = parent_of(target);
    if (!parent) {
        co_return std::unexpected(
            CommandError::invalid_parameter(fmt::format("{} has no parent", display(target))));
    }
    auto making_parents = create_dir_all(with_path(target, *parent));
    auto parents = co_await std::move(making_parents);
    if (!parents) co_return std::unexpected(std::move(parents.error()));
    if (is_dir) {
        auto making = create_dir(target);
        auto made = co_await std::move(making);
        if (!made) co_return std::unexpected(std::move(made.error()));
    } else {
        auto opening = open(OpenOptions::create_truncate(), target);
        auto opened = co_await std::move(opening);
        if (!opened) co_return std::unexpected(std::move(opened.error()));
        opened->release();  // a remote handle closes in the background
    }
    if (auto* remote = std::get_if<RemoteTarget>(&target)) {
        corvash::sftp::FileAttributes attrs;
        attrs.permissions = mode;
        auto setting = remote->channel->sftp().setstat(remote->path, attrs);
        auto set = context_sftp_error(co_await std::move(setting), "[remote] chmod");
        if (!set) co_return std::unexpected(std::move(set.error()));
    }
    co_return std::expected<void, CommandError>{};
}

}  // namespace

Outcome<void> create_dir(Target target) {
    if (auto* remote = std::get_if<RemoteTarget>(&target)) {
        auto making = remote->channel->sftp().mkdir(remote->path, {});
        co_return context_sftp_error(co_await std::move(making), "[remote] create dir");
    }
    const auto path = std::get<LocalTarget>(target).path;
    auto job = runtime::run_blocking([path] { return local_mkdir(path); });
    auto made = co_await std::move(job);
    if (made) co_return std::expected<void, CommandError>{};
    const std::string shown = display_path(path);
    switch (made.error().kind) {
        case ErrorKind::NotFound:
            co_return std::unexpected(
                CommandError::not_found(fmt::format("[local] parents of {}", shown)));
        case ErrorKind::PermissionDenied:
            co_return std::unexpected(
                CommandError::permission_denied(fmt::format("[local] dir {}", shown)));
        case ErrorKind::AlreadyExists:
            co_return std::unexpected(
                CommandError::already_exists(fmt::format("[local] dir or file {}", shown)));
        default:
            co_return std::unexpected(CommandError::internal_error(
                fmt::format("[local] create dir: {}", pfs::kind_text(made.error().kind))));
    }
}

Outcome<void> create_dir_all(Target target) {
    if (std::holds_alternative<RemoteTarget>(target)) {
        std::vector<std::string> missing;
        std::optional<std::string> at = path_text(target);
        while (at) {
            auto testing = try_exists(with_path(target, *at));
            auto there = co_await std::move(testing);
            if (!there) co_return std::unexpected(std::move(there.error()));
            if (*there) break;
            missing.push_back(*at);
            at = slash_parent(*at);
            // A relative walk ends at "": the session's own directory, which exists.
            if (at && at->empty()) break;
        }
        for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
            auto making = create_dir(with_path(target, *it));
            auto made = co_await std::move(making);
            if (!made) co_return std::unexpected(std::move(made.error()));
        }
        co_return std::expected<void, CommandError>{};
    }
    const auto path = std::get<LocalTarget>(target).path;
    // A bare relative name's parent is the current directory.
    if (path.empty()) co_return std::expected<void, CommandError>{};
    auto job = runtime::run_blocking([path] { return local_mkdir_all(path); });
    auto made = co_await std::move(job);
    if (made) co_return std::expected<void, CommandError>{};
    const std::string shown = display_path(path);
    switch (made.error().kind) {
        case ErrorKind::PermissionDenied:
            co_return std::unexpected(
                CommandError::permission_denied(fmt::format("[local] dir {}", shown)));
        case ErrorKind::AlreadyExists:
        case ErrorKind::NotADirectory:
            co_return std::unexpected(CommandError::already_exists(
                fmt::format("[local] parents of {} maybe a file", shown)));
        default:
            co_return std::unexpected(CommandError::internal_error(
                fmt::format("[local] create dir all: {}", pfs::kind_text(made.error().kind))));
    }
}

Outcome<void> create(Target target, bool is_dir, bool overwrite, std::uint32_t mode,
                     std::shared_ptr<command::CommandCall> call) {
    auto steps = create_steps(std::move(target), is_dir, overwrite, mode);
    auto done = co_await std::move(steps);
    if (!done) {
        call->log_failure(kFileTarget, done.error());
    }
    co_return done;
}

}  // namespace tolvarin::file
