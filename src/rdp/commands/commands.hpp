// The RDP session commands: rdp_start (awaits the session task), rdp_ack (raises the
// acknowledged frame sequence), rdp_stop (fires the stop signal), and the shared step by which
// commands with a reply reach the session's loop; rdp_resize, which waits for the session's
// answer, and the drive commands, which wait for it within a time limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "command/command_error.hpp"
#include "command/declaration.hpp"
#include "core/oneshot.hpp"
#include "rdp/commands/manager.hpp"
#include "rdp/commands/session_command_error.hpp"
#include "rdp/connection/session_command.hpp"
#include "rdp/drive/drive_error.hpp"
#include "shell/shell.hpp"

namespace tolvarin::rdp {

// The log context of one command call: its name and fields, each rendered ", {name}: {value}".
class CommandContext {
  public:
    explicit CommandContext(std::string_view name) : name_(name) {}
    // A text field in quoted, escaped form.
    void add_text(std::string_view field, std::string_view value);
    // A field already rendered (integers, scale factors).
    void add_raw(std::string_view field, std::string_view rendered);

    [[nodiscard]] const std::string& name() const { return name_; }
    [[nodiscard]] const std::string& fields() const { return fields_; }
    // "=>{name}{fields}" at info under the rdp target.
    void log_entry() const;
    // "{name} failed: {error}{fields}" at error under the rdp target.
    void log_failure(const command::CommandError& error) const;

  private:
    std::string name_;
    std::string fields_;
};

// "rdp `{id}`"
[[nodiscard]] command::CommandError session_not_found(std::string_view id);

// The command error a drive's reply answers with: internal-error with its message (a session
// error answers through rdp/commands/session_command_error.hpp).
[[nodiscard]] command::CommandError to_command_error(const drive::DriveError& error);

// Sends a message built around a fresh reply slot and waits for the reply, holding the
// registry's lock only for the look-up and the send. `build` maps the slot's sending end
// (core::OneShot<std::expected<Value, Error>>::Sender) to the SessionCommand; the reply's
// error is answered through to_command_error.
template <class Value, class Error = RdpSessionError, class Build>
[[nodiscard]] boost::asio::awaitable<std::expected<Value, command::CommandError>>
send_session_command(RdpManager& manager, std::string id, Build build) {
    using Result = std::expected<Value, command::CommandError>;
    auto executor = co_await boost::asio::this_coro::executor;
    auto [reply_tx, reply_rx] = core::OneShot<std::expected<Value, Error>>::make(executor);
    {
        auto guard = co_await manager.lock.lock_shared();
        auto it = manager.sessions.find(id);
        if (it == manager.sessions.end()) co_return Result(std::unexpect, session_not_found(id));
        if (it->second.command_tx.send(build(std::move(reply_tx)))) {
            co_return Result(std::unexpect,
                             command::CommandError::internal_error("send command: channel closed"));
        }
    }
    auto reply = co_await reply_rx.receive();
    if (!reply) {
        co_return Result(std::unexpect, command::CommandError::internal_error(
                                            "reply channel closed (session ended?)"));
    }
    if (!*reply) co_return Result(std::unexpect, to_command_error(reply->error()));
    if constexpr (std::is_void_v<Value>) {
        co_return Result();
    } else {
        co_return Result(std::move(**reply));
    }
}

// Input and release messages: no reply, answered once queued. "input: channel closed" when the
// loop is gone.
[[nodiscard]] boost::asio::awaitable<std::expected<void, command::CommandError>> queue_input(
    RdpManager& manager, std::string id, SessionCommand command);

[[nodiscard]] boost::asio::awaitable<std::expected<void, command::CommandError>> rdp_ack(
    std::shared_ptr<RdpManager> manager, std::string id, std::uint64_t seq);
[[nodiscard]] boost::asio::awaitable<std::expected<void, command::CommandError>> rdp_stop(
    std::shared_ptr<RdpManager> manager, std::string id);

// The sides a resize may ask for, in logical pixels.
inline constexpr std::uint16_t RESIZE_MIN_SIDE = 200;
inline constexpr std::uint16_t RESIZE_MAX_SIDE = 8192;
// InvalidParameter for the first failing check: width range, height range, width parity,
// height parity.
[[nodiscard]] std::expected<void, command::CommandError> check_resize_size(std::uint16_t width,
                                                                           std::uint16_t height);
// A scale factor with at least one fractional digit ("1.0", "1.5").
[[nodiscard]] std::string scale_factor_text(double value);
// Asks the session to resize its desktop to `width` x `height` logical pixels at the main
// window's scale factor, and waits (without a time limit) for the session's answer. The
// registry lock is held only for the look-up and the send.
[[nodiscard]] boost::asio::awaitable<std::expected<void, command::CommandError>> rdp_resize(
    shell::App& app, std::shared_ptr<RdpManager> manager, std::string id, std::uint16_t width,
    std::uint16_t height);

// The answer of a mount: {device_id, name, path} in that order, the path as text (what is
// not UTF-8 becomes U+FFFD).
[[nodiscard]] shell::OrderedJson drive_entry_json(const DriveEntry& entry);

// Mounts `path` (an existing directory, links followed; else InvalidParameter "path is not a
// directory: {path}") in the session and waits, at most `limit`, for the server to accept it:
// the entry, or the session's error, or "drive mount stalled (>300s, session likely wedged)".
// A mount the server accepts after the limit is withdrawn again by the session.
[[nodiscard]] boost::asio::awaitable<std::expected<DriveEntry, command::CommandError>>
rdp_drive_mount(std::shared_ptr<RdpManager> manager, std::string id, std::string path,
                std::chrono::milliseconds limit);
// Withdraws the drive `device_id`, waiting at most `limit`; NotFound "drive device_id={}" for
// a device the session does not know, "drive unmount stalled (>300s, session likely wedged)"
// past the limit (the session still carries the unmount out when it gets to it).
[[nodiscard]] boost::asio::awaitable<std::expected<void, command::CommandError>> rdp_drive_unmount(
    std::shared_ptr<RdpManager> manager, std::string id, std::uint32_t device_id,
    std::chrono::milliseconds limit);

void declare_commands(command::Registry& registry);

}  // namespace tolvarin::rdp
