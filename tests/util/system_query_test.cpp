// machine_id, port_available and first_version through the dispatcher, and the banner rule.
#include "util/system/system_query.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "shell/testing/test_app.hpp"
#include "support/command_app.hpp"
#include "support/temp_dir.hpp"
#include "util/system/machine_id.hpp"

namespace tolvarin::util::system {
namespace {

namespace fs = std::filesystem;
using shell::Json;
using tolvarin::testing::CommandApp;

// Every part but the version is fixed, so a test that finds the wrong version can only have picked
// the wrong line. The version is followed by a comma, which is where it ends: for "1.5.0" the line
// reads "version: 1.5.0, webview: 120.0".
std::string banner_line(std::string_view version) {
    return "2026-01-02T03:04:05.000006+00:00   INFO tolvarin_desktop_lib: log.cpp:120 ======= "
           "tolvarin-desktop start, version: " +
           std::string(version) + ", webview: 120.0 =======";
}

TEST(SystemQuery, BannerOnlyCountsAsARecordOfItsOwn) {
    // An empty string and nullopt are different answers. "version: , x" is a banner whose version
    // is empty, while nullopt means that the line is no banner at all. The version runs to the
    // comma, or to the end of the line when there is none, as with 2.0.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {banner_line("1.5.0"), "1.5.0"},
        {banner_line("1.6.13") + "\r", "1.6.13"},
        {"2026-01-02T03:04:05.000006+00:00   INFO tolvarin_desktop_lib: log.cpp:1 ======= "
         "tolvarin-desktop start, version: , x",
         ""},
        {"2026-01-02T03:04:05.000006+00:00   INFO tolvarin_desktop_lib: log.cpp:1 ======= "
         "tolvarin-desktop start, version: 2.0",
         "2.0"},
        // A page's own record that quotes a banner does not count, nor does another target.
        {"2026-01-02T03:04:05.000006+00:00   INFO tolvarin_desktop_lib::util::log: "
         "log_command.cpp:70 ======= "
         "tolvarin-desktop start, version: 9.9.9, webview: x =======",
         std::nullopt},
        {"2026-01-02T03:04:05.000006+00:00   INFO tolvarin_desktop_lib: a.cpp:1 note: "
         "tolvarin-desktop start, version: 9.9",
         std::nullopt},
        {"tolvarin-desktop start, version: 9.9", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [line, want] : cases) EXPECT_EQ(banner_version(line), want) << line;
}

struct LogDirFixture : ::testing::Test {
    void write(const std::string& name, const std::string& text) {
        // The unnamed stream is destroyed at the end of the statement, so the file is complete
        // before the search reads it.
        std::ofstream(dir.path() / name, std::ios::binary) << text;
    }
    testing::TempDir dir;
};

// The files pile up in one directory, so each expectation also covers those written before it.
// Numbered files go ahead of tolvarin.log, and tolvarin.3.log goes ahead of tolvarin.2.log.
TEST_F(LogDirFixture, SearchOrderAndUnreadableFiles) {
    // A missing directory gives no version and is not an error.
    EXPECT_EQ(find_first_version(dir.path() / "missing"), std::nullopt);
    // Within one file the first banner wins: the "x" line is passed over and 1.6.14 is never the
    // answer.
    write("tolvarin.log", "x\n" + banner_line("1.6.13") + "\n" + banner_line("1.6.14") + "\n");
    EXPECT_EQ(find_first_version(dir.path()), "1.6.13");
    write("tolvarin.2.log", banner_line("1.5.0") + "\n");
    EXPECT_EQ(find_first_version(dir.path()), "1.5.0");
    // Invalid UTF-8 before the banner: the file contributes nothing, the search goes on.
    write("tolvarin.4.log", "bad \xC3\x28 line\n" + banner_line("0.1.0") + "\n");
    // \xC3 opens a two-byte sequence that \x28 cannot continue. Were the file accepted, the answer
    // would be 0.1.0.
    EXPECT_EQ(find_first_version(dir.path()), "1.5.0");
    write("tolvarin.3.log", banner_line("1.0.0") + "\r\n");
    EXPECT_EQ(find_first_version(dir.path()), "1.0.0");
}

TEST(SystemQuery, FirstVersionCommandReadsTheLogDirectory) {
    testing::TempDir home;
    const char* old = std::getenv("XDG_STATE_HOME");
    // The value is copied because setenv may invalidate the pointer from getenv. The pointer
    // itself is then only tested for null, which tells an unset variable from an empty one.
    const std::string saved = old ? old : "";
    ::setenv("XDG_STATE_HOME", home.path().c_str(), 1);
    CommandApp app;
    auto a = app.call("first_version", Json::object());
    ASSERT_FALSE(a.ok);
    EXPECT_EQ(a.json()["code"], "not-found");
    EXPECT_EQ(a.json()["message"], "Resource not found: first version");
    // Asked for while XDG_STATE_HOME is overridden, so the log is written where the command looks
    // for it.
    const fs::path logs = log::log_directory();
    fs::create_directories(logs);
    std::ofstream(logs / "tolvarin.1.log") << banner_line("1.2.3") << "\n";
    // The same app is asked again, so the earlier not-found answer must not have been remembered.
    a = app.call("first_version", Json::object());
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.json(), "1.2.3");
    if (old) {
        ::setenv("XDG_STATE_HOME", saved.c_str(), 1);
    } else {
        ::unsetenv("XDG_STATE_HOME");
    }
}

// A listener this test holds on 127.0.0.1; closed at the end of the scope.
struct Listener {
    // The zeroed address leaves sin_port at 0, which lets the kernel pick a free port, and
    // getsockname then tells which. The checks are EXPECT because gtest's fatal assertions cannot
    // be used in a constructor.
    Listener() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(fd, 1), 0);
        // getsockname reads this as the buffer size before overwriting it, so it must be set
        // first.
        socklen_t n = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
        port = ntohs(a.sin_port);
    }
    ~Listener() { ::close(fd); }
    int fd;
    std::uint16_t port;
};

TEST(SystemQuery, PortAvailableCommand) {
    CommandApp app;
    // Port 0 stands for any free port, so this succeeds whatever else is listening on the machine.
    auto free_port = app.call("port_available", Json{{"port", 0}});
    ASSERT_TRUE(free_port.ok) << free_port.text;
    EXPECT_EQ(free_port.text, "null");
    // Kept outside the block so that the same port can be tried again after the listener is gone.
    std::uint16_t port;
    {
        Listener held;
        port = held.port;
        auto busy = app.call("port_available", Json{{"port", held.port}});
        ASSERT_FALSE(busy.ok);
        EXPECT_EQ(busy.json()["code"], "already-exists");
        EXPECT_EQ(busy.json()["message"],
                  "Resource already exists: port " + std::to_string(held.port));
    }
    EXPECT_TRUE(app.call("port_available", Json{{"port", port}}).ok)
        << "freed once the holder closed";
    // 70000 is above 65535, the highest port, so the call fails on its argument and has no code or
    // message object.
    auto too_big = app.call("port_available", Json{{"port", 70000}});
    ASSERT_FALSE(too_big.ok);
    EXPECT_FALSE(too_big.string().empty()) << "an argument error is a plain string";
}

TEST(SystemQuery, PortErrorsByKind) {
    // Unprivileged users get EACCES below 1024; as root, this only checks the other kinds.
    if (::geteuid() != 0) {
        // Some systems let ordinary users bind port 80, so success is accepted and only a failure
        // has its code checked.
        auto r = check_port_available(80);
        if (!r) {
            EXPECT_EQ(r.error().code(), "permission-denied");
        }
    }
    Listener held;
    auto r = check_port_available(held.port);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), command::CommandError::Kind::AlreadyExists);
}

TEST(SystemQuery, MachineIdCommandIsStable) {
    CommandApp app;
    auto first = app.call("machine_id", Json::object());
    auto second = app.call("machine_id", Json::object());
    // Comparing the raw text covers both outcomes, an identifier or an error.
    EXPECT_EQ(first.text, second.text);
    // A machine may have no readable identifier. The direct call decides which of the two answers
    // the command must give.
    const auto& id = machine_identifier();
    if (id) {
        ASSERT_TRUE(first.ok);
        EXPECT_EQ(first.json(), *id);
    } else {
        ASSERT_FALSE(first.ok);
        EXPECT_EQ(first.json()["message"], "Unknown error: Error: " + id.error());
    }
}

}  // namespace
}  // namespace tolvarin::util::system
