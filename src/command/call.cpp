// The argument readers, the argument-error texts and the records of one command call.
#include "command/call.hpp"

#include "core/log.hpp"
#include "core/panic.hpp"

namespace tolvarin::command {
namespace {

constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

std::string_view json_type_name(const shell::Json& value) {
    return value.type_name();
}

}  // namespace

ArgError invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
    return ArgError{fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason)};
}

std::string missing_key_reason(std::string_view command, std::string_view key) {
    return fmt::format("command {} missing required key {}", command, key);
}

std::string bytes_payload_reason(std::string_view command, std::string_view key) {
    return fmt::format(
        "command {} expected a value for key {} but the IPC call used a bytes payload", command,
        key);
}

namespace detail {

std::expected<void, std::string> check_integer(const shell::Json& value, std::int64_t min,
                                               std::uint64_t max) {
    const auto refused = [&] {
        return std::unexpected(fmt::format("invalid value: {}, expected an integer from {} to {}",
                                           value.dump(), min, max));
    };
    if (value.is_number_unsigned()) {
        if (value.get<std::uint64_t>() > max) return refused();
        return {};
    }
    if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        if (v < min || (v > 0 && static_cast<std::uint64_t>(v) > max)) return refused();
        return {};
    }
    // Booleans and fractions convert silently in nlohmann; refuse them. Other types get
    // nlohmann's own message from the conversion itself.
    if (value.is_boolean() || value.is_number_float()) return refused();
    return {};
}

std::expected<void, std::string> check_floating(const shell::Json& value) {
    if (value.is_boolean()) {
        return std::unexpected(fmt::format("invalid type: {} {}, expected a number",
                                           json_type_name(value), value.dump()));
    }
    return {};
}

}  // namespace detail

CommandCall::CommandCall(shell::App& app, const CommandShape& cmd, shell::Invoke invoke)
    : app_(&app), command_(&cmd), invoke_(std::move(invoke)) {}

std::expected<const shell::Json*, ArgError> CommandCall::find_value(std::string_view key) const {
    const auto* json = std::get_if<shell::Json>(&invoke_.payload);
    if (json == nullptr) {
        return std::unexpected(invalid_args(key, name(), bytes_payload_reason(name(), key)));
    }
    if (!json->is_object()) return nullptr;
    auto it = json->find(key);
    if (it == json->end()) return nullptr;
    return &*it;
}

std::expected<std::optional<core::SecretString>, ArgError> CommandCall::secret_arg(
    std::string_view key, bool optional) const {
    auto found = find_value(key);
    if (!found) return std::unexpected(std::move(found.error()));
    const shell::Json* value = *found;
    if (value == nullptr || (optional && value->is_null())) {
        if (optional) return std::optional<core::SecretString>{};
        return std::unexpected(invalid_args(key, name(), missing_key_reason(name(), key)));
    }
    if (value->is_string()) {
        return std::optional<core::SecretString>(
            core::SecretString(std::string_view(value->get_ref<const std::string&>())));
    }
    // Not a text, so nothing secret to copy: the conversion gives nlohmann's own reason.
    auto refused = detail::convert_arg<std::string>(*value);
    return std::unexpected(invalid_args(key, name(), refused ? "" : refused.error()));
}

std::expected<shell::Channel, ArgError> CommandCall::channel(std::string_view key) const {
    auto found = find_value(key);
    if (!found) return std::unexpected(std::move(found.error()));
    const shell::Json* value = *found;
    if (value == nullptr) {
        return std::unexpected(invalid_args(key, name(), missing_key_reason(name(), key)));
    }
    std::optional<shell::Channel> channel;
    if (invoke_.channel_from) channel = invoke_.channel_from(*value);
    if (!channel) {
        return std::unexpected(invalid_args(
            key, name(),
            fmt::format("invalid channel value {}, expected a string of the form `{}<id>`",
                        value->dump(), kChannelPrefix)));
    }
    return std::move(*channel);
}

std::expected<const shell::RawBody*, ArgError> CommandCall::raw_body() const {
    const auto* body = std::get_if<shell::RawBody>(&invoke_.payload);
    if (body == nullptr) {
        return std::unexpected(invalid_args(
            "body", name(),
            fmt::format("command {} expected a raw body but the IPC call used a JSON payload",
                        name())));
    }
    return body;
}

std::expected<std::shared_ptr<shell::Window>, PlainFailure> CommandCall::window() const {
    if (!invoke_.window) return std::unexpected(PlainFailure{std::string(kNotAWindowText)});
    return invoke_.window;
}

void CommandCall::show(std::string_view key, std::string_view value) {
    show_raw(key, debug_quoted(value));
}

void CommandCall::show_raw(std::string_view key, std::string_view debug_text) {
    shown_ += ", ";
    shown_ += key;
    shown_ += ": ";
    shown_ += debug_text;
}

void CommandCall::log_failure(std::string_view target, const CommandError& error) {
    TLOG_ERROR(target, "{} failed: {}{}", name(), error.to_string(), shown_);
    failure_logged_ = true;
}

void CommandCall::log_routine_failure(const CommandError& error) {
    TLOG_DEBUG(command_->records.target, "{} failed: {}{}", name(), error.to_string(), shown_);
    failure_logged_ = true;
}

void CommandCall::log_entry() const {
    if (!command_->records.entry) return;
    TLOG_INFO(command_->records.target, "=>{}{}", command_->name, shown_);
}

void CommandCall::missing_state(std::string_view type_name) const {
    panic(fmt::format("command {} needs managed state {}, which the set-up did not register",
                      command_->name, type_name));
}

}  // namespace tolvarin::command
