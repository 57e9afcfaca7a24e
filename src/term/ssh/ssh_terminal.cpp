// g++ 12 reports asio's coroutine frame allocator as mismatched when frames are inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "term/ssh/ssh_terminal.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "command/raw_body.hpp"
#include "conn/ssh/route/acquire.hpp"
#include "conn/ssh/route/command/route_command_error.hpp"
#include "conn/ssh/route/ssh_manager.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/secret_string.hpp"
#include "registry/command/soft_map_command_error.hpp"
#include "registry/soft_map_error.hpp"
#include "term/core/byte_reader.hpp"
#include "term/core/output_pump.hpp"
#include "term/core/session_output.hpp"

namespace tolvarin::term::ssh {

namespace {

namespace asio = boost::asio;
using command::CommandCall;
using command::CommandError;
using command::CommandFailure;
using command::CommandResult;
constexpr std::string_view kTarget = "tolvarin_desktop_lib::term::ssh";
constexpr std::string_view kTerminalType = "xterm-256color";

CommandResult failure(CommandError e) {
    return std::unexpected(CommandFailure(std::move(e)));
}

CommandResult null_result() {
    return shell::OrderedJson(nullptr);
}

// A descriptor of its own on the channel's data socket, for one reader or writer.
std::expected<asio::posix::stream_descriptor, std::string> own_descriptor(
    const asio::any_io_executor& executor, int fd) {
    const int copy = ::dup(fd);
    if (copy < 0) return std::unexpected(std::string("dup: ") + std::strerror(errno));
    return asio::posix::stream_descriptor(executor, copy);
}

// The channel a step of the set-up is about; failures of steps 5 and 6.
CommandError init_failed(std::string_view step, std::string_view cause) {
    return CommandError::internal_error(fmt::format("init shell session: {}: {}", step, cause));
}

}  // namespace

SshTerminal::SshTerminal(Throttler throttler, std::shared_ptr<conn::ssh::SshChannel> channel,
                         std::shared_ptr<conn::SshConnection> connection,
                         asio::posix::stream_descriptor input)
    : throttler_(std::move(throttler)),
      channel_(std::move(channel)),
      connection_(std::move(connection)),
      input_(std::move(input)),
      turn_(input_.get_executor(), 1) {}

asio::awaitable<std::expected<void, std::string>> SshTerminal::send_input(
    std::span<const std::byte> bytes) {
    // Waits while another call writes.
    auto [lock_ec] =
        co_await turn_.async_send(boost::system::error_code{}, asio::as_tuple(asio::use_awaitable));
    if (lock_ec) co_return std::unexpected(lock_ec.message());
    auto [ec, n] = co_await asio::async_write(input_, asio::buffer(bytes.data(), bytes.size()),
                                              asio::as_tuple(asio::use_awaitable));
    (void)n;
    (void)turn_.try_receive([](boost::system::error_code) {});
    if (ec) co_return std::unexpected(ec.message());
    co_return std::expected<void, std::string>{};
}

namespace {

// A terminal whose page is gone (reloaded after its renderer died, or its window closed) has
// nobody left to read or type into it: its channel closes as ssh_stop would close it, unless
// it was stopped already (the id may name a newer page's terminal by then).
asio::awaitable<void> end_orphaned(std::shared_ptr<SshTerminalManager> terminals, std::string id,
                                   std::shared_ptr<SshTerminal> terminal) {
    if (!terminals->channels->remove_if_same(id, terminal)) co_return;
    TLOG_INFO(kTarget, "ssh channel `{}` ends: its page is gone", id);
    auto closing = terminal->channel()->close();
    auto closed = co_await std::move(closing);
    terminal->throttler().release();
    if (!closed) TLOG_DEBUG(kTarget, "ssh channel `{}` close: {}", id, closed.error());
}

struct StartArgs {
    std::string id;
    std::optional<std::string> addr, user;
    std::optional<core::SecretString> password;
    std::optional<core::SecretString> keypath, keycontent;
    std::uint32_t rows = 0, cols = 0;
    std::optional<std::map<std::string, std::string>> envs;
    std::optional<std::string> cmd;
    bool request_shell = false;
    std::optional<std::string> record;
};

// The whole life of one terminal (the body of ssh_start).
asio::awaitable<CommandResult> start_session(std::shared_ptr<CommandCall> call, StartArgs a,
                                             shell::Channel ch) {
    auto manager = call->state<conn::SshManager>();
    auto terminals = call->state<SshTerminalManager>();
    conn::ssh::LoginParams login;
    login.addr = a.addr;
    login.user = a.user;
    login.password = std::move(a.password);
    login.keypath = std::move(a.keypath);
    login.keycontent = std::move(a.keycontent);
    auto acquiring = conn::ssh::acquire_session(manager, a.id, std::move(login));
    auto acquired = co_await std::move(acquiring);
    if (!acquired) co_return failure(conn::ssh::to_command_error(acquired.error()));
    auto channel = std::move(acquired->channel);
    auto connection = std::move(acquired->connection);

    auto reserved = terminals->channels->reserve(a.id);
    if (!reserved) co_return failure(registry::to_command_error(reserved.error()));
    auto guard = std::move(*reserved);

    if (a.envs) {
        for (const auto& [name, value] : *a.envs) {
            // libssh always waits for the server's answer to an env request: a refusal and a
            // failed send are the same warning, and neither stops the session.
            auto sent = co_await channel->request_env(name, value);
            if (!sent) TLOG_WARN(kTarget, "ssh set_env `{}` send failed: {}", name, sent.error());
        }
    }
    const int cols = static_cast<int>(std::min<std::uint32_t>(a.cols, 0x7fffffff));
    const int rows = static_cast<int>(std::min<std::uint32_t>(a.rows, 0x7fffffff));
    if (auto pty = co_await channel->request_pty(std::string(kTerminalType), cols, rows); !pty)
        co_return failure(init_failed("request pty failed", pty.error().to_string()));
    if (a.cmd && !a.request_shell) {
        if (auto exec = co_await channel->request_exec(*a.cmd); !exec)
            co_return failure(init_failed("request exec failed", exec.error().to_string()));
    } else {
        if (auto shell_ok = co_await channel->request_shell(); !shell_ok)
            co_return failure(init_failed("request shell failed", shell_ok.error().to_string()));
    }
    auto executor = co_await asio::this_coro::executor;
    auto input = own_descriptor(executor, channel->data_fd());
    auto output = own_descriptor(executor, channel->data_fd());
    if (!input || !output) {
        co_return failure(
            init_failed("open channel data", !input ? input.error() : output.error()));
    }
    if (a.cmd && a.request_shell) {
        std::string typed = *a.cmd + '\n';
        auto [ec, n] = co_await asio::async_write(*input, asio::buffer(typed),
                                                  asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (ec) co_return failure(init_failed("write shell startup command failed", ec.message()));
    }
    TLOG_INFO(kTarget, "ssh channel `{}` open success", a.id);

    const std::string label = fmt::format("ssh `{}`", a.id);
    Throttler throttler(kTerminalWindow, fmt::format("{} {}", label, connection->name()));
    auto terminal =
        std::make_shared<SshTerminal>(throttler, channel, connection, std::move(*input));
    if (auto filled = guard.fill(terminal); !filled)
        co_return failure(registry::to_command_error(filled.error()));

    // Called on the shell's thread: the ending runs on the workers.
    const auto page_watch =
        ch.on_page_gone([terminals, id = a.id, weak = std::weak_ptr<SshTerminal>(terminal)] {
            if (auto t = weak.lock()) runtime::spawn(end_orphaned(terminals, id, std::move(t)));
        });
    auto opening = begin_session_output(ch, label, a.id, a.record, a.cols, a.rows);
    auto recorder = co_await std::move(opening);
    StreamReader reader(*output);
    co_await OutputPump::run(reader, ch, label, throttler, std::move(recorder));

    // Only this session's own entry: after a stop, the id may already name a newer terminal.
    (void)terminals->channels->remove_if_same(a.id, terminal);
    TLOG_INFO(kTarget, "ssh channel `{}` process ended", a.id);
    terminal.reset();
    channel.reset();
    connection.reset();
    co_return null_result();
}

asio::awaitable<CommandResult> ssh_start(
    std::shared_ptr<CommandCall> call, std::string id, std::optional<std::string> addr,
    std::optional<std::string> user, std::optional<core::SecretString> password,
    std::optional<core::SecretString> keypath, std::optional<core::SecretString> keycontent,
    std::uint32_t rows, std::uint32_t cols, std::optional<std::map<std::string, std::string>> envs,
    std::optional<std::string> cmd, std::optional<bool> request_shell,
    std::optional<std::string> record, shell::Channel ch) {
    StartArgs a;
    a.id = std::move(id);
    a.addr = std::move(addr);
    a.user = std::move(user);
    a.password = std::move(password);
    a.keypath = std::move(keypath);
    a.keycontent = std::move(keycontent);
    a.rows = rows;
    a.cols = cols;
    a.envs = std::move(envs);
    a.cmd = std::move(cmd);
    a.request_shell = request_shell.value_or(false);
    a.record = std::move(record);
    co_return co_await start_session(std::move(call), std::move(a), std::move(ch));
}

std::expected<std::shared_ptr<SshTerminal>, CommandError> find(const CommandCall& call,
                                                               std::string_view id) {
    auto terminals = call.state<SshTerminalManager>();
    auto found = terminals->channels->get(id);
    if (!found) return std::unexpected(registry::to_command_error(found.error()));
    return std::move(*found);
}

CommandError ssh_error(std::string_view cause) {
    return CommandError::internal_error(fmt::format("Error: {}", cause));
}

asio::awaitable<CommandResult> ssh_input(std::shared_ptr<CommandCall> call,
                                         const shell::RawBody* body) {
    auto id = command::header_str(body->headers, "TermId");
    if (!id) co_return failure(std::move(id.error()));
    const command::BodyBytes bytes = command::body_bytes(*body);
    auto terminal = find(*call, *id);
    if (!terminal) co_return failure(std::move(terminal.error()));
    // Before the write: the echo may be back before the write's completion is.
    (*terminal)->throttler().note_input();
    auto sent = co_await (*terminal)->send_input(bytes.bytes());
    if (!sent) co_return failure(ssh_error(sent.error()));
    co_return null_result();
}

asio::awaitable<CommandResult> ssh_resize(std::shared_ptr<CommandCall> call, std::string id,
                                          std::uint16_t rows, std::uint16_t cols,
                                          std::optional<std::uint16_t> /*xpixel*/,
                                          std::optional<std::uint16_t> /*ypixel*/) {
    auto terminal = find(*call, id);
    if (!terminal) co_return failure(std::move(terminal.error()));
    // libssh's window change carries no pixel sizes: 0 goes out whatever the page gave.
    auto changed = co_await (*terminal)->channel()->change_pty_size(cols, rows);
    if (!changed) co_return failure(ssh_error(changed.error().to_string()));
    co_return null_result();
}

asio::awaitable<CommandResult> ssh_ack(std::shared_ptr<CommandCall> call, std::string id,
                                       std::uint64_t ack) {
    auto terminal = find(*call, id);
    if (!terminal) {
        // The page acknowledges what it has shown; the last acknowledgements of a terminal that
        // just ended cross its end on the way.
        call->log_routine_failure(terminal.error());
        co_return failure(std::move(terminal.error()));
    }
    (*terminal)->throttler().ack(ack);
    co_return null_result();
}

asio::awaitable<CommandResult> ssh_stop(std::shared_ptr<CommandCall> call, std::string id) {
    auto terminals = call->state<SshTerminalManager>();
    auto removed = terminals->channels->remove(id);
    if (!removed) co_return failure(registry::to_command_error(removed.error()));
    auto terminal = std::move(*removed);
    auto closed = co_await terminal->channel()->close();
    // Whether or not the close went out, a pump held by the window must see the end.
    terminal->throttler().release();
    if (!closed) co_return failure(ssh_error(closed.error().to_string()));
    co_return null_result();
}

asio::awaitable<CommandResult> ssh_delay(std::shared_ptr<CommandCall> call, std::string id) {
    auto terminal = find(*call, id);
    if (!terminal) co_return failure(std::move(terminal.error()));
    co_return shell::OrderedJson((*terminal)->connection()->delay_ms());
}

}  // namespace

void declare_commands(command::Registry& r) {
    using command::shown;
    using command::shown_in;
    using command::value;
    using OptText = std::optional<std::string>;
    const auto id = shown(value<std::string>("id"));
    // The window's size shows as one "size" tuple; a command text by its length only.
    r.add(command::task(
        "ssh_start", command::logged(kTarget), &ssh_start, id, shown(value<OptText>("addr")),
        shown(value<OptText>("user")), command::secret("password"), command::secret("keypath"),
        command::secret("keycontent"), shown_in(value<std::uint32_t>("rows"), "size"),
        shown_in(value<std::uint32_t>("cols"), "size"),
        value<std::optional<std::map<std::string, std::string>>>("envs"),
        command::shown_length(value<OptText>("cmd"), "cmd_len"),
        command::shown_plain(value<std::optional<bool>>("requestShell"), "request_shell"),
        value<OptText>("record"), command::channel("ch")));
    r.add(command::ordered(command::task("ssh_input", command::failures_logged(kTarget), &ssh_input,
                                         command::body({"TermId"})),
                           "ssh_input", {command::header_key("TermId")}));
    r.add(command::task("ssh_resize", command::failures_logged(kTarget), &ssh_resize, id,
                        shown_in(value<std::uint16_t>("rows"), "size"),
                        shown_in(value<std::uint16_t>("cols"), "size"),
                        shown_in(value<std::optional<std::uint16_t>>("xpixel"), "size"),
                        shown_in(value<std::optional<std::uint16_t>>("ypixel"), "size")));
    r.add(command::task("ssh_stop", command::logged(kTarget), &ssh_stop, id));
    r.add(command::task("ssh_ack", command::failures_logged(kTarget), &ssh_ack, id,
                        shown(value<std::uint64_t>("ack"))));
    r.add(command::task("ssh_delay", command::failures_logged(kTarget), &ssh_delay, id));
}

}  // namespace tolvarin::term::ssh
