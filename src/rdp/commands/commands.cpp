// g++ 12 reports asio's coroutine frame allocator as mismatched when frames are inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "rdp/commands/commands.hpp"

#include "command/call.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "rdp/commands/session_task.hpp"
#include "rdp/commands/start_request.hpp"
#include "rdp/session/desktop_size.hpp"

namespace tolvarin::rdp {

void CommandContext::add_text(std::string_view field, std::string_view value) {
    add_raw(field, command::debug_quoted(value));
}

void CommandContext::add_raw(std::string_view field, std::string_view rendered) {
    fields_ += fmt::format(", {}: {}", field, rendered);
}

void CommandContext::log_entry() const {
    TLOG_INFO(RDP_TARGET, "=>{}{}", name_, fields_);
}

void CommandContext::log_failure(const command::CommandError& error) const {
    TLOG_ERROR(RDP_TARGET, "{} failed: {}{}", name_, error.to_string(), fields_);
}

command::CommandError session_not_found(std::string_view id) {
    return command::CommandError::not_found(fmt::format("rdp `{}`", id));
}

boost::asio::awaitable<std::expected<void, command::CommandError>> queue_input(
    RdpManager& manager, std::string id, SessionCommand command) {
    auto guard = co_await manager.lock.lock_shared();
    auto it = manager.sessions.find(id);
    if (it == manager.sessions.end()) co_return std::unexpected(session_not_found(id));
    if (it->second.command_tx.send(std::move(command))) {
        co_return std::unexpected(command::CommandError::internal_error("input: channel closed"));
    }
    co_return std::expected<void, command::CommandError>{};
}

boost::asio::awaitable<std::expected<void, command::CommandError>> rdp_ack(
    std::shared_ptr<RdpManager> manager, std::string id, std::uint64_t seq) {
    {
        auto guard = co_await manager->lock.lock_shared();
        auto it = manager->sessions.find(id);
        if (it != manager->sessions.end()) {
            // One atomic maximum: a smaller or repeated seq leaves the value as it is.
            auto& acked = *it->second.acked_seq;
            std::uint64_t current = acked.load(std::memory_order_relaxed);
            while (current < seq &&
                   !acked.compare_exchange_weak(current, seq, std::memory_order_acq_rel)) {
            }
            co_return std::expected<void, command::CommandError>{};
        }
    }
    auto error = session_not_found(id);
    if (manager->ack_not_found.should_log(id, std::chrono::steady_clock::now())) {
        CommandContext context("rdp_ack");
        context.add_text("id", id);
        context.log_failure(error);
    }
    co_return std::unexpected(std::move(error));
}

boost::asio::awaitable<std::expected<void, command::CommandError>> rdp_stop(
    std::shared_ptr<RdpManager> manager, std::string id) {
    CommandContext context("rdp_stop");
    context.add_text("id", id);
    context.log_entry();
    std::optional<core::OneShot<std::monostate>::Sender> stop;
    {
        auto guard = co_await manager->lock.lock();
        auto it = manager->sessions.find(id);
        if (it == manager->sessions.end()) {
            guard.unlock();
            auto error = session_not_found(id);
            context.log_failure(error);
            co_return std::unexpected(std::move(error));
        }
        stop = std::exchange(it->second.shutdown_tx, std::nullopt);
        // Whether the session still listens does not matter.
        if (stop) (void)stop->send(std::monostate{});
    }
    co_return std::expected<void, command::CommandError>{};
}

std::string scale_factor_text(double value) {
    std::string text = fmt::format("{}", value);
    // At least one fractional digit: 1.0 rather than 1.
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
    return text;
}

std::expected<void, command::CommandError> check_resize_size(std::uint16_t width,
                                                             std::uint16_t height) {
    const auto bad = [](std::string text) {
        return std::unexpected(command::CommandError::invalid_parameter(std::move(text)));
    };
    if (width < RESIZE_MIN_SIDE || width > RESIZE_MAX_SIDE)
        return bad(fmt::format("width must be between {} and {}, got {}", RESIZE_MIN_SIDE,
                               RESIZE_MAX_SIDE, width));
    if (height < RESIZE_MIN_SIDE || height > RESIZE_MAX_SIDE)
        return bad(fmt::format("height must be between {} and {}, got {}", RESIZE_MIN_SIDE,
                               RESIZE_MAX_SIDE, height));
    if (width % 2 != 0) return bad(fmt::format("width must be an even number, got {}", width));
    if (height % 2 != 0) return bad(fmt::format("height must be an even number, got {}", height));
    return {};
}

boost::asio::awaitable<std::expected<void, command::CommandError>> rdp_resize(
    shell::App& app, std::shared_ptr<RdpManager> manager, std::string id, std::uint16_t width,
    std::uint16_t height) {
    CommandContext context("rdp_resize");
    context.add_text("id", id);
    context.add_raw("width", fmt::format("{}", width));
    context.add_raw("height", fmt::format("{}", height));
    context.log_entry();
    if (auto ok = check_resize_size(width, height); !ok) {
        context.log_failure(ok.error());
        co_return ok;
    }
    const double scale = co_await main_window_scale_factor(app);
    context.add_raw("scale_factor", scale_factor_text(scale));
    const auto build = [width, height, scale](CommandReply::Sender reply) {
        return SessionCommand{SessionCommand::Resize{width, height, scale, std::move(reply)}};
    };
    // No time limit: the session answers every request, at the latest when it ends.
    auto r = co_await send_session_command<void>(*manager, std::move(id), build);
    if (!r) context.log_failure(r.error());
    co_return r;
}

command::CommandError to_command_error(const drive::DriveError& error) {
    return command::CommandError::internal_error(error.message());
}

shell::OrderedJson drive_entry_json(const DriveEntry& entry) {
    shell::OrderedJson json = shell::OrderedJson::object();
    json["device_id"] = entry.device_id;
    json["name"] = entry.name;
    json["path"] = entry.path ? entry.path->string() : std::string();
    // A round through text with replacement characters keeps a path that is not UTF-8 from
    // failing the answer.
    return shell::OrderedJson::parse(
        json.dump(-1, ' ', false, shell::OrderedJson::error_handler_t::replace));
}

namespace {

// Whether `path` names a directory, links followed; a path that cannot be examined does not.
bool is_directory(const std::string& path) {
    if (path.empty() || path.find('\0') != std::string::npos) return false;
    std::error_code ec;
    return std::filesystem::is_directory(std::filesystem::path(path), ec);
}

// The reply of a drive command within `limit`; `stalled` past it.
template <class Value, class Error, class Build>
boost::asio::awaitable<std::expected<Value, command::CommandError>> within_limit(
    std::shared_ptr<RdpManager> manager, std::string id, Build build,
    std::chrono::milliseconds limit, std::string_view stalled) {
    auto op = send_session_command<Value, Error>(*manager, std::move(id), std::move(build));
    auto r = co_await runtime::with_timeout(std::move(op), limit);
    if (!r) co_return std::unexpected(command::CommandError::internal_error(std::string(stalled)));
    co_return std::move(*r);
}

struct MountBuild {
    std::filesystem::path path;
    SessionCommand operator()(MountReply::Sender reply) {
        return SessionCommand{SessionCommand::DriveMount{std::move(path), std::move(reply)}};
    }
};

struct UnmountBuild {
    std::uint32_t device_id = 0;
    SessionCommand operator()(CommandReply::Sender reply) const {
        return SessionCommand{SessionCommand::DriveUnmount{device_id, std::move(reply)}};
    }
};

}  // namespace

boost::asio::awaitable<std::expected<DriveEntry, command::CommandError>> rdp_drive_mount(
    std::shared_ptr<RdpManager> manager, std::string id, std::string path,
    std::chrono::milliseconds limit) {
    CommandContext context("rdp_drive_mount");
    context.add_text("id", id);
    context.add_text("path", path);
    context.log_entry();
    if (!is_directory(path)) {
        auto error = command::CommandError::invalid_parameter(
            fmt::format("path is not a directory: {}", path));
        context.log_failure(error);
        co_return std::unexpected(std::move(error));
    }
    auto op = within_limit<DriveEntry, drive::DriveError>(
        std::move(manager), std::move(id), MountBuild{path}, limit,
        "drive mount stalled (>300s, session likely wedged)");
    auto r = co_await std::move(op);
    if (!r) context.log_failure(r.error());
    co_return r;
}

boost::asio::awaitable<std::expected<void, command::CommandError>> rdp_drive_unmount(
    std::shared_ptr<RdpManager> manager, std::string id, std::uint32_t device_id,
    std::chrono::milliseconds limit) {
    CommandContext context("rdp_drive_unmount");
    context.add_text("id", id);
    context.add_raw("device_id", fmt::format("{}", device_id));
    context.log_entry();
    auto op = within_limit<void, RdpSessionError>(
        std::move(manager), std::move(id), UnmountBuild{device_id}, limit,
        "drive unmount stalled (>300s, session likely wedged)");
    auto r = co_await std::move(op);
    if (!r) context.log_failure(r.error());
    co_return r;
}

namespace {

using command::CommandCall;
using command::CommandFailure;
using command::CommandResult;

CommandResult answer(std::expected<void, command::CommandError> r) {
    if (!r) return std::unexpected(CommandFailure(std::move(r.error())));
    return shell::OrderedJson(nullptr);
}

boost::asio::awaitable<CommandResult> rdp_start_command(
    std::shared_ptr<CommandCall> call, shell::Channel frame_ch, shell::Channel pointer_ch,
    std::string id, std::uint16_t width, std::uint16_t height, std::optional<std::string> domain,
    std::string host, std::uint16_t port, std::string username, core::SecretString password,
    std::optional<std::vector<std::string>> drives,
    std::optional<util::proxy::RdpTransport> transport) {
    // The records are the session task's own (some failures write none).
    call->mark_failure_logged();
    RdpStartRequest request;
    request.frame_ch = std::move(frame_ch);
    request.pointer_ch = std::move(pointer_ch);
    request.id = std::move(id);
    request.width = width;
    request.height = height;
    request.domain = std::move(domain);
    request.host = std::move(host);
    request.port = port;
    request.username = std::move(username);
    request.password = std::move(password);
    request.drives = std::move(drives);
    request.transport = std::move(transport);
    if (auto settings = call->try_state<RdpStartSettings>()) request.settings = *settings;
    auto manager = call->state<RdpManager>();
    auto task = rdp_session_task(call->app(), std::move(manager), std::move(request));
    co_return answer(co_await std::move(task));
}

boost::asio::awaitable<CommandResult> rdp_ack_command(std::shared_ptr<CommandCall> call,
                                                      std::string id, std::uint64_t seq) {
    call->mark_failure_logged();
    auto manager = call->state<RdpManager>();
    auto op = rdp_ack(std::move(manager), std::move(id), seq);
    co_return answer(co_await std::move(op));
}

boost::asio::awaitable<CommandResult> rdp_resize_command(std::shared_ptr<CommandCall> call,
                                                         std::string id, std::uint16_t width,
                                                         std::uint16_t height) {
    call->mark_failure_logged();
    auto manager = call->state<RdpManager>();
    auto op = rdp_resize(call->app(), std::move(manager), std::move(id), width, height);
    co_return answer(co_await std::move(op));
}

std::chrono::milliseconds drive_limit(const CommandCall& call) {
    auto settings = call.try_state<RdpStartSettings>();
    return settings ? settings->drive_command_limit : DRIVE_COMMAND_LIMIT;
}

// `name` is taken and left unused: the drive's name is made from its folder, so that every
// mount of one folder is announced alike.
boost::asio::awaitable<CommandResult> rdp_drive_mount_command(std::shared_ptr<CommandCall> call,
                                                              std::string id,
                                                              std::optional<std::string> /*name*/,
                                                              std::string path) {
    call->mark_failure_logged();
    auto manager = call->state<RdpManager>();
    auto op =
        rdp_drive_mount(std::move(manager), std::move(id), std::move(path), drive_limit(*call));
    auto r = co_await std::move(op);
    if (!r) co_return std::unexpected(CommandFailure(std::move(r.error())));
    co_return drive_entry_json(*r);
}

boost::asio::awaitable<CommandResult> rdp_drive_unmount_command(std::shared_ptr<CommandCall> call,
                                                                std::string id,
                                                                std::uint32_t device_id) {
    call->mark_failure_logged();
    auto manager = call->state<RdpManager>();
    auto op = rdp_drive_unmount(std::move(manager), std::move(id), device_id, drive_limit(*call));
    co_return answer(co_await std::move(op));
}

boost::asio::awaitable<CommandResult> rdp_stop_command(std::shared_ptr<CommandCall> call,
                                                       std::string id) {
    call->mark_failure_logged();
    auto manager = call->state<RdpManager>();
    auto op = rdp_stop(std::move(manager), std::move(id));
    co_return answer(co_await std::move(op));
}

}  // namespace

void declare_commands(command::Registry& r) {
    using command::value;
    // The session code writes the records itself (it is called without a CommandCall too).
    r.add(command::task(
        "rdp_start", command::logged_by_body(RDP_TARGET), &rdp_start_command,
        command::channel("frameCh"), command::channel("pointerCh"), value<std::string>("id"),
        value<std::uint16_t>("width"), value<std::uint16_t>("height"),
        value<std::optional<std::string>>("domain"), value<std::string>("host"),
        value<std::uint16_t>("port"), value<std::string>("username"),
        command::secret<core::SecretString>("password"),
        command::strict_optional<std::vector<std::string>>("drives", &read_drive_list),
        command::strict_optional<util::proxy::RdpTransport>("transport", &read_rdp_transport)));
    r.add(command::task("rdp_ack", command::failures_logged(RDP_TARGET), &rdp_ack_command,
                        value<std::string>("id"), value<std::uint64_t>("seq")));
    r.add(command::task("rdp_stop", command::logged_by_body(RDP_TARGET), &rdp_stop_command,
                        value<std::string>("id")));
    r.add(command::task("rdp_resize", command::logged_by_body(RDP_TARGET), &rdp_resize_command,
                        value<std::string>("id"), value<std::uint16_t>("width"),
                        value<std::uint16_t>("height")));
    r.add(command::task("rdp_drive_mount", command::logged_by_body(RDP_TARGET),
                        &rdp_drive_mount_command, value<std::string>("id"),
                        value<std::optional<std::string>>("name"), value<std::string>("path")));
    r.add(command::task("rdp_drive_unmount", command::logged_by_body(RDP_TARGET),
                        &rdp_drive_unmount_command, value<std::string>("id"),
                        value<std::uint32_t>("deviceId")));
}

}  // namespace tolvarin::rdp
