// sftp_upload, sftp_download and sftp_stop_transfer through the real dispatcher against a
// private sshd with OpenSSH's sftp-server: whole files both ways compared byte for byte on the
// shared file system, the messages on the command's channel in order, temporary names beside
// the target, stops, duplicate identifiers and refusals before anything is sent.
#include <sys/types.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include <csignal>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "conn/ssh/route/ssh_manager.hpp"
#include "file/core/transfer.hpp"
#include "file/sftp/sftp_manager.hpp"
#include "lib/exit/app_exit.hpp"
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

// The same size and seed give the same bytes, so a test can compare a copy with the string it
// still holds instead of reading the source again.
std::string random_bytes(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 gen(seed);
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; i += 8) {
        const std::uint64_t v = gen();
        // The last word is cut to what is left. For n = 131,073 the loop copies 16,384 full words
        // and then one byte; n = 0 never enters it.
        std::memcpy(s.data() + i, &v, std::min<std::size_t>(8, n - i));
    }
    return s;
}

// Names in `dir` that a transfer may leave behind by mistake.
std::vector<std::string> temporaries(const fs::path& dir) {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(dir)) {
        const auto name = e.path().filename().string();
        // Uploads and downloads share this marker, so one search serves both directions. It also
        // matches decoy files a test creates itself, such as "report.pdf.download.0".
        if (name.find(".download.") != std::string::npos) found.push_back(name);
    }
    return found;
}

constexpr const char* kSftpServer = "/usr/lib/openssh/sftp-server";
constexpr const char* kGesftpServer = "/usr/libexec/gesftpserver";

struct Transfer : ::testing::Test {
    // The default argument lets TEST_F build the fixture without arguments, while derived fixtures
    // hand in another Subsystem line. It has to arrive here because sshd gets its configuration on
    // construction, before SetUp checks that it started.
    explicit Transfer(std::string subsystem = std::string("Subsystem sftp ") + kSftpServer)
        : sshd({.sshd = {.config = {std::move(subsystem)}}}) {}
    // Puts both managers into the application's state before the first command, then opens the
    // session "s" that copy_args names. A failed ASSERT here makes GoogleTest skip the test body,
    // so tests may take an open session for granted.
    void SetUp() override {
        ASSERT_TRUE(sshd.started()) << sshd.log();
        ASSERT_TRUE(app.state().manage(manager));
        ASSERT_TRUE(app.state().manage(sessions));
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
        // The pair is local and remote, not source and target: an upload reads `local`, a download
        // writes it. Callers therefore swap the two paths when they change direction.
        return {{"ch", CommandApp::channel_ref(ch)},
                {"id", "s"},
                {"transferId", id},
                {"local", local.string()},
                {"remote", remote.string()}};
    }
    // Takes a snapshot of the messages received so far, in order. Call it after the command has
    // answered when the closing event matters.
    std::vector<Json> events(std::uint32_t ch) const {
        std::vector<Json> out;
        for (const auto& m : app.messages(ch)) out.push_back(m.json());
        return out;
    }
    // Members are destroyed in reverse order: the fixture's references to the two managers go
    // first, then the application, then the directory, and sshd last. The server and the files
    // thus outlive the application that uses them.
    tolvarin::testing::SshLogin sshd;
    tolvarin::testing::TempDir dir;
    CommandApp app;
    std::shared_ptr<conn::SshManager> manager = std::make_shared<conn::SshManager>();
    std::shared_ptr<file::sftp::SftpManager> sessions = std::make_shared<file::sftp::SftpManager>();
};

// Started{total}, Progress values that only grow in whole chunks, then the closing event.
void expect_events(const std::vector<Json>& got, std::uint64_t total, const char* closing) {
    // A fatal failure here leaves this helper but not the calling test. The check also keeps
    // front() and back() off an empty list.
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got.front().dump(),
              Json({{"event", "Started"}, {"data", {{"total", total}}}}).dump());
    EXPECT_EQ(got.back().dump(), Json({{"event", closing}}).dump());
    std::uint64_t last = 0;
    // The bounds leave out the first and the closing event, so with exactly two events the loop
    // does not run and no Progress is required.
    for (std::size_t i = 1; i + 1 < got.size(); ++i) {
        ASSERT_EQ(got[i]["event"], "Progress") << got[i].dump();
        const auto current = got[i]["data"]["current"].get<std::uint64_t>();
        // `last` starts at 0, so a Progress of 0 fails too, as does a repeated value.
        EXPECT_GT(current, last);
        EXPECT_LE(current, total);
        // The total itself may be uneven because the last chunk can be short. For 131,073 bytes
        // the values 131,072 and 131,073 pass, while a lone 1 for the short chunk would not.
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
    // The sizes are nothing, exactly one chunk, one chunk plus a byte, and nine chunks plus five
    // bytes (1,179,653), each in both directions. The middle two catch an off-by-one in the chunk
    // count, the last a short chunk after many full ones.
    const Case cases[] = {
        {true, 0},       {false, 0},       {true, 131'072},         {false, 131'072},
        {true, 131'073}, {false, 131'073}, {true, 9 * 131'072 + 5}, {false, 9 * 131'072 + 5},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.up ? "upload " : "download ") + std::to_string(c.size));
        // A fresh numbered directory per case keeps one case's files from standing in for the next
        // one's result.
        const fs::path sub = dir.path() / std::to_string(n++);
        fs::create_directory(sub);
        // Upload and download of the same size get different seeds, so their contents differ as
        // well.
        const auto data = random_bytes(c.size, c.size + (c.up ? 1 : 0));
        const fs::path from = sub / "from.bin";
        const fs::path to = sub / "to.bin";
        ASSERT_TRUE(tolvarin::testing::write_file(from, data));
        const auto ch = app.new_channel_id();
        // All eight cases reuse the identifier "t". A stopper left over from one would have the
        // next refused as a duplicate.
        auto a = c.up ? call("sftp_upload", copy_args(ch, "t", from, to))
                      : call("sftp_download", copy_args(ch, "t", to, from));
        ASSERT_TRUE(a.ok) << a.text;
        EXPECT_EQ(a.text, "null");
        // EXPECT_TRUE on the comparison keeps a mismatch from printing both files, which EXPECT_EQ
        // would do.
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
        // 300,000 bytes make two full chunks and a rest of 37,856, so the replaced target is
        // written in several pieces.
        const auto data = random_bytes(300'000, 7);
        ASSERT_TRUE(tolvarin::testing::write_file(sub / "source.bin", data));
        ASSERT_TRUE(tolvarin::testing::write_file(sub / "report.pdf", "old target"));
        // With suffixes 0 and 1 taken, the transfer has to find a free one. Their contents are
        // checked afterwards, since overwriting either would destroy a file that belongs to
        // someone else.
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
        // The next free name must be gone once the copy has its final name. temporaries() cannot
        // tell this here, as the two files planted above match its search.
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
        // In both directions big.bin is the source and copy.bin the target, so the checks after
        // the stop need no case of their own.
        auto pending = app.start(up ? "sftp_upload" : "sftp_download",
                                 copy_args(ch, "big", sub / (up ? "big.bin" : "copy.bin"),
                                           sub / (up ? "copy.bin" : "big.bin")));
        // The first message shows that this transfer is under way and holds its identifier.
        // Without the wait, the duplicate below could get there first and be the one accepted.
        ASSERT_TRUE(app.wait_messages(ch, 1, 20s));
        // A duplicate identifier is refused and the running transfer goes on.
        auto dup = call(up ? "sftp_upload" : "sftp_download",
                        copy_args(app.new_channel_id(), "big", sub / "x", sub / "y"));
        // Neither x nor y exists, yet the message names the stopper: the identifier has to be
        // checked before the source is looked up.
        EXPECT_EQ(dup.json()["message"], "Resource already exists: stopper `big`");
        auto stop = call("sftp_stop_transfer", {{"transferId", "big"}});
        EXPECT_EQ(stop.text, "null");
        // Sent before the transfer's own answer is awaited. The identifier must be released by the
        // first stop itself, not later when the copy has wound down.
        auto second = call("sftp_stop_transfer", {{"transferId", "big"}});
        EXPECT_EQ(second.json()["code"], "not-found");
        auto answer = pending.wait(60s);
        // A stopped transfer answers like a finished one; what tells them apart is the closing
        // event on the channel.
        EXPECT_EQ(answer.text, "null");
        auto got = events(ch);
        expect_events(got, data.size(), "Stopped");
        EXPECT_FALSE(fs::exists(sub / "copy.bin"));
        EXPECT_TRUE(temporaries(sub).empty());
        EXPECT_FALSE(fs::exists(sub / "y"));
    }
}

// Quitting while a transfer runs, after the close guard's confirmation, stops it as a cancel
// does: the application's exit path leaves no temporary file and no half target behind.
TEST_F(Transfer, ExitDuringATransferLeavesNoTemporaryFile) {
    app.on_run_event(&lib::on_run_event);
    const auto data = random_bytes(std::size_t{256} << 20, 5);
    ASSERT_TRUE(tolvarin::testing::write_file(dir.path() / "big.bin", data));
    const auto ch = app.new_channel_id();
    auto pending = app.start("sftp_download",
                             copy_args(ch, "q", dir.path() / "copy.bin", dir.path() / "big.bin"));
    ASSERT_TRUE(app.wait_messages(ch, 1, 30s)) << "no Started";
    // Waits until the temporary file is really there. Otherwise the emptiness check after the exit
    // could pass because nothing had been written yet.
    ASSERT_TRUE(app.wait_until([&] { return !temporaries(dir.path()).empty(); }, 30s));
    // The page reports the transfer as blocking work; the guard asks, the user agrees.
    ASSERT_TRUE(call("app_set_blocking_state", {{"hasBlocking", true}}).ok);
    app.request_exit(0);
    // The exit code is still unset, which shows that the first request was held back. The
    // confirmation then has to come before a second request.
    ASSERT_FALSE(app.exit_code()) << "the guard let an unconfirmed exit through";
    ASSERT_TRUE(call("app_confirm_exit", Json::object()).ok);
    app.request_exit(0);
    ASSERT_EQ(app.exit_code(), 0);
    // What the exit path left, before anything else could clean up.
    EXPECT_TRUE(temporaries(dir.path()).empty());
    EXPECT_FALSE(fs::exists(dir.path() / "copy.bin"));
    auto answer = pending.wait(30s);
    EXPECT_EQ(answer.text, "null");
    const auto got = events(ch);
    // Searches the whole list and does not require Stopped to be the last message, unlike
    // expect_events.
    EXPECT_TRUE(
        std::any_of(got.begin(), got.end(), [](const Json& e) { return e["event"] == "Stopped"; }));
    EXPECT_FALSE(std::any_of(got.begin(), got.end(),
                             [](const Json& e) { return e["event"] == "Finished"; }));
}

TEST_F(Transfer, RefusalsBeforeStartedSendNothing) {
    const fs::path d = dir.path();
    ASSERT_TRUE(tolvarin::testing::write_file(d / "present.txt", "x"));
    struct Case {
        const char* command;
        std::string id, local, remote;
        std::string message;
    };
    // The first case fails on the session, the next two on a missing source at either end, and the
    // last two on targets, "/" and "..", that give no file name to build a temporary name from.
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
        // Built by hand because copy_args fixes the session to "s", and the first case needs an
        // unknown one.
        Json args = {{"ch", CommandApp::channel_ref(ch)},
                     {"id", c.id},
                     {"transferId", "bad"},
                     {"local", c.local},
                     {"remote", c.remote}};
        auto a = call(c.command, args);
        EXPECT_FALSE(a.ok);
        const auto message = a.json()["message"].get<std::string>();
        // Compares just the expected length, since the metadata case ends in an open "get
        // metadata: " that is followed by further error text.
        EXPECT_EQ(message.substr(0, c.message.size()), c.message) << message;
        EXPECT_TRUE(app.messages(ch).empty());
    }
    EXPECT_TRUE(temporaries(d).empty());
    // A refused transfer must not keep its identifier, or a retry with the same one would be
    // turned away as a duplicate.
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
    // The unnamed stream is closed at the end of the statement, so the line is on disk before
    // sftp_start connects.
    std::ofstream(sshd.home() / ".ssh/known_hosts", std::ios::app) << line << "\n";
    auto started = call("sftp_start", {{"id", "r"},
                                       {"addr", "127.0.0.1:" + std::to_string(relay.port())},
                                       {"user", sshd.user()},
                                       {"keypath", sshd.key_path().string()}});
    ASSERT_TRUE(started.ok) << started.text;
    // 48 MiB is 384 chunks of 131,072 bytes, enough to keep many requests open together.
    const auto data = random_bytes(std::size_t{48} << 20, 11);
    ASSERT_TRUE(tolvarin::testing::write_file(dir.path() / "a.bin", data));
    for (bool up : {true, false}) {
        SCOPED_TRACE(up ? "upload" : "download");
        // The download reads back b.bin, which the upload has just written, so the upload has to
        // run first.
        const fs::path from = dir.path() / (up ? "a.bin" : "b.bin");
        const fs::path to = dir.path() / (up ? "b.bin" : "c.bin");
        Json args = copy_args(app.new_channel_id(), "relay", up ? from : to, up ? to : from);
        // Replaces the "s" from copy_args; without this the copy would go straight to sshd and
        // bypass the relay.
        args["id"] = "r";
        const auto began = std::chrono::steady_clock::now();
        auto a = app.call(up ? "sftp_upload" : "sftp_download", args, "main", 60s);
        ASSERT_TRUE(a.ok) << a.text;
        EXPECT_LT(std::chrono::steady_clock::now() - began, 8s) << "no request waited its limit";
        EXPECT_TRUE(tolvarin::testing::read_file(to) == data);
    }
}

// A second, independent server that states no limits: 64 MiB opens 512 chunk handles in turn
// each way, and an existing target is replaced.
struct GesftpTransfer : Transfer {
    GesftpTransfer() : Transfer(std::string("Subsystem sftp ") + kGesftpServer) {}
};

TEST_F(GesftpTransfer, WholeFilesBothWaysReplaceTheTarget) {
    ASSERT_TRUE(fs::exists(kGesftpServer)) << "install the Debian package gesftpserver";
    const auto data = random_bytes(std::size_t{64} << 20, 5);
    ASSERT_TRUE(tolvarin::testing::write_file(dir.path() / "a.bin", data));
    for (bool up : {true, false}) {
        SCOPED_TRACE(up ? "upload" : "download");
        const fs::path from = dir.path() / (up ? "a.bin" : "b.bin");
        const fs::path to = dir.path() / (up ? "b.bin" : "c.bin");
        // Both rounds start with a target in place, b.bin and then c.bin, so each direction has to
        // replace a file rather than create one.
        ASSERT_TRUE(tolvarin::testing::write_file(to, "an older file"));
        const auto ch = app.new_channel_id();
        auto a = up ? call("sftp_upload", copy_args(ch, "g", from, to))
                    : call("sftp_download", copy_args(ch, "g", to, from));
        ASSERT_TRUE(a.ok) << a.text;
        EXPECT_TRUE(tolvarin::testing::read_file(to) == data) << "the copy differs";
        EXPECT_TRUE(temporaries(dir.path()).empty());
        expect_events(events(ch), data.size(), "Finished");
    }
}

// Every process below `root` (sshd's sessions leave its process group), found through /proc.
std::vector<pid_t> descendants(pid_t root) {
    std::vector<std::pair<pid_t, pid_t>> parent_of;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const auto name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(e.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // The process name stands in parentheses and may itself hold spaces or ")", so the fields
        // are counted from the last one. In "812 (a) b) S 800" the rest is "S 800", giving state S
        // and parent 800.
        const auto close = line.rfind(')');
        // A process may end between the listing and the read; its line is then empty and it is
        // passed over.
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        parent_of.emplace_back(std::stoi(name), ppid);
    }
    std::vector<pid_t> found{root};
    // `found` grows while it is walked, so this goes by index: push_back may move the elements and
    // would invalidate iterators. With root 100 and the pairs (101, 100) and (102, 101), the list
    // becomes 100, 101, 102.
    for (std::size_t i = 0; i < found.size(); ++i) {
        for (const auto& [pid, ppid] : parent_of) {
            if (ppid == found[i]) found.push_back(pid);
        }
    }
    return found;
}

// The server's end goes away mid-copy: the command fails at once instead of waiting out its
// request limits, sends no Finished, and a local temporary file is removed.
TEST_F(Transfer, ServerKilledMidTransferFailsPromptly) {
    const auto data = random_bytes(std::size_t{512} << 20, 9);
    ASSERT_TRUE(tolvarin::testing::write_file(dir.path() / "big.bin", data));
    // A download: the local target is where a left-over would show.
    const auto ch = app.new_channel_id();
    auto pending = app.start("sftp_download",
                             copy_args(ch, "k", dir.path() / "copy.bin", dir.path() / "big.bin"));
    ASSERT_TRUE(app.wait_messages(ch, 1, 30s)) << "no Started before the kill";
    // The clock starts before the processes are looked up, so the limit below covers that search
    // as well.
    const auto killed = std::chrono::steady_clock::now();
    // The list is complete before the first kill. Killing a parent hands its children to another
    // process, and a search made after that would no longer find them under `root`.
    for (pid_t pid : descendants(sshd.pid())) ::kill(pid, SIGKILL);
    auto answer = pending.wait(30s);
    EXPECT_LT(std::chrono::steady_clock::now() - killed, 5s) << "waited for request limits";
    EXPECT_FALSE(answer.ok) << answer.text;
    EXPECT_NE(events(ch).back(), "Finished");
    EXPECT_FALSE(fs::exists(dir.path() / "copy.bin"));
    EXPECT_TRUE(temporaries(dir.path()).empty());
}

// The server writes into a 4 MiB tmpfs that only its own mount namespace sees, so the chunks
// past 4 MiB meet a real "no space" WRITE status: the command fails with it, nothing reports
// Finished, and the temporary file is gone from the server's view.
struct FullDiskTransfer : Transfer {
    // sshd joins a Subsystem line's words without their quotes, so the namespace and the
    // mount live in a script of their own.
    static std::string subsystem() {
        // The process id keeps test programs running side by side apart. The destructor and
        // mount_point() build the same path again, so the three must change together.
        const auto base = fs::temp_directory_path() / fmt::format("tolvarin-full-{}", ::getpid());
        fs::create_directories(base / "mnt");
        // The first placeholder is the mount directory, the second the server. Each exec replaces
        // its shell, so sftp-server ends up directly on the session's input and output.
        std::ofstream(base / "sftp.sh") << fmt::format(
            "exec /usr/bin/unshare -m /bin/sh -c 'mount -t tmpfs -o size=4m tmpfs {} && exec {}'\n",
            (base / "mnt").string(), kSftpServer);
        // Naming /bin/sh as the program means the script needs no execute permission.
        return "Subsystem sftp /bin/sh " + (base / "sftp.sh").string();
    }
    // subsystem() runs while the base's argument is evaluated, so directory and script exist
    // before sshd is constructed. It is static because no object exists yet at that point.
    FullDiskTransfer() : Transfer(subsystem()) {}
    ~FullDiskTransfer() override {
        // The error_code form reports a failed removal instead of throwing, which in a destructor
        // would end the program.
        std::error_code ec;
        fs::remove_all(fs::temp_directory_path() / fmt::format("tolvarin-full-{}", ::getpid()), ec);
    }
    static fs::path mount_point() {
        // To the test process this is an ordinary directory; what the server writes into its tmpfs
        // there does not show up in it.
        return fs::temp_directory_path() / fmt::format("tolvarin-full-{}", ::getpid()) / "mnt";
    }
};

TEST_F(FullDiskTransfer, WriteFailureFailsTheUploadAndRemovesTheTemporaryFile) {
    ASSERT_EQ(::geteuid(), 0u) << "mounting a tmpfs in a private namespace needs root";
    // 8 MiB is 64 chunks for a 4 MiB disk, so at least half of them cannot be stored.
    const auto data = random_bytes(std::size_t{8} << 20, 13);
    ASSERT_TRUE(tolvarin::testing::write_file(dir.path() / "big.bin", data));
    const fs::path target = mount_point() / "big.bin";
    const auto ch = app.new_channel_id();
    auto a = app.call("sftp_upload", copy_args(ch, "full", dir.path() / "big.bin", target), "main",
                      120s);
    ASSERT_FALSE(a.ok) << a.text;
    const auto message = a.json()["message"].get<std::string>();
    // sftp-server answers ENOSPC with its generic failure status.
    EXPECT_EQ(message, "Unknown error: write: Failure");
    const auto got = events(ch);
    ASSERT_FALSE(got.empty());
    // The disk fills up after the transfer has begun, so Started is sent here, unlike in the
    // refusals that send nothing.
    EXPECT_EQ(got.front()["event"], "Started");
    for (const auto& e : got) EXPECT_NE(e["event"], "Finished");
    // The server's view, through the same session: neither the target nor its temporary file.
    for (const auto& name : {target.string(), target.string() + ".download.0"}) {
        // This has to go through the session "s". A new session would run the script again and
        // mount a fresh, empty tmpfs, where both names would be missing whatever the upload had
        // left.
        auto info = call("sftp_info", {{"id", "s"}, {"path", name}});
        EXPECT_FALSE(info.ok) << name << ": " << info.text;
    }
    EXPECT_FALSE(fs::exists(target)) << "the tmpfs was not private";
}

}  // namespace
}  // namespace tolvarin::file
