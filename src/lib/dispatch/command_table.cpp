// The command table as data. Each row names its arguments in the order the command's body
// extracts them; the log target is the module that holds the body.
#include "lib/dispatch/command_table.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace tolvarin::lib {
namespace {

constexpr ArgSpec kAppSetBlockingStateArgs[] = {{ArgKind::Value, "hasBlocking"}};
constexpr ArgSpec kEnsureWindowsDynamicIslandArgs[] = {{ArgKind::Value, "options"},
                                                       {ArgKind::Window, ""}};
constexpr ArgSpec kPrepareWindowsDynamicIslandFrameArgs[] = {{ArgKind::Value, "reset"},
                                                             {ArgKind::Window, ""}};
constexpr ArgSpec kAgentHostClaimRequestArgs[] = {
    {ArgKind::Value, "requestId"}, {ArgKind::Value, "routeId"}, {ArgKind::Window, ""}};
constexpr ArgSpec kAgentHostResolveArgs[] = {{ArgKind::Value, "requestId"},
                                             {ArgKind::Value, "actionId"},
                                             {ArgKind::Value, "expectedVersion"},
                                             {ArgKind::Window, ""}};
constexpr ArgSpec kAgentHostCancelArgs[] = {
    {ArgKind::Value, "requestId"}, {ArgKind::Value, "reason"}, {ArgKind::Window, ""}};
constexpr ArgSpec kAgentHostSetApprovalCaptureEnabledArgs[] = {{ArgKind::Value, "enabled"},
                                                               {ArgKind::Window, ""}};
constexpr ArgSpec kPtyStartArgs[] = {
    {ArgKind::Value, "id"},     {ArgKind::Value, "shell"},     {ArgKind::Value, "cwd"},
    {ArgKind::Value, "envs"},   {ArgKind::Value, "rows"},      {ArgKind::Value, "cols"},
    {ArgKind::Value, "record"}, {ArgKind::Value, "agentHost"}, {ArgKind::Channel, "ch"}};
constexpr ArgSpec kPtyInputArgs[] = {{ArgKind::Body, ""}, {ArgKind::Header, "TermId"}};
constexpr ArgSpec kPtyResizeArgs[] = {{ArgKind::Value, "id"},
                                      {ArgKind::Value, "rows"},
                                      {ArgKind::Value, "cols"},
                                      {ArgKind::Value, "xpixel"},
                                      {ArgKind::Value, "ypixel"}};
constexpr ArgSpec kPtyStopArgs[] = {{ArgKind::Value, "id"}};
constexpr ArgSpec kPtyAckArgs[] = {{ArgKind::Value, "id"}, {ArgKind::Value, "ack"}};
constexpr ArgSpec kSshConnectArgs[] = {{ArgKind::Value, "host"},      {ArgKind::Value, "port"},
                                       {ArgKind::Value, "user"},      {ArgKind::Value, "auth"},
                                       {ArgKind::Value, "transport"}, {ArgKind::Value, "reuse"},
                                       {ArgKind::Value, "forward"},   {ArgKind::Channel, "ch"}};
constexpr ArgSpec kSshReplyArgs[] = {{ArgKind::Value, "id"}, {ArgKind::Value, "resp"}};
constexpr ArgSpec kSshDisconnectArgs[] = {{ArgKind::Value, "id"}};
constexpr ArgSpec kSshStartArgs[] = {
    {ArgKind::Value, "id"},       {ArgKind::Value, "addr"},         {ArgKind::Value, "user"},
    {ArgKind::Value, "password"}, {ArgKind::Value, "keypath"},      {ArgKind::Value, "keycontent"},
    {ArgKind::Value, "rows"},     {ArgKind::Value, "cols"},         {ArgKind::Value, "envs"},
    {ArgKind::Value, "cmd"},      {ArgKind::Value, "requestShell"}, {ArgKind::Value, "record"},
    {ArgKind::Channel, "ch"}};
constexpr ArgSpec kSshInputArgs[] = {{ArgKind::Body, ""}, {ArgKind::Header, "TermId"}};
constexpr ArgSpec kSshResizeArgs[] = {{ArgKind::Value, "id"},
                                      {ArgKind::Value, "rows"},
                                      {ArgKind::Value, "cols"},
                                      {ArgKind::Value, "xpixel"},
                                      {ArgKind::Value, "ypixel"}};
constexpr ArgSpec kSshStopArgs[] = {{ArgKind::Value, "id"}};
constexpr ArgSpec kSshAckArgs[] = {{ArgKind::Value, "id"}, {ArgKind::Value, "ack"}};
constexpr ArgSpec kSshDelayArgs[] = {{ArgKind::Value, "id"}};
constexpr ArgSpec kSshForwardArgs[] = {{ArgKind::Value, "id"}, {ArgKind::Value, "spec"}};
constexpr ArgSpec kSshForwardCloseArgs[] = {{ArgKind::Value, "id"}};
constexpr ArgSpec kPingArgs[] = {{ArgKind::Value, "addrs"}, {ArgKind::Channel, "ch"}};
constexpr ArgSpec kWsStartArgs[] = {{ArgKind::Value, "id"},
                                    {ArgKind::Value, "url"},
                                    {ArgKind::Value, "headers"},
                                    {ArgKind::Channel, "ch"}};
constexpr ArgSpec kWsSendArgs[] = {
    {ArgKind::Body, ""}, {ArgKind::Header, "ConnId"}, {ArgKind::Header, "MsgType"}};
constexpr ArgSpec kWsStopArgs[] = {{ArgKind::Value, "id"}};
constexpr ArgSpec kFileCreateArgs[] = {{ArgKind::Value, "path"},
                                       {ArgKind::Value, "mode"},
                                       {ArgKind::Value, "isDir"},
                                       {ArgKind::Value, "overwrite"}};
constexpr ArgSpec kFileDeleteArgs[] = {{ArgKind::Value, "path"}, {ArgKind::Value, "isDir"}};
constexpr ArgSpec kFileReadArgs[] = {
    {ArgKind::Value, "path"}, {ArgKind::Value, "offset"}, {ArgKind::Channel, "ch"}};
constexpr ArgSpec kFileWriteArgs[] = {
    {ArgKind::Body, ""}, {ArgKind::Header, "FilePath"}, {ArgKind::Header, "FileOffset"}};
constexpr ArgSpec kFileListArgs[] = {{ArgKind::Value, "path"},
                                     {ArgKind::Value, "filter"},
                                     {ArgKind::Value, "showHidden"},
                                     {ArgKind::Channel, "ch"}};
constexpr ArgSpec kFileInfoArgs[] = {{ArgKind::Value, "path"}};
constexpr ArgSpec kFileExistsArgs[] = {{ArgKind::Value, "path"}};
constexpr ArgSpec kFileRenameArgs[] = {{ArgKind::Value, "old"}, {ArgKind::Value, "new"}};
constexpr ArgSpec kSftpStartArgs[] = {{ArgKind::Value, "id"},         {ArgKind::Value, "addr"},
                                      {ArgKind::Value, "user"},       {ArgKind::Value, "password"},
                                      {ArgKind::Value, "keycontent"}, {ArgKind::Value, "keypath"}};
constexpr ArgSpec kSftpStopArgs[] = {{ArgKind::Value, "id"}};
constexpr ArgSpec kSftpCreateArgs[] = {{ArgKind::Value, "id"},
                                       {ArgKind::Value, "path"},
                                       {ArgKind::Value, "mode"},
                                       {ArgKind::Value, "isDir"},
                                       {ArgKind::Value, "overwrite"}};
constexpr ArgSpec kSftpDeleteArgs[] = {
    {ArgKind::Value, "id"}, {ArgKind::Value, "path"}, {ArgKind::Value, "isDir"}};
constexpr ArgSpec kSftpReadArgs[] = {{ArgKind::Value, "id"},
                                     {ArgKind::Value, "path"},
                                     {ArgKind::Value, "offset"},
                                     {ArgKind::Channel, "ch"}};
constexpr ArgSpec kSftpWriteArgs[] = {{ArgKind::Body, ""},
                                      {ArgKind::Header, "SftpId"},
                                      {ArgKind::Header, "FilePath"},
                                      {ArgKind::Header, "FileOffset"}};
constexpr ArgSpec kSftpListArgs[] = {{ArgKind::Value, "id"},
                                     {ArgKind::Value, "path"},
                                     {ArgKind::Value, "filter"},
                                     {ArgKind::Value, "showHidden"},
                                     {ArgKind::Channel, "ch"}};
constexpr ArgSpec kSftpInfoArgs[] = {{ArgKind::Value, "id"}, {ArgKind::Value, "path"}};
constexpr ArgSpec kSftpExistsArgs[] = {{ArgKind::Value, "id"}, {ArgKind::Value, "path"}};
constexpr ArgSpec kSftpRenameArgs[] = {
    {ArgKind::Value, "id"}, {ArgKind::Value, "old"}, {ArgKind::Value, "new"}};
constexpr ArgSpec kSftpUploadArgs[] = {{ArgKind::Channel, "ch"},
                                       {ArgKind::Value, "id"},
                                       {ArgKind::Value, "transferId"},
                                       {ArgKind::Value, "local"},
                                       {ArgKind::Value, "remote"}};
constexpr ArgSpec kSftpDownloadArgs[] = {{ArgKind::Channel, "ch"},
                                         {ArgKind::Value, "id"},
                                         {ArgKind::Value, "transferId"},
                                         {ArgKind::Value, "remote"},
                                         {ArgKind::Value, "local"}};
constexpr ArgSpec kZipArgs[] = {
    {ArgKind::Value, "source"}, {ArgKind::Value, "archive"}, {ArgKind::Value, "name"}};
constexpr ArgSpec kUnzipArgs[] = {{ArgKind::Value, "archive"},
                                  {ArgKind::Value, "target"},
                                  {ArgKind::Value, "name"},
                                  {ArgKind::Value, "windows"}};
constexpr ArgSpec kSftpStopTransferArgs[] = {{ArgKind::Value, "transferId"}};
constexpr ArgSpec kExecLocalArgs[] = {
    {ArgKind::Value, "cmd"}, {ArgKind::Value, "timeout"}, {ArgKind::Channel, "ch"}};
constexpr ArgSpec kExecAgentCliArgs[] = {{ArgKind::Value, "cmd"},
                                         {ArgKind::Value, "environment"},
                                         {ArgKind::Value, "timeout"},
                                         {ArgKind::Channel, "ch"}};
constexpr ArgSpec kExecSshArgs[] = {{ArgKind::Value, "id"},      {ArgKind::Value, "addr"},
                                    {ArgKind::Value, "user"},    {ArgKind::Value, "password"},
                                    {ArgKind::Value, "keypath"}, {ArgKind::Value, "keycontent"},
                                    {ArgKind::Value, "cmd"},     {ArgKind::Value, "requestPty"},
                                    {ArgKind::Value, "timeout"}, {ArgKind::Channel, "ch"}};
constexpr ArgSpec kMonitorStartArgs[] = {
    {ArgKind::Value, "taskId"}, {ArgKind::Value, "sshSessionId"}, {ArgKind::Value, "connectionId"},
    {ArgKind::Value, "mode"},   {ArgKind::Value, "command"},      {ArgKind::Channel, "ch"}};
constexpr ArgSpec kMonitorStopArgs[] = {{ArgKind::Value, "taskId"}};
constexpr ArgSpec kUpdateInstallArgs[] = {{ArgKind::Channel, "ch"}};
constexpr ArgSpec kStoreGetArgs[] = {{ArgKind::Value, "key"}};
constexpr ArgSpec kStoreSetArgs[] = {{ArgKind::Value, "key"}, {ArgKind::Value, "value"}};
constexpr ArgSpec kSecretGetArgs[] = {{ArgKind::Value, "key"}};
constexpr ArgSpec kSecretSetArgs[] = {{ArgKind::Value, "key"}, {ArgKind::Value, "value"}};
constexpr ArgSpec kSecretDeleteArgs[] = {{ArgKind::Value, "key"}};
constexpr ArgSpec kFontListArgs[] = {{ArgKind::Channel, "ch"}};
constexpr ArgSpec kFontGetArgs[] = {{ArgKind::Value, "postscriptName"}, {ArgKind::Channel, "ch"}};
constexpr ArgSpec kLogArgs[] = {{ArgKind::Value, "level"}, {ArgKind::Value, "content"}};
constexpr ArgSpec kPortAvailableArgs[] = {{ArgKind::Value, "port"}};
constexpr ArgSpec kVekUploadArgs[] = {{ArgKind::Value, "url"}, {ArgKind::Value, "path"}};
constexpr ArgSpec kWindowShowArgs[] = {{ArgKind::Window, ""}};
constexpr ArgSpec kWindowThemeSetArgs[] = {
    {ArgKind::Value, "dark"}, {ArgKind::Value, "background"}, {ArgKind::Window, ""}};
constexpr ArgSpec kRdpStartArgs[] = {
    {ArgKind::Channel, "frameCh"}, {ArgKind::Channel, "pointerCh"}, {ArgKind::Value, "id"},
    {ArgKind::Value, "width"},     {ArgKind::Value, "height"},      {ArgKind::Value, "domain"},
    {ArgKind::Value, "host"},      {ArgKind::Value, "port"},        {ArgKind::Value, "username"},
    {ArgKind::Value, "password"},  {ArgKind::Value, "drives"},      {ArgKind::Value, "transport"}};
constexpr ArgSpec kRdpKeyboardInputArgs[] = {
    {ArgKind::Value, "id"}, {ArgKind::Value, "scancode"}, {ArgKind::Value, "pressed"}};
constexpr ArgSpec kRdpMouseInputArgs[] = {{ArgKind::Value, "id"}, {ArgKind::Value, "inputs"}};
constexpr ArgSpec kRdpInputsReleaseArgs[] = {{ArgKind::Value, "id"}};
constexpr ArgSpec kRdpStopArgs[] = {{ArgKind::Value, "id"}};
constexpr ArgSpec kRdpResizeArgs[] = {
    {ArgKind::Value, "id"}, {ArgKind::Value, "width"}, {ArgKind::Value, "height"}};
constexpr ArgSpec kRdpDriveMountArgs[] = {
    {ArgKind::Value, "id"}, {ArgKind::Value, "name"}, {ArgKind::Value, "path"}};
constexpr ArgSpec kRdpDriveUnmountArgs[] = {{ArgKind::Value, "id"}, {ArgKind::Value, "deviceId"}};
constexpr ArgSpec kRdpAckArgs[] = {{ArgKind::Value, "id"}, {ArgKind::Value, "seq"}};

// What names the target of an ordered command (see OrderSpec).
constexpr ArgSpec kTermIdKey[] = {{ArgKind::Header, "TermId"}};
constexpr ArgSpec kConnIdKey[] = {{ArgKind::Header, "ConnId"}};
constexpr ArgSpec kFilePathKey[] = {{ArgKind::Header, "FilePath"}};
constexpr ArgSpec kSftpFileKey[] = {{ArgKind::Header, "SftpId"}, {ArgKind::Header, "FilePath"}};
constexpr ArgSpec kSessionIdKey[] = {{ArgKind::Value, "id"}};
// Keys, buttons, wheel turns and their release all reach one session's input queue: one lane.
constexpr std::string_view kRdpInputLane = "rdp input";

constexpr CommandSpec kCommands[] = {
    {"app_confirm_exit", CommandMode::AtOnce, {}, false, false, "tolvarin_desktop_lib::tray"},
    {"app_set_blocking_state", CommandMode::AtOnce, kAppSetBlockingStateArgs, false, false,
     "tolvarin_desktop_lib::tray"},
    {"ensure_windows_dynamic_island", CommandMode::Task, kEnsureWindowsDynamicIslandArgs, false,
     false, "tolvarin_desktop_lib::panel::windows"},
    {"prepare_windows_dynamic_island_frame", CommandMode::Task,
     kPrepareWindowsDynamicIslandFrameArgs, false, false, "tolvarin_desktop_lib::panel::windows"},
    {"agent_host_claim_request", CommandMode::AtOnce, kAgentHostClaimRequestArgs, false, false,
     "tolvarin_desktop_lib::agent_host"},
    {"agent_host_resolve", CommandMode::AtOnce, kAgentHostResolveArgs, false, false,
     "tolvarin_desktop_lib::agent_host"},
    {"agent_host_cancel", CommandMode::AtOnce, kAgentHostCancelArgs, false, false,
     "tolvarin_desktop_lib::agent_host"},
    {"agent_host_set_approval_capture_enabled", CommandMode::AtOnce,
     kAgentHostSetApprovalCaptureEnabledArgs, false, false, "tolvarin_desktop_lib::agent_host"},
    {"resolve_agent_cli_environment",
     CommandMode::Task,
     {},
     false,
     false,
     "tolvarin_desktop_lib::exec::local"},
    {"pty_start", CommandMode::Task, kPtyStartArgs, true, true,
     "tolvarin_desktop_lib::term::local"},
    {"pty_input",
     CommandMode::Task,
     kPtyInputArgs,
     false,
     true,
     "tolvarin_desktop_lib::term::local",
     {"pty_input", kTermIdKey}},
    {"pty_resize", CommandMode::Task, kPtyResizeArgs, false, true,
     "tolvarin_desktop_lib::term::local"},
    {"pty_stop", CommandMode::Task, kPtyStopArgs, true, true, "tolvarin_desktop_lib::term::local"},
    {"pty_ack", CommandMode::Task, kPtyAckArgs, false, true, "tolvarin_desktop_lib::term::local"},
    {"pty_shells", CommandMode::Task, {}, false, false, "tolvarin_desktop_lib::term::local"},
    {"ssh_connect", CommandMode::Task, kSshConnectArgs, true, true,
     "tolvarin_desktop_lib::conn::ssh"},
    {"ssh_reply", CommandMode::Task, kSshReplyArgs, true, true, "tolvarin_desktop_lib::conn::ssh"},
    {"ssh_disconnect", CommandMode::Task, kSshDisconnectArgs, true, true,
     "tolvarin_desktop_lib::conn::ssh"},
    {"ssh_start", CommandMode::Task, kSshStartArgs, true, true, "tolvarin_desktop_lib::term::ssh"},
    {"ssh_input",
     CommandMode::Task,
     kSshInputArgs,
     false,
     true,
     "tolvarin_desktop_lib::term::ssh",
     {"ssh_input", kTermIdKey}},
    {"ssh_resize", CommandMode::Task, kSshResizeArgs, false, true,
     "tolvarin_desktop_lib::term::ssh"},
    {"ssh_stop", CommandMode::Task, kSshStopArgs, true, true, "tolvarin_desktop_lib::term::ssh"},
    {"ssh_ack", CommandMode::Task, kSshAckArgs, false, true, "tolvarin_desktop_lib::term::ssh"},
    {"ssh_delay", CommandMode::Task, kSshDelayArgs, false, true, "tolvarin_desktop_lib::term::ssh"},
    {"ssh_forward", CommandMode::Task, kSshForwardArgs, true, true,
     "tolvarin_desktop_lib::conn::forward"},
    {"ssh_forward_close", CommandMode::Task, kSshForwardCloseArgs, true, true,
     "tolvarin_desktop_lib::conn::forward"},
    {"ping", CommandMode::Task, kPingArgs, false, false, "tolvarin_desktop_lib::conn::ping"},
    {"system_proxy_get", CommandMode::Task, {}, true, true, "tolvarin_desktop_lib::util::proxy"},
    {"ws_start", CommandMode::Task, kWsStartArgs, true, true, "tolvarin_desktop_lib::conn::ws"},
    {"ws_send",
     CommandMode::Task,
     kWsSendArgs,
     false,
     true,
     "tolvarin_desktop_lib::conn::ws",
     {"ws_send", kConnIdKey}},
    {"ws_stop", CommandMode::Task, kWsStopArgs, true, true, "tolvarin_desktop_lib::conn::ws"},
    {"file_create", CommandMode::Task, kFileCreateArgs, true, true,
     "tolvarin_desktop_lib::file::local"},
    {"file_delete", CommandMode::Task, kFileDeleteArgs, true, true,
     "tolvarin_desktop_lib::file::local"},
    {"file_read", CommandMode::Task, kFileReadArgs, true, true,
     "tolvarin_desktop_lib::file::local"},
    {"file_write",
     CommandMode::Task,
     kFileWriteArgs,
     true,
     true,
     "tolvarin_desktop_lib::file::local",
     {"file_write", kFilePathKey}},
    {"file_list", CommandMode::Task, kFileListArgs, true, true,
     "tolvarin_desktop_lib::file::local"},
    {"file_info", CommandMode::Task, kFileInfoArgs, true, true,
     "tolvarin_desktop_lib::file::local"},
    {"file_exists", CommandMode::Task, kFileExistsArgs, true, true,
     "tolvarin_desktop_lib::file::local"},
    {"file_rename", CommandMode::Task, kFileRenameArgs, true, true,
     "tolvarin_desktop_lib::file::local"},
    {"sftp_start", CommandMode::Task, kSftpStartArgs, true, true,
     "tolvarin_desktop_lib::file::sftp"},
    {"sftp_stop", CommandMode::Task, kSftpStopArgs, true, true, "tolvarin_desktop_lib::file::sftp"},
    {"sftp_create", CommandMode::Task, kSftpCreateArgs, true, true,
     "tolvarin_desktop_lib::file::sftp"},
    {"sftp_delete", CommandMode::Task, kSftpDeleteArgs, true, true,
     "tolvarin_desktop_lib::file::sftp"},
    {"sftp_read", CommandMode::Task, kSftpReadArgs, true, true, "tolvarin_desktop_lib::file::sftp"},
    {"sftp_write",
     CommandMode::Task,
     kSftpWriteArgs,
     true,
     true,
     "tolvarin_desktop_lib::file::sftp",
     {"sftp_write", kSftpFileKey}},
    {"sftp_list", CommandMode::Task, kSftpListArgs, true, true, "tolvarin_desktop_lib::file::sftp"},
    {"sftp_info", CommandMode::Task, kSftpInfoArgs, true, true, "tolvarin_desktop_lib::file::sftp"},
    {"sftp_exists", CommandMode::Task, kSftpExistsArgs, true, true,
     "tolvarin_desktop_lib::file::sftp"},
    {"sftp_rename", CommandMode::Task, kSftpRenameArgs, true, true,
     "tolvarin_desktop_lib::file::sftp"},
    {"sftp_upload", CommandMode::Task, kSftpUploadArgs, true, true,
     "tolvarin_desktop_lib::file::sftp"},
    {"sftp_download", CommandMode::Task, kSftpDownloadArgs, true, true,
     "tolvarin_desktop_lib::file::sftp"},
    {"zip", CommandMode::Task, kZipArgs, false, false, "tolvarin_desktop_lib::file"},
    {"unzip", CommandMode::Task, kUnzipArgs, false, false, "tolvarin_desktop_lib::file"},
    {"sftp_stop_transfer", CommandMode::Task, kSftpStopTransferArgs, true, true,
     "tolvarin_desktop_lib::file::sftp"},
    {"exec_local", CommandMode::Task, kExecLocalArgs, true, true,
     "tolvarin_desktop_lib::exec::local"},
    {"exec_agent_cli", CommandMode::Task, kExecAgentCliArgs, true, true,
     "tolvarin_desktop_lib::exec::local"},
    {"exec_ssh", CommandMode::Task, kExecSshArgs, true, true, "tolvarin_desktop_lib::exec::ssh"},
    {"monitor_start", CommandMode::Task, kMonitorStartArgs, false, false,
     "tolvarin_desktop_lib::exec::monitor"},
    {"monitor_stop", CommandMode::Task, kMonitorStopArgs, false, false,
     "tolvarin_desktop_lib::exec::monitor"},
    {"update_check", CommandMode::Task, {}, true, true, "tolvarin_desktop_lib::util::update"},
    {"update_install", CommandMode::Task, kUpdateInstallArgs, true, true,
     "tolvarin_desktop_lib::util::update"},
    {"update_restart", CommandMode::AtOnce, {}, true, false, "tolvarin_desktop_lib::util::update"},
    {"store_get", CommandMode::AtOnce, kStoreGetArgs, false, false,
     "tolvarin_desktop_lib::util::store"},
    {"store_set", CommandMode::AtOnce, kStoreSetArgs, true, false,
     "tolvarin_desktop_lib::util::store"},
    {"secret_get", CommandMode::Task, kSecretGetArgs, true, true,
     "tolvarin_desktop_lib::util::store"},
    {"secret_set", CommandMode::Task, kSecretSetArgs, true, true,
     "tolvarin_desktop_lib::util::store"},
    {"secret_delete", CommandMode::AtOnce, kSecretDeleteArgs, true, false,
     "tolvarin_desktop_lib::util::store"},
    {"font_list", CommandMode::Task, kFontListArgs, true, true, "tolvarin_desktop_lib::util::font"},
    {"font_get", CommandMode::Task, kFontGetArgs, true, true, "tolvarin_desktop_lib::util::font"},
    {"log", CommandMode::AtOnce, kLogArgs, false, false, "tolvarin_desktop_lib::util::log"},
    {"machine_id", CommandMode::AtOnce, {}, false, true, "tolvarin_desktop_lib::util::system"},
    {"first_version", CommandMode::Task, {}, true, true, "tolvarin_desktop_lib::util::system"},
    {"port_available", CommandMode::Task, kPortAvailableArgs, true, true,
     "tolvarin_desktop_lib::util::system"},
    {"vek_upload", CommandMode::Task, kVekUploadArgs, true, true,
     "tolvarin_desktop_lib::util::vek"},
    {"window_show", CommandMode::AtOnce, kWindowShowArgs, true, true,
     "tolvarin_desktop_lib::util::window"},
    {"window_theme_set", CommandMode::AtOnce, kWindowThemeSetArgs, true, true,
     "tolvarin_desktop_lib::util::window"},
    {"window_snap_overlay",
     CommandMode::Task,
     {},
     true,
     true,
     "tolvarin_desktop_lib::util::window"},
    {"open_path_pending", CommandMode::AtOnce, {}, true, false, "tolvarin_desktop_lib::open"},
    {"rdp_start", CommandMode::Task, kRdpStartArgs, true, true, "tolvarin_desktop_lib::rdp"},
    {"rdp_keyboard_input",
     CommandMode::Task,
     kRdpKeyboardInputArgs,
     false,
     true,
     "tolvarin_desktop_lib::rdp",
     {kRdpInputLane, kSessionIdKey}},
    {"rdp_mouse_input",
     CommandMode::Task,
     kRdpMouseInputArgs,
     false,
     true,
     "tolvarin_desktop_lib::rdp",
     {kRdpInputLane, kSessionIdKey}},
    {"rdp_inputs_release",
     CommandMode::Task,
     kRdpInputsReleaseArgs,
     false,
     true,
     "tolvarin_desktop_lib::rdp",
     {kRdpInputLane, kSessionIdKey}},
    {"rdp_stop", CommandMode::Task, kRdpStopArgs, true, true, "tolvarin_desktop_lib::rdp"},
    {"rdp_resize", CommandMode::Task, kRdpResizeArgs, true, true, "tolvarin_desktop_lib::rdp"},
    {"rdp_drive_mount", CommandMode::Task, kRdpDriveMountArgs, true, true,
     "tolvarin_desktop_lib::rdp"},
    {"rdp_drive_unmount", CommandMode::Task, kRdpDriveUnmountArgs, true, true,
     "tolvarin_desktop_lib::rdp"},
    {"rdp_ack", CommandMode::Task, kRdpAckArgs, false, true, "tolvarin_desktop_lib::rdp"},
};

static_assert(std::size(kCommands) == 87);

// Every order key is one of its row's own headers or JSON keys, and there are few enough.
constexpr bool order_keys_are_arguments() {
    for (const auto& row : kCommands) {
        if (row.order.lane.empty() != row.order.keys.empty()) return false;
        if (row.order.keys.size() > command::kMaxOrderKeys) return false;
        for (const auto& key : row.order.keys) {
            if (key.kind != ArgKind::Header && key.kind != ArgKind::Value) return false;
            bool found = false;
            for (const auto& arg : row.args)
                found = found || (arg.kind == key.kind && arg.name == key.name);
            if (!found) return false;
        }
    }
    return true;
}
static_assert(order_keys_are_arguments());

// Row indices sorted by name, for a binary search on the hot path (terminal input, mouse
// input and frame acknowledgements arrive many times a second).
const std::vector<const CommandSpec*>& sorted_rows() {
    static const std::vector<const CommandSpec*> rows = [] {
        std::vector<const CommandSpec*> v;
        v.reserve(std::size(kCommands));
        for (const auto& row : kCommands) v.push_back(&row);
        std::ranges::sort(v, {}, &CommandSpec::name);
        return v;
    }();
    return rows;
}

}  // namespace

std::span<const CommandSpec> command_table() {
    return kCommands;
}

const CommandSpec* find_command(std::string_view name) {
    const auto& rows = sorted_rows();
    auto it = std::ranges::lower_bound(rows, name, {}, &CommandSpec::name);
    if (it == rows.end() || (*it)->name != name) return nullptr;
    return *it;
}

}  // namespace tolvarin::lib
