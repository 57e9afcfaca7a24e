// The session's drive steps on an offline session whose active stage holds a real
// device-redirection processor and drive backend: what is written to the server for a mount,
// an unmount and a ghost's clean-up, what the commands are answered, and what a resize in
// progress or a closed writer changes.
#include "rdp/session/drives.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "rdp/drive/backend.hpp"
#include "rdp/session/reactivation.hpp"
#include "session_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "tessel/rdpdr/capabilities.hpp"
#include "tessel/rdpdr/rdpdr.hpp"

namespace tolvarin::rdp::session {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Where the device-redirection messages start in what is written: after the X.224, MCS and
// channel headers, the shared header's component and packet id.
const Bytes ANNOUNCE{0x72, 0x44, 0x41, 0x44};
// Both constants begin with the same two component bytes and differ in the third, 0x41 against
// 0x4D, so a search for one header cannot match the other.
const Bytes REMOVE{0x72, 0x44, 0x4D, 0x44};

// A plain substring search: it ignores where the part lies, so the tests need not know how long
// the transport headers in front of it are.
bool holds(const Bytes& frame, const Bytes& part) {
    return std::search(frame.begin(), frame.end(), part.begin(), part.end()) != frame.end();
}

// The loop's writes, straight into the fixture's write queue.
struct QueueIo final : LoopIo {
    // Only a reference is kept, so the sender must outlive this object. In the fixture it does,
    // because the queue belongs to the base class.
    explicit QueueIo(const WriteQueueSender& w) : writes(w) {}
    // Completes at once with a closed result, so a step that waited for a frame here would end
    // instead of hanging the test.
    boost::asio::awaitable<ReactivationWait> next_frame(
        std::chrono::steady_clock::time_point) override {
        co_return ReactivationWait{WaitClosed{}};
    }
    // Hands back the result of the push, which is how a drive step learns that the writer no
    // longer takes bytes.
    bool write(Bytes bytes) override { return writes.push(std::move(bytes)); }
    void emit_desktop_size(std::uint16_t, std::uint16_t) override {}
    void replay(std::vector<tessel::async::Pdu>) override {}
    const WriteQueueSender& writes;
};

// An offline session with one drive channel. The session state gets a pointer to the loop_io
// member, so a fixture object must stay where it was built. The members below are initialised
// before the constructor body runs, which is why it can already use loop_io and folder.
struct Drives : testing::SessionFixture {
    Drives() {
        state->loop_io = &loop_io;
        // The registry comes with the receiving end of its clean-up queue. The fixture keeps that
        // end so that a test can read the ids of withdrawn mounts itself.
        auto [made, cleanup] = drive::DriveRegistry::make();
        registry = made;
        cleanup_rx.emplace(std::move(cleanup));
        auto& channels = state->active_stage->static_channels();
        // The backend shares the fixture's registry, so what the processor learns from a server
        // answer shows up in the registry the tests inspect.
        auto processor = std::make_unique<tessel::rdpdr::Rdpdr>(
            "PC", tessel::rdpdr::rdpdr_client_capabilities_new(),
            std::make_unique<drive::DriveBackend>("s1", registry));
        processor->with_drives(std::nullopt);
        // The processor has to be in the set before the ids are attached: the one id is meant for
        // this one channel.
        channels.insert(std::move(processor));
        const std::uint16_t ids[] = {1004};
        channels.attach_channel_ids(ids);
        channels.set_user_channel_id(1007);
        fs::create_directories(folder);
    }

    // Looked up by type and dereferenced unchecked, which holds because the constructor inserted
    // the processor.
    tessel::rdpdr::Rdpdr& rdpdr() {
        return *state->active_stage->static_channels().get<tessel::rdpdr::Rdpdr>();
    }
    // The server's answer to the announce of `device`.
    void server_answers(std::uint32_t device, std::uint32_t result) {
        // Four header bytes, then both values with the low byte first: device 1 becomes 01 00 00
        // 00 and result 0xC0000022 becomes 22 00 00 C0.
        Bytes m{0x72, 0x44, 0x72, 0x64};
        for (const std::uint32_t v : {device, result})
            for (int i = 0; i < 4; ++i) m.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        // The message goes straight into the processor, past the write queue, and must not produce
        // a response of its own.
        auto out = rdpdr().process(m);
        ASSERT_TRUE(out.has_value());
        EXPECT_TRUE(out->empty());
    }

    // Two separate outcomes: `step` tells whether the loop may go on, `reply` is what the waiting
    // command gets. A refused mount can fail the second while the first succeeds.
    struct Mount {
        MountReply::Receiver reply;
        std::expected<void, RdpSessionError> step;
    };
    // The receiver moves into the returned value, so the command counts as waiting for as long as
    // the test keeps that value.
    Mount mount(const fs::path& path) {
        auto [tx, rx] = MountReply::make(io.get_executor());
        auto step = drive_mount(*state, *registry, SessionCommand::DriveMount{path, std::move(tx)});
        return Mount{std::move(rx), std::move(step)};
    }
    // The unmount's answer; the step's own result in `step`.
    std::expected<void, RdpSessionError> unmount(
        std::uint32_t device, std::expected<void, RdpSessionError>* step = nullptr) {
        // Being settled is checked before receiving, because a finished receive would not show
        // whether the answer was there right away.
        auto [tx, rx] = CommandReply::make(io.get_executor());
        auto r =
            drive_unmount(*state, *registry, SessionCommand::DriveUnmount{device, std::move(tx)});
        if (step) *step = r;
        EXPECT_TRUE(rx.settled()) << "an unmount is answered at once";
        auto answer = run(rx.receive());
        // An empty result means that no answer came at all. It becomes an error with its own text,
        // so it cannot pass for a successful unmount.
        if (!answer)
            return std::unexpected(
                RdpSessionError::make(RdpSessionError::Kind::Drive, "unanswered"));
        return *answer;
    }

    QueueIo loop_io{queue.first};
    tolvarin::testing::TempDir dir;
    // Built from `dir`, so it must be declared after it. The space and the length of the name
    // matter to the short-name check.
    fs::path folder = dir.path() / "Work Files";
    std::shared_ptr<drive::DriveRegistry> registry;
    std::optional<drive::CleanupReceiver> cleanup_rx;
};

TEST(DriveSteps, AMountIsAnnouncedAndAnsweredByTheServer) {
    Drives d;
    auto m = d.mount(d.folder);
    ASSERT_TRUE(m.step.has_value());
    auto written = d.written();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_TRUE(holds(written[0], ANNOUNCE));
    // "Work Files" loses its space and is cut to seven characters, which with the closing zero
    // fills eight bytes.
    EXPECT_TRUE(holds(written[0], Bytes{'W', 'o', 'r', 'k', 'F', 'i', 'l', 0}))
        << "the short name is the drive's own";
    EXPECT_FALSE(m.reply.settled()) << "the reply waits for the server";
    d.server_answers(1, 0);
    // Two layers: the outer one says that a reply arrived, the inner one whether the mount
    // succeeded.
    auto entry = d.run(m.reply.receive());
    ASSERT_TRUE(entry && entry->has_value());
    EXPECT_EQ((*entry)->device_id, 1u);
    EXPECT_EQ((*entry)->name, "Work Files");
    EXPECT_EQ(*(*entry)->path, d.folder);
    // Compares pointers, not text: the registry and the reply share one path object.
    EXPECT_EQ(d.registry->root_for_device(1), (*entry)->path);

    // A rejection answers the command and leaves nothing.
    auto refused = d.mount(d.folder);
    // Each call to written() takes what has been queued since the last one, so this counts the
    // second announce alone. The same folder may be mounted twice and gets the next id, 2.
    ASSERT_EQ(d.written().size(), 1u);
    d.server_answers(2, 0xC0000022);
    auto error = d.run(refused.reply.receive());
    ASSERT_TRUE(error && !error->has_value());
    EXPECT_EQ(error->error().message(),
              "server rejected drive mount: status=STATUS_ACCESS_DENIED, id: s1");
    EXPECT_EQ(d.registry->root_for_device(2), nullptr);
    // The count of 1 is the first mount, which the rejection of the second leaves alone.
    EXPECT_EQ(d.registry->mount_count(), 1u);
}

TEST(DriveSteps, UnmountsOfKnownUnknownAndLocalOnlyDrives) {
    Drives d;
    // The reply is never read, but `m` has to stay alive: with its receiver gone, the server's
    // answer would turn the drive into a ghost and queue its clean-up.
    auto m = d.mount(d.folder);
    d.server_answers(1, 0);
    (void)d.written();
    // Announcing on the registry directly goes round the processor, so only the local side knows
    // this drive.
    const auto local_only = d.registry->announce_drive(d.folder).device_id;  // never announced

    auto unknown = d.unmount(9);
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().code(), "not-found");
    EXPECT_EQ(unknown.error().message(), "drive device_id=9");

    EXPECT_TRUE(d.unmount(local_only).has_value());
    EXPECT_TRUE(d.written().empty()) << "the server never knew that drive";
    EXPECT_EQ(d.registry->root_for_device(local_only), nullptr);

    tolvarin::testing::LogCapture log;
    EXPECT_TRUE(d.unmount(1).has_value());
    auto written = d.written();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_TRUE(holds(written[0], REMOVE));
    EXPECT_EQ(d.registry->mount_count(), 0u);
    EXPECT_EQ(log.count("Drive unmounted: device_id=1, id: s1"), 1u);
    EXPECT_EQ(d.unmount(1).error().message(), "drive device_id=1") << "gone for good";
}

// While a resize holds the session's channel output back, a mount is refused and leaves no
// trace; an unmount is answered at once and its message waits with the rest.
TEST(DriveSteps, AResizeInProgressRefusesMountsAndHoldsUnmounts) {
    Drives d;
    auto m = d.mount(d.folder);
    d.server_answers(1, 0);
    (void)d.written();
    d.state->resize.suppress = true;

    auto refused = d.mount(d.folder);
    // A refusal is the command's failure, not the session's: the step succeeds and the loop runs
    // on.
    ASSERT_TRUE(refused.step.has_value());
    auto answer = d.run(refused.reply.receive());
    ASSERT_TRUE(answer && !answer->has_value());
    EXPECT_EQ(answer->error().message(), "drive mount rejected: resize in progress, please retry");
    EXPECT_EQ(d.registry->mount_count(), 1u);
    EXPECT_EQ(d.registry->root_for_device(2), nullptr);

    EXPECT_TRUE(d.unmount(1).has_value());
    EXPECT_TRUE(d.written().empty());
    // The removal is parked here in full, as the frame that would otherwise have been written.
    ASSERT_EQ(d.state->resize.deferred_svc.size(), 1u);
    EXPECT_TRUE(holds(d.state->resize.deferred_svc[0], REMOVE));
}

TEST(DriveSteps, AClosedWriterFailsTheCommandAndEndsTheLoop) {
    Drives d;
    auto kept = d.mount(d.folder);
    d.server_answers(1, 0);
    // Closed only after drive 1 was accepted, so both a new mount and an existing drive meet the
    // closed writer.
    d.close_writer();

    auto m = d.mount(d.folder);
    ASSERT_FALSE(m.step.has_value()) << "the loop ends";
    auto answer = d.run(m.reply.receive());
    ASSERT_TRUE(answer && !answer->has_value());
    // rfind from position 0 is a prefix test. The cause that follows the prefix is left open.
    EXPECT_EQ(answer->error().message().rfind("drive mount PDU send failed: ", 0), 0u)
        << answer->error().message();
    EXPECT_EQ(d.registry->root_for_device(2), nullptr);

    // Starts out as success, so the check below proves that the unmount step itself reported the
    // failure.
    std::expected<void, RdpSessionError> step;
    auto unmounted = d.unmount(1, &step);
    EXPECT_FALSE(step.has_value());
    ASSERT_FALSE(unmounted.has_value());
    EXPECT_EQ(unmounted.error().message().rfind("drive unmount PDU send failed: ", 0), 0u);
    EXPECT_NE(d.registry->root_for_device(1), nullptr) << "a removal not sent keeps the drive";
}

// A mount whose command stopped waiting before the server accepted it is withdrawn again.
TEST(DriveSteps, AGhostIsWithdrawnByTheCleanUp) {
    Drives d;
    tolvarin::testing::LogCapture log;
    {
        // Leaving this block destroys the receiver while the announce is still unanswered, which
        // is what makes the mount a ghost.
        auto m = d.mount(d.folder);
        (void)d.written();
    }  // the command gave up
    d.server_answers(1, 0);
    // The id is queued by the time the server's answer has been processed, so no waiting is
    // needed. The test then plays the loop's part and passes it to the clean-up step.
    auto queued = d.cleanup_rx->try_recv();
    ASSERT_TRUE(queued.has_value());
    EXPECT_EQ(*queued, 1u);
    drive_cleanup_unmount(*d.state, *d.registry, *queued);
    auto written = d.written();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_TRUE(holds(written[0], REMOVE));
    EXPECT_EQ(d.registry->mount_count(), 0u);
    EXPECT_EQ(log.count("rdp drive cleanup-unmount sent for ghost mount: device_id=1, id: s1"), 1u);

    // One the processor no longer lists only loses its local entry.
    const auto local_only = d.registry->announce_drive(d.folder).device_id;
    drive_cleanup_unmount(*d.state, *d.registry, local_only);
    EXPECT_TRUE(d.written().empty());
    EXPECT_EQ(d.registry->mount_count(), 0u);
    EXPECT_EQ(log.count("rdpdr unaware of device_id=" + std::to_string(local_only) +
                        ", dropping local entry, id: s1"),
              1u);
}

}  // namespace
}  // namespace tolvarin::rdp::session
