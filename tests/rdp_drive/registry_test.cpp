// The drive registry: ids, display names and every way a mount completes, through the
// processor's device announce responses.
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "rdp_drive/drive_peer.hpp"
#include "support/log_capture.hpp"

namespace tolvarin::rdp::drive::testing {
namespace {

namespace fs = std::filesystem;
using Result = std::expected<DriveEntry, drive::DriveError>;

// Built as the server would send it: four header bytes, the device id and a status, where 0
// accepts the drive and an error status such as 0xC0000022 rejects it.
Bytes announce_response(std::uint32_t device_id, std::uint32_t result) {
    Bytes m{0x72, 0x44, 0x72, 0x64};
    put_u32(m, device_id);
    put_u32(m, result);
    return m;
}

TEST(DriveDisplayName, LastComponentCutToThirtyTwoCharacters) {
    const std::string forty(40, 'a');
    // 33 characters in 35 bytes, as é takes two bytes in UTF-8. The cut must count characters: the
    // expected name keeps one whole é and is 33 bytes long, where a cut at 32 bytes would split
    // it.
    const std::string accented = std::string(31, 'e') + "éé";
    struct Case {
        fs::path folder;
        std::string name;
    };
    // A trailing slash must not hide the last component. The root, an empty path and a name that
    // is not valid UTF-8 fall back to DRIVE.
    const std::vector<Case> cases{
        {"/", "DRIVE"},
        {"/data/share", "share"},
        {"/data/share/", "share"},
        {"/data/" + forty, std::string(32, 'a')},
        {"/data/" + accented, std::string(31, 'e') + "é"},
        {"/data/\xff\xfe", "DRIVE"},
        {"", "DRIVE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder.string());
        EXPECT_EQ(drive_display_name(c.folder), c.name);
    }
}

TEST(DriveRegistry, DeviceIdsAreNeverReused) {
    auto [registry, cleanup] = DriveRegistry::make();
    EXPECT_EQ(registry->announce_drive("/a").device_id, 1u);
    EXPECT_EQ(registry->announce_drive("/b").device_id, 2u);
    // The highest id is removed on purpose: numbering derived from the entries still present would
    // hand out 2 again.
    ASSERT_TRUE(registry->remove_mount(2));
    EXPECT_EQ(registry->announce_drive("/c").device_id, 3u);
    EXPECT_EQ(*registry->root_for_device(3), fs::path("/c"));
    EXPECT_EQ(registry->root_for_device(2), nullptr);
}

// Gives each test a peer and a one-shot reply channel. A test moves the sender into
// register_mount(), plays the server's answer through the peer and then looks at the receiver.
class MountCompletion : public ::testing::Test {
  protected:
    boost::asio::io_context io;
    DrivePeer peer;
    // Built from io's executor, so io has to be declared before it.
    std::pair<MountReply::Sender, MountReply::Receiver> slot = MountReply::make(io.get_executor());
    // The reply, when one was sent, without waiting.
    std::optional<Result> reply() {
        // Stays empty when no reply was sent, which keeps "no answer" apart from an answer that
        // holds an error.
        std::optional<Result> out;
        // The receiver and the result are passed as parameters rather than captured, since
        // captures live in the lambda object and not in the coroutine frame.
        auto wait = [](MountReply::Receiver& rx,
                       std::optional<Result>& result) -> boost::asio::awaitable<void> {
            auto v = co_await rx.receive();
            if (v) result.emplace(std::move(*v));
        };
        boost::asio::co_spawn(io, wait(slot.second, out), boost::asio::detached);
        // Returns as soon as the coroutine finishes; 200 ms is only the upper limit.
        io.run_for(std::chrono::milliseconds(200));
        return out;
    }
};

TEST_F(MountCompletion, AcceptedAnswersTheWaiterWithTheEntry) {
    auto announced = peer.registry().register_mount(peer.root(), std::move(slot.first));
    EXPECT_TRUE(peer.send(announce_response(announced.device_id, 0)).empty());
    auto r = reply();
    // Two layers are checked: the optional says a reply came, the expected inside says it was a
    // success.
    ASSERT_TRUE(r && r->has_value());
    EXPECT_EQ((*r)->device_id, announced.device_id);
    EXPECT_EQ(*(*r)->path, peer.root());
    EXPECT_NE(peer.registry().root_for_device(announced.device_id), nullptr);
}

TEST_F(MountCompletion, RejectedAnswersTheErrorAndLeavesNoEntry) {
    tolvarin::testing::LogCapture log;
    auto announced = peer.registry().register_mount(peer.root(), std::move(slot.first));
    (void)peer.send(announce_response(announced.device_id, 0xC0000022));
    auto r = reply();
    ASSERT_TRUE(r && !r->has_value());
    // The id in the text is the session name "s1" that DrivePeer gives its backend.
    EXPECT_EQ(r->error().to_string(),
              "Unknown error: server rejected drive mount: status=STATUS_ACCESS_DENIED, id: s1");
    EXPECT_EQ(peer.registry().root_for_device(announced.device_id), nullptr);
    EXPECT_EQ(log.count("Server rejected drive mount: device_id="), 1u);
}

TEST_F(MountCompletion, LateAcceptanceQueuesTheDriveForWithdrawal) {
    auto announced = peer.registry().register_mount(peer.root(), std::move(slot.first));
    // Closed before the server answers, so the acceptance finds a waiter that can no longer
    // receive. The id then goes to the cleanup receiver, because the server now has a drive that
    // nobody claimed.
    slot.second.close();  // the command gave up
    (void)peer.send(announce_response(announced.device_id, 0));
    EXPECT_EQ(peer.cleanup().try_recv(), announced.device_id);
}

TEST_F(MountCompletion, ADriveNamedAtStartStaysServedOnceAccepted) {
    // The peer's drive was announced at start, with no waiter.
    (void)peer.send(announce_response(peer.device(), 0));
    (void)peer.send(announce_response(peer.device(), 0));  // a repeated answer too
    EXPECT_NE(peer.registry().root_for_device(peer.device()), nullptr);
    EXPECT_EQ(peer.create("", OPEN, DIRECTORY_FILE).status(), S_SUCCESS);
    // A missing waiter alone must not count as an abandoned mount, or drives named at start would
    // be withdrawn as soon as they were accepted.
    EXPECT_FALSE(peer.cleanup().try_recv());
}

TEST_F(MountCompletion, NoWaiterAndNoEntryOnlyLogs) {
    tolvarin::testing::LogCapture log;
    (void)peer.send(announce_response(77, 0));
    EXPECT_EQ(log.count("complete_mount: no pending state for device_id=77"), 1u);
}

TEST_F(MountCompletion, SessionEndDrainsPendingReplies) {
    auto announced = peer.registry().register_mount(peer.root(), std::move(slot.first));
    // Hands over the waiting senders keyed by device id and leaves the registry with none, so a
    // second call comes back empty.
    auto pending = peer.registry().take_pending();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_TRUE(pending.contains(announced.device_id));
    EXPECT_TRUE(peer.registry().take_pending().empty());
}

}  // namespace
}  // namespace tolvarin::rdp::drive::testing
