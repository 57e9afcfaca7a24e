// The NUL rule of the page's arguments, through the real dispatcher: a text that would be cut
// short at its NUL byte by the operating system (or a library, or the remote end) is refused
// with invalid-parameter naming the argument, before anything is touched; data is exempt.
#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "support/command_app.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace tolvarin::command {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell::Json;
using tolvarin::testing::CommandApp;

using namespace std::string_literals;

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

TEST(NulArguments, TextsCutShortByTheSystemAreRefusedBeforeAnythingIsTouched) {
    tolvarin::testing::TempDir dir;
    CommandApp app;
    const fs::path d = dir.path();
    const std::string victim = (d / "victim").string();
    const std::string src = (d / "src").string();
    ASSERT_TRUE(tolvarin::testing::write_file(victim, "keep"));
    ASSERT_TRUE(tolvarin::testing::write_file(src, "src"));
    // Each text acts on `victim` (or the folder) once cut at its NUL.
    const std::string cut = victim + "\0.txt"s;
    const std::uint32_t channel = app.new_channel_id();
    const std::string ch = CommandApp::channel_ref(channel);
    const Json pty{{"id", "p"}, {"rows", 24}, {"cols", 80}, {"ch", ch}};
    const auto with = [](Json base, const Json& more) {
        for (const auto& [k, v] : more.items()) base[k] = v;
        return base;
    };
    struct Row {
        const char* command;
        Json args;
        const char* refused;  // the argument named in the refusal
    };
    const Row rows[] = {
        {"file_delete", {{"path", cut}}, "path"},
        {"file_rename", {{"old", cut}, {"new", (d / "moved").string()}}, "old"},
        {"file_rename", {{"old", src}, {"new", cut}}, "new"},
        {"file_create",
         {{"path", cut}, {"mode", 0644}, {"isDir", false}, {"overwrite", true}},
         "path"},
        {"file_read", {{"path", cut}, {"ch", ch}}, "path"},
        {"file_list", {{"path", d.string() + "\0x"s}, {"ch", ch}}, "path"},
        {"file_info", {{"path", cut}}, "path"},
        {"file_exists", {{"path", cut}}, "path"},
        {"zip", {{"source", src}, {"archive", cut}, {"name", "src"}}, "archive"},
        {"unzip",
         {{"archive", (d / "a.zip").string()},
          {"target", d.string() + "\0x"s},
          {"name", "a"},
          {"windows", false}},
         "target"},
        {"pty_start", with(pty, {{"cwd", d.string() + "\0/x"s}}), "cwd"},
        {"pty_start", with(pty, {{"record", cut}}), "record"},
        {"pty_start", with(pty, {{"shell", "bash\0x"s}}), "shell"},
        {"pty_start", with(pty, {{"envs", {{"A\0B"s, "1"}}}}), "envs"},
        {"pty_start", with(pty, {{"envs", {{"A", "1\0x"s}}}}), "envs"},
        // Refused before the session is looked up: the remote end would cut it as well.
        {"sftp_delete", {{"id", "none"}, {"path", cut}}, "path"},
        {"ssh_start",
         {{"id", "t"}, {"addr", "127.0.0.1\0:22"s}, {"rows", 24}, {"cols", 80}, {"ch", ch}},
         "addr"},
        {"ws_start", {{"id", "w"}, {"url", "ws://127.0.0.1\0.x/"s}, {"ch", ch}}, "url"},
        {"ping", {{"addrs", {"127.0.0.1\0x"s}}, {"ch", ch}}, "addrs"},
        {"vek_upload", {{"url", "https://127.0.0.1/"}, {"path", cut}}, "path"},
    };
    const auto untouched = [&] {
        EXPECT_EQ(tolvarin::testing::read_file(victim), "keep");
        EXPECT_EQ(names_in(d), (std::set<std::string>{"victim", "src"}));
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.command) + " " + row.refused);
        auto answer = app.call(row.command, row.args, "main", 20s);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.json()["code"], "invalid-parameter") << answer.text;
        EXPECT_EQ(answer.json()["message"],
                  std::string("Invalid parameter: ") + row.refused + " holds a NUL byte");
        untouched();
    }
    {
        SCOPED_TRACE("file_write with %00 in FilePath");
        auto answer =
            app.call("file_write", CommandApp::raw_body("gone", "FilePath", victim + "%00.txt"),
                     "main", 20s);
        EXPECT_EQ(answer.json()["message"], "Invalid parameter: FilePath holds a NUL byte")
            << answer.text;
        untouched();
    }
    EXPECT_TRUE(app.messages(channel).empty());
    // Data is exempt: the page's own log text may hold anything.
    EXPECT_TRUE(app.call("log", Json{{"level", "Info"}, {"content", "a\0b"s}}).ok);
}

}  // namespace
}  // namespace tolvarin::command
