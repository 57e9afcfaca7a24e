// g++ 12 reports asio's coroutine frame allocator as mismatched when frames are inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "exec/ssh/exec_ssh.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "conn/ssh/engine/channel_record.hpp"
#include "conn/ssh/route/acquire.hpp"
#include "conn/ssh/route/command/route_command_error.hpp"
#include "conn/ssh/route/ssh_manager.hpp"
#include "core/log.hpp"
#include "core/secret_string.hpp"

namespace tolvarin::exec::ssh {

namespace {

namespace asio = boost::asio;
using command::CommandCall;
using command::CommandError;
using command::CommandFailure;
using command::CommandResult;
using conn::ssh::ChannelRecord;
constexpr std::string_view kTarget = "tolvarin_desktop_lib::exec::ssh";
constexpr std::string_view kChannelGone = "the channel's web view is gone";
constexpr std::uint64_t kDefaultTimeout = 60;
// A limit beyond this is a deadline far in the future (about a century).
constexpr std::uint64_t kLongestTimeout = 100ULL * 365 * 24 * 3600;
constexpr int kPtyCols = 80;
constexpr int kPtyRows = 24;

CommandResult failure(CommandError e) {
    return std::unexpected(CommandFailure(std::move(e)));
}

struct Run {
    std::string id;
    std::size_t cmd_len = 0;
    std::uint64_t timeout = kDefaultTimeout;
    std::optional<std::uint32_t> exit_status;
};

// Forwards records until the channel ends, a request is refused or the limit passes.
asio::awaitable<void> message_loop(Run& run, conn::ssh::SshChannel& channel,
                                   asio::posix::stream_descriptor& records,
                                   const shell::Channel& ch) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::chrono::seconds(std::min(run.timeout, kLongestTimeout)));
    std::vector<std::byte> packet(conn::ssh::kMaxRecord);
    for (;;) {
        auto got = co_await (
            records.async_read_some(asio::buffer(packet), asio::as_tuple(asio::use_awaitable)) ||
            timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (got.index() == 1) {
            TLOG_ERROR(kTarget, "exec_ssh timeout, command_len: {}, timeout: {}", run.cmd_len,
                       run.timeout);
            if (auto killed = co_await channel.send_signal("KILL"); !killed)
                TLOG_WARN(kTarget, "exec_ssh `{}` kill failed: {}, command_len: {}", run.id,
                          killed.error(), run.cmd_len);
            if (auto closed = co_await channel.close(); !closed)
                TLOG_WARN(kTarget, "exec_ssh `{}` close failed: {}, command_len: {}", run.id,
                          closed.error(), run.cmd_len);
            co_return;
        }
        auto [ec, n] = std::get<0>(got);
        if (ec || n == 0) co_return;  // the records ended: the channel is gone
        auto record = conn::ssh::parse_record(std::span(packet).first(n));
        if (!record) continue;
        switch (record->kind) {
            case ChannelRecord::Kind::Data:
            case ChannelRecord::Kind::ExtendedData: {
                std::vector<std::byte> message(record->bytes.begin(), record->bytes.end());
                if (!ch.send_bytes(std::move(message)))
                    TLOG_ERROR(kTarget, "exec_ssh `{}` send error: {}, command_len: {}", run.id,
                               kChannelGone, run.cmd_len);
                break;
            }
            case ChannelRecord::Kind::ExitStatus:
                run.exit_status = record->exit_status;
                break;
            case ChannelRecord::Kind::RequestFailure:
                TLOG_WARN(kTarget, "exec_ssh `{}` channel request rejected, command_len: {}",
                          run.id, run.cmd_len);
                co_return;
            case ChannelRecord::Kind::Close:
                co_return;
            default:
                break;
        }
    }
}

asio::awaitable<CommandResult> exec_ssh(
    std::shared_ptr<CommandCall> call, std::optional<std::string> id,
    std::optional<std::string> addr, std::optional<std::string> user,
    std::optional<core::SecretString> password, std::optional<core::SecretString> keypath,
    std::optional<core::SecretString> keycontent, std::string cmd, std::optional<bool> request_pty,
    std::optional<std::uint64_t> timeout, shell::Channel ch) {
    Run run;
    run.id = id.value_or("");
    run.cmd_len = cmd.size();
    run.timeout = timeout.value_or(kDefaultTimeout);

    auto manager = call->state<conn::SshManager>();
    conn::ssh::LoginParams login;
    login.addr = std::move(addr);
    login.user = std::move(user);
    login.password = std::move(password);
    login.keypath = std::move(keypath);
    login.keycontent = std::move(keycontent);
    auto acquiring = conn::ssh::acquire_session(manager, run.id, std::move(login));
    auto acquired = co_await std::move(acquiring);
    if (!acquired) co_return failure(conn::ssh::to_command_error(acquired.error()));
    auto channel = std::move(acquired->channel);
    auto connection = std::move(acquired->connection);

    auto record_fd = co_await channel->start_records();
    if (!record_fd)
        co_return failure(
            CommandError::internal_error(fmt::format("init exec session: {}", record_fd.error())));
    asio::posix::stream_descriptor records(co_await asio::this_coro::executor,
                                           record_fd->release());
    bool refused = false;
    if (request_pty.value_or(false)) {
        // libssh holds a request until its reply before the next may go out, so the exec
        // waits for this answer; a refusal ends the run as the server's rejection would.
        auto pty = co_await channel->request_pty_answer("xterm-256color", kPtyCols, kPtyRows);
        if (!pty)
            co_return failure(CommandError::internal_error(
                fmt::format("send probe pty request: {}", pty.error())));
        if (!*pty) {
            TLOG_WARN(kTarget, "exec_ssh `{}` channel request rejected, command_len: {}", run.id,
                      run.cmd_len);
            refused = true;
        }
    }
    if (!refused) {
        if (auto sent = co_await channel->send_exec(cmd); !sent)
            co_return failure(
                CommandError::internal_error(fmt::format("init exec session: {}", sent.error())));
        core::wipe_string(cmd);
        TLOG_INFO(kTarget, "ssh exec channel `{}` open success", run.id);
        co_await message_loop(run, *channel, records, ch);
    }
    TLOG_INFO(kTarget, "exec_ssh `{}` process ended, command_len: {}, timeout: {}", run.id,
              run.cmd_len, run.timeout);
    (void)co_await channel->close();
    records.close();
    channel.reset();
    connection.reset();
    const std::int32_t result = run.exit_status ? static_cast<std::int32_t>(*run.exit_status) : -1;
    co_return shell::OrderedJson(result);
}

}  // namespace

void declare_commands(command::Registry& r) {
    using command::shown;
    using command::value;
    using OptText = std::optional<std::string>;
    // The command text shows by its length only; the pty request after the time limit.
    r.add(command::task(
        "exec_ssh", command::logged(kTarget), &exec_ssh, command::shown_plain(value<OptText>("id")),
        shown(value<OptText>("addr")), shown(value<OptText>("user")), command::secret("password"),
        command::secret("keypath"), command::secret("keycontent"),
        command::shown_length(value<std::string>("cmd"), "cmd_len"),
        shown(value<std::optional<bool>>("requestPty"), "request_pty", 1),
        shown(value<std::optional<std::uint64_t>>("timeout")), command::channel("ch")));
}

}  // namespace tolvarin::exec::ssh
