// The names of the commands, the one list that the page's calls and the areas' declarations
// are checked against. Everything else about a command is in its declaration.
#include "lib/dispatch/command_table.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace tolvarin::lib {
namespace {

constexpr std::string_view kNames[] = {
    "app_confirm_exit",
    "app_set_blocking_state",
    "ensure_windows_dynamic_island",
    "prepare_windows_dynamic_island_frame",
    "agent_host_claim_request",
    "agent_host_resolve",
    "agent_host_cancel",
    "agent_host_set_approval_capture_enabled",
    "resolve_agent_cli_environment",
    "pty_start",
    "pty_input",
    "pty_resize",
    "pty_stop",
    "pty_ack",
    "pty_shells",
    "ssh_connect",
    "ssh_reply",
    "ssh_disconnect",
    "ssh_start",
    "ssh_input",
    "ssh_resize",
    "ssh_stop",
    "ssh_ack",
    "ssh_delay",
    "ssh_forward",
    "ssh_forward_close",
    "ping",
    "system_proxy_get",
    "ws_start",
    "ws_send",
    "ws_stop",
    "file_create",
    "file_delete",
    "file_read",
    "file_write",
    "file_list",
    "file_info",
    "file_exists",
    "file_rename",
    "sftp_start",
    "sftp_stop",
    "sftp_create",
    "sftp_delete",
    "sftp_read",
    "sftp_write",
    "sftp_list",
    "sftp_info",
    "sftp_exists",
    "sftp_rename",
    "sftp_upload",
    "sftp_download",
    "zip",
    "unzip",
    "sftp_stop_transfer",
    "exec_local",
    "exec_agent_cli",
    "exec_ssh",
    "monitor_start",
    "monitor_stop",
    "update_check",
    "update_install",
    "update_restart",
    "store_get",
    "store_set",
    "secret_get",
    "secret_set",
    "secret_delete",
    "font_list",
    "font_get",
    "log",
    "machine_id",
    "first_version",
    "port_available",
    "vek_upload",
    "window_show",
    "window_theme_set",
    "window_snap_overlay",
    "open_path_pending",
    "rdp_start",
    "rdp_keyboard_input",
    "rdp_mouse_input",
    "rdp_inputs_release",
    "rdp_stop",
    "rdp_resize",
    "rdp_drive_mount",
    "rdp_drive_unmount",
    "rdp_ack",
};

static_assert(std::size(kNames) == 87);

// Indices sorted by name, for a binary search on the hot path (terminal input, mouse input and
// frame acknowledgements arrive many times a second).
const std::vector<std::size_t>& sorted_rows() {
    static const std::vector<std::size_t> rows = [] {
        std::vector<std::size_t> v(std::size(kNames));
        for (std::size_t i = 0; i < v.size(); ++i) v[i] = i;
        std::ranges::sort(v, {}, [](std::size_t i) { return kNames[i]; });
        return v;
    }();
    return rows;
}

}  // namespace

std::span<const std::string_view> command_names() {
    return kNames;
}

std::optional<std::size_t> find_command(std::string_view name) {
    const auto& rows = sorted_rows();
    auto it = std::ranges::lower_bound(rows, name, {}, [](std::size_t i) { return kNames[i]; });
    if (it == rows.end() || kNames[*it] != name) return std::nullopt;
    return *it;
}

}  // namespace tolvarin::lib
