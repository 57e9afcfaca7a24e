// Matching, running and answering calls, and binding declared bodies to the table's rows.
#include "lib/dispatcher.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "core/log.hpp"
#include "core/panic.hpp"
#include "core/runtime.hpp"

namespace tolvarin::lib {

using command::ArgError;
using command::CommandCall;
using command::CommandError;
using command::CommandFailure;
using command::CommandResult;
using command::PlainFailure;
using command::TaskBody;

namespace {

std::size_t row_of(const CommandSpec& cmd) {
    return static_cast<std::size_t>(&cmd - command_table().data());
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
            call.log_failure(call.target(), *error);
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

Dispatcher::Dispatcher(shell::App& app)
    : app_(&app),
      bindings_(command_table().size()),
      in_flight_(std::make_shared<std::atomic<std::size_t>>(0)) {}

namespace {

std::string_view mode_text(CommandMode mode) {
    return mode == CommandMode::AtOnce ? "at once" : "task";
}

std::string describe_args(std::span<const command::ArgSpec> args) {
    std::string out;
    for (const auto& a : args) {
        if (!out.empty()) out += ' ';
        switch (a.kind) {
            case command::ArgKind::Value:
                out += a.name;
                break;
            case command::ArgKind::Channel:
                out += fmt::format("@{}", a.name);
                break;
            case command::ArgKind::Window:
                out += "<window>";
                break;
            case command::ArgKind::Body:
                out += "<body>";
                break;
            case command::ArgKind::Header:
                out += fmt::format("H:{}", a.name);
                break;
        }
    }
    return out;
}

bool same_args(std::span<const command::ArgSpec> a, std::span<const command::ArgSpec> b) {
    return std::ranges::equal(a, b, [](const command::ArgSpec& x, const command::ArgSpec& y) {
        return x.kind == y.kind && x.name == y.name;
    });
}

}  // namespace

void Dispatcher::bind(const command::Declaration& declaration) {
    const std::string_view name = declaration.name;
    const CommandSpec* cmd = find_command(name);
    if (cmd == nullptr) panic(fmt::format("declaration of {}, which is not a command", name));
    if (cmd->mode != declaration.mode) {
        panic(fmt::format("command {} declared {} (the table says {})", name,
                          mode_text(declaration.mode), mode_text(cmd->mode)));
    }
    if (!same_args(cmd->args, declaration.args)) {
        panic(fmt::format("command {} declared with arguments \"{}\" (the table says \"{}\")", name,
                          describe_args(declaration.args), describe_args(cmd->args)));
    }
    const bool has_body = declaration.mode == CommandMode::AtOnce
                              ? static_cast<bool>(declaration.at_once)
                              : static_cast<bool>(declaration.task);
    if (!has_body) panic(fmt::format("command {} declared without a body", name));
    Binding& binding = bindings_[row_of(*cmd)];
    if (binding.at_once || binding.task) panic(fmt::format("command {} bound twice", name));
    binding.at_once = declaration.at_once;
    binding.task = declaration.task;
}

void Dispatcher::bind_all(const command::Registry& registry) {
    for (const auto& declaration : registry.declarations()) bind(declaration);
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
    // Each task on a strand of its own: its races of operations against timers (`||`, parallel
    // groups) are only safe when their completions cannot run on two threads at once.
    boost::asio::co_spawn(boost::asio::make_strand(runtime::io()),
                          run_task(binding.task, std::move(call), in_flight_),
                          boost::asio::detached);
    return true;
}

shell::InvokeHandler Dispatcher::handler() {
    return [this](shell::Invoke& invoke) { return handle(invoke); };
}

}  // namespace tolvarin::lib
