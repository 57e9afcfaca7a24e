// The named-pipe stand-ins of local_socket: a first instance refuses a name that is taken
// (never stealing it), take_socket keeps the path owned, and the Windows pipe names map into
// the private runtime directory.
#include <gtest/gtest.h>

#include "platform/local_socket.hpp"
#include "platform/random.hpp"
#include "support/temp_dir.hpp"

namespace tolvarin::platform {
namespace {

TEST(LocalPipe, FirstInstanceRefusesATakenNameAndTheOwnerKeepsThePath) {
    tolvarin::testing::TempDir dir;
    const auto path = dir.path() / "pipe";
    std::filesystem::path kept;
    {
        auto first = LocalListener::listen_first(path);
        ASSERT_TRUE(first.has_value()) << first.error().message();
        auto second = LocalListener::listen_first(path);
        ASSERT_FALSE(second.has_value());
        EXPECT_EQ(second.error().code, EADDRINUSE) << second.error().message();
        EXPECT_TRUE(std::filesystem::exists(path)) << "the first one's socket stays";
        OwnedFd socket = first->take_socket();
        EXPECT_TRUE(socket.valid());
        auto client = connect_local(path);
        EXPECT_TRUE(client.has_value()) << "the taken socket still listens";
    }
    EXPECT_FALSE(std::filesystem::exists(path)) << "the listener removes its path at the end";
}

TEST(LocalPipe, WindowsNamesMapIntoTheRuntimeDirectory) {
    const std::string uuid = uuid_v4_text();
    ASSERT_EQ(uuid.size(), 36u);
    EXPECT_EQ(uuid[14], '4');
    EXPECT_NE(std::string("89ab").find(uuid[19]), std::string::npos);
    auto mapped = local_pipe_path(R"(\\.\pipe\tolvarin-agent-host-)" + uuid);
    ASSERT_TRUE(mapped.has_value()) << mapped.error();
    EXPECT_EQ(mapped->filename(), "tolvarin-agent-host-" + uuid);
    EXPECT_TRUE(check_private_dir(mapped->parent_path()).has_value());
    for (const std::string bad : {"tolvarin-x", R"(\\.\pipe\)", R"(\\.\pipe\a/b)"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(local_pipe_path(bad).has_value());
    }
}

}  // namespace
}  // namespace tolvarin::platform
