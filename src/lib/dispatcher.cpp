// Matching, running and answering calls; the argument readers and the records of commands.
#include "lib/dispatcher.hpp"

#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "lib/panic.hpp"
#include "lib/runtime.hpp"
#include "util/log.hpp"

namespace tolvarin::lib {
namespace {

constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

std::vector<CommandBinder::Fn>& binders() {
    static std::vector<CommandBinder::Fn> fns;
    return fns;
}

std::size_t row_of(const CommandSpec& cmd) {
    return static_cast<std::size_t>(&cmd - command_table().data());
}

std::string_view json_type_name(const shell::Json& value) {
    return value.type_name();
}

// Texts from the system (file names, peer messages) need not be valid UTF-8; nlohmann would
// throw on them, so they are answered with U+FFFD in place of the bad bytes.
std::string to_text(const shell::OrderedJson& value) {
    return value.dump(-1, ' ', false, shell::OrderedJson::error_handler_t::replace);
}

// Writes the failure record when the table asks for one and the body did not write it, then
// answers. Argument errors and plain failures never get a failure record.
void answer(CommandCall& call, const shell::Responder& responder, CommandResult result) {
    if (result) {
        responder.resolve_text(to_text(*result));
        return;
    }
    CommandFailure& failure = result.error();
    if (auto* error = std::get_if<CommandError>(&failure)) {
        if (call.command().failure_record && !call.failure_logged()) {
            TLOG_ERROR(call.target(), "{} failed: {}{}", call.name(), error->to_string(),
                       call.shown());
        }
        responder.reject_text(to_text(error->to_json()));
    } else if (auto* arg = std::get_if<ArgError>(&failure)) {
        responder.reject_text(to_text(shell::OrderedJson(arg->text)));
    } else {
        responder.reject_text(to_text(shell::OrderedJson(std::get<PlainFailure>(failure).text)));
    }
}

// A body that throws has broken the no-exceptions rule of the command boundary: a bug.
[[noreturn]] void body_threw(std::string_view command, std::exception_ptr error) {
    std::string what = "unknown exception";
    try {
        std::rethrow_exception(std::move(error));
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
    }
    panic(fmt::format("command {} threw: {}", command, what));
}

// Keeps the task's count of calls in flight honest on every way out of the coroutine.
struct InFlightGuard {
    std::shared_ptr<std::atomic<std::size_t>> count;
    ~InFlightGuard() { count->fetch_sub(1); }
};

boost::asio::awaitable<void> run_task(TaskBody body, std::shared_ptr<CommandCall> call,
                                      std::shared_ptr<std::atomic<std::size_t>> in_flight) {
    InFlightGuard guard{std::move(in_flight)};
    const shell::Responder responder = call->invoke().responder;
    std::exception_ptr thrown;
    std::optional<CommandResult> result;
    try {
        result.emplace(co_await body(call));
    } catch (...) {
        thrown = std::current_exception();
    }
    if (thrown) body_threw(call->name(), std::move(thrown));
    answer(*call, responder, std::move(*result));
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

std::string debug_quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (byte < 0x20 || byte == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", byte);
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
    return out;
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

CommandCall::CommandCall(shell::App& app, const CommandSpec& cmd, shell::Invoke invoke)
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

void CommandCall::log_entry() const {
    if (!command_->entry_record) return;
    TLOG_INFO(command_->target, "=>{}{}", command_->name, shown_);
}

void CommandCall::missing_state(std::string_view type_name) const {
    panic(fmt::format("command {} needs managed state {}, which the set-up did not register",
                      command_->name, type_name));
}

Dispatcher::Dispatcher(shell::App& app)
    : app_(&app),
      bindings_(command_table().size()),
      in_flight_(std::make_shared<std::atomic<std::size_t>>(0)) {}

void Dispatcher::bind_registered() {
    for (CommandBinder::Fn fn : binders()) fn(*this);
}

Dispatcher::Binding* Dispatcher::binding_for(std::string_view name, CommandMode mode) {
    const CommandSpec* cmd = find_command(name);
    if (cmd == nullptr) panic(fmt::format("binding for {}, which is not a command", name));
    if (cmd->mode != mode) {
        panic(fmt::format("command {} bound in the wrong mode (the table says {})", name,
                          cmd->mode == CommandMode::AtOnce ? "at once" : "task"));
    }
    Binding& binding = bindings_[row_of(*cmd)];
    if (binding.at_once || binding.task) panic(fmt::format("command {} bound twice", name));
    return &binding;
}

void Dispatcher::bind_at_once(std::string_view name, AtOnceBody body) {
    if (!body) panic(fmt::format("command {} bound to an empty body", name));
    binding_for(name, CommandMode::AtOnce)->at_once = std::move(body);
}

void Dispatcher::bind_task(std::string_view name, TaskBody body) {
    if (!body) panic(fmt::format("command {} bound to an empty body", name));
    binding_for(name, CommandMode::Task)->task = std::move(body);
}

bool Dispatcher::is_bound(std::string_view name) const {
    const CommandSpec* cmd = find_command(name);
    if (cmd == nullptr) return false;
    const Binding& binding = bindings_[row_of(*cmd)];
    return binding.at_once || binding.task;
}

bool Dispatcher::handle(shell::Invoke& invoke) {
    const CommandSpec* cmd = find_command(invoke.command);
    if (cmd == nullptr) return false;
    const Binding& binding = bindings_[row_of(*cmd)];
    if (cmd->mode == CommandMode::AtOnce) {
        if (!binding.at_once) return false;
        CommandCall call(*app_, *cmd, std::move(invoke));
        const shell::Responder responder = call.invoke().responder;
        std::optional<CommandResult> result;
        try {
            result.emplace(binding.at_once(call));
        } catch (...) {
            body_threw(cmd->name, std::current_exception());
        }
        answer(call, responder, std::move(*result));
        return true;
    }
    if (!binding.task) return false;
    auto call = std::make_shared<CommandCall>(*app_, *cmd, std::move(invoke));
    in_flight_->fetch_add(1);
    boost::asio::co_spawn(runtime::io(), run_task(binding.task, std::move(call), in_flight_),
                          boost::asio::detached);
    return true;
}

shell::InvokeHandler Dispatcher::handler() {
    return [this](shell::Invoke& invoke) { return handle(invoke); };
}

CommandBinder::CommandBinder(Fn fn) {
    binders().push_back(fn);
}

}  // namespace tolvarin::lib
