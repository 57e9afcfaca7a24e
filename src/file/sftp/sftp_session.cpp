// g++ 12 reports asio's coroutine frame allocator as mismatched when frames are inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "file/sftp/sftp_session.hpp"

#include <chrono>
#include <mutex>

#include <fmt/format.h>
#include <boost/asio/local/stream_protocol.hpp>

#include "conn/ssh/route/command/route_command_error.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "corvash/sftp/log.hpp"
#include "corvash/sftp/session.hpp"
#include "file/core/sftp_channel.hpp"
#include "platform/owned_fd.hpp"
#include "registry/command/soft_map_command_error.hpp"

namespace tolvarin::file::sftp {

namespace {

namespace asio = boost::asio;
using command::CommandError;
constexpr std::string_view kTarget = "tolvarin_desktop_lib::file::sftp";
// The client's request limit, which the subsystem request shares.
constexpr auto kRequestLimit = std::chrono::seconds(10);
constexpr std::uint32_t kSftpReceiveWindow = 9 * 1024 * 1024;
// The client's side of the channel's socket pair holds at most this much (the kernel doubles
// it). While the server's channel window is full, whatever waits here waits ahead of every
// OPEN and CLOSE, which the client's own queue would let pass; measured against 1 MiB, it
// made uploads at 20 and 100 ms round trips a few per cent faster and cost nothing at 0 ms.
constexpr int kChannelSendBuffer = 256 * 1024;

CommandError init_failed(std::string_view context, std::string_view text) {
    return CommandError::internal_error(fmt::format("init sftp session: {}: {}", context, text));
}

log::Level level_of(corvash::sftp::LogLevel level) {
    switch (level) {
        case corvash::sftp::LogLevel::Error:
            return log::Level::Error;
        case corvash::sftp::LogLevel::Warn:
            return log::Level::Warn;
        case corvash::sftp::LogLevel::Info:
            return log::Level::Info;
        case corvash::sftp::LogLevel::Debug:
            return log::Level::Debug;
    }
    return log::Level::Debug;
}

}  // namespace

void install_client_log() {
    static std::once_flag once;
    std::call_once(once, [] {
        corvash::sftp::set_log_handler(
            [](corvash::sftp::LogLevel level, std::string_view target, std::string_view message) {
                TLOG_AT(level_of(level), target, "{}", message);
            });
    });
}

asio::awaitable<std::expected<void, CommandError>> start_session(
    std::shared_ptr<conn::SshManager> manager, std::shared_ptr<SftpManager> sessions,
    std::string id, conn::ssh::LoginParams login) {
    install_client_log();
    auto acquired = co_await conn::ssh::acquire_session(manager, id, std::move(login));
    if (!acquired) co_return std::unexpected(conn::ssh::to_command_error(acquired.error()));
    auto channel = std::move(acquired->channel);
    auto connection = std::move(acquired->connection);

    auto reserved = sessions->sessions->reserve(id);
    if (!reserved) co_return std::unexpected(registry::to_command_error(reserved.error()));
    auto guard = std::move(*reserved);

    // The reply is awaited (within the request limit) so that a server without the
    // subsystem fails the start at once instead of after the INIT time-out.
    auto requested =
        co_await runtime::with_timeout(channel->request_subsystem("sftp"), kRequestLimit);
    if (!requested)
        co_return std::unexpected(init_failed("request sftp failed", "timeout after 10s"));
    if (!*requested)
        co_return std::unexpected(
            init_failed("request sftp failed", requested->error().to_string()));

    // The transfer engine keeps up to 8 MiB of READ replies in flight: the window must hold
    // them and the grow step beside them, or a download stalls once per window.
    channel->raise_receive_window(kSftpReceiveWindow);
    platform::OwnedFd fd(channel->take_data_fd());
    asio::local::stream_protocol::socket socket(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    socket.assign(asio::local::stream_protocol(), fd.get(), ec);
    if (ec) co_return std::unexpected(init_failed("open sftp failed", ec.message()));
    (void)fd.release();  // the socket owns it now
    using Stream = corvash::sftp::SocketStream<asio::local::stream_protocol::socket>;
    auto started = co_await corvash::sftp::SftpSession::start(
        std::make_unique<Stream>(std::move(socket), kChannelSendBuffer),
        corvash::sftp::SessionOptions{});
    if (!started)
        co_return std::unexpected(
            init_failed("open sftp failed", corvash::sftp::client::to_string(started.error())));
    TLOG_INFO(kTarget, "sftp channel `{}` open success", id);

    auto entry = std::make_shared<SftpChannel>(std::move(*started), std::move(connection),
                                               std::move(channel));
    if (auto filled = guard.fill(std::move(entry)); !filled)
        co_return std::unexpected(registry::to_command_error(filled.error()));
    co_return std::expected<void, CommandError>{};
}

}  // namespace tolvarin::file::sftp
