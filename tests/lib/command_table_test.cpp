#include "lib/dispatch/command_table.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

namespace tolvarin::lib {
namespace {

// A row's arguments in a compact form: keys as written, "@ch" for a channel, "<window>",
// "<body>" and "H:Name" for a header.
std::string describe(const CommandSpec& cmd) {
    std::vector<std::string> parts;
    for (const auto& arg : cmd.args) {
        switch (arg.kind) {
            case ArgKind::Value:
                parts.emplace_back(arg.name);
                break;
            case ArgKind::Channel:
                parts.push_back(fmt::format("@{}", arg.name));
                break;
            case ArgKind::Window:
                parts.emplace_back("<window>");
                break;
            case ArgKind::Body:
                parts.emplace_back("<body>");
                break;
            case ArgKind::Header:
                parts.push_back(fmt::format("H:{}", arg.name));
                break;
        }
    }
    return fmt::format("{}", fmt::join(parts, " "));
}

TEST(CommandTable, ShapeOfTheTable) {
    const auto table = command_table();
    ASSERT_EQ(table.size(), 87U);

    std::set<std::string_view> names;
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        EXPECT_TRUE(names.insert(row.name).second) << "duplicate";
        EXPECT_TRUE(std::ranges::all_of(row.name, [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        })) << "not snake_case";
        EXPECT_TRUE(row.target == "tolvarin_desktop_lib" ||
                    row.target.starts_with("tolvarin_desktop_lib::"))
            << row.target;
        bool seen_body = false;
        for (const auto& arg : row.args) {
            const bool keyless = arg.kind == ArgKind::Window || arg.kind == ArgKind::Body;
            EXPECT_EQ(arg.name.empty(), keyless);
            if (arg.kind == ArgKind::Body) seen_body = true;
            // Headers belong to a raw body, and a raw-body command has no JSON keys.
            if (arg.kind == ArgKind::Header) {
                EXPECT_TRUE(seen_body);
            }
            if (seen_body) {
                EXPECT_TRUE(arg.kind == ArgKind::Body || arg.kind == ArgKind::Header);
            }
            // Channels are exactly the keys the page passes channel references under.
            const bool channel_key =
                arg.name == "ch" || arg.name == "frameCh" || arg.name == "pointerCh";
            EXPECT_EQ(arg.kind == ArgKind::Channel, channel_key) << arg.name;
        }
    }
}

TEST(CommandTable, FifteenRunAtOnce) {
    std::set<std::string> at_once;
    for (const auto& row : command_table()) {
        if (row.mode == CommandMode::AtOnce) at_once.emplace(row.name);
    }
    const std::set<std::string> expected = {"app_confirm_exit",
                                            "app_set_blocking_state",
                                            "agent_host_claim_request",
                                            "agent_host_resolve",
                                            "agent_host_cancel",
                                            "agent_host_set_approval_capture_enabled",
                                            "update_restart",
                                            "store_get",
                                            "store_set",
                                            "secret_delete",
                                            "log",
                                            "machine_id",
                                            "window_show",
                                            "window_theme_set",
                                            "open_path_pending"};
    EXPECT_EQ(at_once, expected);
}

TEST(CommandTable, FrequentTrafficWritesNoEntryRecord) {
    for (const char* name :
         {"pty_input", "pty_resize", "pty_ack", "ssh_input", "ssh_resize", "ssh_ack", "ssh_delay",
          "ws_send", "rdp_keyboard_input", "rdp_mouse_input", "rdp_inputs_release", "rdp_ack"}) {
        const CommandSpec* row = find_command(name);
        ASSERT_NE(row, nullptr) << name;
        EXPECT_FALSE(row->entry_record) << name;
        EXPECT_TRUE(row->failure_record) << name;
    }
}

// Rows of every argument form and every combination of the two record columns.
TEST(CommandTable, RowsOfEachForm) {
    struct Row {
        const char* name;
        CommandMode mode;
        const char* args;
        bool entry;
        bool failure;
    };
    const Row rows[] = {
        {"app_confirm_exit", CommandMode::AtOnce, "", false, false},
        {"app_set_blocking_state", CommandMode::AtOnce, "hasBlocking", false, false},
        {"agent_host_set_approval_capture_enabled", CommandMode::AtOnce, "enabled <window>", false,
         false},
        {"ensure_windows_dynamic_island", CommandMode::Task, "options <window>", false, false},
        {"pty_input", CommandMode::Task, "<body> H:TermId", false, true},
        {"sftp_write", CommandMode::Task, "<body> H:SftpId H:FilePath H:FileOffset", true, true},
        {"ws_send", CommandMode::Task, "<body> H:ConnId H:MsgType", false, true},
        {"ssh_connect", CommandMode::Task, "host port user auth transport reuse forward @ch", true,
         true},
        {"rdp_start", CommandMode::Task,
         "@frameCh @pointerCh id width height domain host port username password drives "
         "transport",
         true, true},
        {"window_show", CommandMode::AtOnce, "<window>", true, true},
        {"window_theme_set", CommandMode::AtOnce, "dark background <window>", true, true},
        {"update_restart", CommandMode::AtOnce, "", true, false},
        {"machine_id", CommandMode::AtOnce, "", false, true},
        {"log", CommandMode::AtOnce, "level content", false, false},
        {"unzip", CommandMode::Task, "archive target name windows", false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const CommandSpec* cmd = find_command(row.name);
        ASSERT_NE(cmd, nullptr);
        EXPECT_EQ(cmd->mode, row.mode);
        EXPECT_EQ(describe(*cmd), row.args);
        EXPECT_EQ(cmd->entry_record, row.entry);
        EXPECT_EQ(cmd->failure_record, row.failure);
    }
}

TEST(CommandTable, OnlyWholeCaseSensitiveNamesMatch) {
    for (const auto& row : command_table()) {
        EXPECT_EQ(find_command(row.name), &row) << row.name;
    }
    using namespace std::string_view_literals;
    for (std::string_view name : {"Ping"sv, "ping "sv, " ping"sv, "pin"sv, "pingg"sv, "PING"sv,
                                  ""sv, "ping\0"sv, "file_"sv, "zzz"sv, "a"sv}) {
        EXPECT_EQ(find_command(name), nullptr) << '"' << name << '"';
    }
}

}  // namespace
}  // namespace tolvarin::lib
