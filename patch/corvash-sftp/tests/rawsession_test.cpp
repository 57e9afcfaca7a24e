// Typed operations against a scripted server: which replies count as success, the server
// limits, open-handle accounting, and whole-directory reads.
#include "corvash/sftp/raw_session.hpp"

#include <gtest/gtest.h>

#include "corvash/sftp/session.hpp"
#include "support/scripted_peer.hpp"

namespace corvash::sftp {
namespace {

using namespace std::chrono_literals;
using testing::get;
using testing::LogCapture;

// Gives 0 for a packet without an id. The tests use it to address a reply to the request just
// read.
std::uint32_t id_of(const Packet& p) {
    return request_id(p).value_or(0);
}

// The session and the path are taken by value, so the coroutine frame keeps them alive while the
// operation waits. The tests pass temporaries, which are gone by the time the reply arrives. The
// wrappers below follow the same rule.
asio::awaitable<std::expected<Handle, client::Error>> open_of(std::shared_ptr<RawSftpSession> raw,
                                                              std::string path) {
    co_return co_await raw->open(std::move(path), kOpenRead, {});
}
asio::awaitable<std::expected<Handle, client::Error>> opendir_of(
    std::shared_ptr<RawSftpSession> raw, std::string path) {
    co_return co_await raw->opendir(std::move(path));
}
asio::awaitable<std::expected<void, client::Error>> close_of(std::shared_ptr<RawSftpSession> raw,
                                                             Handle h) {
    co_return co_await raw->close_handle(std::move(h));
}
asio::awaitable<std::expected<Bytes, client::Error>> read_of(std::shared_ptr<RawSftpSession> raw,
                                                             std::uint32_t len) {
    // Handle and offset are fixed, because the tests that use this vary nothing but the length.
    co_return co_await raw->read("h", 0, len);
}
// Goes through SftpSession, which runs the whole exchange of open, repeated reads and close. The
// wrappers above each send a single request.
asio::awaitable<std::expected<ReadDir, client::Error>> list_of(std::shared_ptr<SftpSession> s,
                                                               std::string path) {
    co_return co_await s->list_directory(std::move(path));
}

// Runs one operation and answers it with `answer`; returns the operation's error text or "ok".
enum class Op { Stat, Remove, Limits, Open };

// Folds operations with different result types into one string, so a single table can drive them.
// The value of a successful reply is dropped.
asio::awaitable<std::string> run_op(std::shared_ptr<RawSftpSession> raw, Op op) {
    auto text = [](const client::Error& e) { return client::debug_string(e); };
    switch (op) {
        case Op::Stat: {
            auto r = co_await raw->stat("/x");
            co_return r ? std::string("ok") : text(r.error());
        }
        case Op::Remove: {
            auto r = co_await raw->remove("/x");
            co_return r ? std::string("ok") : text(r.error());
        }
        case Op::Limits: {
            auto r = co_await raw->limits_request();
            co_return r ? std::string("ok") : text(r.error());
        }
        case Op::Open: {
            auto r = co_await raw->open("/x", kOpenRead, {});
            co_return r ? std::string("ok") : text(r.error());
        }
    }
    // Reached if op holds none of the listed values. Without it such a call would run off the end
    // of a coroutine that has to return a string.
    co_return std::string("?");
}

class RawSession : public testing::ScriptedPeerTest {};

TEST_F(RawSession, EachOperationAcceptsOnlyItsReplyKind) {
    // The id is 0 for now; the loop below puts in the id of the real request before sending.
    auto status = [](SftpStatusCode c, const char* msg) {
        return Packet(packet::Status{0, c, msg, "en"});
    };
    // A limits reply holds four 64-bit numbers. 28 bytes give three of them, 24 bytes, and leave 4
    // where the last needs 8, which is what the expected text says.
    Bytes limits28(28, 0);
    struct Row {
        const char* name;
        Op op;
        Packet answer;
        // A "*" stands for the request id, which is not known until the request has been read.
        std::string expected;
    } rows[] = {
        {"stat answered Ok", Op::Stat, status(SftpStatusCode::Ok, ""),
         "Status(Status { id: *, status_code: Ok, error_message: \"\", language_tag: \"en\" })"},
        {"stat of a missing path", Op::Stat, status(SftpStatusCode::NoSuchFile, "No such file"),
         "Status(Status { id: *, status_code: NoSuchFile, error_message: \"No such file\", "
         "language_tag: \"en\" })"},
        {"stat answered with data", Op::Stat, packet::Data{0, {}}, "UnexpectedPacket"},
        {"remove answered Ok", Op::Remove, status(SftpStatusCode::Ok, ""), "ok"},
        {"remove refused", Op::Remove, status(SftpStatusCode::PermissionDenied, "no"),
         "Status(Status { id: *, status_code: PermissionDenied, error_message: \"no\", "
         "language_tag: \"en\" })"},
        {"limits answered Ok", Op::Limits, status(SftpStatusCode::Ok, ""), "UnexpectedPacket"},
        {"limits too short", Op::Limits, packet::ExtendedReply{0, limits28},
         "UnexpectedBehavior(\"Bad message: only 4 bytes remaining, but 8 requested\")"},
        {"limits unsupported", Op::Limits, status(SftpStatusCode::OpUnsupported, "x"),
         "Status(Status { id: *, status_code: OpUnsupported, error_message: \"x\", "
         "language_tag: \"en\" })"},
        {"open answered Ok", Op::Open, status(SftpStatusCode::Ok, ""),
         "Status(Status { id: *, status_code: Ok, error_message: \"\", language_tag: \"en\" })"},
        {"open answered with attrs", Op::Open, packet::Attrs{0, {}}, "UnexpectedPacket"},
    };
    start();
    handshake();
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto fut = asio::co_spawn(pool_, run_op(raw_, row.op), asio::use_future);
        // The request has to be read before the reply can be built, because a reply with another
        // id would not reach this operation.
        std::uint32_t id = id_of(next_request());
        std::visit(
            [id](auto& p) {
                // Init and Version have no id member. The check is made at compile time for each
                // alternative, so the visitor also compiles for those two.
                if constexpr (requires { p.id; }) p.id = id;
            },
            row.answer);
        reply(row.answer);
        std::string got = get(fut);
        std::string want = row.expected;
        // Rows without a "*" are compared as they stand.
        if (auto star = want.find('*'); star != std::string::npos) {
            want.replace(star, 1, std::to_string(id));
        }
        EXPECT_EQ(got, want);
    }
}

// The count goes up when a handle arrives and down when a close is answered. At the limit, open
// and opendir fail on the client side, so their futures finish although the server is sent
// nothing.
TEST_F(RawSession, HandleLimitRefusesBeforeSendingAndCloseFreesASlot) {
    start();
    handshake();
    // Limits not named here keep their defaults.
    raw_->set_limits({.max_open_handles = 2});
    for (const char* h : {"h1", "h2"}) {
        auto fut = asio::co_spawn(pool_, open_of(raw_, "/f"), asio::use_future);
        reply(packet::HandleReply{id_of(next_request()), h});
        ASSERT_TRUE(get(fut));
    }
    EXPECT_EQ(raw_->open_handles(), 2u);
    auto third = asio::co_spawn(pool_, open_of(raw_, "/f"), asio::use_future);
    EXPECT_EQ(to_string(get(third).error()), "Limit exceeded: handle limit reached");
    auto dir = asio::co_spawn(pool_, opendir_of(raw_, "/d"), asio::use_future);
    // The text is compared exactly, and the one for opendir has a capital H where the one for open
    // has a small h.
    EXPECT_EQ(to_string(get(dir).error()), "Limit exceeded: Handle limit reached");
    EXPECT_FALSE(peer_->read_frame(200ms)) << "refused opens must send nothing";

    auto close = asio::co_spawn(pool_, close_of(raw_, "h1"), asio::use_future);
    reply(packet::Status{id_of(next_request()), SftpStatusCode::Ok, "", ""});
    ASSERT_TRUE(get(close));
    // Two handles less the one closed leaves 1, below the limit of 2, so the next open is sent
    // again.
    EXPECT_EQ(raw_->open_handles(), 1u);
    auto again = asio::co_spawn(pool_, open_of(raw_, "/f"), asio::use_future);
    reply(packet::HandleReply{id_of(next_request()), "h3"});
    EXPECT_TRUE(get(again));
}

TEST_F(RawSession, CloseAtZeroWarnsAndStaysZero) {
    // Created before the session starts, so the warning cannot be logged before something is there
    // to catch it.
    LogCapture log;
    start();
    handshake();
    auto close = asio::co_spawn(pool_, close_of(raw_, "stray"), asio::use_future);
    // The close is still sent and answered although the count is 0. The warning concerns the count
    // alone, and the caller sees success.
    reply(packet::Status{id_of(next_request()), SftpStatusCode::Ok, "", ""});
    ASSERT_TRUE(get(close));
    EXPECT_EQ(raw_->open_handles(), 0u);
    EXPECT_TRUE(log.has("attempt to close more handles than exist"));
}

TEST_F(RawSession, ReadLimitIsCheckedAndZeroMeansUnlimited) {
    start();
    handshake();
    raw_->set_limits({.max_read_len = 32768});
    // One byte over the limit of 32768. The refusal comes without a reply, so there is no request
    // to read here.
    auto big = asio::co_spawn(pool_, read_of(raw_, 32769), asio::use_future);
    EXPECT_EQ(to_string(get(big).error()), "Limit exceeded: read limit reached");
    raw_->set_limits({.max_read_len = 0});  // 0 is "no limit"
    auto any = asio::co_spawn(pool_, read_of(raw_, 1 << 20), asio::use_future);
    // Three bytes in answer to a request for 1048576 is a success: a reply shorter than the length
    // asked for is not an error.
    reply(packet::Data{id_of(next_request()), Bytes(3, 9)});
    EXPECT_EQ(get(any)->size(), 3u);
}

class Listing : public testing::ScriptedPeerTest {
  protected:
    void SetUp() override {
        ScriptedPeerTest::SetUp();
        start();
        handshake();
        // Built on raw_ itself, so a test can read the handle count of the raw session while it
        // lists through session_.
        session_ = std::make_shared<SftpSession>(raw_, ExtensionRecord{});
    }
    void TearDown() override {
        // Released before the base class tears down, since session_ was built on the raw session
        // that belongs to the base.
        session_.reset();
        ScriptedPeerTest::TearDown();
    }
    // Owner and group appear in the long name alone, as its third and fourth words, and the
    // attributes are left empty. The test below expects "deploy" and "staff" from it.
    static packet::File entry(const char* name) {
        return {name, std::string("-rw-r--r-- 1 deploy staff 0 Jan 1 00:00 ") + name, {}};
    }
    std::shared_ptr<SftpSession> session_;
};

// The replies hold a, b and then c with the two dot entries. The later batch goes in front and
// keeps its own order, which gives c, a, b.
TEST_F(Listing, LaterRepliesComeFirstAndDotsAreSkipped) {
    auto fut = asio::co_spawn(pool_, list_of(session_, "/d"), asio::use_future);
    reply(packet::HandleReply{id_of(next_request()), "dh"});
    reply(packet::Name{id_of(next_request()), {entry("a"), entry("b")}});
    reply(packet::Name{id_of(next_request()), {entry("c"), entry("."), entry("..")}});
    // Eof is how the server says that there are no more entries. It ends the reading and is not
    // reported as an error.
    reply(packet::Status{id_of(next_request()), SftpStatusCode::Eof, "", ""});
    // The listing is not ready until this close has been answered, so a test that waited for the
    // result first would hang.
    auto close = next_request();
    ASSERT_TRUE(std::holds_alternative<packet::Close>(close));
    reply(packet::Status{id_of(close), SftpStatusCode::Ok, "", ""});
    auto dir = get(fut);
    ASSERT_TRUE(dir);
    std::vector<std::string> names;
    while (auto e = dir->next_entry()) {
        EXPECT_EQ(e->attrs.user, "deploy");
        EXPECT_EQ(e->attrs.group, "staff");
        // This is the directory that was listed, without the name of the entry.
        EXPECT_EQ(*e->path, "/d");
        names.push_back(e->name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"c", "a", "b"}));
    EXPECT_EQ(raw_->open_handles(), 0u);
}

TEST_F(Listing, FailedReadClosesTheHandleBeforeReporting) {
    auto fut = asio::co_spawn(pool_, list_of(session_, "/d"), asio::use_future);
    reply(packet::HandleReply{id_of(next_request()), "dh"});
    reply(packet::Name{id_of(next_request()), {entry("a")}});
    reply(packet::Status{id_of(next_request()), SftpStatusCode::PermissionDenied, "denied", ""});
    auto close = next_request();
    ASSERT_TRUE(std::holds_alternative<packet::Close>(close)) << "the handle must not leak";
    // The close must name the handle from the opendir reply and no other.
    EXPECT_EQ(std::get<packet::Close>(close).handle, "dh");
    reply(packet::Status{id_of(close), SftpStatusCode::Ok, "", ""});
    auto dir = get(fut);
    ASSERT_FALSE(dir);
    // The caller gets the error of the failed read. The successful close after it does not hide
    // that error, and the entry already received is not returned.
    EXPECT_EQ(to_string(dir.error()), "Permission denied: denied");
    EXPECT_EQ(raw_->open_handles(), 0u);
}

}  // namespace
}  // namespace corvash::sftp
