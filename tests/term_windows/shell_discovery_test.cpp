// Shell discovery against a fixture /etc/shells and PATH, the Windows rules kept as pure
// functions, the command-line quoting, and the PowerShell arguments. PowerShell is not in
// Debian, so the integration script is checked for its encoding only, never run.
#include "term/windows/shell_discovery.hpp"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "term/windows/command_line.hpp"
#include "term/windows/shell_integration.hpp"

namespace tolvarin::term::windows {
namespace {

namespace fs = std::filesystem;

void make_program(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n";
    ::chmod(p.c_str(), 0755);
}

TEST(ShellDiscovery, LoginShellFirstThenEachRealFileOnceByItsName) {
    tolvarin::testing::TempDir dir;
    const fs::path bin = dir.path() / "bin";
    make_program(bin / "dash");
    make_program(bin / "bash");
    make_program(bin / "zsh");
    make_program(bin / "pwsh");
    fs::create_symlink(bin / "dash", bin / "sh");
    std::ofstream(bin / "noexec") << "x";  // not executable: left out
    std::ofstream(dir.path() / "shells") << "# comment\n\n"
                                         << (bin / "sh").string() << "\n"
                                         << (bin / "bash").string() << "\n"
                                         << (bin / "dash").string() << "\n"
                                         << (bin / "noexec").string() << "\n"
                                         << "relative/zsh\n"
                                         << (bin / "missing").string() << "\n"
                                         << (bin / "zsh").string() << "\n";
    ShellSources sources;
    sources.shells_file = dir.path() / "shells";
    sources.login_shell = (bin / "zsh").string();
    sources.path_value = "::relative:" + bin.string();
    sources.pwsh_locations = {};
    const auto list = resolve_core_shells(sources);
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0], (ShellInfo{"zsh", (bin / "zsh").string(), {}}));
    EXPECT_EQ(list[1], (ShellInfo{"dash", (bin / "sh").string(), {}}));
    EXPECT_EQ(list[2], (ShellInfo{"bash", (bin / "bash").string(), {}}));
    EXPECT_EQ(list[3].name, "PowerShell 7");
    EXPECT_EQ(list[3].program, (bin / "pwsh").string());
    EXPECT_EQ(list[3].args, powershell_arguments());

    // PowerShell from its well-known place when PATH has none; nothing at all gives nothing.
    sources.path_value = "";
    sources.pwsh_locations = {(bin / "pwsh").string()};
    EXPECT_EQ(resolve_core_shells(sources).back().name, "PowerShell 7");
    sources.shells_file = dir.path() / "none";
    sources.login_shell = "";
    sources.pwsh_locations = {};
    EXPECT_TRUE(resolve_core_shells(sources).empty());
}

TEST(ShellDiscovery, PathSearchSkipsEmptyAndRelativeEntries) {
    tolvarin::testing::TempDir dir;
    make_program(dir.path() / "a" / "tool");
    make_program(dir.path() / "b" / "tool");
    fs::create_directories(dir.path() / "c" / "tool");  // a directory is not a match
    const std::string a = (dir.path() / "a").string(), b = (dir.path() / "b").string(),
                      c = (dir.path() / "c").string();
    EXPECT_EQ(find_in_path("tool", c + ":" + b + ":" + a), dir.path() / "b" / "tool");
    EXPECT_EQ(find_in_path("tool", ":.:a:" + a), dir.path() / "a" / "tool");
    EXPECT_EQ(find_in_path("tool", ""), std::nullopt);
    EXPECT_EQ(find_in_path("other", a), std::nullopt);
}

TEST(ShellDiscovery, WindowsPathListAndGitBashRules) {
    struct Case {
        const char* value;
        std::vector<std::string> expect;
    };
    const Case cases[] = {
        {"", {""}},
        {"a;b", {"a", "b"}},
        {"a;;b;", {"a", "", "b", ""}},
        {"\"C:\\x;y\";z", {"C:\\x;y", "z"}},
        {"a\"b\"c", {"abc"}},
    };
    for (const auto& c : cases) EXPECT_EQ(split_windows_path_list(c.value), c.expect) << c.value;

    auto only = [](fs::path want) { return [want](const fs::path& p) { return p == want; }; };
    EXPECT_TRUE(accept_git_bash("/g/Git/bin/bash.exe", only("/g/Git/cmd/git.exe")));
    EXPECT_FALSE(accept_git_bash("/w/System32/bash.exe", only("/g/Git/cmd/git.exe")));
    EXPECT_FALSE(accept_git_bash("bash.exe", only("cmd/git.exe")));
}

TEST(CommandLine, QuotingMatchesTheRuntimesParser) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "\"\""},
        {"plain", "plain"},
        {"a\\b\\", "a\\b\\"},
        {"line\nbreak", "line\nbreak"},
        {"a b\\", "\"a b\\\\\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"x\\\"y", "\"x\\\\\\\"y\""},
        {"tab\there", "\"tab\there\""},
        {"C:\\Program Files\\x", "\"C:\\Program Files\\x\""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(quote_command_line(in), out) << in;
}

TEST(ShellIntegration, ArgumentsCarryTheScriptAsUtf16WithoutAByteOrderMark) {
    const auto args = powershell_arguments();
    ASSERT_EQ(args.size(), 3u);
    EXPECT_EQ(args[0], "-NoExit");
    EXPECT_EQ(args[1], "-EncodedCommand");
    // Decode base64 by hand: the alphabet's index of each character.
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string bytes;
    std::uint32_t acc = 0;
    int bits = 0;
    for (const char c : args[2]) {
        if (c == '=') break;
        const auto v = alphabet.find(c);
        ASSERT_NE(v, std::string::npos);
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes += static_cast<char>((acc >> bits) & 0xff);
        }
    }
    EXPECT_EQ(args[2].size() % 4, 0u);
    ASSERT_EQ(bytes.size() % 2, 0u);
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        ASSERT_EQ(bytes[i + 1], '\0');
        text += bytes[i];
    }
    EXPECT_EQ(text, integration_script());
    EXPECT_FALSE(text.starts_with("\xEF\xBB\xBF"));
    EXPECT_TRUE(text.starts_with("#"));
    for (std::size_t i = 0; i < text.size(); ++i) {
        ASSERT_LT(static_cast<unsigned char>(text[i]), 0x80u) << "not ASCII at " << i;
        if (text[i] == '\n') {
            ASSERT_EQ(text[i - 1], '\r') << "a bare LF at " << i;
        }
    }
    EXPECT_NE(text.find("]6973;Tolv;v=1;Fragment;"), std::string::npos);
}

}  // namespace
}  // namespace tolvarin::term::windows
