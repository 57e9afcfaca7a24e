// open_path_pending: the page collects the directory a launch asked to open, once.
#include "lib/dispatcher.hpp"
#include "open/pending_path.hpp"
#include "util/log.hpp"

namespace tolvarin::open {
namespace {

constexpr std::string_view kTarget = "tolvarin_desktop_lib::open";

lib::CommandResult open_path_pending_command(lib::CommandCall& call) {
    call.log_entry();
    auto path = take_pending_open_path();
    if (!path) return shell::OrderedJson(nullptr);
    TLOG_INFO(kTarget, "[open] pending_path returned: path={}", *path);
    return shell::OrderedJson(*path);
}

const lib::CommandBinder kBind([](lib::Dispatcher& d) {
    d.bind_at_once("open_path_pending", &open_path_pending_command);
});

}  // namespace
}  // namespace tolvarin::open
