#include "rdp/mod/commands.hpp"

#include "command/call.hpp"
#include "core/log.hpp"
#include "rdp/mod/session_task.hpp"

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

bool NotFoundLimiter::should_log(std::string_view id, std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = last_.try_emplace(std::string(id), now);
    if (inserted) return true;
    if (now - it->second < std::chrono::seconds(1)) return false;
    it->second = now;
    return true;
}

boost::asio::awaitable<std::expected<void, command::CommandError>> queue_input(
    RdpManager& /*manager*/, std::string /*id*/, SessionCommand /*command*/) {
    co_return std::unexpected(command::CommandError::internal_error("not built yet"));
}

boost::asio::awaitable<std::expected<void, command::CommandError>> rdp_ack(
    std::shared_ptr<RdpManager> /*manager*/, std::string /*id*/, std::uint64_t /*seq*/) {
    co_return std::unexpected(command::CommandError::internal_error("not built yet"));
}

boost::asio::awaitable<std::expected<void, command::CommandError>> rdp_stop(
    std::shared_ptr<RdpManager> /*manager*/, std::string /*id*/) {
    co_return std::unexpected(command::CommandError::internal_error("not built yet"));
}

void declare_commands(command::Registry& /*registry*/) {}

}  // namespace tolvarin::rdp
