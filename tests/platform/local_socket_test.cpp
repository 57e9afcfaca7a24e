/*
 * Exercises Unix sockets that live in a directory private to the user: first the directory check,
 * then a listener's life from bind to removal, then the refusal of a peer with another uid.
 * Listener and client mostly share one thread, which works because a connection waits in the
 * kernel's queue until accept takes it. The foreign peer needs a second process under another uid,
 * so the test program starts itself again with a filter and passes the socket path through the
 * environment. Cases that need another owner or user run only as root and are reported as skipped
 * otherwise.
 */
#include "platform/local_socket.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace tolvarin::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The number is also written out in the expected messages below, so both must change together.
constexpr uid_t kOtherUid = 65534;  // nobody

TEST(PrivateDir, OnlyAPrivateDirectoryOfThisUserPasses) {
    testing::TempDir tmp;
    const fs::path good = tmp.path() / "good";
    ASSERT_TRUE(ensure_private_dir(good)) << "a missing directory is created";
    struct stat st{};
    ASSERT_EQ(::stat(good.c_str(), &st), 0);
    // The mask 07777 takes in the setuid, setgid and sticky bits too, so the mode must be exactly
    // 0700.
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    const fs::path open = tmp.path() / "open";
    ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
    // The umask can take bits away from mkdir's mode but does not touch chmod's, so this makes the
    // 0755 certain.
    ASSERT_EQ(::chmod(open.c_str(), 0755), 0);
    const fs::path link = tmp.path() / "link";
    // The link points at the directory that just passed, so its refusal is about being a link and
    // not about the target.
    fs::create_directory_symlink(good, link);
    const fs::path file = tmp.path() / "file";
    {
        std::ofstream(file) << "x";
    }

    struct Case {
        fs::path dir;
        const char* detail;
    };
    std::vector<Case> cases = {
        {open, "mode 0755 lets others in"}, {link, "not a directory"}, {file, "not a directory"}};
    if (::geteuid() == 0) {
        const fs::path foreign = tmp.path() / "foreign";
        ASSERT_EQ(::mkdir(foreign.c_str(), 0700), 0);
        ASSERT_EQ(::chown(foreign.c_str(), kOtherUid, kOtherUid), 0);
        cases.push_back({foreign, "owned by uid 65534"});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dir.string());
        // ensure_private_dir must refuse an existing directory just as the plain check does, and
        // not repair it.
        for (auto r : {check_private_dir(c.dir), ensure_private_dir(c.dir)}) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind, SysErrorKind::Refused);
            EXPECT_EQ(r.error().detail, c.detail);
        }
        EXPECT_FALSE(LocalListener::listen(c.dir, "s.sock"));
    }
    ASSERT_EQ(::stat(open.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << "a refused directory is left as it was";
    // Placed last so that the other cases have already run; the skip only reports the one left
    // out.
    if (::geteuid() != 0) GTEST_SKIP() << "the foreign-owner case needs root to chown";
}

TEST(LocalListener, RoundTripWithTimeLimitAndCleanup) {
    testing::TempDir tmp;
    const fs::path dir = tmp.path() / "run";
    ASSERT_TRUE(ensure_private_dir(dir));
    fs::path path;
    {
        auto listener = LocalListener::listen(dir, "app.sock");
        ASSERT_TRUE(listener) << listener.error().message();
        path = listener->path();
        struct stat st{};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);

        // Nobody knocks: accept ends at its limit.
        auto none = listener->accept(deadline_in(100ms));
        ASSERT_FALSE(none);
        EXPECT_EQ(none.error().kind, SysErrorKind::TimedOut);

        auto client = connect_local(path);
        ASSERT_TRUE(client) << client.error().message();
        // The client is already connected at this point: connect returns once the connection is
        // queued, before anyone accepts it.
        auto server = listener->accept(deadline_in(5s));
        ASSERT_TRUE(server) << server.error().message();
        ASSERT_TRUE(write_all(client->get(), std::string_view("ping")));
        std::byte got[4];
        ASSERT_TRUE(read_exact(server->get(), got, deadline_in(5s)));
        EXPECT_EQ(std::memcmp(got, "ping", 4), 0);

        // A silent peer cannot hold the reader past its limit.
        const auto start = Clock::now();
        auto silent = read_exact(server->get(), got, deadline_in(200ms));
        ASSERT_FALSE(silent);
        EXPECT_EQ(silent.error().kind, SysErrorKind::TimedOut);
        // The lower bound shows that the read really waited; the upper one is wide so that a slow
        // machine still passes.
        EXPECT_GE(Clock::now() - start, 200ms);
        EXPECT_LT(Clock::now() - start, 5s);

        // A peer that sends more than a reader takes is cut off at the limit.
        ASSERT_TRUE(write_all(client->get(), std::string(5000, 'z')));
        client->reset();
        auto big = read_to_end(server->get(), 4096, deadline_in(5s));
        ASSERT_FALSE(big);
        EXPECT_EQ(big.error().kind, SysErrorKind::TooLarge);

        // A second listener takes over a socket left behind.
        auto again = LocalListener::listen(dir, "app.sock");
        // The first listener is still open here. listen() replaces the path all the same, unlike
        // listen_first(), which refuses a name that is taken.
        ASSERT_TRUE(again) << again.error().message();
    }
    EXPECT_FALSE(fs::exists(path)) << "the listener removes its socket";
    auto gone = connect_local(path);
    ASSERT_FALSE(gone);
    // ENOENT shows that the path is gone; a socket file without a listener would give
    // ECONNREFUSED.
    EXPECT_EQ(gone.error().code, ENOENT);
    // The directory is still there and private, so it is the slash in the name that is refused.
    EXPECT_FALSE(LocalListener::listen(dir, "a/b"));
}

// The peer of another user in RefusesAPeerOfAnotherUser, in a process of its own run as that
// user: it connects, then waits for the listener's side to close.
constexpr const char* kPeerEnv = "TOLVARIN_LOCAL_SOCKET_TEST_PEER";

TEST(LocalListenerPeer, ConnectsAndWaitsForTheClose) {
    // In a normal run the variable is unset and this test skips itself.
    const char* path = std::getenv(kPeerEnv);
    if (!path) GTEST_SKIP() << "run by LocalListener.RefusesAPeerOfAnotherUser only";
    auto c = connect_local(path);
    ASSERT_TRUE(c) << c.error().message();
    // The result of the read is dropped: it only keeps the connection open until the other side
    // closes or 5 s pass. The exit code thus depends on the connect alone.
    std::byte b[1];
    (void)read_some(c->get(), b, deadline_in(5s));
}

TEST(LocalListener, RefusesAPeerOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
    testing::TempDir tmp;
    const fs::path dir = tmp.path() / "run";
    ASSERT_TRUE(ensure_private_dir(dir));
    auto listener = LocalListener::listen(dir, "app.sock");
    ASSERT_TRUE(listener) << listener.error().message();
    // Open the way in only after listen() checked the directory, so that a foreign peer can
    // reach the socket at all and the credentials check is what stops it.
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    // Connecting to a Unix socket needs write permission on its file, as well as search permission
    // on the directories above it.
    ASSERT_EQ(::chmod(listener->path().c_str(), 0666), 0);

    testing::ChildProcess peer(
        {.argv = testing::this_program("LocalListenerPeer.*"),
         .env_overrides = {std::string(kPeerEnv) + "=" + listener->path().string()},
         .output = tmp.path() / "peer.out",
         .user = kOtherUid});
    ASSERT_TRUE(peer.started()) << peer.error();
    // accept comes before the wait for the exit, because the peer stays in its read until our side
    // closes. Its exit code 0 then shows that it did connect, so file permissions were not what
    // kept it out.
    auto refused_peer = listener->accept(deadline_in(30s));
    EXPECT_EQ(peer.wait_exit(30s), 0) << peer.output();
    ASSERT_FALSE(refused_peer);
    EXPECT_EQ(refused_peer.error().kind, SysErrorKind::Refused);
    EXPECT_EQ(refused_peer.error().message(), "accept: peer uid 65534 is not this user");

    // Our own peer still gets in.
    auto mine = connect_local(listener->path());
    ASSERT_TRUE(mine);
    auto ok = listener->accept(deadline_in(5s));
    ASSERT_TRUE(ok) << ok.error().message();
    auto uid = peer_uid(ok->get());
    ASSERT_TRUE(uid);
    EXPECT_EQ(*uid, ::getuid());
}

}  // namespace
}  // namespace tolvarin::platform
