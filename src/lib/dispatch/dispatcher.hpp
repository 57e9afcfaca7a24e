// The command dispatcher: the one invoke handler of the shell. It matches a call's name against
// the list of command names, runs "at once" commands on the calling (main) thread and "task"
// commands on the runtime's workers, hands each body its arguments as declared, and answers: the
// result as JSON, a command error as its JSON object, an argument error or a plain failure as a
// JSON string. Commands are declared by their areas (command/declaration.hpp) and bound here; the
// declaration says how the call runs, what it logs and in which order its calls run.
//
// A listed name that nothing is bound to is not handled: the shell answers "Command {} not
// found", exactly as for a name outside the list.
//
// Tasks run in parallel, with one exception: the declarations that name an order (OrderShape:
// terminal input, WebSocket sends, file writes, remote-desktop input) keep it per target. The call
// is placed in its target's queue when handle() takes it; it starts once every earlier call for
// that target has answered. So keystrokes typed faster than a task round trip arrive in the
// order typed, and appends to one file never overlap, while calls for other targets (another
// terminal, another file) go on beside them.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "command/call.hpp"
#include "command/declaration.hpp"
#include "lib/dispatch/command_table.hpp"
#include "shell/shell.hpp"

namespace tolvarin::lib {

// Binds declarations to the listed names and serves calls. Bind everything before the handler is
// installed; after that, handle() may run on any number of threads at once. An ordered call takes a
// short lock to join its target's queue, and its task takes it again to hand the target on; no lock
// is held while a body runs. The order of ordered calls is the order in which handle() took
// them. The App must outlive every task that the dispatcher started (see in_flight()).
class Dispatcher {
  public:
    // A dispatcher with nothing bound.
    explicit Dispatcher(shell::App& app);
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    // Binds a declaration to its name. A name outside the list, a declaration without its
    // body, order keys that are not its arguments, or a second binding of one name is a
    // programming error: the process panics, naming the command.
    void bind(const command::Declaration& declaration);
    void bind_all(const command::Registry& registry);
    // Panics naming the first listed name that nothing is bound to: the program does not start
    // with a command the page would find missing. (Tests of one area bind only its commands.)
    void require_every_name_bound() const;
    [[nodiscard]] bool is_bound(std::string_view name) const;

    // The invoke handler. False (and `invoke` untouched) for a name outside the list or not
    // bound; otherwise takes the call over and answers it exactly once: at-once commands
    // before returning, tasks when they finish.
    bool handle(shell::Invoke& invoke);
    // handle() as the shell's InvokeHandler; the dispatcher must outlive the shell's use of it.
    [[nodiscard]] shell::InvokeHandler handler();

    [[nodiscard]] shell::App& app() const { return *app_; }

    // What the tasks share with the dispatcher, kept alive by them: the bound declarations,
    // the count in flight and the queues of ordered targets. Internal to the dispatcher's own file.
    struct Shared;
    // Tasks started (or queued behind an earlier call of their target) and not yet answered.
    [[nodiscard]] std::size_t in_flight() const;

  private:
    shell::App* app_;
    std::shared_ptr<Shared> shared_;
};

}  // namespace tolvarin::lib
