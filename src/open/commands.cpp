// open_path_pending: the page collects the directory a launch asked to open, once.
#include "open/commands.hpp"

#include "core/log.hpp"
#include "open/pending_path.hpp"

namespace tolvarin::open {
namespace {

constexpr std::string_view kTarget = "tolvarin_desktop_lib::open";

command::CommandResult open_path_pending_command(command::CommandCall& /*call*/) {
    auto path = take_pending_open_path();
    if (!path) return shell::OrderedJson(nullptr);
    TLOG_INFO(kTarget, "[open] pending_path returned: path={}", *path);
    return shell::OrderedJson(*path);
}

}  // namespace

void declare_commands(command::Registry& r) {
    r.add(command::at_once("open_path_pending", command::entry_logged(kTarget),
                           &open_path_pending_command));
}
}  // namespace tolvarin::open
