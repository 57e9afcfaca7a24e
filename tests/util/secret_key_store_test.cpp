// The per-user key in a real Secret Service (gnome-keyring in a private D-Bus session), and
// the answer when no keyring is reachable. Both run in a child process, because the keyring
// store keeps what it learned for the life of its process.
#include "platform/secret_key_store.hpp"

#include <cstdlib>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tolvarin::platform {
namespace {

constexpr const char* kChildMode = "TOLVARIN_KEYRING_CHILD";

std::string self_exe() {
    return std::filesystem::read_symlink("/proc/self/exe").string();
}

int run_child(const std::string& test, const std::string& mode, const std::string& wrapper) {
    return std::system(fmt::format("{}={} {} '{}' --gtest_filter='{}' >/dev/null 2>&1", kChildMode,
                                   mode, wrapper, self_exe(), test)
                           .c_str());
}

bool child_mode(std::string_view mode) {
    const char* m = std::getenv(kChildMode);
    return m != nullptr && std::string_view(m) == mode;
}

// In the child (inside the private D-Bus session): the key is made once and found again.
void check_real_keyring() {
    auto store = keyring_secret_key_store();
    auto first = store->user_key();
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->size(), kUserKeySize);
    auto second = store->user_key();
    ASSERT_TRUE(second) << second.error();
    EXPECT_TRUE(std::equal(first->span().begin(), first->span().end(), second->span().begin()));
}

// In the child (no bus at all): an error, remembered without a second D-Bus attempt.
void check_no_keyring() {
    auto store = keyring_secret_key_store();
    auto first = store->user_key();
    ASSERT_FALSE(first);
    EXPECT_FALSE(first.error().empty());
    auto second = store->user_key();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), first.error());
}

TEST(SecretKeyStore, KeyringKeepsOneKey) {
    if (child_mode("keyring")) return check_real_keyring();
    ASSERT_EQ(
        std::system(
            "command -v gnome-keyring-daemon >/dev/null && command -v dbus-run-session >/dev/null"),
        0)
        << "missing: apt-get install gnome-keyring dbus";
    testing::TempDir dir;
    const auto run = dir.path() / "run";
    std::filesystem::create_directory(run);
    std::filesystem::permissions(run, std::filesystem::perms::owner_all);
    // The daemon keeps its keyrings under XDG_DATA_HOME: a private one per test run.
    const std::string wrapper = fmt::format(
        "env HOME={0} XDG_DATA_HOME={0}/data XDG_RUNTIME_DIR={1} dbus-run-session -- sh -c "
        "'printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; exec "
        "\"$0\" \"$@\"'",
        dir.path().string(), run.string());
    EXPECT_EQ(run_child("SecretKeyStore.KeyringKeepsOneKey", "keyring", wrapper), 0);
}

TEST(SecretKeyStore, UnreachableKeyringIsAnError) {
    if (child_mode("none")) return check_no_keyring();
    EXPECT_EQ(run_child("SecretKeyStore.UnreachableKeyringIsAnError", "none",
                        "env DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus DISPLAY="),
              0);
}

TEST(SecretKeyStore, NullStoreHasNoKey) {
    EXPECT_FALSE(null_secret_key_store()->user_key());
}

}  // namespace
}  // namespace tolvarin::platform
