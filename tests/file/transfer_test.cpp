// The transfer engine against the SFTP library's scripted peer behind an SftpChannel, through
// the real commands: exact attempt counts, a source that shrank, a source without a size, and
// stops that arrive before the copy begins or while the temporary file is being created.
#include <csignal>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>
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
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"

namespace tolvarin::file {
namespace {

namespace fs = std::filesystem;
namespace sftp = corvash::sftp;
using namespace std::chrono_literals;
using shell::Json;
using tolvarin::testing::CommandApp;
using Code = sftp::SftpStatusCode;

// The fixture puts one SFTP session into the app and keeps its server end as `peer`. A test starts
// a command through `app`, then plays the server on its own thread with serve(): a request gets a
// reply only if the script sends one. GoogleTest builds a new fixture for each test, but the cases
// looped over inside one test share the session.
struct ScriptedTransfer : ::testing::Test {
    void SetUp() override {
        ::signal(SIGPIPE, SIG_IGN);
        // A fatal failure in SetUp() keeps the test body from running, so the bodies may rely on
        // the managers, the peer and the session without checking them again.
        ASSERT_TRUE(app.state().manage(manager));
        ASSERT_TRUE(app.state().manage(sessions));
        peer = std::make_unique<sftp::testing::RawPeer>(runtime::io().get_executor());
        // The handshake needs both ends, so the client half runs on the runtime while this thread
        // plays the server: it reads INIT, answers with the version, and only then waits for the
        // session. Calling get() before the reply would leave both sides waiting.
        auto fut = boost::asio::co_spawn(
            runtime::io(), sftp::SftpSession::start(peer->take_stream()), boost::asio::use_future);
        auto init = next();
        ASSERT_TRUE(init && std::holds_alternative<sftp::packet::Init>(*init));
        reply(sftp::packet::Version{3, {}});
        // The bounded wait turns a handshake that never completes into a failure here, where get()
        // alone would block.
        ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
        auto session = fut.get();
        ASSERT_TRUE(session);
        // The name has to equal the "id" that args() sends, since that is how a command refers to
        // this session.
        auto guard = sessions->sessions->reserve("fake");
        ASSERT_TRUE(guard);
        ASSERT_TRUE(guard->fill(std::make_shared<SftpChannel>(std::move(*session))));
    }
    // An empty result means that no frame came within the limit or that a frame could not be
    // decoded. The second case is also recorded as a test failure, so a polling caller may treat
    // both as "nothing to answer".
    std::optional<sftp::Packet> next(std::chrono::milliseconds limit = 5s) {
        auto body = peer->read_frame(limit);
        if (!body) return std::nullopt;
        auto p = sftp::decode_packet(*body);
        EXPECT_TRUE(p);
        if (!p) return std::nullopt;
        return *p;
    }
    // The assertion returns from this helper only. A script goes on after a failed send, though
    // the test is already marked as failed.
    void reply(const sftp::Packet& p) { ASSERT_TRUE(peer->send(*sftp::encode_packet(p))); }
    // The text "scripted" becomes part of the engine's error message, and the upload test compares
    // that message in full.
    void status(std::uint32_t id, Code code) {
        reply(sftp::packet::Status{id, code, "scripted", ""});
    }
    // Answers requests with `answer` until the call has its answer; every request is kept.
    shell::testing::Answer serve(const shell::testing::PendingCall& call,
                                 const std::function<void(const sftp::Packet&)>& answer) {
        // The cap ends a script whose transfer hangs, for example because a request was left
        // without its reply.
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (!call.answered() && std::chrono::steady_clock::now() < until) {
            // The short poll brings the loop back to answered() soon after the last reply, as a
            // call may finish without sending another request.
            if (auto p = next(50ms)) {
                // The request is stored before the script sees it, so `seen` also holds those that
                // a script deliberately leaves unanswered.
                seen.push_back(*p);
                answer(*p);
            }
        }
        return call.wait(1s);
    }
    // Answers that every script shares: a handle for each OPEN, Ok for each CLOSE.
    bool common(const sftp::Packet& p) {
        // Every OPEN gets the same handle "h". A script that must tell the attempts apart has to
        // answer OPEN itself, as the upload test does.
        if (const auto* o = std::get_if<sftp::packet::Open>(&p)) {
            reply(sftp::packet::HandleReply{o->id, "h"});
            return true;
        }
        if (const auto* c = std::get_if<sftp::packet::Close>(&p)) {
            status(c->id, Code::Ok);
            return true;
        }
        // False means that nothing was sent, so the caller still owes this request a reply.
        return false;
    }
    std::vector<std::string> events(std::uint32_t ch) const {
        std::vector<std::string> out;
        for (const auto& m : app.messages(ch)) out.push_back(m.json()["event"]);
        return out;
    }
    // Both directions use these arguments; the command name alone decides which side is the
    // source. The transfer id is fixed at "t", which is also the id that the stop test names.
    Json args(std::uint32_t ch, const fs::path& local, const std::string& remote) const {
        return {{"ch", CommandApp::channel_ref(ch)},
                {"id", "fake"},
                {"transferId", "t"},
                {"local", local.string()},
                {"remote", remote}};
    }

    CommandApp app;
    // The fixture and the app's state share these managers. That is why a session which SetUp()
    // places through `sessions` is found by the commands.
    std::shared_ptr<conn::SshManager> manager = std::make_shared<conn::SshManager>();
    std::shared_ptr<file::sftp::SftpManager> sessions = std::make_shared<file::sftp::SftpManager>();
    std::unique_ptr<sftp::testing::RawPeer> peer;
    tolvarin::testing::TempDir dir;
    // The list grows across serve() calls, so a test that counts requests per case has to clear it
    // before each one.
    std::vector<sftp::Packet> seen;
};

// The request id of a STAT or LSTAT.
std::optional<std::uint32_t> stat_id(const sftp::Packet& p) {
    // The scripts try this first: an id means the request was one of the two stat forms and needs
    // an attribute or status reply.
    if (const auto* s = std::get_if<sftp::packet::Stat>(&p)) return s->id;
    if (const auto* s = std::get_if<sftp::packet::Lstat>(&p)) return s->id;
    return std::nullopt;
}

// One chunk of 100 bytes downloaded; each attempt's READ answered by its row. A failed attempt
// logs "(n/3)" and pauses; the engine gives up after the third.
TEST_F(ScriptedTransfer, AttemptsAreCountedAndTheThirdFailureEndsTheTransfer) {
    // The length serves both as the size reported by STAT and as the full answer to a READ, so one
    // Whole reply completes the file.
    const std::string data(100, 'x');
    enum class Read { Fail, Whole, Short };
    struct Case {
        const char* name;
        std::vector<Read> attempts;
        std::string error;  // empty: the transfer finishes
    };
    const Case cases[] = {
        {"third succeeds", {Read::Fail, Read::Fail, Read::Whole}, ""},
        {"three failures", {Read::Fail, Read::Fail, Read::Fail}, "Unknown error: read: "},
        {"source shrank",
         {Read::Short, Read::Short, Read::Short},
         "Unknown error: read: unexpected end of file"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tolvarin::testing::LogCapture log;
        seen.clear();
        // Each case gets a target of its own (got0, got1, got2), so a file left by one case cannot
        // satisfy or disturb the checks of the next.
        const fs::path local = dir.path() / ("got" + std::to_string(n++));
        const auto ch = app.new_channel_id();
        auto pending = app.start("sftp_download", args(ch, local, "/src.bin"));
        std::size_t attempt = 0;
        auto answer = serve(pending, [&](const sftp::Packet& p) {
            if (auto id = stat_id(p)) {
                sftp::FileAttributes a;
                a.size = data.size();
                a.permissions = 0100644;
                reply(sftp::packet::Attrs{*id, a});
                return;
            }
            if (common(p)) return;
            const auto* r = std::get_if<sftp::packet::Read>(&p);
            ASSERT_NE(r, nullptr) << "an unexpected request";
            // Only a READ at offset 0 opens a new attempt. After a Short answer the engine has 50
            // of 100 bytes and asks again further on; that request gets Eof and must not use up a
            // row.
            if (r->offset != 0) {
                status(r->id, Code::Eof);  // after a short answer: the end of the file
                return;
            }
            // This also guards the index below: a fourth attempt leaves the lambda before
            // `attempts` is read past its end.
            ASSERT_LT(attempt, c.attempts.size()) << "more attempts than the limit";
            switch (c.attempts[attempt++]) {
                case Read::Fail:
                    status(r->id, Code::Failure);
                    break;
                case Read::Whole:
                    reply(sftp::packet::Data{r->id, sftp::Bytes(data.begin(), data.end())});
                    break;
                case Read::Short:
                    reply(sftp::packet::Data{r->id, sftp::Bytes(data.begin(), data.begin() + 50)});
                    break;
            }
        });
        EXPECT_EQ(attempt, c.attempts.size());
        const auto warned = [&](int k) { return log.count(fmt::format("failed ({}/3)", k)); };
        // In a row that succeeds, all attempts but the last have failed: three attempts give two
        // failures. A row with an error has three.
        const std::size_t failures = c.error.empty() ? c.attempts.size() - 1 : 3;
        for (int k = 1; k <= 3; ++k) {
            // With two failures, "(1/3)" and "(2/3)" must each appear once and "(3/3)" not at all.
            // The exact count also catches a failure that is logged twice.
            EXPECT_EQ(warned(k), static_cast<std::size_t>(k) <= failures ? 1u : 0u) << k;
        }
        const auto temp = fmt::format("{}.download.0", local.string());
        EXPECT_NE(
            log.line_with("transfer remote `/src.bin` -> local `" + temp + "` at 0 failed (1/3)"),
            "")
            << log.text();
        // The temporary file must be gone either way: after success the data is under the target
        // name, after failure nothing is left.
        EXPECT_FALSE(fs::exists(temp));
        if (c.error.empty()) {
            ASSERT_TRUE(answer.ok) << answer.text;
            EXPECT_EQ(tolvarin::testing::read_file(local), data);
            EXPECT_EQ(events(ch).back(), "Finished");
        } else {
            ASSERT_FALSE(answer.ok);
            const auto message = answer.json()["message"].get<std::string>();
            EXPECT_TRUE(message.starts_with(c.error)) << message;
            EXPECT_FALSE(fs::exists(local));
            // A failed transfer reports its end through the command's error answer, so the channel
            // carries no closing event.
            EXPECT_EQ(events(ch), std::vector<std::string>{"Started"});
        }
    }
}

TEST_F(ScriptedTransfer, RemoteSourceWithoutSizeIsRefusedBeforeStarted) {
    const fs::path local = dir.path() / "got";
    const auto ch = app.new_channel_id();
    auto pending = app.start("sftp_download", args(ch, local, "/src.bin"));
    auto answer = serve(pending, [&](const sftp::Packet& p) {
        auto id = stat_id(p);
        // Any request other than a stat fails here, which proves that the source was never opened.
        ASSERT_TRUE(id) << "only the size is asked for";
        sftp::FileAttributes sizeless;
        sizeless.permissions = 0100644;
        reply(sftp::packet::Attrs{*id, sizeless});
    });
    EXPECT_EQ(answer.json()["message"], "Unknown error: [remote] get metadata: file size unknown");
    // The refusal comes before any visible effect: no Started event, and neither a target nor a
    // temporary file in the folder.
    EXPECT_TRUE(app.messages(ch).empty());
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// An upload whose server holds one reply while the stop arrives: during the existence test of
// the temporary name (before the copy begins) or at the pre-allocation's WRITE. Either way
// Started, then Stopped; no chunk is opened; the temporary file is removed.
TEST_F(ScriptedTransfer, StopBeforeTheCopyOrDuringPreAllocation) {
    ASSERT_TRUE(tolvarin::testing::write_file(dir.path() / "src.bin", std::string(300'000, 'y')));
    for (const bool at_exists : {true, false}) {
        SCOPED_TRACE(at_exists ? "before the copy" : "during pre-allocation");
        seen.clear();
        const auto ch = app.new_channel_id();
        auto pending = app.start("sftp_upload", args(ch, dir.path() / "src.bin", "/d/out.bin"));
        bool stopped = false;
        // The stop is sent from inside the script, so the peer sends nothing until it has been
        // answered. The stop must therefore complete without waiting for the server's held reply.
        const auto stop_now = [&] {
            auto stop = app.call("sftp_stop_transfer", Json{{"transferId", "t"}}, "main", 10s);
            EXPECT_EQ(stop.text, "null");
            stopped = true;
        };
        auto answer = serve(pending, [&](const sftp::Packet& p) {
            if (auto id = stat_id(p)) {
                // Only the first stat triggers the stop. The reply "no such file" then leaves the
                // temporary name free, so the upload goes on to create it.
                if (at_exists && !stopped) stop_now();  // answered once the stop waits
                status(*id, Code::NoSuchFile);
                return;
            }
            if (const auto* w = std::get_if<sftp::packet::Write>(&p)) {
                // In the first round the stop has already been sent, so the WRITE is confirmed. In
                // the second round the first WRITE triggers the stop and stays open, so the
                // transfer has to end without that reply.
                if (!stopped) {
                    stop_now();  // never answered
                    return;
                }
                status(w->id, Code::Ok);
                return;
            }
            if (const auto* r = std::get_if<sftp::packet::Remove>(&p)) {
                status(r->id, Code::Ok);
                return;
            }
            if (const auto* e = std::get_if<sftp::packet::Extended>(&p)) {
                status(e->id, Code::Ok);
                return;
            }
            (void)common(p);
        });
        // Without this check a round whose stat or WRITE never arrived would prove nothing about
        // stopping.
        ASSERT_TRUE(stopped);
        EXPECT_EQ(answer.text, "null");
        EXPECT_EQ(events(ch), (std::vector<std::string>{"Started", "Stopped"}));
        int creates = 0, chunk_opens = 0, removes = 0;
        for (const auto& p : seen) {
            if (const auto* o = std::get_if<sftp::packet::Open>(&p)) {
                EXPECT_EQ(o->filename, "/d/out.bin.download.0");
                // The conditional picks the counter to increment: the flags of the pre-allocating
                // OPEN count as a create, any others as a chunk being opened.
                ++(o->pflags == 0x2A ? creates : chunk_opens);
            }
            if (const auto* r = std::get_if<sftp::packet::Remove>(&p)) {
                EXPECT_EQ(r->filename, "/d/out.bin.download.0");
                ++removes;
            }
        }
        EXPECT_EQ(creates, 1) << "the copy begins even though the stop came first";
        EXPECT_EQ(chunk_opens, 0);
        EXPECT_EQ(removes, 1);
    }
}

// One chunk of 100 bytes uploaded: each attempt's WRITE and CLOSE statuses come from its row.
// A chunk counts only once the server has confirmed both, so a failed WRITE or a failed CLOSE
// is a failed attempt, logged with its count, and the next attempt opens handles of its own.
TEST_F(ScriptedTransfer, UploadChunkCountsOnlyOnceItsWriteAndCloseAreConfirmed) {
    ASSERT_TRUE(tolvarin::testing::write_file(dir.path() / "src.bin", std::string(100, 'u')));
    struct Attempt {
        // The statuses that the server gives to one attempt's WRITE and to the CLOSE that follows
        // it.
        Code write, close;
    };
    struct Case {
        const char* name;
        std::vector<Attempt> attempts;
        bool finishes;
    };
    const Case cases[] = {
        {"write, then close fail; the third succeeds",
         {{Code::Failure, Code::Ok}, {Code::Ok, Code::Failure}, {Code::Ok, Code::Ok}},
         true},
        {"three failed closes",
         {{Code::Ok, Code::Failure}, {Code::Ok, Code::Failure}, {Code::Ok, Code::Failure}},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tolvarin::testing::LogCapture log;
        seen.clear();
        const auto ch = app.new_channel_id();
        auto pending = app.start("sftp_upload", args(ch, dir.path() / "src.bin", "/d/out.bin"));
        std::size_t opened = 0;  // chunk handles "c1", "c2", ... one per attempt
        // Maps a handle to its row: "c2" gives 2, less one is index 1, the second attempt. "pre"
        // has no number, so the callers have to sort it out first.
        auto attempt_of = [](const std::string& handle) {
            return static_cast<std::size_t>(std::stoul(handle.substr(1))) - 1;
        };
        auto answer = serve(pending, [&](const sftp::Packet& p) {
            if (auto id = stat_id(p)) {
                status(*id, Code::NoSuchFile);  // neither the temporary name nor the target
                return;
            }
            if (const auto* o = std::get_if<sftp::packet::Open>(&p)) {
                reply(sftp::packet::HandleReply{
                    o->id, o->pflags == 0x2A ? "pre" : "c" + std::to_string(++opened)});
                return;
            }
            if (const auto* w = std::get_if<sftp::packet::Write>(&p)) {
                // Pre-allocation always succeeds here, so the rows are used up by chunk attempts
                // alone.
                if (w->handle == "pre") return status(w->id, Code::Ok);
                EXPECT_EQ(w->data.size(), 100u);
                // The checked access throws if a fourth handle "c4" ever appears, which fails the
                // test instead of reading past the rows.
                return status(w->id, c.attempts.at(attempt_of(w->handle)).write);
            }
            if (const auto* cl = std::get_if<sftp::packet::Close>(&p)) {
                if (cl->handle == "pre") return status(cl->id, Code::Ok);
                const auto& a = c.attempts.at(attempt_of(cl->handle));
                // A failed write leaves its handle to a background close: that one succeeds.
                return status(cl->id, a.write == Code::Ok ? a.close : Code::Ok);
            }
            if (const auto* r = std::get_if<sftp::packet::Rename>(&p))
                return status(r->id, Code::Ok);
            if (const auto* r = std::get_if<sftp::packet::Remove>(&p))
                return status(r->id, Code::Ok);
            ADD_FAILURE() << "an unexpected request";
        });
        // One handle per attempt shows that a retry does not go on with the handle of the failed
        // one.
        EXPECT_EQ(opened, c.attempts.size());
        const std::size_t failures = c.finishes ? c.attempts.size() - 1 : 3;
        for (std::size_t k = 1; k <= 3; ++k) {
            EXPECT_EQ(log.count(fmt::format("failed ({}/3)", k)), k <= failures ? 1u : 0u) << k;
        }
        if (c.finishes) {
            EXPECT_EQ(answer.text, "null");
            EXPECT_EQ(events(ch).back(), "Finished");
        } else {
            ASSERT_FALSE(answer.ok);
            // The third failure came from a CLOSE, yet it is reported as a write error, because
            // the close is part of confirming the write.
            EXPECT_EQ(answer.json()["message"], "Unknown error: write: Failure: scripted");
            EXPECT_EQ(events(ch), std::vector<std::string>{"Started"});
        }
    }
}

}  // namespace
}  // namespace tolvarin::file
