// Device-list changes of a running session through the channel set: the announce of a drive
// mounted after the start (a time name for an older server's non-ASCII name, made once) and
// the remove of one withdrawn.
#include <typeindex>

#include <gtest/gtest.h>

#include "rdp/drive/mounts.hpp"
#include "rdp_drive/drive_peer.hpp"

namespace tolvarin::rdp::drive::testing {
namespace {

constexpr std::uint16_t RDPDR_CHANNEL = 1004;

Bytes server_announce(std::uint16_t minor) {
    Bytes m{0x72, 0x44, 0x6E, 0x49, 1, 0, static_cast<std::uint8_t>(minor), 0};
    put_u32(m, 7);
    return m;
}

// The channel payload of the framed bytes (TPKT, X.224, MCS and the channel header skipped):
// the bytes after the 8-byte channel PDU header at the end of the frame's headers.
std::string payload_text(const Bytes& frame, std::size_t payload_size) {
    return std::string(frame.end() - static_cast<long>(payload_size), frame.end());
}

TEST(DriveMounts, AnnounceAndRemoveDuringASession) {
    tessel::svc::StaticChannelSet channels;
    EXPECT_EQ(mount_device_bytes(channels, 5, "x").error().to_string(),
              "Unknown error: Rdpdr SVC not available");

    auto [registry, cleanup] = DriveRegistry::make();
    auto rdpdr =
        std::make_unique<tessel::rdpdr::Rdpdr>("PC", tessel::rdpdr::rdpdr_client_capabilities_new(),
                                               std::make_unique<DriveBackend>("s1", registry));
    rdpdr->with_drives(std::nullopt);
    auto* processor = rdpdr.get();
    channels.insert(std::move(rdpdr));
    ASSERT_TRUE(
        channels.attach_channel_id(std::type_index(typeid(tessel::rdpdr::Rdpdr)), RDPDR_CHANNEL));
    channels.set_user_channel_id(1001);
    (void)processor->process(server_announce(12));

    const auto announced = registry->announce_drive("/data/Zweitë");
    auto bytes = mount_device_bytes(channels, announced.device_id, announced.name);
    ASSERT_TRUE(bytes.has_value());
    // Announced under one time name, in the list and in the message alike.
    const auto* entry = processor->devices().find(announced.device_id);
    ASSERT_NE(entry, nullptr);
    const std::string listed = entry->display_name();
    EXPECT_EQ(listed.rfind("Driver-", 0), 0u) << listed;
    EXPECT_EQ(payload_text(*bytes, listed.size() + 1), listed + std::string(1, '\0'));

    auto removal = unmount_device_bytes(channels, announced.device_id);
    ASSERT_TRUE(removal.has_value());
    EXPECT_FALSE(removal->empty());
    EXPECT_EQ(processor->devices().find(announced.device_id), nullptr);
    auto again = unmount_device_bytes(channels, announced.device_id);
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(again->empty()) << "a device the processor does not list sends nothing";
}

}  // namespace
}  // namespace tolvarin::rdp::drive::testing
