// The shape of a command as the page sees it: how it runs, its arguments in the order they are
// read, which records it writes and under which log target. Each area's declaration of a
// command (command/declaration.hpp) is written in these terms, once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace tolvarin::command {

// "At once" commands run on the main thread inside the invoke handler; tasks run on the
// runtime's workers and answer when they finish.
enum class CommandMode : std::uint8_t { AtOnce, Task };

enum class ArgKind : std::uint8_t {
    Value,    // a key of the JSON object of arguments
    Channel,  // a key whose value is the page's channel reference
    Window,   // the calling window (no key)
    Body,     // the raw request body (no key)
    Header,   // a request header of the raw body, read by the command itself
};

struct ArgShape {
    ArgKind kind;
    // The JSON key or header name; empty for Window and Body.
    std::string_view name;
};

// The most arguments that together name an ordered call's target (a session and a file).
inline constexpr std::size_t kMaxOrderKeys = 2;

// Calls that must reach their target in the order the page sent them: keystrokes for one
// terminal, messages for one socket, appends to one file, input events of one remote desktop.
// As tasks they would otherwise race each other across the runtime's workers. The dispatcher
// runs the calls of one lane whose key arguments have equal values one after another, in the
// order it took them; other calls run in parallel as ever.
struct OrderShape {
    // Commands that name the same lane share one order per target; empty: not ordered.
    std::string_view lane;
    // The headers or JSON keys (of the command's own arguments, at most kMaxOrderKeys) whose
    // values name the target. A call without one of them (it fails reading its arguments)
    // keeps no order.
    std::vector<ArgShape> keys;
};

// The records a command writes and the log target of the module that holds its body.
struct Records {
    std::string_view target;
    // Whether the command writes the "=>name..." entry record.
    bool entry = true;
    // Whether a command error is logged ("name failed: ...") before it is answered.
    bool failure = true;
    // The body writes the entry record itself (CommandCall::log_entry), once it has shown what
    // it worked out or read from its raw body; the dispatcher does not.
    bool by_body = false;
};

// Entry and failure records under `target`.
[[nodiscard]] constexpr Records logged(std::string_view target) {
    return {target, true, true};
}
// Both records, the entry written by the body itself.
[[nodiscard]] constexpr Records logged_by_body(std::string_view target) {
    return {target, true, true, true};
}
// Only failures are logged: calls that come many times a second (input, acknowledgements).
[[nodiscard]] constexpr Records failures_logged(std::string_view target) {
    return {target, false, true};
}
// Only the entry record; failures are answered without one.
[[nodiscard]] constexpr Records entry_logged(std::string_view target) {
    return {target, true, false};
}
// Neither record (the body logs what it needs itself, if anything).
[[nodiscard]] constexpr Records unlogged(std::string_view target) {
    return {target, false, false};
}

struct CommandShape {
    std::string_view name;
    CommandMode mode = CommandMode::Task;
    // In the order the command extracts them.
    std::vector<ArgShape> args;
    Records records;
    // Set for the commands whose calls keep their order per target.
    OrderShape order{};
};

}  // namespace tolvarin::command
