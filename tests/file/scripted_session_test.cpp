// Replies real servers never send, through the real commands: an SftpChannel whose client runs
// on the library's scripted peer (no SSH). Directories served in several NAME replies, entries
// without times, names that are not UTF-8, and the rename order without posix-rename.
#include <algorithm>
#include <future>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "conn/ssh/route/ssh_manager.hpp"
#include "core/runtime.hpp"
#include "corvash/sftp/packet.hpp"
#include "corvash/sftp/session.hpp"
#include "file/core/sftp_channel.hpp"
#include "file/sftp/sftp_manager.hpp"
#include "support/command_app.hpp"
#include "support/log_capture.hpp"
#include "support/server_process.hpp"

namespace tolvarin::file {
namespace {

namespace sftp = corvash::sftp;
using namespace std::chrono_literals;
using shell::Json;
using tolvarin::testing::CommandApp;

// Sets both times because listings leave out entries without them. The high bits of `permissions`
// choose the type a command reports: 040755 gives "d", 0100644 gives "-" and 0120777 gives "l".
sftp::FileAttributes timed(std::uint32_t permissions) {
    sftp::FileAttributes a;
    a.size = 1;
    a.permissions = permissions;
    a.atime = 100;
    a.mtime = 200;
    return a;
}

// The test thread plays the server while the client runs on runtime::io(). A test therefore begins
// a command with app.start, reads and answers its requests in the order they come, and only then
// waits for the answer; waiting first would block on replies that nobody sends.
struct ScriptedSession : ::testing::Test {
    void SetUp() override {
        ::signal(SIGPIPE, SIG_IGN);
        ASSERT_TRUE(app.state().manage(manager));
        ASSERT_TRUE(app.state().manage(sessions));
        peer = std::make_unique<sftp::testing::RawPeer>(runtime::io().get_executor());
    }
    // INIT answered with `ext`; the session registered as "fake".
    void open(sftp::Extensions ext = {}) {
        // Spawned rather than awaited: the start sends INIT and cannot finish until the Version
        // reply below, which this same thread has to send.
        auto fut = boost::asio::co_spawn(
            runtime::io(), sftp::SftpSession::start(peer->take_stream()), boost::asio::use_future);
        ASSERT_TRUE(std::holds_alternative<sftp::packet::Init>(next()));
        reply(sftp::packet::Version{3, std::move(ext)});
        // The bounded wait turns a stuck handshake into a test failure; fut.get() alone would
        // block without limit.
        ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
        auto session = fut.get();
        ASSERT_TRUE(session);
        // Registers the session without sftp_start: the id is reserved first, then filled with the
        // channel. `sessions` is the object handed to the app's state, so commands given the id
        // "fake" find this channel.
        auto guard = sessions->sessions->reserve("fake");
        ASSERT_TRUE(guard);
        ASSERT_TRUE(guard->fill(std::make_shared<SftpChannel>(std::move(*session))));
    }
    // Takes the client's next request, waiting at most 5 s. A timeout or an undecodable frame
    // records a failure and yields an Init, so the caller still gets a value and next_as reports
    // the wrong kind as well.
    sftp::Packet next() {
        auto body = peer->read_frame(5s);
        EXPECT_TRUE(body) << "no request from the client";
        if (!body) return sftp::packet::Init{};
        auto p = sftp::decode_packet(*body);
        EXPECT_TRUE(p);
        return p ? *p : sftp::Packet(sftp::packet::Init{});
    }
    // Checks the order of requests as well as their kind: a request the test did not expect
    // arrives first and fails here. The failure is not fatal, and a default T lets the test run
    // on.
    template <class T>
    T next_as() {
        auto p = next();
        EXPECT_TRUE(std::holds_alternative<T>(p)) << "request of another kind";
        return std::holds_alternative<T>(p) ? std::get<T>(p) : T{};
    }
    void reply(const sftp::Packet& p) { ASSERT_TRUE(peer->send(*sftp::encode_packet(p))); }
    // `id` has to be the id of the request being answered, since SFTP pairs replies with requests
    // by it. The text "scripted" comes back in error messages, as in "Failure: scripted".
    void status(std::uint32_t id, sftp::SftpStatusCode code) {
        reply(sftp::packet::Status{id, code, "scripted", ""});
    }

    CommandApp app;
    std::shared_ptr<conn::SshManager> manager = std::make_shared<conn::SshManager>();
    std::shared_ptr<file::sftp::SftpManager> sessions = std::make_shared<file::sftp::SftpManager>();
    // Created in SetUp and, being declared last, destroyed before the managers and the app.
    std::unique_ptr<sftp::testing::RawPeer> peer;
};

TEST_F(ScriptedSession, LaterRepliesFirstBadEntriesLeftOutNamesMadeValid) {
    tolvarin::testing::LogCapture log;
    open();
    const auto ch = app.new_channel_id();
    auto pending = app.start("sftp_list",
                             {{"id", "fake"}, {"path", "/d"}, {"ch", CommandApp::channel_ref(ch)}});
    auto od = next_as<sftp::packet::OpenDir>();
    EXPECT_EQ(od.path, "/d");
    reply(sftp::packet::HandleReply{od.id, "h"});
    auto first = next_as<sftp::packet::ReadDir>();
    // Permissions and an owner but no times: entry "b" is dropped with one warning, and the rest
    // of the listing still succeeds.
    sftp::FileAttributes no_times;
    no_times.permissions = 0100644;
    no_times.uid = 7;
    reply(sftp::packet::Name{
        first.id, {{"a", "", timed(0100644)}, {"b", "", no_times}, {".", "", timed(040755)}}});
    auto second = next_as<sftp::packet::ReadDir>();
    // The byte 0xff never occurs in valid UTF-8, so the name cannot go into JSON as it is; it
    // arrives with U+FFFD in its place, the bytes EF BF BD expected below.
    reply(sftp::packet::Name{second.id, {{"c", "", timed(040700)}, {"n\xff", "", timed(0120777)}}});
    auto third = next_as<sftp::packet::ReadDir>();
    // Eof ends the reading, and the client then closes the handle. That Close needs its own reply
    // before the test waits for the answer.
    status(third.id, sftp::SftpStatusCode::Eof);
    auto close = next_as<sftp::packet::Close>();
    status(close.id, sftp::SftpStatusCode::Ok);
    auto answer = pending.wait(10s);
    ASSERT_TRUE(answer.ok) << answer.text;
    auto messages = app.messages(ch);
    // The entries of both NAME replies arrive together in one message, so pages do not follow the
    // server's replies.
    ASSERT_EQ(messages.size(), 1u);
    std::vector<std::string> names, types;
    for (auto& e : messages[0].json()) {
        names.push_back(e["name"]);
        types.push_back(e["type"]);
    }
    // The second reply's entries come before the first's, while the order inside a reply is kept:
    // c, n, then a. "b" and "." are missing.
    EXPECT_EQ(names, (std::vector<std::string>{"c", "n\xEF\xBF\xBD", "a"}));
    EXPECT_EQ(types, (std::vector<std::string>{"d", "l", "-"}));
    // One warning, for "b"; the "." entry is skipped without any.
    EXPECT_EQ(log.count("sftp_list get file info err: [remote] modified: invalid data"), 1u)
        << log.text();
}

TEST_F(ScriptedSession, InfoWithoutTimesFails) {
    open();
    auto pending = app.start("sftp_info", {{"id", "fake"}, {"path", "/x"}});
    auto st = next_as<sftp::packet::Stat>();
    // Times travel as a pair on the wire: a reply carries both or neither.
    sftp::FileAttributes untimed;
    // The type could be told from these bits, but the missing modification time fails the whole
    // command, where a listing only drops the entry.
    untimed.permissions = 0100644;
    reply(sftp::packet::Attrs{st.id, untimed});
    auto answer = pending.wait(10s);
    EXPECT_EQ(answer.json()["message"], "Unknown error: Error: [remote] modified: invalid data");
}

TEST_F(ScriptedSession, RenameWithoutPosixRenameRemovesTheTargetOnlyWhenTheSourceIsThere) {
    open();
    struct Case {
        const char* from;
        const char* to;
        bool source_there;
        // Whether a Remove of the target is expected between the Lstat and the Rename.
        bool removes;
    };
    // With the source there, the requests are Lstat /a, Remove /b, Rename. With it missing, /b is
    // left alone and the Rename is still sent, so its NoSuchFile fails the command. With equal
    // paths neither Lstat nor Remove is sent, as removing the target would delete the source
    // itself.
    const Case cases[] = {
        {"/a", "/b", true, true},
        {"/a", "/b", false, false},
        {"/same", "/same", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " " + c.to + (c.source_there ? " there" : " missing"));
        auto pending = app.start("sftp_rename", {{"id", "fake"}, {"old", c.from}, {"new", c.to}});
        // One side is made a std::string so that the texts are compared and not the two pointers.
        if (std::string(c.from) != c.to) {
            auto ls = next_as<sftp::packet::Lstat>();
            EXPECT_EQ(ls.path, c.from);
            if (c.source_there) {
                reply(sftp::packet::Attrs{ls.id, timed(0100644)});
            } else {
                status(ls.id, sftp::SftpStatusCode::NoSuchFile);
            }
        }
        if (c.removes) {
            auto rm = next_as<sftp::packet::Remove>();
            EXPECT_EQ(rm.filename, c.to);
            status(rm.id, sftp::SftpStatusCode::Ok);
        }
        // Also proves that no Remove was sent in the cases without one, since it would have been
        // read here instead.
        auto rn = next_as<sftp::packet::Rename>();
        status(rn.id, c.source_there ? sftp::SftpStatusCode::Ok : sftp::SftpStatusCode::NoSuchFile);
        auto answer = pending.wait(10s);
        EXPECT_EQ(answer.ok, c.source_there) << answer.text;
    }
}

TEST_F(ScriptedSession, PosixRenameIsOneRequest) {
    // Announcing the extension in the Version reply is what makes the client choose the single
    // request.
    open({{"posix-rename@openssh.com", "1"}});
    auto pending = app.start("sftp_rename", {{"id", "fake"}, {"old", "/a"}, {"new", "/b"}});
    auto ext = next_as<sftp::packet::Extended>();
    EXPECT_EQ(ext.request, "posix-rename@openssh.com");
    // The payload is the old path, then the new one, each with a four-byte length in front: 6
    // bytes for "/a" and 6 for "/b", 12 in all.
    sftp::Bytes want;
    sftp::put_string(want, std::string_view("/a"));
    sftp::put_string(want, std::string_view("/b"));
    EXPECT_EQ(ext.data, want);
    // A client that fell back to Lstat and Remove after this failure would get no further replies,
    // and the message below would not match.
    status(ext.id, sftp::SftpStatusCode::Failure);
    auto answer = pending.wait(10s);
    EXPECT_EQ(answer.json()["message"], "Unknown error: [remote] rename: Failure: scripted");
}

// What real servers never send: listings with names that would leave the tree.
TEST_F(ScriptedSession, DeleteRefusesEntryNamesThatAreNotPlainNamesAndRemovesNothing) {
    open();
    // One name climbs out of the directory, one reaches into another, one is empty and one holds a
    // NUL, which needs the explicit length 3 because a C string would end after "n".
    for (const std::string& bad :
         std::vector<std::string>{"../x", "a/b", "", std::string("n\0l", 3)}) {
        SCOPED_TRACE(bad);
        auto pending = app.start("sftp_delete", {{"id", "fake"}, {"path", "/d"}, {"isDir", true}});
        auto look = next_as<sftp::packet::Lstat>();
        reply(sftp::packet::Attrs{look.id, timed(040755)});
        auto od = next_as<sftp::packet::OpenDir>();
        reply(sftp::packet::HandleReply{od.id, "h"});
        auto rd = next_as<sftp::packet::ReadDir>();
        // "ok" is a valid name and comes first, yet it must survive too: one bad name refuses the
        // whole listing before any removal.
        reply(sftp::packet::Name{rd.id, {{"ok", "", timed(0100644)}, {bad, "", timed(0100644)}}});
        auto eof = next_as<sftp::packet::ReadDir>();
        // The client reads the listing to its end and closes the handle before it reports the bad
        // name.
        status(eof.id, sftp::SftpStatusCode::Eof);
        auto close = next_as<sftp::packet::Close>();
        status(close.id, sftp::SftpStatusCode::Ok);
        auto answer = pending.wait(10s);
        EXPECT_FALSE(answer.ok);
        EXPECT_TRUE(answer.json()["message"].get<std::string>().starts_with(
            "Unknown error: [remote] remove dir: read dir: /d: entry name "))
            << answer.text;
        // The command has answered: nothing else was queued for the server, not even "ok".
        EXPECT_FALSE(peer->read_frame(200ms)) << "a request after the refused listing";
    }
}

// Replies held back until the client stops sending show how many requests of each kind it
// keeps outstanding: at most 8 listings and 8 file removals, and each directory removed only
// after everything below it.
TEST_F(ScriptedSession, DeleteKeepsAtMostEightListingsAndEightRemovalsOutstanding) {
    open();
    auto pending = app.start("sftp_delete", {{"id", "fake"}, {"path", "/d"}, {"isDir", true}});
    // /d holds 12 directories; /d/s3 holds 20 files; the others are empty.
    auto entries_of = [](const std::string& path) {
        std::vector<sftp::packet::File> files;
        if (path == "/d") {
            for (int i = 0; i < 12; ++i)
                files.push_back({"s" + std::to_string(i), "", timed(040755)});
        } else if (path == "/d/s3") {
            for (int i = 0; i < 20; ++i)
                files.push_back({"f" + std::to_string(i), "", timed(0100644)});
        }
        return files;
    };
    std::map<std::string, std::string> handles;  // handle -> path
    // Paths whose entries were already sent. The first ReadDir of a path gets its names, the
    // second gets Eof; an empty directory gets a NAME reply with no entries first.
    std::set<std::string> listed;
    std::set<std::string> removed;
    // OpenDir and Remove requests not yet answered. Their number when the client falls silent is
    // what it keeps outstanding.
    std::vector<sftp::Packet> held;
    std::size_t max_opendir = 0, max_remove = 0;
    int next_handle = 0;
    auto answer_one = [&](const sftp::Packet& p) {
        if (auto* od = std::get_if<sftp::packet::OpenDir>(&p)) {
            const std::string h = "h" + std::to_string(next_handle++);
            handles[h] = od->path;
            reply(sftp::packet::HandleReply{od->id, h});
        } else if (auto* rd = std::get_if<sftp::packet::ReadDir>(&p)) {
            const std::string path = handles[rd->handle];
            if (listed.insert(path).second) {
                reply(sftp::packet::Name{rd->id, entries_of(path)});
            } else {
                status(rd->id, sftp::SftpStatusCode::Eof);
            }
        } else if (auto* l = std::get_if<sftp::packet::Lstat>(&p)) {
            // Every directory is looked at before it is listed.
            reply(sftp::packet::Attrs{l->id, timed(040755)});
        } else if (auto* c = std::get_if<sftp::packet::Close>(&p)) {
            status(c->id, sftp::SftpStatusCode::Ok);
        } else if (auto* r = std::get_if<sftp::packet::Remove>(&p)) {
            removed.insert(r->filename);
            status(r->id, sftp::SftpStatusCode::Ok);
        } else if (auto* d = std::get_if<sftp::packet::RmDir>(&p)) {
            // Everything below was removed first.
            const auto below = std::count_if(removed.begin(), removed.end(), [&](const auto& done) {
                // The added slash limits the match to what lies below the directory: "/d/s1/" does
                // not match "/d/s10".
                return done.starts_with(d->path + "/");
            });
            // Below /d lie 12 directories and 20 files, 32 in all; below /d/s3 its 20 files; below
            // the others nothing.
            EXPECT_EQ(below, d->path == "/d" ? 32 : d->path == "/d/s3" ? 20 : 0) << d->path;
            removed.insert(d->path);
            status(d->id, sftp::SftpStatusCode::Ok);
        } else {
            ADD_FAILURE() << "unexpected request";
        }
    };
    while (!pending.answered()) {
        // A silence of 300 ms is taken to mean that the client can send nothing more until held
        // requests are answered.
        auto body = peer->read_frame(300ms);
        if (!body) {
            // Quiet: the client waits for what is held. Count it, then answer it all.
            std::size_t opendirs = 0, removes = 0;
            for (const auto& p : held) {
                opendirs += std::holds_alternative<sftp::packet::OpenDir>(p);
                removes += std::holds_alternative<sftp::packet::Remove>(p);
            }
            max_opendir = std::max(max_opendir, opendirs);
            max_remove = std::max(max_remove, removes);
            auto now = std::move(held);
            // A moved-from vector has no guaranteed content, so it is emptied before new requests
            // are collected in it.
            held.clear();
            for (const auto& p : now) answer_one(p);
            // With nothing held, only the command's own end is awaited; the short wait lets its
            // answer arrive before the loop tests again.
            if (now.empty()) (void)pending.wait(100ms);
            continue;
        }
        auto p = sftp::decode_packet(*body);
        ASSERT_TRUE(p);
        // Only the two limited kinds are held. Lstat, ReadDir, Close and RmDir are answered at
        // once, or the work would stall before the limits were reached.
        if (std::holds_alternative<sftp::packet::OpenDir>(*p) ||
            std::holds_alternative<sftp::packet::Remove>(*p)) {
            held.push_back(*p);
        } else {
            answer_one(*p);
        }
    }
    auto answer = pending.wait(10s);
    EXPECT_EQ(answer.text, "null");
    // Equality checks both sides: 12 directories and 20 files offer more work than 8, so a lower
    // peak would mean the client sends less than it may.
    EXPECT_EQ(max_opendir, 8u);
    EXPECT_EQ(max_remove, 8u);
    EXPECT_TRUE(removed.contains("/d"));
    EXPECT_EQ(removed.size(), 20u + 12u + 1u);
}

}  // namespace
}  // namespace tolvarin::file
