// g++ 12 reports asio's coroutine frame allocator as mismatched when frames are inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "file/sftp/transfer_commands.hpp"

#include <boost/asio/this_coro.hpp>

#include "file/core/transfer.hpp"
#include "file/sftp/sftp_manager.hpp"
#include "registry/command/soft_map_command_error.hpp"

namespace tolvarin::file::sftp {

namespace {

namespace asio = boost::asio;
using command::CommandCall;
using command::CommandFailure;
using command::CommandResult;

enum class Direction { Upload, Download };

CommandResult failure(CommandError e) {
    return std::unexpected(CommandFailure(std::move(e)));
}

asio::awaitable<CommandResult> run_transfer(std::shared_ptr<CommandCall> call, Direction direction,
                                            shell::Channel ch, std::string id,
                                            std::string transfer_id, std::string remote,
                                            std::string local) {
    auto manager = call->state<SftpManager>();
    auto session = manager->sessions->get(id);
    if (!session) co_return failure(registry::to_command_error(session.error()));

    auto [sender, receiver] = core::OneShot<bool>::make(co_await asio::this_coro::executor);
    if (auto inserted = manager->stoppers.insert(transfer_id, std::move(sender)); !inserted)
        co_return failure(registry::to_command_error(inserted.error()));

    auto state = std::make_unique<TransferState>();
    Target remote_target = RemoteTarget{std::move(*session), display_path(remote)};
    Target local_target = LocalTarget{std::filesystem::path(local)};
    Target source = direction == Direction::Upload ? local_target : remote_target;
    Target target = direction == Direction::Upload ? remote_target : local_target;
    auto running = transfer(std::move(source), std::move(target), std::move(ch), transfer_id,
                            *state, std::move(receiver));
    auto done = co_await std::move(running);
    state->cancel_progress();
    (void)manager->stoppers.take(transfer_id);  // sftp_stop_transfer may have taken it
    state.reset();                              // cancels the chunk tasks of a failed copy
    if (!done) co_return failure(std::move(done.error()));
    co_return shell::OrderedJson(nullptr);
}

asio::awaitable<CommandResult> sftp_upload(std::shared_ptr<CommandCall> call, shell::Channel ch,
                                           std::string id, std::string transfer_id,
                                           std::string local, std::string remote) {
    co_return co_await run_transfer(std::move(call), Direction::Upload, std::move(ch),
                                    std::move(id), std::move(transfer_id), std::move(remote),
                                    std::move(local));
}

asio::awaitable<CommandResult> sftp_download(std::shared_ptr<CommandCall> call, shell::Channel ch,
                                             std::string id, std::string transfer_id,
                                             std::string remote, std::string local) {
    co_return co_await run_transfer(std::move(call), Direction::Download, std::move(ch),
                                    std::move(id), std::move(transfer_id), std::move(remote),
                                    std::move(local));
}

asio::awaitable<CommandResult> sftp_stop_transfer(std::shared_ptr<CommandCall> call,
                                                  std::string transfer_id) {
    auto manager = call->state<SftpManager>();
    auto sender = manager->stoppers.take(transfer_id);
    if (!sender) co_return failure(registry::to_command_error(sender.error()));
    (void)sender->send(true);  // a transfer that stopped listening drops it
    co_return shell::OrderedJson(nullptr);
}

}  // namespace

void declare_transfer_commands(command::Registry& r) {
    using command::shown;
    using command::value;
    const auto logged = command::logged("tolvarin_desktop_lib::file::sftp");
    // Both directions show the id, the remote and the local path, then the transfer's id.
    const auto id = shown(value<std::string>("id"));
    const auto transfer_id = shown(value<std::string>("transferId"), "transfer_id", 3);
    const auto remote = shown(value<std::string>("remote"), "remote", 1);
    const auto local = shown(value<std::string>("local"), "local", 2);
    r.add(command::task("sftp_upload", logged, &sftp_upload, command::channel("ch"), id,
                        transfer_id, local, remote));
    r.add(command::task("sftp_download", logged, &sftp_download, command::channel("ch"), id,
                        transfer_id, remote, local));
    r.add(command::task("sftp_stop_transfer", logged, &sftp_stop_transfer,
                        shown(value<std::string>("transferId"), "transfer_id")));
}

}  // namespace tolvarin::file::sftp
