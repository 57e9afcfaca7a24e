#include "plug/deep_link.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace tolvarin::plug {
namespace {

TEST(DeepLink, ExecLineQuoting) {
    struct Case {
        const char* path;
        const char* exec;
    };
    // Quoted-argument escapes first, then the string-value escape of backslashes.
    const Case cases[] = {
        {"/opt/tolvarin/tolvarin", R"("/opt/tolvarin/tolvarin" %u)"},
        {"/opt/a b/tolvarin", R"("/opt/a b/tolvarin" %u)"},
        {"/opt/100%/t", R"("/opt/100%%/t" %u)"},
        {"/opt/$HOME/t", R"("/opt/\\$HOME/t" %u)"},
        {"/opt/q\"t", R"("/opt/q\\"t" %u)"},
        {"/opt/back\\slash", R"("/opt/back\\\\slash" %u)"},
        {"/opt/`tick`", R"("/opt/\\`tick\\`" %u)"},
    };
    for (const auto& c : cases) {
        auto exec = desktop_exec_line(c.path);
        ASSERT_TRUE(exec) << c.path;
        EXPECT_EQ(*exec, c.exec) << c.path;
    }
    EXPECT_FALSE(desktop_exec_line("/opt/line\nbreak"));
}

TEST(DeepLink, WritesAValidEntryAndSurvivesAMissingXdgMime) {
    testing::TempDir dir;
    const char* old_path = std::getenv("PATH");
    std::string saved = old_path ? old_path : "";
    // An empty PATH: xdg-mime cannot be found, which is a warning only.
    setenv("PATH", (dir.path() / "nothing").c_str(), 1);
    DeepLinkOptions options{dir.path() / "applications", "/opt/my app/tolvarin", true};
    auto first = register_scheme("tolvarin", options);
    auto second = register_scheme("tolvarin", options);  // every start rewrites it
    setenv("PATH", saved.c_str(), 1);
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(second) << second.error();

    auto file = dir.path() / "applications" / desktop_entry_name("tolvarin");
    const std::string text = tolvarin::testing::read_file(file);
    EXPECT_NE(text.find("MimeType=x-scheme-handler/tolvarin;\n"), std::string::npos);
    EXPECT_NE(text.find("Exec=\"/opt/my app/tolvarin\" %u\n"), std::string::npos);

    // The desktop's own validator agrees with the format.
    std::string cmd = "desktop-file-validate '" + file.string() + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system("command -v desktop-file-validate >/dev/null"), 0)
        << "desktop-file-validate missing: install desktop-file-utils";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << text;
}

TEST(DeepLink, UnwritableDirectoryIsAnError) {
    testing::TempDir dir;
    std::ofstream(dir.path() / "file") << "x";
    DeepLinkOptions options{dir.path() / "file" / "applications", "/bin/true", false};
    auto r = register_scheme("tolvarin", options);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("create "), std::string::npos) << r.error();
}

}  // namespace
}  // namespace tolvarin::plug
