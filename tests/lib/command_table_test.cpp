// The list of command names and the declarations of the whole program, checked against each
// other and against the rules of the page's calls.
#include "lib/dispatch/command_table.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "command/declaration.hpp"
#include "lib/commands.hpp"

namespace tolvarin::lib {
namespace {

// A command's arguments in a compact form: keys as written, "@ch" for a channel, "<window>",
// "<body>" and "H:Name" for a header.
std::string describe(const CommandShape& cmd) {
    // Parts keep the declared order, so comparing the text also checks the order of arguments. A
    // command without arguments gives an empty string.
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

// The declarations of the whole program by name.
const std::map<std::string_view, CommandShape>& declared() {
    // Built once, on first use. The registry ends with the lambda while the map keeps string_view
    // keys, so the names must point to storage that outlives it.
    static const std::map<std::string_view, CommandShape> shapes = [] {
        std::map<std::string_view, CommandShape> out;
        const command::Registry registry = all_commands();
        // emplace keeps the first of two equal names and drops the second silently, so this map
        // cannot reveal a double declaration. The first test below counts in the registry itself
        // for that reason.
        for (const auto& d : registry.declarations()) out.emplace(d.shape.name, d.shape);
        return out;
    }();
    return shapes;
}

const CommandShape& shape_of(std::string_view name) {
    // An unknown name yields this empty shape, which looks like a real command with default
    // settings. Callers therefore assert that the name is declared before they look at its shape.
    static const CommandShape none{};
    auto it = declared().find(name);
    return it == declared().end() ? none : it->second;
}

TEST(CommandTable, EveryListedNameIsDeclaredOnceAndNothingElse) {
    const auto names = command_names();
    // A fixed count, so adding or removing a command means changing this number too.
    ASSERT_EQ(names.size(), 87U);
    std::set<std::string_view> listed(names.begin(), names.end());
    EXPECT_EQ(listed.size(), names.size()) << "a name listed twice";

    // A multiset keeps repeats, so the count tells a missing declaration (0) from a double one
    // (2).
    std::multiset<std::string_view> declarations;
    const command::Registry registry = all_commands();
    for (const auto& d : registry.declarations()) declarations.insert(d.shape.name);
    for (std::string_view name : listed) EXPECT_EQ(declarations.count(name), 1U) << name;
    // The other direction: a declared command that the list of names lacks.
    for (std::string_view name : declarations) EXPECT_TRUE(listed.contains(name)) << name;
}

TEST(CommandTable, ShapeOfTheDeclarations) {
    for (const auto& [name, row] : declared()) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(std::ranges::all_of(name, [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        })) << "not snake_case";
        // Either the bare name or a path below it. The `::` in the prefix keeps out a longer name
        // that merely starts the same way.
        EXPECT_TRUE(row.records.target == "tolvarin_desktop_lib" ||
                    row.records.target.starts_with("tolvarin_desktop_lib::"))
            << row.records.target;
        // Set at the body and kept for the arguments after it, which makes the checks depend on
        // order: "<body> H:TermId" passes, while a header ahead of the body fails.
        bool seen_body = false;
        for (const auto& arg : row.args) {
            const bool keyless = arg.kind == ArgKind::Window || arg.kind == ArgKind::Body;
            // The window and the body have no key, so their name must be empty, and every other
            // kind must have one.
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
            // Checked both ways: a channel under another key fails, and so does a plain value
            // called "ch".
            EXPECT_EQ(arg.kind == ArgKind::Channel, channel_key) << arg.name;
        }
    }
}

TEST(CommandTable, FifteenRunAtOnce) {
    std::set<std::string> at_once;
    for (const auto& [name, row] : declared()) {
        if (row.mode == CommandMode::AtOnce) at_once.emplace(name);
    }
    // The sets are compared whole, so a command that gains or loses this mode fails the test until
    // the list here is changed as well.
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
        ASSERT_TRUE(declared().contains(name)) << name;
        // These calls leave no record when they start, but a failure must still leave one, so the
        // two flags are checked apart.
        EXPECT_FALSE(shape_of(name).records.entry) << name;
        EXPECT_TRUE(shape_of(name).records.failure) << name;
    }
}

// Declarations of each argument form and every combination of the two records.
TEST(CommandTable, DeclarationsOfEachForm) {
    // args uses the notation of describe, and the two flags stand for the record at the start of a
    // call and the one on failure.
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
        // Ends the test at the first undeclared name, before the empty shape could be compared
        // field by field.
        ASSERT_TRUE(declared().contains(row.name));
        const CommandShape& cmd = shape_of(row.name);
        EXPECT_EQ(cmd.mode, row.mode);
        EXPECT_EQ(describe(cmd), row.args);
        EXPECT_EQ(cmd.records.entry, row.entry);
        EXPECT_EQ(cmd.records.failure, row.failure);
    }
}

// The calls that keep their order, and what names their target.
TEST(CommandTable, OrderedCallsAndTheirTargets) {
    // Each value is the lane, then the keys that tell targets apart. The three rdp commands share
    // one lane, so a pointer move queues behind a key press with the same id. sftp_write leaves
    // out H:FileOffset, so writes to different offsets of one file still wait for each other.
    const std::map<std::string, std::string> expected = {
        {"pty_input", "pty_input: H:TermId"},
        {"ssh_input", "ssh_input: H:TermId"},
        {"ws_send", "ws_send: H:ConnId"},
        {"file_write", "file_write: H:FilePath"},
        {"sftp_write", "sftp_write: H:SftpId H:FilePath"},
        {"rdp_keyboard_input", "rdp input: id"},
        {"rdp_mouse_input", "rdp input: id"},
        {"rdp_inputs_release", "rdp input: id"},
    };
    std::map<std::string, std::string> ordered;
    for (const auto& [name, row] : declared()) {
        // An empty lane marks a command whose calls are not ordered.
        if (row.order.lane.empty()) continue;
        // describe takes a whole shape, so the order keys are put into an otherwise empty one to
        // get the same notation.
        CommandShape keys;
        keys.args = row.order.keys;
        ordered.emplace(name, fmt::format("{}: {}", row.order.lane, describe(keys)));
    }
    // Comparing whole maps also catches a command that is ordered but not expected here.
    EXPECT_EQ(ordered, expected);
}

TEST(CommandTable, OnlyWholeCaseSensitiveNamesMatch) {
    const auto names = command_names();
    for (std::size_t i = 0; i < names.size(); ++i) {
        // The result is the position in command_names, so a name listed twice would fail at one of
        // its two places.
        EXPECT_EQ(find_command(names[i]), i) << names[i];
    }
    using namespace std::string_view_literals;
    // The sv suffix keeps the length of each literal. "ping\0"sv has five characters, whereas a
    // plain C string would end at the NUL and turn into "ping".
    for (std::string_view name : {"Ping"sv, "ping "sv, " ping"sv, "pin"sv, "pingg"sv, "PING"sv,
                                  ""sv, "ping\0"sv, "file_"sv, "zzz"sv, "a"sv}) {
        // Near misses must find nothing: other case, added spaces, a prefix such as "pin", one
        // letter too many, or an empty name.
        EXPECT_EQ(find_command(name), std::nullopt) << '"' << name << '"';
    }
}

}  // namespace
}  // namespace tolvarin::lib
