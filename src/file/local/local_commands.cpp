// g++ 12 reports asio's coroutine frame allocator as mismatched when frames are inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "file/local/local_commands.hpp"

#include "file/core/contents.hpp"
#include "file/core/create.hpp"
#include "file/core/file_ops.hpp"
#include "file/core/listing.hpp"
#include "file/core/remove.hpp"

namespace tolvarin::file::local {

namespace {

namespace asio = boost::asio;
using command::CommandCall;
using command::CommandError;
using command::CommandFailure;
using command::CommandResult;
using OptText = std::optional<std::string>;

CommandResult failure(CommandError e) {
    return std::unexpected(CommandFailure(std::move(e)));
}

asio::awaitable<CommandResult> file_list(std::shared_ptr<CommandCall> call, std::string path,
                                         OptText filter, std::optional<bool> show_hidden,
                                         shell::Channel ch) {
    call->show("path", path);
    call->show("filter", filter);
    call->show("show_hidden", show_hidden);
    call->log_entry();
    // g++ 12 mishandles a temporary built inside a co_await expression: name it.
    ListRequest request{std::move(path), std::move(filter), show_hidden, std::move(ch)};
    auto listing = list_local(std::move(request));
    auto listed = co_await std::move(listing);
    if (!listed) co_return failure(std::move(listed.error()));
    co_return shell::OrderedJson(nullptr);
}

asio::awaitable<CommandResult> file_info(std::shared_ptr<CommandCall> call, std::string path) {
    call->show("path", path);
    call->log_entry();
    Target target = LocalTarget{path};
    auto describing = describe(std::move(target), path);
    auto info = co_await std::move(describing);
    if (!info) co_return failure(std::move(info.error()));
    co_return file_info_value(*info);
}

asio::awaitable<CommandResult> file_exists(std::shared_ptr<CommandCall> call, std::string path) {
    call->show("path", path);
    call->log_entry();
    Target target = LocalTarget{std::move(path)};
    auto testing = try_exists(std::move(target));
    auto there = co_await std::move(testing);
    if (!there) co_return failure(std::move(there.error()));
    co_return shell::OrderedJson(*there);
}

asio::awaitable<CommandResult> file_rename(std::shared_ptr<CommandCall> call, std::string old_path,
                                           std::string new_path) {
    call->show("old", old_path);
    call->show("new", new_path);
    call->log_entry();
    Target from = LocalTarget{std::move(old_path)};
    Target to = LocalTarget{std::move(new_path)};
    auto renaming = rename(std::move(from), std::move(to));
    auto moved = co_await std::move(renaming);
    if (!moved) co_return failure(std::move(moved.error()));
    co_return shell::OrderedJson(nullptr);
}

asio::awaitable<CommandResult> file_create(std::shared_ptr<CommandCall> call, std::string path,
                                           std::uint32_t mode, bool is_dir, bool overwrite) {
    call->show("path", path);
    call->show("mode", mode);
    call->show("is_dir", is_dir);
    call->show("overwrite", overwrite);
    call->log_entry();
    Target target = LocalTarget{std::move(path)};
    auto creating = create(std::move(target), is_dir, overwrite, mode, call);
    auto created = co_await std::move(creating);
    if (!created) co_return failure(std::move(created.error()));
    co_return shell::OrderedJson(nullptr);
}

asio::awaitable<CommandResult> file_delete(std::shared_ptr<CommandCall> call, std::string path,
                                           std::optional<bool> is_dir) {
    call->show("path", path);
    call->show("is_dir", is_dir);
    call->log_entry();
    Target target = LocalTarget{std::move(path)};
    auto removing = remove(std::move(target), is_dir.value_or(false), call);
    auto removed = co_await std::move(removing);
    if (!removed) co_return failure(std::move(removed.error()));
    co_return shell::OrderedJson(nullptr);
}

asio::awaitable<CommandResult> file_read(std::shared_ptr<CommandCall> call, std::string path,
                                         std::optional<std::uint64_t> offset, shell::Channel ch) {
    call->show("path", path);
    call->show("offset", offset);
    call->log_entry();
    Target target = LocalTarget{std::move(path)};
    auto reading = read_to_channel(std::move(target), offset.value_or(0), std::move(ch), call);
    auto read = co_await std::move(reading);
    if (!read) co_return failure(std::move(read.error()));
    co_return shell::OrderedJson(nullptr);
}

asio::awaitable<CommandResult> file_write(std::shared_ptr<CommandCall> call,
                                          const shell::RawBody* body) {
    auto path = path_header(body->headers);
    if (!path) co_return failure(std::move(path.error()));
    call->show("path", *path);
    Target target = LocalTarget{std::move(*path)};
    auto writing = write_from_body(std::move(target), body, call);
    auto written = co_await std::move(writing);
    if (!written) co_return failure(std::move(written.error()));
    co_return shell::OrderedJson(nullptr);
}

}  // namespace

void declare_commands(command::Registry& r) {
    using command::value;
    r.add(command::task("file_list", &file_list, value<std::string>("path"),
                        value<OptText>("filter"), value<std::optional<bool>>("showHidden"),
                        command::channel("ch")));
    r.add(command::task("file_info", &file_info, value<std::string>("path")));
    r.add(command::task("file_exists", &file_exists, value<std::string>("path")));
    r.add(command::task("file_rename", &file_rename, value<std::string>("old"),
                        value<std::string>("new")));
    r.add(command::task("file_create", &file_create, value<std::string>("path"),
                        value<std::uint32_t>("mode"), value<bool>("isDir"),
                        value<bool>("overwrite")));
    r.add(command::task("file_delete", &file_delete, value<std::string>("path"),
                        value<std::optional<bool>>("isDir")));
    r.add(command::task("file_read", &file_read, value<std::string>("path"),
                        value<std::optional<std::uint64_t>>("offset"), command::channel("ch")));
    r.add(command::task("file_write", &file_write, command::body({"FilePath", "FileOffset"})));
}

}  // namespace tolvarin::file::local
