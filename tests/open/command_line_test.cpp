// The command line: only `pty --cwd DIR` yields a directory, unchanged; everything else
// yields nothing and prints nothing.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "open/command_line.hpp"

namespace tolvarin::open {
namespace {

TEST(CommandLine, OnlyThePtyFormYieldsADirectory) {
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> dir;
    };
    const std::string program = "/opt/tolvarin/tolvarin";
    const Case cases[] = {
        {{program, "pty", "--cwd", "/a b"}, "/a b"},
        // The trailing dot that protects a root from its closing quote stays.
        {{program, "pty", "--cwd", "/work."}, "/work."},
        {{program, "pty", "--cwd", "/."}, "/."},
        {{program, "pty", "--cwd", "relative/dir"}, "relative/dir"},
        {{"tolvarin", "pty", "--cwd", "/x"}, "/x"},
        {{program}, std::nullopt},
        {{}, std::nullopt},
        {{program, "pty"}, std::nullopt},
        {{program, "pty", "--cwd"}, std::nullopt},
        {{program, "pty", "--cwd", "/x", "extra"}, std::nullopt},
        {{program, "pty", "/x"}, std::nullopt},
        {{program, "tolvarin://open"}, std::nullopt},
        {{program, "shell", "--cwd", "/x"}, std::nullopt},
        {{program, "--cwd", "/x"}, std::nullopt},
        {{program, "--help"}, std::nullopt},
        {{program, "pty", "--help"}, std::nullopt},
        {{program, "pty", "--cwd", "/x", "--help"}, std::nullopt},
        {{program, "-h"}, std::nullopt},
        {{program, "PTY", "--cwd", "/x"}, std::nullopt},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += "[" + a + "]";
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        const auto dir = parse_command_line(c.args);
        const std::string out = ::testing::internal::GetCapturedStdout();
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(dir, c.dir) << shown;
        EXPECT_EQ(out + err, "") << shown;
    }
}

}  // namespace
}  // namespace tolvarin::open
