// The ssh_config cache: loaded once, reparsed only when a file appears, disappears or gets a
// new last-write time; user blocks ahead of the machine's; a bad file contributes nothing.
#include "conn/ssh/config/cache.hpp"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "conn/ssh/config/host_options.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "ssh_fixtures.hpp"
#include "support/eventually.hpp"

namespace tolvarin::conn::ssh::config {
namespace {

using testing::SshHome;
using testing::write_text;

struct CacheTest : ::testing::Test {
    SshHome home;
    std::filesystem::path user() const { return home.home() / ".ssh" / "config"; }
    std::filesystem::path machine() const { return home.machine() / "ssh_config"; }
    static std::optional<std::uint16_t> port(const char* host) {
        return cached_host_params(host).port;
    }
    // Queries `host` and tells whether that query reparsed the files.
    static bool query_reloads(const char* host) {
        const auto before = ssh_config_load_count();
        (void)cached_host_params(host);
        return ssh_config_load_count() != before;
    }
    static void bump_mtime(const std::filesystem::path& p) {
        std::filesystem::last_write_time(
            p, std::filesystem::last_write_time(p) + std::chrono::seconds(5));
    }
};

TEST_F(CacheTest, ReloadsExactlyWhenAFileChanges) {
    load_ssh_config();
    EXPECT_FALSE(query_reloads("a"));
    EXPECT_FALSE(query_reloads("a"));
    EXPECT_EQ(port("a"), std::nullopt);

    write_text(user(), "Host a\n  Port 1001\n");
    EXPECT_TRUE(query_reloads("a"));
    EXPECT_EQ(port("a"), 1001);
    EXPECT_FALSE(query_reloads("a"));

    // The machine file appears: its blocks come after the user's.
    write_text(machine(), "Host a\n  Port 2001\nHost b\n  Port 2002\n");
    EXPECT_TRUE(query_reloads("a"));
    EXPECT_EQ(port("a"), 1001);
    EXPECT_EQ(port("b"), 2002);

    // Same content, new last-write time.
    bump_mtime(user());
    EXPECT_TRUE(query_reloads("a"));
    EXPECT_FALSE(query_reloads("a"));

    std::filesystem::remove(user());
    EXPECT_TRUE(query_reloads("a"));
    EXPECT_EQ(port("a"), 2001);
}

TEST_F(CacheTest, AFileThatDoesNotParseContributesNothing) {
    ASSERT_TRUE(log::install_for_testing(home.root() / "logs"));
    write_text(user(), "Host a\n  User u\nHost b\n  Port abc\n");
    write_text(machine(), "Host a\n  Port 3001\n");
    load_ssh_config();
    const HostParams p = cached_host_params("a");
    EXPECT_EQ(p.port, 3001);
    EXPECT_EQ(p.user, std::nullopt);  // not even the blocks before the bad line
    ASSERT_TRUE(log::flush(std::chrono::milliseconds(2000)));
    const std::string log_text = testing::read_text(home.root() / "logs" / "tolvarin.log");
    EXPECT_NE(log_text.find("ssh_config `" + user().string() + "` parse failed: "),
              std::string::npos)
        << log_text;
}

TEST_F(CacheTest, PreloadFillsTheCacheInTheBackground) {
    write_text(user(), "Host p\n  Port 4001\n");
    runtime::start(1);
    const auto before = ssh_config_load_count();
    preload_ssh_config();
    (void)tolvarin::testing::eventually([&] { return ssh_config_load_count() != before; },
                                        std::chrono::seconds(10));
    ASSERT_NE(ssh_config_load_count(), before);
    EXPECT_FALSE(query_reloads("p"));
    EXPECT_EQ(port("p"), 4001);
}

}  // namespace
}  // namespace tolvarin::conn::ssh::config
