// g++ 12 reports asio's coroutine frame allocator as mismatched when frames are inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "file/local/local_commands.hpp"

#include "file/mod/file_ops.hpp"
#include "file/mod/listing.hpp"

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
}

}  // namespace tolvarin::file::local
