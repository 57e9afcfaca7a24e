#include "lib/exit/app_exit.hpp"

#include "core/log.hpp"
#include "file/core/transfer.hpp"
#include "term/windows/conpty_process.hpp"
#include "tray/close_guard.hpp"
#include "util/store/store.hpp"

namespace tolvarin::lib {

namespace {
constexpr std::string_view kTarget = "tolvarin_desktop_lib";
}  // namespace

void on_run_event(shell::App& app, const shell::RunEvent& event) {
    tray::on_run_event(app, event);
    if (event.kind != shell::RunEventKind::Exit) return;
    if (!file::stop_all_transfers(kExitTransferLimit))
        TLOG_WARN(kTarget, "exit: transfers still running after {} ms", kExitTransferLimit.count());
    term::windows::close_all_consoles();
    if (auto store = app.try_state<util::store::Store>()) store->flush();
    log::flush();
}

}  // namespace tolvarin::lib
