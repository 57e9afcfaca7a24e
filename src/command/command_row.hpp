// The shape of a command as the page sees it: how it runs, its arguments in the order they are
// read, which records it writes and under which log target. The application's table of every
// command and each area's declarations are both written in these terms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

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

struct ArgSpec {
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
struct OrderSpec {
    // Commands that name the same lane share one order per target; empty: not ordered.
    std::string_view lane;
    // The headers or JSON keys (of the row's own arguments, at most kMaxOrderKeys) whose
    // values name the target. A call without one of them (it fails reading its arguments)
    // keeps no order.
    std::span<const ArgSpec> keys;
};

struct CommandSpec {
    std::string_view name;
    CommandMode mode;
    // In the order the command extracts them.
    std::span<const ArgSpec> args;
    // Whether the command writes the "=>name..." entry record.
    bool entry_record;
    // Whether a command error is logged ("name failed: ...") before it is answered.
    bool failure_record;
    // The log target of the command's module.
    std::string_view target;
    // Set for the commands whose calls keep their order per target.
    OrderSpec order{};
};

}  // namespace tolvarin::command
