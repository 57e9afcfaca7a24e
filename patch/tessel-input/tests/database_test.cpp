#include "tessel/input/database.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tessel::input {
namespace {

using pdu::fast_path::KeyboardEvent;
using pdu::fast_path::UnicodeEvent;
using pdu::input::MousePdu;
using pdu::input::MouseXPdu;
using Events = std::vector<FastPathInputEvent>;
using Ops = std::vector<InputOperation>;

constexpr Scancode kA{0x1E, false};
constexpr Scancode kRightCtrl{0x1D, true};

Events run(Database& db, const Ops& ops) {
    return db.apply(ops).to_vector();
}

TEST(Database, AppliesOperationsAsTheStateRequires) {
    struct Case {
        const char* what;
        Ops ops;
        Events events;
    };
    const std::vector<Case> cases = {
        {"first move to the origin sends nothing", {MouseMove{0, 0}}, {}},
        {"move then same place again",
         {MouseMove{5, 6}, MouseMove{5, 6}},
         {MousePdu{0x0800, 0, 5, 6}}},
        {"left pressed twice then released",
         {ButtonPressed{PointerButton::Left}, ButtonPressed{PointerButton::Left},
          ButtonReleased{PointerButton::Left}},
         {MousePdu{0x9000, 0, 0, 0}, MousePdu{0x1000, 0, 0, 0}}},
        {"release of a button not held", {ButtonReleased{PointerButton::Right}}, {}},
        {"middle and right",
         {ButtonPressed{PointerButton::Middle}, ButtonPressed{PointerButton::Right},
          ButtonReleased{PointerButton::Middle}, ButtonReleased{PointerButton::Right}},
         {MousePdu{0xC000, 0, 0, 0}, MousePdu{0xA000, 0, 0, 0}, MousePdu{0x4000, 0, 0, 0},
          MousePdu{0x2000, 0, 0, 0}}},
        {"back and forward at the stored position",
         {MouseMove{7, 8}, ButtonPressed{PointerButton::X1}, ButtonReleased{PointerButton::X1},
          ButtonPressed{PointerButton::X2}, ButtonReleased{PointerButton::X2}},
         {MousePdu{0x0800, 0, 7, 8}, MouseXPdu{0x8001, 7, 8}, MouseXPdu{0x0001, 7, 8},
          MouseXPdu{0x8002, 7, 8}, MouseXPdu{0x0002, 7, 8}}},
        {"wheel always sends, even zero",
         {WheelRotation{-120, true}, WheelRotation{120, false}, WheelRotation{0, true}},
         {MousePdu{0x0200, -120, 0, 0}, MousePdu{0x0400, 120, 0, 0}, MousePdu{0x0200, 0, 0, 0}}},
        {"key pressed twice sends release then press",
         {KeyPressed{kA}, KeyPressed{kA}},
         {KeyboardEvent{0x00, 0x1E}, KeyboardEvent{0x01, 0x1E}, KeyboardEvent{0x00, 0x1E}}},
        {"extended key",
         {KeyPressed{kRightCtrl}, KeyReleased{kRightCtrl}, KeyReleased{kRightCtrl}},
         {KeyboardEvent{0x02, 0x1D}, KeyboardEvent{0x03, 0x1D}}},
        {"characters, one above U+FFFF",
         {UnicodeKeyPressed{U'é'}, UnicodeKeyPressed{U'\U0001F600'},
          UnicodeKeyReleased{U'\U0001F600'}, UnicodeKeyReleased{U'x'}},
         {UnicodeEvent{0, 0x00E9}, UnicodeEvent{0, 0xD83D}, UnicodeEvent{0, 0xDE00},
          UnicodeEvent{1, 0xD83D}, UnicodeEvent{1, 0xDE00}}},
        {"character pressed again",
         {UnicodeKeyPressed{U'a'}, UnicodeKeyPressed{U'a'}},
         {UnicodeEvent{0, 'a'}, UnicodeEvent{1, 'a'}, UnicodeEvent{0, 'a'}}},
    };
    for (const auto& c : cases) {
        Database db;
        EXPECT_EQ(run(db, c.ops), c.events) << c.what;
    }
}

TEST(Database, ScancodesFollowTheExtendedConvention) {
    EXPECT_EQ(Scancode::from_u16(0xE01D), (Scancode{0x1D, true}));
    EXPECT_EQ(Scancode::from_u16(0xE11D), (Scancode{0x1D, true}));
    EXPECT_EQ(Scancode::from_u16(0x011D), (Scancode{0x1D, false}));
}

TEST(Database, ReleaseAllReleasesButtonsKeysThenCharacters) {
    Database db;
    (void)db.apply(Ops{MouseMove{5, 5}, KeyPressed{kRightCtrl}, KeyPressed{kA},
                       ButtonPressed{PointerButton::X2}, ButtonPressed{PointerButton::Left},
                       UnicodeKeyPressed{U'z'}, UnicodeKeyPressed{U'b'}});
    EXPECT_EQ(db.release_all().to_vector(),
              (Events{MousePdu{0x1000, 0, 5, 5}, MouseXPdu{0x0002, 5, 5}, KeyboardEvent{0x01, 0x1E},
                      KeyboardEvent{0x03, 0x1D}, UnicodeEvent{1, 'b'}, UnicodeEvent{1, 'z'}}));
    EXPECT_FALSE(db.is_button_pressed(PointerButton::Left));
    EXPECT_EQ(db.x(), 5);
    EXPECT_TRUE(db.release_all().empty());
    EXPECT_TRUE(run(db, {ButtonReleased{PointerButton::Left}}).empty());
}

TEST(EventList, KeepsTwoInlineAndGrowsOnTheHeap) {
    EventList list;
    list.push_back(KeyboardEvent{0, 1});
    list.push_back(KeyboardEvent{0, 2});
    EXPECT_FALSE(list.on_heap());
    list.push_back(KeyboardEvent{0, 3});
    EXPECT_TRUE(list.on_heap());
    EXPECT_EQ(list.to_vector(),
              (Events{KeyboardEvent{0, 1}, KeyboardEvent{0, 2}, KeyboardEvent{0, 3}}));
}

TEST(Database, ProducesEventsThatEncodeIntoOneFastPathPdu) {
    Database db;
    auto events = db.apply(Ops{ButtonPressed{PointerButton::Left}});
    auto pdu = pdu::fast_path::FastPathInput::make(events.view());
    ASSERT_TRUE(pdu);
    std::vector<std::uint8_t> out(pdu->size());
    core::WriteCursor w{out};
    ASSERT_TRUE(pdu->encode(w));
    EXPECT_EQ(out, (std::vector<std::uint8_t>{0x04, 0x09, 0x20, 0x00, 0x90, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace tessel::input
