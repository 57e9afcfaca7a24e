// A command is declared once, by the area that holds its body: its name, how it runs, which
// records it writes under which log target, its typed arguments in the order the page's
// arguments are read, and how each argument shows in those records. The dispatcher extracts the
// arguments in that order (the first that fails answers the shell's argument-error text, and no
// body code runs), writes the entry record from the shown arguments, and calls the body with
// the values:
//
//     CommandResult store_set(CommandCall& call, std::string key, shell::Json value);
//     asio::awaitable<CommandResult> port_available(std::shared_ptr<CommandCall>, std::uint16_t);
//
//     void declare_commands(command::Registry& r) {
//         r.add(command::at_once("store_set", command::entry_logged(kTarget), &store_set,
//                                command::shown(command::value<std::string>("key")),
//                                command::value<shell::Json>("value")));
//         r.add(command::task("port_available", command::logged(kTarget), &port_available,
//                             command::shown(command::value<std::uint16_t>("port"))));
//     }
//
// An argument is not shown unless it is marked (command::shown and its kin); a secret
// (command::secret) is read straight into core::SecretString and is never shown. The shown text
// (", key: value" for each) also ends the failure record. The application's list of command
// names (lib/dispatch/command_table.hpp) is checked against the declarations at start-up.
//
// Every keyed argument also follows the NUL rule of command/nul_guard.hpp: a string in it that
// holds a NUL byte is refused with invalid-parameter before the body runs, unless the argument
// is declared as data (command::data(command::value<std::string>("content"))).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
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
#include "core/secret_string.hpp"

namespace tolvarin::command {

// How an argument shows in the call's argument text (CommandCall::shown), which ends the entry
// and failure records. Unmarked arguments are not shown.
enum class ShowAs : std::uint8_t {
    Hidden,
    Debug,   // the debug form: "text" quoted, numbers, true/false, Some(..)/None
    Plain,   // as Debug, but an absent optional shows its type's empty value ("", 0, false)
    Length,  // a text by its length only: 12, or Some(12)/None for an optional
    Text,    // a text as written, not quoted
    Part,    // one part of a tuple "(a, b)" shown under the group's name (parts are Plain)
};

struct Show {
    ShowAs as = ShowAs::Hidden;
    // The name shown (for a part: the group's name).
    std::string_view name;
    // Shown arguments appear by place, then in argument order.
    std::uint8_t place = 0;
    // Shown only after the entry record: the failure record carries it, the entry does not.
    bool after_entry = false;
};

// Argument forms. `type` is what the body receives.
namespace arg {

// A key of the JSON arguments as T; std::optional<U> is empty when the key is absent or null.
template <class T>
struct Value {
    using type = T;
    std::string_view key;
    // Exempt from the NUL rule (see command::data).
    bool data = false;
    Show show{};
};

// A key whose text is a credential, read straight into the wiping type (never a std::string
// first) and never shown. T is core::SecretString or std::optional<core::SecretString>.
template <class T>
struct Secret {
    using type = T;
    std::string_view key;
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

// The raw request body (owned by the call). The headers are named for the page's module; the
// body reads them itself, because their absence and their form are part of each command's own
// answer.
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
    Show show{};
};
template <class T, class Reader>
struct StrictOptional {
    using type = std::optional<T>;
    std::string_view key;
    Reader read;
    bool data = false;
    Show show{};
};

// A key with its own reader, for values whose refusals have their own texts: `read` maps the
// call to std::expected<T, ArgError>.
template <class T, class Reader>
struct Custom {
    using type = T;
    std::string_view key;
    Reader read;
    bool data = false;
    Show show{};
};

}  // namespace arg

template <class T>
[[nodiscard]] arg::Value<T> value(std::string_view key) {
    return {key};
}
// A credential under `key`: core::SecretString, or std::optional<core::SecretString> when the
// page may leave it out.
template <class T = std::optional<core::SecretString>>
[[nodiscard]] arg::Secret<T> secret(std::string_view key) {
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

// An argument form that the entry record can show.
template <class Form>
concept Showable = requires(Form f) { f.show; };

// Marks that show an argument (see ShowAs). `name` defaults to the key; `place` moves it
// behind the arguments of a lower place.
template <Showable Form>
[[nodiscard]] Form shown_as(Form form, ShowAs as, std::string_view name = {},
                            std::uint8_t place = 0) {
    form.show = {as, name.empty() ? form.key : name, place};
    return form;
}
template <Showable Form>
[[nodiscard]] Form shown(Form form, std::string_view name = {}, std::uint8_t place = 0) {
    return shown_as(std::move(form), ShowAs::Debug, name, place);
}
template <Showable Form>
[[nodiscard]] Form shown_plain(Form form, std::string_view name = {}) {
    return shown_as(std::move(form), ShowAs::Plain, name);
}
template <Showable Form>
[[nodiscard]] Form shown_length(Form form, std::string_view name) {
    return shown_as(std::move(form), ShowAs::Length, name);
}
template <Showable Form>
[[nodiscard]] Form shown_text(Form form, std::string_view name = {}) {
    return shown_as(std::move(form), ShowAs::Text, name);
}
// Adjacent parts of one group show together where the first part stands.
template <Showable Form>
[[nodiscard]] Form shown_in(Form form, std::string_view group) {
    return shown_as(std::move(form), ShowAs::Part, group);
}
// A shown argument that only the failure record carries.
template <Showable Form>
[[nodiscard]] Form after_entry(Form form) {
    form.show.after_entry = true;
    return form;
}

// The argument of a declaration that names an ordered call's target (OrderShape).
[[nodiscard]] inline ArgShape header_key(std::string_view name) {
    return {ArgKind::Header, name};
}
[[nodiscard]] inline ArgShape value_key(std::string_view name) {
    return {ArgKind::Value, name};
}

// One declared command.
struct Declaration {
    CommandShape shape;
    AtOnceBody at_once;  // set for CommandMode::AtOnce
    TaskBody task;       // set for CommandMode::Task
};

// `declaration` with its calls kept in order per target on `lane` (OrderShape); `keys` are
// arguments of the declaration.
[[nodiscard]] Declaration ordered(Declaration declaration, std::string_view lane,
                                  std::vector<ArgShape> keys);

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
template <class T>
[[nodiscard]] std::expected<T, CommandFailure> extract(const CommandCall& call,
                                                       const arg::Secret<T>& a) {
    auto v = call.secret_arg(a.key, IsOptional<T>::value);
    if (!v) return Failed(std::move(v.error()));
    if (auto refused = nul_in_argument(call, a.key, a.data)) return Failed(std::move(*refused));
    if constexpr (IsOptional<T>::value) {
        return std::move(*v);
    } else {
        return std::move(**v);
    }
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

template <class Form>
void add_shape(std::vector<ArgShape>& out, const Form& a) {
    out.push_back({ArgKind::Value, a.key});
}
void add_shape(std::vector<ArgShape>& out, const arg::Channel& a);
void add_shape(std::vector<ArgShape>& out, const arg::Window& a);
void add_shape(std::vector<ArgShape>& out, const arg::Body& a);

template <class... A>
[[nodiscard]] std::vector<ArgShape> shapes_of(const std::tuple<A...>& args) {
    std::vector<ArgShape> out;
    std::apply([&out](const auto&... a) { (add_shape(out, a), ...); }, args);
    return out;
}

// The show mark of a form; forms without one are never shown.
template <class Form>
[[nodiscard]] Show show_of(const Form& a) {
    if constexpr (requires { a.show; }) {
        return a.show;
    } else {
        return {};
    }
}

// Texts, integers, booleans and optionals of them can be shown; a text also by its length.
template <class T>
[[nodiscard]] constexpr bool showable() {
    if constexpr (IsOptional<T>::value) {
        return showable<typename T::value_type>();
    } else {
        return std::is_integral_v<T> || std::is_convertible_v<const T&, std::string_view>;
    }
}
template <class T>
[[nodiscard]] constexpr bool has_length() {
    if constexpr (IsOptional<T>::value) {
        return has_length<typename T::value_type>();
    } else {
        return std::is_convertible_v<const T&, std::string_view>;
    }
}

// The debug form of a value as CommandCall::show writes it, and the plain form of a part.
template <class T>
[[nodiscard]] std::string debug_text(const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
        return v ? "true" : "false";
    } else if constexpr (std::is_integral_v<T>) {
        return fmt::format("{}", v);
    } else if constexpr (IsOptional<T>::value) {
        return v ? fmt::format("Some({})", debug_text(*v)) : std::string("None");
    } else {
        return debug_quoted(v);
    }
}
template <class T>
[[nodiscard]] std::string plain_text(const T& v) {
    if constexpr (IsOptional<T>::value) {
        return debug_text(v.value_or(typename T::value_type{}));
    } else {
        return debug_text(v);
    }
}
template <class T>
[[nodiscard]] std::string length_text(const T& v) {
    if constexpr (IsOptional<T>::value) {
        return v ? fmt::format("Some({})", v->size()) : std::string("None");
    } else {
        return fmt::format("{}", v.size());
    }
}

// Gathers the parts of a group while the arguments are shown in order.
class ShownText {
  public:
    explicit ShownText(CommandCall& call) : call_(&call) {}
    void field(const Show& show, const std::string& text);
    void flush();

  private:
    CommandCall* call_;
    std::string_view group_;
    std::string parts_;
};

template <class T>
[[nodiscard]] std::string shown_value(const Show& show, const T& v) {
    switch (show.as) {
        case ShowAs::Debug:
            return debug_text(v);
        case ShowAs::Length:
            if constexpr (has_length<T>()) {
                return length_text(v);
            } else {
                return {};
            }
        case ShowAs::Text:
            if constexpr (std::is_convertible_v<const T&, std::string_view>) {
                return std::string(std::string_view(v));
            } else {
                return {};
            }
        case ShowAs::Hidden:
            return {};
        case ShowAs::Plain:
        case ShowAs::Part:
            return plain_text(v);
    }
    return {};
}

// Shows the marked arguments of `place` that stand before (or after) the entry record.
template <class... A, class... V, std::size_t... I>
void show_place(CommandCall& call, const std::tuple<A...>& args, const std::tuple<V...>& values,
                std::uint8_t place, bool after, std::index_sequence<I...>) {
    ShownText text(call);
    const auto one = [&]<std::size_t K>(std::integral_constant<std::size_t, K>) {
        const Show show = show_of(std::get<K>(args));
        if (show.as == ShowAs::Hidden || show.place != place || show.after_entry != after) return;
        using Value = std::remove_cvref_t<decltype(std::get<K>(values))>;
        if constexpr (showable<Value>()) {
            text.field(show, shown_value(show, std::get<K>(values)));
        }
    };
    (void)one;  // unused when the command has no arguments
    (one(std::integral_constant<std::size_t, I>{}), ...);
    text.flush();
}

// What the runner knows of its marks: the last place used, and whether any argument shows
// after the entry record.
struct ShowPlan {
    std::uint8_t last_place = 0;
    bool after_entry = false;
};
template <class... A>
[[nodiscard]] ShowPlan plan_of(const std::tuple<A...>& args) {
    ShowPlan plan;
    std::apply(
        [&plan](const auto&... a) {
            ((plan.last_place = std::max(plan.last_place, show_of(a).place),
              plan.after_entry = plan.after_entry || show_of(a).after_entry),
             ...);
        },
        args);
    return plan;
}

// Writes the shown arguments and the entry record (when the command writes one), before the
// body runs.
template <class... A, class... V>
void enter(CommandCall& call, const ShowPlan& plan, const std::tuple<A...>& args,
           const std::tuple<V...>& values) {
    for (unsigned place = 0; place <= plan.last_place; ++place) {
        show_place(call, args, values, static_cast<std::uint8_t>(place), false,
                   std::index_sequence_for<A...>{});
    }
    if (!call.command().records.by_body) call.log_entry();
    if (plan.after_entry) {
        for (unsigned place = 0; place <= plan.last_place; ++place) {
            show_place(call, args, values, static_cast<std::uint8_t>(place), true,
                       std::index_sequence_for<A...>{});
        }
    }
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
                                        const ShowPlan& plan, CommandCall& call) {
    auto values = extract_all(call, args, std::index_sequence_for<A...>{});
    if (!values) return std::unexpected(std::move(values.error()));
    enter(call, plan, args, *values);
    return std::apply([&](auto&... v) { return body(call, std::move(v)...); }, *values);
}

// A named coroutine (never a capturing lambda: g++ 12 frees captured state twice), which takes
// its state by value.
template <class F, class... A>
boost::asio::awaitable<CommandResult> run_task(F body, std::tuple<A...> args, ShowPlan plan,
                                               std::shared_ptr<CommandCall> call) {
    auto values = extract_all(*call, args, std::index_sequence_for<A...>{});
    if (!values) co_return std::unexpected(std::move(values.error()));
    enter(*call, plan, args, *values);
    auto op = std::apply([&](auto&... v) { return body(call, std::move(v)...); }, *values);
    co_return co_await std::move(op);
}

}  // namespace detail

// An "at once" command: `body(CommandCall&, A::type...)` returns a CommandResult.
template <class F, class... A>
[[nodiscard]] Declaration at_once(std::string_view name, Records records, F body, A... args) {
    std::tuple<A...> all(std::move(args)...);
    Declaration d{{name, CommandMode::AtOnce, detail::shapes_of(all), records, {}}, {}, {}};
    const detail::ShowPlan plan = detail::plan_of(all);
    d.at_once = [body = std::move(body), all = std::move(all), plan](CommandCall& call) {
        return detail::run_at_once(body, all, plan, call);
    };
    return d;
}

// A task: `body(std::shared_ptr<CommandCall>, A::type...)` returns an awaitable CommandResult.
template <class F, class... A>
[[nodiscard]] Declaration task(std::string_view name, Records records, F body, A... args) {
    std::tuple<A...> all(std::move(args)...);
    Declaration d{{name, CommandMode::Task, detail::shapes_of(all), records, {}}, {}, {}};
    const detail::ShowPlan plan = detail::plan_of(all);
    d.task = [body = std::move(body), all = std::move(all),
              plan](std::shared_ptr<CommandCall> call) {
        return detail::run_task(body, all, plan, std::move(call));
    };
    return d;
}

}  // namespace tolvarin::command
