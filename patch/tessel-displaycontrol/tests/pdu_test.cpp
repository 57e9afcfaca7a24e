// Display control: the range checks of a monitor entry, the wire form of both PDUs and the
// channel processor's handling of the server's capabilities.
#include "tessel/displaycontrol/pdu.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessel/core/codec.hpp"
#include "tessel/displaycontrol/client.hpp"

namespace tessel::displaycontrol {
namespace {

using V = std::vector<std::uint8_t>;

std::string field_of(const core::EncodeError& e) {
    const auto* f = std::get_if<core::InvalidField>(&e.kind());
    return f ? std::string{f->field} + ": " + std::string{f->reason} : e.to_string();
}

TEST(MonitorLayoutEntry, RangesAreChecked) {
    struct Case {
        std::uint32_t width, height;
        std::optional<std::uint32_t> scale;
        std::optional<std::pair<std::uint32_t, std::uint32_t>> physical;
        const char* error;  // null: accepted
    };
    const Case cases[] = {
        {8192, 200, {}, {}, nullptr},
        {198, 800, {}, {}, "Width: Monitor width is out of range"},
        {8194, 800, {}, {}, "Width: Monitor width is out of range"},
        {800, 8193, {}, {}, "Height: Monitor height is out of range"},
        {800, 199, {}, {}, "Height: Monitor height is out of range"},
        {800, 600, 100, {}, nullptr},
        {800, 600, 500, {}, nullptr},
        {800, 600, 99, {}, "DesktopScaleFactor: Desktop scale factor is out of range"},
        {800, 600, 501, {}, "DesktopScaleFactor: Desktop scale factor is out of range"},
        {800, 600, {}, std::pair{10u, 10'000u}, nullptr},
        {800, 600, {}, std::pair{9u, 100u}, "PhysicalWidth: Physical width is out of range"},
        {800, 600, {}, std::pair{100u, 10'001u}, "PhysicalHeight: Physical height is out of range"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        auto e = MonitorLayoutEntry::new_primary(c.width, c.height, c.scale, c.physical, c.width);
        if (c.error) {
            ASSERT_FALSE(e);
            EXPECT_EQ(field_of(e.error()), c.error);
        } else {
            ASSERT_TRUE(e) << e.error();
            EXPECT_TRUE(e->is_primary);
            EXPECT_EQ(e->desktop_scale_factor, c.scale.value_or(0));
            EXPECT_EQ(e->device_scale_factor, c.scale ? 100u : 0u);
        }
    }
    // Orientation follows the requested width: a square is portrait.
    EXPECT_EQ(MonitorLayoutEntry::new_primary(1000, 1000, {}, {}, 1000)->orientation, 90u);
    EXPECT_EQ(MonitorLayoutEntry::new_primary(1920, 1920, {}, {}, 1921)->orientation, 0u);
}

TEST(DisplayControlPdu, OneMonitorLayoutIs56Bytes) {
    auto entry = MonitorLayoutEntry::new_primary(1920, 1080, 150, std::pair{600u, 340u}, 1920);
    ASSERT_TRUE(entry);
    auto bytes = core::encode_vec(DisplayControlPdu{DisplayControlMonitorLayout{{*entry}}});
    ASSERT_TRUE(bytes) << bytes.error();
    const V want{2, 0, 0,    0, 56, 0, 0, 0, 40, 0,    0,   0, 1, 0,    0,   0, 1, 0,    0,
                 0, 0, 0,    0, 0,  0, 0, 0, 0,  0x80, 7,   0, 0, 0x38, 4,   0, 0, 0x58, 2,
                 0, 0, 0x54, 1, 0,  0, 0, 0, 0,  0,    150, 0, 0, 0,    100, 0, 0, 0};
    EXPECT_EQ(*bytes, want);

    V small(7);
    core::WriteCursor dst{small};
    auto r = DisplayControlPdu{DisplayControlMonitorLayout{{*entry}}}.encode(dst);
    ASSERT_FALSE(r);
    EXPECT_EQ(
        r.error().context(),
        "<tessel_displaycontrol::pdu::DisplayControlPdu as tessel_core::encode::Encode>::encode");
}

V caps_pdu(std::uint32_t n, std::uint32_t a, std::uint32_t b) {
    auto caps = DisplayControlCapabilities{n, a, b, 0};
    return *core::encode_vec(DisplayControlPdu{caps});
}

TEST(DisplayControlClient, CapabilitiesMakeItReadyAndAreChecked) {
    int calls = 0;
    DisplayControlClient client{[&](const DisplayControlCapabilities& c) {
        ++calls;
        EXPECT_EQ(c.max_monitor_area, 16u * 3840u * 2160u);
        return std::expected<dvc::DvcMessages, core::PduError>{dvc::DvcMessages{}};
    }};
    EXPECT_FALSE(client.ready());
    ASSERT_TRUE(client.process(3, caps_pdu(16, 3840, 2160)));
    EXPECT_TRUE(client.ready());
    EXPECT_EQ(calls, 1);

    struct Case {
        V pdu;
        const char* reason;
    };
    const Case bad[] = {{caps_pdu(1025, 1, 1), "Too many monitors"},
                        {caps_pdu(1, 16'385, 1), "Invalid monitor area factor"},
                        {V{5, 0, 0, 0, 20, 0, 0, 0, 1, 0, 0, 0}, nullptr}};
    for (const auto& c : bad) {
        DisplayControlClient fresh{nullptr};
        auto r = fresh.process(3, c.pdu);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().context(),
                  "<tessel_displaycontrol::client::DisplayControlClient as "
                  "tessel_dvc::DvcProcessor>::process::{{closure}}");
        const auto* src = r.error().source_as<core::DecodeError>();
        ASSERT_NE(src, nullptr);
        if (c.reason) {
            const auto* f = std::get_if<core::InvalidField>(&src->kind());
            ASSERT_NE(f, nullptr);
            EXPECT_EQ(f->reason, c.reason);
        } else {
            EXPECT_TRUE(std::holds_alternative<core::NotEnoughBytes>(src->kind()));
        }
        EXPECT_FALSE(fresh.ready());
    }
}

}  // namespace
}  // namespace tessel::displaycontrol
