// A command is declared once, by the area that holds its body: its name, how it runs and its
// typed arguments in the order the page's arguments are read. The dispatcher extracts the
// arguments in that order (the first that fails answers the shell's argument-error text, and no
// body code runs) and calls the body with the values:
//
//     CommandResult store_get(CommandCall& call, std::string key);
//     asio::awaitable<CommandResult> port_available(std::shared_ptr<CommandCall>, std::uint16_t);
//
//     void declare_commands(command::Registry& r) {
//         r.add(command::at_once("store_get", &store_get, command::value<std::string>("key")));
//         r.add(command::task("port_available", &port_available,
//                             command::value<std::uint16_t>("port")));
//     }
//
// The application checks each declaration against its row of the command table (mode and
// arguments), so a body cannot drift from what the page sends.
//
// Every keyed argument also follows the NUL rule of command/nul_guard.hpp: a string in it that
// holds a NUL byte is refused with invalid-parameter before the body runs, unless the argument
// is declared as data (command::data(command::value<std::string>("content"))).
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "command/call.hpp"
#include "command/command_row.hpp"
#include "command/nul_guard.hpp"
#include "command/strict_arg.hpp"

namespace tolvarin::command {

// Argument forms. `type` is what the body receives.
namespace arg {

// A key of the JSON arguments as T; std::optional<U> is empty when the key is absent or null.
template <class T>
struct Value {
    using type = T;
    std::string_view key;
    // Exempt from the NUL rule (see command::data).
    bool data = false;
};

// A key whose value is the page's channel reference, bound to the caller.
struct Channel {
    using type = shell::Channel;
    std::string_view key;
};

// The calling window; a caller that is not a window is answered kNotAWindowText.
struct Window {
    using type = std::shared_ptr<shell::Window>;
};

// The raw request body (owned by the call). The headers are named for the table; the body reads
// them itself, because their absence and their form are part of each command's own answer.
struct Body {
    using type = const shell::RawBody*;
    std::vector<std::string_view> headers;
};

// A key read again from the call's JSON text with a strict reader (duplicates refused, 22.0 and
// 22 kept apart): `read` maps a core::StrictJson to std::expected<T, std::string>.
template <class T, class Reader>
struct Strict {
    using type = T;
    std::string_view key;
    Reader read;
    bool data = false;
};
template <class T, class Reader>
struct StrictOptional {
    using type = std::optional<T>;
    std::string_view key;
    Reader read;
    bool data = false;
};

// A key with its own reader, for values whose refusals have their own texts: `read` maps the
// call to std::expected<T, ArgError>.
template <class T, class Reader>
struct Custom {
    using type = T;
    std::string_view key;
    Reader read;
    bool data = false;
};

}  // namespace arg

template <class T>
[[nodiscard]] arg::Value<T> value(std::string_view key) {
    return {key};
}
[[nodiscard]] inline arg::Channel channel(std::string_view key) {
    return {key};
}
[[nodiscard]] inline arg::Window window() {
    return {};
}
[[nodiscard]] inline arg::Body body(std::initializer_list<std::string_view> headers = {}) {
    return {std::vector<std::string_view>(headers)};
}
template <class T, class Reader>
[[nodiscard]] arg::Strict<T, Reader> strict(std::string_view key, Reader read) {
    return {key, std::move(read)};
}
template <class T, class Reader>
[[nodiscard]] arg::StrictOptional<T, Reader> strict_optional(std::string_view key, Reader read) {
    return {key, std::move(read)};
}
template <class T, class Reader>
[[nodiscard]] arg::Custom<T, Reader> custom(std::string_view key, Reader read) {
    return {key, std::move(read)};
}
// A keyed argument whose strings are data of this process only, exempt from the NUL rule
// (nul_guard.hpp): stored values, secrets, log text, identifiers matched in memory.
template <class Form>
    requires requires(Form f) { f.data = true; }
[[nodiscard]] Form data(Form form) {
    form.data = true;
    return form;
}

// One declared command.
struct Declaration {
    std::string_view name;
    CommandMode mode = CommandMode::Task;
    // The arguments as the table writes them, in extraction order.
    std::vector<ArgSpec> args;
    AtOnceBody at_once;  // set for CommandMode::AtOnce
    TaskBody task;       // set for CommandMode::Task
};

// The declarations of the program, gathered by explicit per-area functions.
class Registry {
  public:
    void add(Declaration declaration) { declarations_.push_back(std::move(declaration)); }
    [[nodiscard]] const std::vector<Declaration>& declarations() const { return declarations_; }

  private:
    std::vector<Declaration> declarations_;
};

namespace detail {

using Failed = std::unexpected<CommandFailure>;

// The NUL rule for the keyed argument `key` of the call, once its value has been read: the
// refusal, or nothing when the value holds no NUL (or is data, or absent).
[[nodiscard]] std::optional<CommandError> nul_in_argument(const CommandCall& call,
                                                          std::string_view key, bool data);

template <class T>
[[nodiscard]] std::expected<T, CommandFailure> extract(const CommandCall& call,
                                                       const arg::Value<T>& a) {
    auto v = call.arg<T>(a.key);
    if (!v) return Failed(std::move(v.error()));
    if (auto refused = nul_in_argument(call, a.key, a.data)) return Failed(std::move(*refused));
    return std::move(*v);
}
[[nodiscard]] std::expected<shell::Channel, CommandFailure> extract(const CommandCall& call,
                                                                    const arg::Channel& a);
[[nodiscard]] std::expected<std::shared_ptr<shell::Window>, CommandFailure> extract(
    const CommandCall& call, const arg::Window& a);
[[nodiscard]] std::expected<const shell::RawBody*, CommandFailure> extract(const CommandCall& call,
                                                                           const arg::Body& a);
template <class T, class Reader>
[[nodiscard]] std::expected<T, CommandFailure> extract(const CommandCall& call,
                                                       const arg::Strict<T, Reader>& a) {
    auto v = strict_arg<T>(call, a.key, a.read);
    if (!v) return Failed(std::move(v.error()));
    if (auto refused = nul_in_argument(call, a.key, a.data)) return Failed(std::move(*refused));
    return std::move(*v);
}
template <class T, class Reader>
[[nodiscard]] std::expected<std::optional<T>, CommandFailure> extract(
    const CommandCall& call, const arg::StrictOptional<T, Reader>& a) {
    auto v = strict_optional_arg<T>(call, a.key, a.read);
    if (!v) return Failed(std::move(v.error()));
    if (auto refused = nul_in_argument(call, a.key, a.data)) return Failed(std::move(*refused));
    return std::move(*v);
}

template <class T, class Reader>
[[nodiscard]] std::expected<T, CommandFailure> extract(const CommandCall& call,
                                                       const arg::Custom<T, Reader>& a) {
    std::expected<T, ArgError> v = a.read(call);
    if (!v) return Failed(std::move(v.error()));
    if (auto refused = nul_in_argument(call, a.key, a.data)) return Failed(std::move(*refused));
    return std::move(*v);
}

template <class T>
void add_spec(std::vector<ArgSpec>& out, const arg::Value<T>& a) {
    out.push_back({ArgKind::Value, a.key});
}
void add_spec(std::vector<ArgSpec>& out, const arg::Channel& a);
void add_spec(std::vector<ArgSpec>& out, const arg::Window& a);
void add_spec(std::vector<ArgSpec>& out, const arg::Body& a);
template <class T, class Reader>
void add_spec(std::vector<ArgSpec>& out, const arg::Strict<T, Reader>& a) {
    out.push_back({ArgKind::Value, a.key});
}
template <class T, class Reader>
void add_spec(std::vector<ArgSpec>& out, const arg::StrictOptional<T, Reader>& a) {
    out.push_back({ArgKind::Value, a.key});
}
template <class T, class Reader>
void add_spec(std::vector<ArgSpec>& out, const arg::Custom<T, Reader>& a) {
    out.push_back({ArgKind::Value, a.key});
}

template <class... A>
[[nodiscard]] std::vector<ArgSpec> specs_of(const std::tuple<A...>& args) {
    std::vector<ArgSpec> out;
    std::apply([&out](const auto&... a) { (add_spec(out, a), ...); }, args);
    return out;
}

// Reads every argument in order; the first failure ends the reading.
template <class... A, std::size_t... I>
[[nodiscard]] std::expected<std::tuple<typename A::type...>, CommandFailure> extract_all(
    const CommandCall& call, const std::tuple<A...>& args, std::index_sequence<I...>) {
    std::tuple<std::optional<typename A::type>...> values;
    std::optional<CommandFailure> failure;
    const auto one = [&]<std::size_t K>(std::integral_constant<std::size_t, K>) {
        auto v = extract(call, std::get<K>(args));
        if (!v) {
            failure.emplace(std::move(v.error()));
            return false;
        }
        std::get<K>(values).emplace(std::move(*v));
        return true;
    };
    (void)one;  // unused when the command has no arguments
    (void)(one(std::integral_constant<std::size_t, I>{}) && ...);
    if (failure) return Failed(std::move(*failure));
    return std::tuple<typename A::type...>(std::move(*std::get<I>(values))...);
}

template <class F, class... A>
[[nodiscard]] CommandResult run_at_once(const F& body, const std::tuple<A...>& args,
                                        CommandCall& call) {
    auto values = extract_all(call, args, std::index_sequence_for<A...>{});
    if (!values) return std::unexpected(std::move(values.error()));
    return std::apply([&](auto&... v) { return body(call, std::move(v)...); }, *values);
}

// A named coroutine (never a capturing lambda: g++ 12 frees captured state twice), which takes
// its state by value.
template <class F, class... A>
boost::asio::awaitable<CommandResult> run_task(F body, std::tuple<A...> args,
                                               std::shared_ptr<CommandCall> call) {
    auto values = extract_all(*call, args, std::index_sequence_for<A...>{});
    if (!values) co_return std::unexpected(std::move(values.error()));
    auto op = std::apply([&](auto&... v) { return body(call, std::move(v)...); }, *values);
    co_return co_await std::move(op);
}

}  // namespace detail

// An "at once" command: `body(CommandCall&, A::type...)` returns a CommandResult.
template <class F, class... A>
[[nodiscard]] Declaration at_once(std::string_view name, F body, A... args) {
    std::tuple<A...> all(std::move(args)...);
    Declaration d{name, CommandMode::AtOnce, detail::specs_of(all), {}, {}};
    d.at_once = [body = std::move(body), all = std::move(all)](CommandCall& call) {
        return detail::run_at_once(body, all, call);
    };
    return d;
}

// A task: `body(std::shared_ptr<CommandCall>, A::type...)` returns an awaitable CommandResult.
template <class F, class... A>
[[nodiscard]] Declaration task(std::string_view name, F body, A... args) {
    std::tuple<A...> all(std::move(args)...);
    Declaration d{name, CommandMode::Task, detail::specs_of(all), {}, {}};
    d.task = [body = std::move(body), all = std::move(all)](std::shared_ptr<CommandCall> call) {
        return detail::run_task(body, all, std::move(call));
    };
    return d;
}

}  // namespace tolvarin::command
