// The rewriting of server file names into safe relative names.
#include "tessel/cliprdr/sanitize.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessel::cliprdr {
namespace {

TEST(SanitizeRemoteDescriptor, Table) {
    struct Case {
        std::string in;
        std::string name;
        std::optional<std::string> path;
        SanitizeOutcome outcome;
    };
    using enum SanitizeOutcome;
    const std::vector<Case> cases = {
        {"report.txt", "report.txt", std::nullopt, Unchanged},
        {"..\\..\\evil.txt", "evil.txt", std::nullopt, Changed},
        {"../../etc/passwd", "passwd", "etc", Changed},
        {"C:\\Windows\\x.dll", "x.dll", "Windows", Changed},
        {"\\\\?\\D:\\a\\b.txt", "b.txt", "a", Changed},
        {"\\\\?\\a\\b.txt", "b.txt", "a", Changed},
        {"a/./b//c", "c", "a\\b", Changed},
        {"dir/", "dir", std::nullopt, Changed},
        {std::string("name\0\0", 6), "name", std::nullopt, Changed},
        {".", "unnamed_file", std::nullopt, Rejected},
        {"..", "unnamed_file", std::nullopt, Rejected},
        {"", "unnamed_file", std::nullopt, Rejected},
        {std::string("a\0b", 3), "unnamed_file", std::nullopt, Rejected},
        {"\\..\\.\\", "unnamed_file", std::nullopt, Rejected},
        {"C:\\", "unnamed_file", std::nullopt, Rejected},
        {"\\\\?\\C:\\", "unnamed_file", std::nullopt, Rejected},
        {std::string(259, 'a'), std::string(259, 'a'), std::nullopt, Unchanged},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        FileDescriptor d{std::nullopt, std::nullopt, 5, c.in, std::nullopt};
        EXPECT_EQ(sanitize_remote_descriptor(d), c.outcome);
        EXPECT_EQ(d.name, c.name);
        EXPECT_EQ(d.relative_path, c.path);
        EXPECT_EQ(d.file_size, 5U);  // everything but the name stays
    }
}

}  // namespace
}  // namespace tessel::cliprdr
