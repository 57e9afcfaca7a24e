// The monitor commands over the registry of running monitors.
// g++ 12 reports asio's coroutine frame allocator as mismatched when frames are inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "exec/monitor/monitor_commands.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "exec/monitor/monitor_task.hpp"
#include "registry/command/soft_map_command_error.hpp"
#include "registry/soft_map_error.hpp"
#include "term/ssh/ssh_terminal.hpp"

namespace tolvarin::exec::monitor {

namespace {

namespace asio = boost::asio;
using command::CommandCall;
using command::CommandError;
using command::CommandFailure;
using command::CommandResult;

constexpr std::string_view kTarget = "tolvarin_desktop_lib::exec::monitor";

CommandResult failure(CommandError e) {
    return std::unexpected(CommandFailure(std::move(e)));
}

// Unicode's White_Space code points beyond ASCII's (U+0009..U+000D and U+0020 are checked
// apart).
constexpr std::array<std::uint32_t, 8> kWideSpaces = {0x85,   0xA0,   0x1680, 0x2028,
                                                      0x2029, 0x202F, 0x205F, 0x3000};
bool is_white_space(std::uint32_t cp) {
    if (cp == 0x20 || (cp >= 0x09 && cp <= 0x0D)) return true;
    if (cp >= 0x2000 && cp <= 0x200A) return true;
    for (auto w : kWideSpaces)
        if (cp == w) return true;
    return false;
}

// Decodes one UTF-8 sequence at `i`; a malformed one yields its first byte as a code point
// above the ASCII range (which is no white space) and a length of 1.
std::uint32_t next_code_point(std::string_view s, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len = b0 < 0x80           ? 1
                      : (b0 >> 5) == 0x6  ? 2
                      : (b0 >> 4) == 0xE  ? 3
                      : (b0 >> 3) == 0x1E ? 4
                                          : 0;
    if (len == 0 || i + len > s.size()) {
        ++i;
        return 0x110000 + b0;
    }
    std::uint32_t cp = len == 1   ? b0
                       : len == 2 ? (b0 & 0x1F)
                       : len == 3 ? (b0 & 0x0F)
                                  : (b0 & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            ++i;
            return 0x110000 + b0;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    i += len;
    return cp;
}

std::expected<MonitorMode, command::ArgError> read_mode(const CommandCall& call) {
    auto text = call.arg<std::string>("mode");
    if (!text) return std::unexpected(std::move(text.error()));
    if (auto mode = parse_mode(*text)) return *mode;
    return std::unexpected(command::invalid_args(
        "mode", call.name(), fmt::format("unknown variant `{}`, expected `ssh` or `pty`", *text)));
}

asio::awaitable<CommandResult> monitor_start(std::shared_ptr<CommandCall> call, std::string task_id,
                                             std::optional<std::string> ssh_session_id,
                                             std::optional<std::string> connection_id,
                                             MonitorMode mode, std::string command_text,
                                             shell::Channel ch) {
    if (!is_monitor_id(task_id))
        co_return failure(CommandError::invalid_parameter("invalid monitor identifier"));
    TLOG_INFO(kTarget, "monitor_start requested, key={}, mode={}", task_id, mode_log_name(mode));

    std::shared_ptr<conn::SshConnection> connection;
    if (mode == MonitorMode::Ssh) {
        if (!is_runnable_command(command_text))
            co_return failure(CommandError::invalid_parameter("invalid monitor command"));
        // A present sshSessionId is used even when it is not valid: no fall-back then.
        std::optional<std::string> key = ssh_session_id ? ssh_session_id : connection_id;
        if (!key) co_return failure(CommandError::missing_parameter("sshSessionId"));
        if (!is_monitor_id(*key))
            co_return failure(CommandError::invalid_parameter("invalid monitor identifier"));
        auto terminals = call->state<term::ssh::SshTerminalManager>();
        auto terminal = terminals->channels->get(*key);
        if (!terminal) {
            auto error = registry::to_command_error(terminal.error());
            TLOG_WARN(kTarget, "monitor_start: ssh session `{}` unavailable: {}, key={}", *key,
                      error.to_string(), task_id);
            co_return failure(std::move(error));
        }
        connection = (*terminal)->connection();
    }

    auto manager = call->state<MonitorManager>();
    auto registered = register_task(*manager->tasks, task_id, runtime::io().get_executor());
    if (!registered) co_return failure(CommandError::already_exists("monitor task"));

    RunInput input{
        &call->app(),
        task_id,
        mode,
        std::move(command_text),
        std::move(ch),
        std::move(registered->stop),
        std::move(connection),
        MonitorTaskGuard(task_id, manager->tasks, std::move(registered->token),
                         std::move(registered->done)),
        manager->limits,
    };
    spawn_run(std::move(input));
    co_return shell::OrderedJson(nullptr);
}

asio::awaitable<CommandResult> monitor_stop(std::shared_ptr<CommandCall> call,
                                            std::string task_id) {
    if (!is_monitor_id(task_id))
        co_return failure(CommandError::invalid_parameter("invalid monitor identifier"));
    auto tasks = call->state<MonitorManager>()->tasks;
    auto done = signal_stop(*tasks, task_id);
    if (!done) co_return shell::OrderedJson(nullptr);
    if (!co_await done->wait_true())
        co_return failure(
            CommandError::internal_error("monitor cleanup interrupted: channel closed"));
    co_return shell::OrderedJson(nullptr);
}

}  // namespace

bool is_runnable_command(std::string_view command) {
    if (command.find('\0') != std::string_view::npos) return false;
    std::size_t i = 0;
    while (i < command.size()) {
        if (!is_white_space(next_code_point(command, i))) return true;
    }
    return false;
}

void declare_commands(command::Registry& r) {
    using command::value;
    using OptText = std::optional<std::string>;
    r.add(command::task("monitor_start", command::unlogged(kTarget), &monitor_start,
                        value<std::string>("taskId"), value<OptText>("sshSessionId"),
                        value<OptText>("connectionId"),
                        command::custom<MonitorMode>("mode", &read_mode),
                        value<std::string>("command"), command::channel("ch")));
    r.add(command::task("monitor_stop", command::unlogged(kTarget), &monitor_stop,
                        value<std::string>("taskId")));
}

}  // namespace tolvarin::exec::monitor
