// Safe relative paths from server names, and free local names.
#include "rdp/transfer/path.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace tolvarin::rdp::transfer {
namespace {

TEST(SanitizeRelativePath, Table) {
    struct Case {
        std::string in;
        std::optional<std::string> out;  // none: invalid
    };
    const std::vector<Case> cases = {
        {"report.txt", "report.txt"},
        {"C:\\Users\\x\\a.txt", "Users\\x\\a.txt"},
        {"\\C:\\a", "a"},
        {"\\\\?\\C:\\a\\b", "a\\b"},
        {"\\\\?\\UNC\\srv\\share\\d\\f", "d\\f"},
        {"\\\\?\\unc\\srv\\share\\f", "f"},
        {"\\\\?\\x\\f", "x\\f"},
        {"\\\\?", std::nullopt},
        {"\\\\srv\\share\\f", "f"},
        {"\\\\srv", std::nullopt},
        {"//srv/share/f", "f"},
        {"a/b\\c", "a\\b\\c"},
        {"a\\\\b", "a\\b"},
        {"/abs/x", "abs\\x"},
        {"a\\..\\b", std::nullopt},
        {"..\\..\\evil.txt", std::nullopt},
        {"a\\.\\b", std::nullopt},
        {"a\\...\\b", std::nullopt},
        {"name ", "name"},
        {"dir. \\f", "dir\\f"},
        {"x?y*.txt", "x_y_.txt"},
        {"a:b<c>d|e\"f", "a_b_c_d_e_f"},
        {std::string("t\x01\x1f\x7f", 4) + "\xc2\x85" + "x", "t____x"},
        {"aux.log", std::nullopt},
        {"dir\\CON", std::nullopt},
        {"con.txt", std::nullopt},
        {"Com1", std::nullopt},
        {"LPT9.tar.gz", std::nullopt},
        {"auxiliary.log", "auxiliary.log"},
        {"CONSOLE", "CONSOLE"},
        {"COM0", "COM0"},
        {".con", ".con"},
        {"héllo 𝄞.txt", "héllo 𝄞.txt"},
        {"", std::nullopt},
        {"\\\\\\", std::nullopt},
        {"C:", std::nullopt},
        {"   ", std::nullopt},
        {std::string("a\0b", 3), std::nullopt},
        {std::string(259, 'a'), std::string(259, 'a')},
        {std::string(260, 'a'), std::string(260, 'a')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto r = sanitize_relative_path(c.in);
        if (!c.out) {
            ASSERT_FALSE(r) << *r;
            EXPECT_EQ(r.error().to_string(), "Invalid path");
            continue;
        }
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, *c.out);
    }
}

TEST(ResolveFilenameConflict, NumberedNamesSkipWhatIsTaken) {
    struct Case {
        std::string name;
        std::set<std::string> taken;
        std::optional<std::string> out;
    };
    const std::vector<Case> cases = {
        {"report.txt", {}, "report.txt"},
        {"report.txt", {"report.txt", "report (1).txt"}, "report (2).txt"},
        {"archive.tar.gz", {"archive.tar.gz"}, "archive.tar (1).gz"},
        {".profile", {".profile"}, ".profile (1)"},
        {"noext", {"noext"}, "noext (1)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = resolve_filename_conflict(
            c.name, [&](const std::string& n) { return c.taken.contains(n); });
        EXPECT_EQ(r, c.out);
    }

    // With every numbered name taken, no name is handed out; the last one free is found.
    int asked = 0;
    auto none = resolve_filename_conflict("a.txt", [&](const std::string&) {
        ++asked;
        return true;
    });
    EXPECT_FALSE(none);
    EXPECT_EQ(asked, 10'000);
    auto last = resolve_filename_conflict("a.txt",
                                          [](const std::string& n) { return n != "a (9999).txt"; });
    EXPECT_EQ(last, "a (9999).txt");
}

TEST(SplitRelativePath, ComponentsInOrder) {
    EXPECT_EQ(split_relative_path("a\\b\\c"), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(split_relative_path("a"), (std::vector<std::string>{"a"}));
}

}  // namespace
}  // namespace tolvarin::rdp::transfer
