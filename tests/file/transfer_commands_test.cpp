// sftp_upload, sftp_download and sftp_stop_transfer through the real dispatcher against a
// private sshd with OpenSSH's sftp-server: whole files both ways compared byte for byte on the
// shared file system, the messages on the command's channel in order, temporary names beside
// the target, stops, duplicate identifiers and refusals before anything is sent.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "conn/ssh/mod/ssh_manager.hpp"
#include "file/mod/transfer.hpp"
#include "support/command_app.hpp"
#include "support/delay_relay.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/sshd_fixture.hpp"
#include "support/temp_dir.hpp"

namespace tolvarin::file {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell::Json;
using tolvarin::testing::CommandApp;

std::string random_bytes(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 gen(seed);
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; i += 8) {
        const std::uint64_t v = gen();
        std::memcpy(s.data() + i, &v, std::min<std::size_t>(8, n - i));
    }
    return s;
}

// Names in `dir` that a transfer may leave behind by mistake.
std::vector<std::string> temporaries(const fs::path& dir) {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(dir)) {
        const auto name = e.path().filename().string();
        if (name.find(".download.") != std::string::npos) found.push_back(name);
    }
    return found;
}

struct Transfer : ::testing::Test {
    Transfer() : sshd({.sshd = {.config = {"Subsystem sftp /usr/lib/openssh/sftp-server"}}}) {}
    void SetUp() override {
        ASSERT_TRUE(sshd.started()) << sshd.log();
        ASSERT_TRUE(app.state().manage(manager));
        auto a = call("sftp_start", {{"id", "s"},
                                     {"addr", "127.0.0.1:" + std::to_string(sshd.port())},
                                     {"user", sshd.user()},
                                     {"keypath", sshd.key_path().string()}});
        ASSERT_TRUE(a.ok) << a.text << sshd.log();
    }
    shell::testing::Answer call(const std::string& name, Json args) {
        return app.call(name, std::move(args), "main", 60s);
    }
    // Arguments of one copy (both commands take the same keys).
    Json copy_args(std::uint32_t ch, const std::string& id, const fs::path& local,
                   const fs::path& remote) const {
        return {{"ch", CommandApp::channel_ref(ch)},
                {"id", "s"},
                {"transferId", id},
                {"local", local.string()},
                {"remote", remote.string()}};
    }
    std::vector<Json> events(std::uint32_t ch) const {
        std::vector<Json> out;
        for (const auto& m : app.messages(ch)) out.push_back(m.json());
        return out;
    }
    tolvarin::testing::SshLogin sshd;
    tolvarin::testing::TempDir dir;
    CommandApp app;
    std::shared_ptr<conn::SshManager> manager = std::make_shared<conn::SshManager>();
};

// Started{total}, Progress values that only grow in whole chunks, then the closing event.
void expect_events(const std::vector<Json>& got, std::uint64_t total, const char* closing) {
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got.front().dump(),
              Json({{"event", "Started"}, {"data", {{"total", total}}}}).dump());
    EXPECT_EQ(got.back().dump(), Json({{"event", closing}}).dump());
    std::uint64_t last = 0;
    for (std::size_t i = 1; i + 1 < got.size(); ++i) {
        ASSERT_EQ(got[i]["event"], "Progress") << got[i].dump();
        const auto current = got[i]["data"]["current"].get<std::uint64_t>();
        EXPECT_GT(current, last);
        EXPECT_LE(current, total);
        if (current != total) {
            EXPECT_EQ(current % kTransferChunkSize, 0u) << "progress in whole chunks";
        }
        last = current;
    }
}

TEST_F(Transfer, WholeFilesBothWaysAtChunkEdges) {
    struct Case {
        bool up;
        std::size_t size;
    };
    const Case cases[] = {
        {true, 0},       {false, 0},       {true, 131'072},         {false, 131'072},
        {true, 131'073}, {false, 131'073}, {true, 9 * 131'072 + 5}, {false, 9 * 131'072 + 5},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.up ? "upload " : "download ") + std::to_string(c.size));
        const fs::path sub = dir.path() / std::to_string(n++);
        fs::create_directory(sub);
        const auto data = random_bytes(c.size, c.size + (c.up ? 1 : 0));
        const fs::path from = sub / "from.bin";
        const fs::path to = sub / "to.bin";
        ASSERT_TRUE(tolvarin::testing::write_file(from, data));
        const auto ch = app.new_channel_id();
        auto a = c.up ? call("sftp_upload", copy_args(ch, "t", from, to))
                      : call("sftp_download", copy_args(ch, "t", to, from));
        ASSERT_TRUE(a.ok) << a.text;
        EXPECT_EQ(a.text, "null");
        EXPECT_TRUE(tolvarin::testing::read_file(to) == data) << "the copy differs";
        EXPECT_TRUE(temporaries(sub).empty());
        auto got = events(ch);
        expect_events(got, c.size, "Finished");
        if (c.size == 0) {
            EXPECT_EQ(got.size(), 2u) << "no Progress for an empty file";
        }
    }
    EXPECT_EQ(call("sftp_stop_transfer", {{"transferId", "t"}}).json()["message"],
              "Resource not found: stopper `t`")
        << "an ended transfer leaves no stopper";
}

TEST_F(Transfer, TemporaryNameSkipsTakenNamesAndTargetIsReplaced) {
    for (bool up : {true, false}) {
        SCOPED_TRACE(up ? "upload" : "download");
        const fs::path sub = dir.path() / (up ? "up" : "down");
        fs::create_directory(sub);
        const auto data = random_bytes(300'000, 7);
        ASSERT_TRUE(tolvarin::testing::write_file(sub / "source.bin", data));
        ASSERT_TRUE(tolvarin::testing::write_file(sub / "report.pdf", "old target"));
        ASSERT_TRUE(tolvarin::testing::write_file(sub / "report.pdf.download.0", "zero"));
        ASSERT_TRUE(tolvarin::testing::write_file(sub / "report.pdf.download.1", "one"));
        const auto ch = app.new_channel_id();
        auto a =
            up ? call("sftp_upload", copy_args(ch, "r", sub / "source.bin", sub / "report.pdf"))
               : call("sftp_download", copy_args(ch, "r", sub / "report.pdf", sub / "source.bin"));
        ASSERT_TRUE(a.ok) << a.text;
        EXPECT_TRUE(tolvarin::testing::read_file(sub / "report.pdf") == data);
        EXPECT_EQ(tolvarin::testing::read_file(sub / "report.pdf.download.0"), "zero");
        EXPECT_EQ(tolvarin::testing::read_file(sub / "report.pdf.download.1"), "one");
        EXPECT_FALSE(fs::exists(sub / "report.pdf.download.2"));
    }
}

TEST_F(Transfer, StopMidTransferLeavesNothingAndSecondStopIsNotFound) {
    for (bool up : {true, false}) {
        SCOPED_TRACE(up ? "upload" : "download");
        const fs::path sub = dir.path() / (up ? "up" : "down");
        fs::create_directory(sub);
        // Large enough that the copy is still running when the stop arrives.
        const auto data = random_bytes(std::size_t{256} << 20, 3);
        ASSERT_TRUE(tolvarin::testing::write_file(sub / "big.bin", data));
        const auto ch = app.new_channel_id();
        auto pending = app.start(up ? "sftp_upload" : "sftp_download",
                                 copy_args(ch, "big", sub / (up ? "big.bin" : "copy.bin"),
                                           sub / (up ? "copy.bin" : "big.bin")));
        ASSERT_TRUE(app.wait_messages(ch, 1, 20s));
        // A duplicate identifier is refused and the running transfer goes on.
        auto dup = call(up ? "sftp_upload" : "sftp_download",
                        copy_args(app.new_channel_id(), "big", sub / "x", sub / "y"));
        EXPECT_EQ(dup.json()["message"], "Resource already exists: stopper `big`");
        auto stop = call("sftp_stop_transfer", {{"transferId", "big"}});
        EXPECT_EQ(stop.text, "null");
        auto second = call("sftp_stop_transfer", {{"transferId", "big"}});
        EXPECT_EQ(second.json()["code"], "not-found");
        auto answer = pending.wait(60s);
        EXPECT_EQ(answer.text, "null");
        auto got = events(ch);
        expect_events(got, data.size(), "Stopped");
        EXPECT_FALSE(fs::exists(sub / "copy.bin"));
        EXPECT_TRUE(temporaries(sub).empty());
        EXPECT_FALSE(fs::exists(sub / "y"));
    }
}

TEST_F(Transfer, RefusalsBeforeStartedSendNothing) {
    const fs::path d = dir.path();
    ASSERT_TRUE(tolvarin::testing::write_file(d / "present.txt", "x"));
    struct Case {
        const char* command;
        std::string id, local, remote;
        std::string message;
    };
    const Case cases[] = {
        {"sftp_upload", "nope", (d / "present.txt").string(), (d / "t").string(),
         "Resource not found: sftp channel `nope`"},
        {"sftp_upload", "s", (d / "missing.txt").string(), (d / "t").string(),
         "Resource not found: [local] path " + (d / "missing.txt").string()},
        {"sftp_download", "s", (d / "t").string(), (d / "missing.txt").string(),
         "Unknown error: [remote] get metadata: "},
        {"sftp_upload", "s", (d / "present.txt").string(), "/",
         "Invalid parameter: remote `/` has no file name"},
        {"sftp_download", "s", (d / "..").string(), (d / "present.txt").string(),
         "Invalid parameter: local `" + (d / "..").string() + "` has no file name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const auto ch = app.new_channel_id();
        Json args = {{"ch", CommandApp::channel_ref(ch)},
                     {"id", c.id},
                     {"transferId", "bad"},
                     {"local", c.local},
                     {"remote", c.remote}};
        auto a = call(c.command, args);
        EXPECT_FALSE(a.ok);
        const auto message = a.json()["message"].get<std::string>();
        EXPECT_EQ(message.substr(0, c.message.size()), c.message) << message;
        EXPECT_TRUE(app.messages(ch).empty());
    }
    EXPECT_TRUE(temporaries(d).empty());
    EXPECT_EQ(call("sftp_stop_transfer", {{"transferId", "bad"}}).json()["code"], "not-found");
}

// Through a relay the client's socket fills while every chunk task waits for replies: output
// that libssh kept back must still leave, or each request waits for its time limit.
TEST_F(Transfer, ManyChunksInFlightThroughARelayDoNotStall) {
    tolvarin::testing::DelayRelay relay(sshd.port(), 0ms);
    ASSERT_TRUE(relay.started());
    auto line = sshd.known_hosts_line();
    line = line.substr(0, line.find("]:") + 2) + std::to_string(relay.port()) +
           line.substr(line.find(' '));
    std::ofstream(sshd.home() / ".ssh/known_hosts", std::ios::app) << line << "\n";
    auto started = call("sftp_start", {{"id", "r"},
                                       {"addr", "127.0.0.1:" + std::to_string(relay.port())},
                                       {"user", sshd.user()},
                                       {"keypath", sshd.key_path().string()}});
    ASSERT_TRUE(started.ok) << started.text;
    const auto data = random_bytes(std::size_t{48} << 20, 11);
    ASSERT_TRUE(tolvarin::testing::write_file(dir.path() / "a.bin", data));
    for (bool up : {true, false}) {
        SCOPED_TRACE(up ? "upload" : "download");
        const fs::path from = dir.path() / (up ? "a.bin" : "b.bin");
        const fs::path to = dir.path() / (up ? "b.bin" : "c.bin");
        Json args = copy_args(app.new_channel_id(), "relay", up ? from : to, up ? to : from);
        args["id"] = "r";
        const auto began = std::chrono::steady_clock::now();
        auto a = app.call(up ? "sftp_upload" : "sftp_download", args, "main", 60s);
        ASSERT_TRUE(a.ok) << a.text;
        EXPECT_LT(std::chrono::steady_clock::now() - began, 8s) << "no request waited its limit";
        EXPECT_TRUE(tolvarin::testing::read_file(to) == data);
    }
}

}  // namespace
}  // namespace tolvarin::file
