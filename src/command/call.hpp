// One call of one command as its body sees it: the arguments and how they are read, the caller,
// the application, and the entry and failure records. Also the failures that a body answers
// besides a command error (an argument error, a plain text) and the exact argument-error texts
// of the shell.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/awaitable.hpp>

#include "command/command_error.hpp"
#include "command/command_row.hpp"
#include "core/secret_string.hpp"
#include "pure/quoted.hpp"
#include "shell/shell.hpp"

namespace tolvarin::command {

// An argument could not be extracted; `text` is the whole invalid-args text, answered as a JSON
// string. No body code runs after it.
struct ArgError {
    std::string text;
    friend bool operator==(const ArgError&, const ArgError&) = default;
};

// A failure answered as a plain JSON string (the agent-host and dynamic-island commands, a
// caller that is not a window).
struct PlainFailure {
    std::string text;
    friend bool operator==(const PlainFailure&, const PlainFailure&) = default;
};

using CommandFailure = std::variant<CommandError, ArgError, PlainFailure>;
// A body's outcome: the answer's JSON (null for an empty result) or its failure.
using CommandResult = std::expected<shell::OrderedJson, CommandFailure>;

// The shell's answer to a caller that is not a window where a window is required.
inline constexpr std::string_view kNotAWindowText = "current webview is not a WebviewWindow";

// "invalid args `<key>` for command `<command>`: <reason>"
[[nodiscard]] ArgError invalid_args(std::string_view key, std::string_view command,
                                    std::string_view reason);
// "command <command> missing required key <key>"
[[nodiscard]] std::string missing_key_reason(std::string_view command, std::string_view key);
// "command <command> expected a value for key <key> but the IPC call used a bytes payload"
[[nodiscard]] std::string bytes_payload_reason(std::string_view command, std::string_view key);

// The debug form of a text in log records (pure/quoted.hpp), named here for the commands.
using pure::debug_quoted;

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// nlohmann converts silently between numbers, booleans and integer widths; arguments must not
// (a port of 70000 must not become 4464). These give the reason text of a refused value.
[[nodiscard]] std::expected<void, std::string> check_integer(const shell::Json& value,
                                                             std::int64_t min, std::uint64_t max);
[[nodiscard]] std::expected<void, std::string> check_floating(const shell::Json& value);

// Converts one argument value: the reason text on failure (nlohmann's own message for a value
// of the wrong JSON type).
template <class T>
[[nodiscard]] std::expected<T, std::string> convert_arg(const shell::Json& value) {
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
        auto ok = check_integer(value, static_cast<std::int64_t>(std::numeric_limits<T>::min()),
                                static_cast<std::uint64_t>(std::numeric_limits<T>::max()));
        if (!ok) return std::unexpected(std::move(ok.error()));
    } else if constexpr (std::is_floating_point_v<T>) {
        auto ok = check_floating(value);
        if (!ok) return std::unexpected(std::move(ok.error()));
    }
    try {
        return value.get<T>();
    } catch (const shell::Json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace detail

// One call of one command, as its body sees it: the arguments, the caller, the application and
// the log records. A body reads arguments in its parameter order and returns the first error.
// Not thread-safe: one body uses it at a time (a task may hand it across threads in sequence).
class CommandCall {
  public:
    CommandCall(shell::App& app, const CommandShape& cmd, shell::Invoke invoke);

    [[nodiscard]] std::string_view name() const { return command_->name; }
    [[nodiscard]] const CommandShape& command() const { return *command_; }
    [[nodiscard]] std::string_view target() const { return command_->records.target; }
    [[nodiscard]] const shell::Invoke& invoke() const { return invoke_; }
    [[nodiscard]] shell::App& app() const { return *app_; }

    // The argument `key` as T (nlohmann from_json). A std::optional<U> is empty when the key is
    // absent or null. Errors: a raw-body call, an absent key, a value that T does not accept.
    template <class T>
    [[nodiscard]] std::expected<T, ArgError> arg(std::string_view key) const {
        auto found = find_value(key);
        if (!found) return std::unexpected(std::move(found.error()));
        const shell::Json* value = *found;
        if constexpr (detail::IsOptional<T>::value) {
            if (value == nullptr || value->is_null()) return T{};
            auto inner = detail::convert_arg<typename T::value_type>(*value);
            if (!inner) return std::unexpected(invalid_args(key, name(), inner.error()));
            return T{std::move(*inner)};
        } else {
            if (value == nullptr) {
                return std::unexpected(invalid_args(key, name(), missing_key_reason(name(), key)));
            }
            auto converted = detail::convert_arg<T>(*value);
            if (!converted) return std::unexpected(invalid_args(key, name(), converted.error()));
            return std::move(*converted);
        }
    }

    // The text under `key` copied straight into wiping storage (the call's payload keeps its own
    // copy until the call ends). Empty when the key is absent or null and `optional`; the same
    // errors as arg<std::string> otherwise.
    [[nodiscard]] std::expected<std::optional<core::SecretString>, ArgError> secret_arg(
        std::string_view key, bool optional) const;

    // The channel that the page passed under `key` ("__CHANNEL__:<id>"), bound to the caller.
    [[nodiscard]] std::expected<shell::Channel, ArgError> channel(std::string_view key) const;
    // The raw body with its headers (owned by this call). A JSON call is an argument error.
    [[nodiscard]] std::expected<const shell::RawBody*, ArgError> raw_body() const;
    // The calling window; a caller that is not a window fails with kNotAWindowText.
    [[nodiscard]] std::expected<std::shared_ptr<shell::Window>, PlainFailure> window() const;

    // The managed state object of type T. Its absence is a set-up bug: the process panics.
    template <class T>
    [[nodiscard]] std::shared_ptr<T> state() const {
        auto value = app_->try_state<T>();
        if (!value) missing_state(typeid(T).name());
        return value;
    }

    // The managed state object of type T, or null when none is registered (for state that
    // has a default, such as a setting that tests replace).
    template <class T>
    [[nodiscard]] std::shared_ptr<T> try_state() const {
        return app_->try_state<T>();
    }

    // Adds one shown argument to the call's argument text, ", <key>: <debug form>", in the order
    // of the calls. Texts are quoted (debug_quoted), integers decimal, booleans true/false,
    // optionals Some(..)/None. show_raw takes a debug form the caller built itself.
    void show(std::string_view key, std::string_view value);
    template <class T>
        requires std::integral<T>
    void show(std::string_view key, T value) {
        if constexpr (std::is_same_v<T, bool>) {
            show_raw(key, value ? "true" : "false");
        } else {
            show_raw(key, fmt::format("{}", value));
        }
    }
    template <class T>
    void show(std::string_view key, const std::optional<T>& value) {
        if (!value) {
            show_raw(key, "None");
            return;
        }
        show_raw(key, fmt::format("Some({})", debug_form(*value)));
    }
    void show_raw(std::string_view key, std::string_view debug_text);
    // The argument text shown so far ("" when nothing was shown).
    [[nodiscard]] const std::string& shown() const { return shown_; }

    // Writes the entry record "=><name><shown>" at info under the command's target, when the
    // command's declaration asks for one; otherwise does nothing. The dispatcher writes it
    // before the body runs; a body calls it only when it shows what it computed itself.
    void log_entry() const;
    // A body that wrote its failure record itself (under another target) calls this, so that
    // the dispatcher does not write a second one.
    void mark_failure_logged() { failure_logged_ = true; }
    // Writes the failure record "<name> failed: <error><shown>" at error level under `target`
    // and marks it written.
    void log_failure(std::string_view target, const CommandError& error);
    // The same record at debug level under the command's target, for a failure that is the
    // ordinary end of a race rather than a fault (an acknowledgement that crossed the end of
    // its terminal). The answer is unchanged.
    void log_routine_failure(const CommandError& error);
    [[nodiscard]] bool failure_logged() const { return failure_logged_; }

  private:
    template <class T>
    static std::string debug_form(const T& value) {
        if constexpr (std::is_same_v<T, bool>) {
            return value ? "true" : "false";
        } else if constexpr (std::is_integral_v<T>) {
            return fmt::format("{}", value);
        } else {
            return debug_quoted(value);
        }
    }
    // The value under `key`, or null when absent; an error for a raw-body call.
    [[nodiscard]] std::expected<const shell::Json*, ArgError> find_value(
        std::string_view key) const;
    [[noreturn]] void missing_state(std::string_view type_name) const;

    shell::App* app_;
    const CommandShape* command_;
    shell::Invoke invoke_;
    std::string shown_;
    bool failure_logged_ = false;
};

using AtOnceBody = std::function<CommandResult(CommandCall&)>;
using TaskBody = std::function<boost::asio::awaitable<CommandResult>(std::shared_ptr<CommandCall>)>;

}  // namespace tolvarin::command
