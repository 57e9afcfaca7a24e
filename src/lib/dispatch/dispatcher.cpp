// Matching, running and answering calls, and binding declared bodies to the table's rows.
#include "lib/dispatch/dispatcher.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <functional>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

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

// Texts from the system (file names, peer messages) need not be valid UTF-8; nlohmann would
// throw on them, so they are answered with U+FFFD in place of the bad bytes.
std::string to_text(const shell::OrderedJson& value) {
    return value.dump(-1, ' ', false, shell::OrderedJson::error_handler_t::replace);
}

// Writes the failure record when the declaration asks for one and the body did not write it, then
// answers. Argument errors and plain failures never get a failure record.
void answer(CommandCall& call, const shell::Responder& responder, CommandResult result) {
    if (result) {
        responder.resolve_text(to_text(*result));
        return;
    }
    CommandFailure& failure = result.error();
    if (auto* error = std::get_if<CommandError>(&failure)) {
        if (call.command().records.failure && !call.failure_logged()) {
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

// The values that name an ordered call's target: its lane and the values of its key arguments,
// as views into the call's own payload (valid while that call lives).
struct OrderKey {
    std::string_view lane;
    std::array<std::string_view, command::kMaxOrderKeys> parts{};
    friend bool operator==(const OrderKey&, const OrderKey&) = default;
};

struct OrderKeyHash {
    std::size_t operator()(const OrderKey& key) const noexcept {
        const std::hash<std::string_view> hash;
        std::size_t h = hash(key.lane);
        for (std::string_view part : key.parts)
            h ^= hash(part) + 0x9e3779b97f4a7c15U + (h << 6) + (h >> 2);
        return h;
    }
};

// The target of an ordered call; none for a call without one of its key arguments (it fails
// reading its arguments, so there is nothing to keep in order).
std::optional<OrderKey> order_key(const command::OrderShape& order, const shell::Invoke& invoke) {
    OrderKey key{order.lane, {}};
    for (std::size_t i = 0; i < order.keys.size(); ++i) {
        const ArgShape& arg = order.keys[i];
        if (arg.kind == ArgKind::Header) {
            const auto* raw = std::get_if<shell::RawBody>(&invoke.payload);
            if (raw == nullptr) return std::nullopt;
            auto value = raw->headers.get(arg.name);
            if (!value) return std::nullopt;
            key.parts[i] = *value;
        } else {
            const auto* json = std::get_if<shell::Json>(&invoke.payload);
            if (json == nullptr || !json->is_object()) return std::nullopt;
            auto it = json->find(arg.name);
            if (it == json->end() || !it->is_string()) return std::nullopt;
            key.parts[i] = it->get_ref<const std::string&>();
        }
    }
    return key;
}

// One task call: the call, its body, and its place in its target's order.
struct TaskCall {
    TaskCall(shell::App& app, const CommandShape& cmd, shell::Invoke invoke, TaskBody task_body)
        : call(app, cmd, std::move(invoke)), body(std::move(task_body)) {}

    CommandCall call;
    TaskBody body;
    // Set for an ordered call with a target.
    std::optional<OrderKey> key;
    // The call for the same target that handle() took next; it starts once this one answered.
    std::shared_ptr<TaskCall> next;
};

}  // namespace

struct Dispatcher::Shared {
    explicit Shared(std::size_t commands) : bindings(commands) {}

    // The bound declarations, by their index in command_names(); calls refer to their shapes,
    // so they live as long as a task does.
    std::vector<std::optional<command::Declaration>> bindings;
    std::atomic<std::size_t> in_flight{0};
    // Guards the lanes. Held only to join or leave a queue, never while a body runs.
    std::mutex mutex;
    // Entries come and go with every burst of keystrokes: a pool keeps them from reaching the
    // heap each time.
    std::pmr::unsynchronized_pool_resource pool;
    // Each target with a call running, and the last call queued behind it (the running call
    // itself when none waits). The key views the running call's payload.
    std::pmr::unordered_map<OrderKey, TaskCall*, OrderKeyHash> lanes{&pool};
};

namespace {

using Shared = Dispatcher::Shared;

// Joins the call's target queue. True when the call may start now; false when it waits behind
// an earlier call for its target, which starts it later.
bool take_turn(Shared& shared, const std::shared_ptr<TaskCall>& task) {
    const command::OrderShape& order = task->call.command().order;
    if (order.lane.empty()) return true;
    task->key = order_key(order, task->call.invoke());
    if (!task->key) return true;
    const std::lock_guard lock(shared.mutex);
    auto [it, first] = shared.lanes.try_emplace(*task->key, task.get());
    if (first) return true;
    it->second->next = task;
    it->second = task.get();
    return false;
}

// After the call answered: the next call for its target, which now has the turn, or null (the
// target is idle again).
std::shared_ptr<TaskCall> pass_turn(Shared& shared, TaskCall& task) {
    if (!task.key) return nullptr;
    const std::lock_guard lock(shared.mutex);
    auto it = shared.lanes.find(*task.key);
    if (it == shared.lanes.end())
        panic(fmt::format("ordered call of {} lost its lane", task.call.name()));
    if (!task.next) {
        shared.lanes.erase(it);
        return nullptr;
    }
    // The key views this call's payload, which goes away with it: view the next call's.
    auto node = shared.lanes.extract(it);
    node.key() = *task.next->key;
    shared.lanes.insert(std::move(node));
    return std::move(task.next);
}

// Keeps the count of calls in flight honest on every way out of a call.
struct InFlightGuard {
    std::shared_ptr<Shared> shared;
    ~InFlightGuard() { shared->in_flight.fetch_sub(1); }
};

// Runs one call and answers it.
boost::asio::awaitable<void> run_one(std::shared_ptr<TaskCall> task,
                                     std::shared_ptr<Shared> shared) {
    InFlightGuard guard{std::move(shared)};
    std::shared_ptr<CommandCall> call(task, &task->call);
    const shell::Responder responder = call->invoke().responder;
    std::exception_ptr thrown;
    std::optional<CommandResult> result;
    try {
        result.emplace(co_await task->body(call));
    } catch (...) {
        thrown = std::current_exception();
    }
    if (thrown) body_threw(call->name(), std::move(thrown));
    answer(*call, responder, std::move(*result));
}

// Runs the call, then every call of its target that queued up behind it meanwhile.
boost::asio::awaitable<void> run_task(std::shared_ptr<TaskCall> task,
                                      std::shared_ptr<Shared> shared) {
    for (;;) {
        // g++ 12 mishandles a temporary built inside a co_await expression: name it.
        auto one = run_one(task, shared);
        co_await std::move(one);
        task = pass_turn(*shared, *task);
        if (!task) co_return;
        // A body may finish without waiting for anything: let the worker serve others
        // between the calls of a long queue.
        co_await boost::asio::post(boost::asio::use_awaitable);
    }
}

}  // namespace

Dispatcher::Dispatcher(shell::App& app)
    : app_(&app), shared_(std::make_shared<Shared>(command_names().size())) {}

std::size_t Dispatcher::in_flight() const {
    return shared_->in_flight.load();
}

namespace {

// An order key must be one of the command's own headers or JSON keys, and there are few.
bool order_keys_are_arguments(const CommandShape& shape) {
    const command::OrderShape& order = shape.order;
    if (order.lane.empty() != order.keys.empty()) return false;
    if (order.keys.size() > command::kMaxOrderKeys) return false;
    return std::ranges::all_of(order.keys, [&shape](const ArgShape& key) {
        if (key.kind != ArgKind::Header && key.kind != ArgKind::Value) return false;
        return std::ranges::any_of(shape.args, [&key](const ArgShape& arg) {
            return arg.kind == key.kind && arg.name == key.name;
        });
    });
}

}  // namespace

void Dispatcher::bind(const command::Declaration& declaration) {
    const std::string_view name = declaration.shape.name;
    const auto row = find_command(name);
    if (!row) panic(fmt::format("declaration of {}, which is not a command", name));
    const bool has_body = declaration.shape.mode == CommandMode::AtOnce
                              ? static_cast<bool>(declaration.at_once)
                              : static_cast<bool>(declaration.task);
    if (!has_body) panic(fmt::format("command {} declared without a body", name));
    if (!order_keys_are_arguments(declaration.shape)) {
        panic(fmt::format("command {} keeps its order by keys that are not its arguments", name));
    }
    auto& binding = shared_->bindings[*row];
    if (binding) panic(fmt::format("command {} bound twice", name));
    binding.emplace(declaration);
}

void Dispatcher::bind_all(const command::Registry& registry) {
    for (const auto& declaration : registry.declarations()) bind(declaration);
}

void Dispatcher::require_every_name_bound() const {
    for (std::string_view name : command_names()) {
        if (!is_bound(name)) panic(fmt::format("command {} is listed but not declared", name));
    }
}

bool Dispatcher::is_bound(std::string_view name) const {
    const auto row = find_command(name);
    return row && shared_->bindings[*row].has_value();
}

bool Dispatcher::handle(shell::Invoke& invoke) {
    const auto row = find_command(invoke.command);
    if (!row) return false;
    const auto& binding = shared_->bindings[*row];
    if (!binding) return false;
    const CommandShape* cmd = &binding->shape;
    if (cmd->mode == CommandMode::AtOnce) {
        CommandCall call(*app_, *cmd, std::move(invoke));
        const shell::Responder responder = call.invoke().responder;
        std::optional<CommandResult> result;
        try {
            result.emplace(binding->at_once(call));
        } catch (...) {
            body_threw(cmd->name, std::current_exception());
        }
        answer(call, responder, std::move(*result));
        return true;
    }
    auto task = std::make_shared<TaskCall>(*app_, *cmd, std::move(invoke), binding->task);
    shared_->in_flight.fetch_add(1);
    // Queued behind an earlier call for its target: that call's task runs it.
    if (!take_turn(*shared_, task)) return true;
    // Each task on a strand of its own: its races of operations against timers (`||`, parallel
    // groups) are only safe when their completions cannot run on two threads at once.
    boost::asio::co_spawn(boost::asio::make_strand(runtime::io()),
                          run_task(std::move(task), shared_), boost::asio::detached);
    return true;
}

shell::InvokeHandler Dispatcher::handler() {
    return [this](shell::Invoke& invoke) { return handle(invoke); };
}

}  // namespace tolvarin::lib
