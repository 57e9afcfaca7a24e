// The per-user key in a real Secret Service (gnome-keyring in a private D-Bus session), the
// answer when no keyring is reachable, and the bounded wait on a keyring that never answers.
// All run in a child process, because the keyring store keeps what it learned for the life of
// its process.
#include "platform/secret_key_store.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/log.hpp"
#include "support/child_process.hpp"
#include "support/command_app.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "util/secret/secret_store.hpp"
#include "util/store/store.hpp"

namespace tolvarin::platform {
namespace {
using tolvarin::testing::read_file;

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

// In the stub (inside the private D-Bus session): owns the Secret Service's name and never
// answers. GDBus hands each call for a registered subtree to the main context of the thread
// that registered it, and this process never runs that context. Prints "ready" once the name
// is its own, then waits for its stdin to close.
int run_silent_keyring() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) return 2;
    static const GDBusSubtreeVTable vtable = {
        nullptr,
        nullptr,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, gpointer*,
           gpointer) -> const GDBusInterfaceVTable* { return nullptr; },
        {}};
    // A subtree takes calls for its direct children: the service object and, below it, the
    // collections and their items.
    for (const char* root :
         {"/org/freedesktop", "/org/freedesktop/secrets", "/org/freedesktop/secrets/aliases",
          "/org/freedesktop/secrets/collection"}) {
        if (g_dbus_connection_register_subtree(bus, root, &vtable,
                                               G_DBUS_SUBTREE_FLAGS_DISPATCH_TO_UNENUMERATED_NODES,
                                               nullptr, nullptr, &error) == 0)
            return 3;
    }
    constexpr guint32 kDoNotQueue = 4;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.secrets", kDoNotQueue), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (reply == nullptr) return 4;
    guint32 outcome = 0;
    g_variant_get(reply, "(u)", &outcome);
    g_variant_unref(reply);
    constexpr guint32 kPrimaryOwner = 1;
    if (outcome != kPrimaryOwner) return 5;
    std::puts("ready");
    std::fflush(stdout);
    char c = 0;
    while (::read(STDIN_FILENO, &c, 1) > 0) {
    }
    return 0;
}

// The stub keyring as a child of this process, ended by its pid.
class SilentKeyring {
  public:
    SilentKeyring() {
        int in[2];
        int out[2];
        if (::pipe2(in, O_CLOEXEC) != 0) return;
        if (::pipe2(out, O_CLOEXEC) != 0) {
            ::close(in[0]);
            ::close(in[1]);
            return;
        }
        child_.emplace(tolvarin::testing::ChildOptions{
            .argv = tolvarin::testing::this_program("SecretKeyStore.SilentKeyringIsGivenUpOn"),
            .env_overrides = {fmt::format("{}=stub", kChildMode)},
            .stdin_fd = in[0],
            .stdout_fd = out[1]});
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
    }
    // Its standard input closes first, which ends the stub; then the child is stopped.
    ~SilentKeyring() {
        if (stdin_ >= 0) ::close(stdin_);
        if (stdout_ >= 0) ::close(stdout_);
    }
    SilentKeyring(const SilentKeyring&) = delete;
    SilentKeyring& operator=(const SilentKeyring&) = delete;

    // True once the stub owns the name, within the time limit.
    bool wait_ready(std::chrono::milliseconds limit) {
        if (!child_ || !child_->started()) return false;
        std::string seen;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (seen.find("ready\n") == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{stdout_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return false;
            char buf[64];
            const ssize_t n = ::read(stdout_, buf, sizeof buf);
            if (n <= 0) return false;
            seen.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    }

  private:
    std::optional<tolvarin::testing::ChildProcess> child_;
    int stdin_ = -1;
    int stdout_ = -1;
};

// In the child (inside the private D-Bus session, with the stub owning the keyring's name):
// secret_set waits on the keyring for the limit at most, then seals with the machine-bound key
// and writes the no-keyring warning, as when no keyring answers; later calls do not wait.
void check_silent_keyring() {
    SilentKeyring keyring;
    ASSERT_TRUE(keyring.wait_ready(std::chrono::seconds(10))) << "the stub keyring did not start";
    testing::TempDir dir;
    ASSERT_TRUE(log::install_for_testing(dir.path() / "logs"));
    auto store = util::store::Store::open(dir.path() / "data.bin");
    ASSERT_TRUE(store);
    util::secret::set_key_store(keyring_secret_key_store());
    tolvarin::testing::CommandApp app;
    ASSERT_TRUE(app.state().manage(*store));

    const auto limit = kKeyringAnswerLimit + std::chrono::seconds(10);
    auto started = std::chrono::steady_clock::now();
    auto set = app.call("secret_set", shell::Json{{"key", "secret:a"}, {"value", "v"}},
                        std::nullopt, std::chrono::duration_cast<std::chrono::milliseconds>(limit));
    const auto first_wait = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(set.timed_out) << "secret_set still waits on the keyring";
    ASSERT_TRUE(set.ok) << set.text;
    EXPECT_GE(first_wait, kKeyringAnswerLimit - std::chrono::milliseconds(100));

    started = std::chrono::steady_clock::now();
    auto got = app.call("secret_get", shell::Json{{"key", "secret:a"}});
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2))
        << "waited again";
    ASSERT_TRUE(got.ok) << got.text;
    EXPECT_EQ(got.json(), "v");

    log::flush(std::chrono::milliseconds(2000));
    const std::string text = read_file(dir.path() / "logs" / "tolvarin.log");
    EXPECT_NE(text.find(fmt::format("no keyring available (the keyring did not answer within {} s)",
                                    kKeyringAnswerLimit.count())),
              std::string::npos)
        << text;
    util::secret::set_key_store(null_secret_key_store());
}

TEST(SecretKeyStore, SilentKeyringIsGivenUpOn) {
    if (child_mode("stub")) std::exit(run_silent_keyring());
    if (child_mode("silent")) return check_silent_keyring();
    ASSERT_EQ(std::system("command -v dbus-run-session >/dev/null"), 0)
        << "missing: apt-get install dbus";
    testing::TempDir dir;
    const auto run = dir.path() / "run";
    std::filesystem::create_directory(run);
    std::filesystem::permissions(run, std::filesystem::perms::owner_all);
    const auto output = dir.path() / "child.log";
    const std::string command = fmt::format(
        "{}=silent env HOME={} XDG_RUNTIME_DIR={} dbus-run-session -- '{}' "
        "--gtest_filter=SecretKeyStore.SilentKeyringIsGivenUpOn >'{}' 2>&1",
        kChildMode, dir.path().string(), run.string(), self_exe(), output.string());
    EXPECT_EQ(std::system(command.c_str()), 0) << read_file(output);
}

TEST(SecretKeyStore, NullStoreHasNoKey) {
    EXPECT_FALSE(null_secret_key_store()->user_key());
}

}  // namespace
}  // namespace tolvarin::platform
