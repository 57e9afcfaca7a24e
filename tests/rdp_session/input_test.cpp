// The input step: operations through the session's input database into fast-path input PDUs
// on the write queue, byte for byte, with the drawn pointer following the first mouse event.
#include "rdp/session/input.hpp"

#include <gtest/gtest.h>

#include "session_fixture.hpp"
#include "support/hex_text.hpp"

namespace tolvarin::rdp::session {
namespace {

using testing::Bytes;
using testing::SessionFixture;
using tolvarin::testing::from_hex;
namespace ti = tessel::input;

MouseInput pointer(std::uint16_t x, std::uint16_t y) {
    return {MouseInput::Pointer{x, y}};
}
MouseInput button(MouseInput::Button b, bool pressed) {
    return {MouseInput::ButtonChange{b, pressed}};
}
MouseInput wheel(bool vertical, std::int16_t rotation) {
    return {MouseInput::Wheel{vertical, rotation}};
}

// Runs one message through the input step and returns what went to the server.
std::vector<Bytes> run(SessionFixture& f, const std::vector<InputOperation>& ops) {
    auto verdict = f.run(process_input(f.view(), ops));
    EXPECT_TRUE(verdict.has_value()) << (verdict ? "" : verdict.error().to_string());
    return f.written();
}

TEST(InputStep, MessagesBecomeTheseBytes) {
    using B = MouseInput::Button;
    struct Case {
        const char* name;
        std::vector<std::vector<InputOperation>> before;  // earlier messages, output ignored
        std::vector<InputOperation> message;
        std::vector<const char*> pdus;
    };
    const std::vector<Case> cases = {
        {"left press at the start position",
         {},
         {mouse_operation(button(B::Left, true))},
         {"04 09 20 00 90 00 00 00 00"}},
        {"plain key pressed", {}, {keyboard_operation(0x1E, true)}, {"04 04 00 1E"}},
        {"plain key released",
         {{keyboard_operation(0x1E, true)}},
         {keyboard_operation(0x1E, false)},
         {"04 04 01 1E"}},
        {"extended key pressed", {}, {keyboard_operation(0xE01D, true)}, {"04 04 02 1D"}},
        {"extended key released",
         {{keyboard_operation(0xE01D, true)}},
         {keyboard_operation(0xE01D, false)},
         {"04 04 03 1D"}},
        {"E1 prefix bits are not looked at",
         {},
         {keyboard_operation(0xE11D, true)},
         {"04 04 02 1D"}},
        {"bits below E000 give a plain key",
         {},
         {keyboard_operation(0x011D, true)},
         {"04 04 00 1D"}},
        {"held key pressed again is released first",
         {{keyboard_operation(0x1E, true)}},
         {keyboard_operation(0x1E, true)},
         {"08 06 01 1E 00 1E"}},
        {"left pressed twice reaches the server once",
         {{mouse_operation(button(B::Left, true))}},
         {mouse_operation(button(B::Left, true)), mouse_operation(button(B::Left, false))},
         {"04 09 20 00 10 00 00 00 00"}},
        {"release of a button not held sends nothing",
         {},
         {mouse_operation(button(B::Right, false))},
         {}},
        {"back and forward are the extended buttons at the last position",
         {{mouse_operation(pointer(3, 4))}},
         {mouse_operation(button(B::Back, true)), mouse_operation(button(B::Back, false)),
          mouse_operation(button(B::Forward, true)), mouse_operation(button(B::Forward, false))},
         {"10 1E 40 01 80 03 00 04 00 40 01 00 03 00 04 00 40 02 80 03 00 04 00 40 02 00 03 00 "
          "04 00"}},
        {"vertical wheel -120",
         {},
         {mouse_operation(wheel(true, -120))},
         {"04 09 20 88 03 00 00 00 00"}},
        {"horizontal wheel 120",
         {},
         {mouse_operation(wheel(false, 120))},
         {"04 09 20 78 04 00 00 00 00"}},
        {"a zero rotation still sends",
         {},
         {mouse_operation(wheel(true, 0))},
         {"04 09 20 00 02 00 00 00 00"}},
        {"a wheel turn of 300 is split into 255 and 45",
         {},
         {mouse_operation(wheel(true, 300))},
         {"08 10 20 FF 02 00 00 00 00 20 2D 02 00 00 00 00"}},
        {"a wheel turn of -300 is split into -256 and -44",
         {},
         {mouse_operation(wheel(true, -300))},
         {"08 10 20 00 03 00 00 00 00 20 D4 03 00 00 00 00"}},
        {"first move to the start position sends nothing",
         {},
         {mouse_operation(pointer(0, 0))},
         {}},
        {"a move to the position just sent sends nothing",
         {{mouse_operation(pointer(7, 9))}},
         {mouse_operation(pointer(7, 9))},
         {}},
        {"a move", {}, {mouse_operation(pointer(0x102, 0x304))}, {"04 09 20 00 08 02 01 04 03"}},
        {"an empty message sends nothing", {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionFixture f;
        for (const auto& m : c.before) (void)run(f, m);
        std::vector<Bytes> expected;
        for (const char* p : c.pdus) expected.push_back(from_hex(p));
        EXPECT_EQ(run(f, c.message), expected);
    }
}

TEST(InputStep, EventCountAndLengthFieldForms) {
    struct Case {
        const char* name;
        std::vector<InputOperation> ops;
        std::size_t size;
        const char* head;  // the first bytes of the PDU
    };
    auto keys = [](std::size_t n) {
        std::vector<InputOperation> ops;
        for (std::size_t i = 0; i < n; ++i)
            ops.push_back(keyboard_operation(static_cast<std::uint16_t>(i + 1), true));
        return ops;
    };
    auto moves = [](std::size_t n) {
        std::vector<InputOperation> ops;
        for (std::size_t i = 0; i < n; ++i)
            ops.push_back(ti::MouseMove{static_cast<std::uint16_t>(i + 1), 1});
        return ops;
    };
    // 62 keys and the count byte make 125 bytes; one move (7) and 59 keys (118) make 126.
    auto mixed = moves(1);
    for (auto& k : keys(59)) mixed.push_back(k);
    const std::vector<Case> cases = {
        {"15 events: the count is in the header", keys(15), 32, "3C 20"},
        {"16 events: a count byte follows the length", keys(16), 35, "00 23 10"},
        {"125 bytes of events and count: one length byte", keys(62), 127, "00 7F 3E"},
        {"126 bytes of events and count: two length bytes", mixed, 129, "00 80 81 3C"},
        {"18 mouse events", moves(18), 130, "00 80 82 12"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionFixture f;
        auto pdus = run(f, c.ops);
        ASSERT_EQ(pdus.size(), 1u);
        EXPECT_EQ(pdus[0].size(), c.size);
        const auto head = from_hex(c.head);
        EXPECT_EQ(Bytes(pdus[0].begin(), pdus[0].begin() + static_cast<long>(head.size())), head);
    }
}

// 255 events fit one PDU; more continue in further PDUs instead of ending the session.
TEST(InputStep, MoreThan255EventsGoOutAsSeveralPdusInOrder) {
    for (const std::size_t n : {255u, 256u, 511u}) {
        SCOPED_TRACE(n);
        SessionFixture f;
        std::vector<InputOperation> ops;
        for (std::size_t i = 0; i < n; ++i)
            ops.push_back(mouse_operation(wheel(true, static_cast<std::int16_t>(i % 200))));
        auto pdus = run(f, ops);
        ASSERT_EQ(pdus.size(), (n + 254) / 255);
        std::size_t seen = 0;
        for (const auto& pdu : pdus) {
            tessel::core::ReadCursor cursor{pdu};
            auto decoded = tessel::pdu::fast_path::FastPathInput::decode(cursor);
            ASSERT_TRUE(decoded.has_value());
            for (const auto& e : decoded->events()) {
                const auto& m = std::get<tessel::pdu::input::MousePdu>(e);
                EXPECT_EQ(m.number_of_wheel_rotation_units, static_cast<std::int16_t>(seen % 200));
                ++seen;
            }
        }
        EXPECT_EQ(seen, n);
    }
}

TEST(InputStep, WheelSplitsSumToTheRotation) {
    for (const int r : {-32768, -257, -256, 255, 256, 511, 32767}) {
        SCOPED_TRACE(r);
        const std::vector<FastPathInputEvent> one = {tessel::pdu::input::MousePdu{
            tessel::pdu::input::PTRFLAGS_HWHEEL, static_cast<std::int16_t>(r), 5, 6}};
        const auto parts = split_wheel_events(one);
        int sum = 0;
        for (const auto& e : parts) {
            const auto& m = std::get<tessel::pdu::input::MousePdu>(e);
            EXPECT_GE(m.number_of_wheel_rotation_units, WHEEL_UNITS_MIN);
            EXPECT_LE(m.number_of_wheel_rotation_units, WHEEL_UNITS_MAX);
            EXPECT_EQ(m.flags, tessel::pdu::input::PTRFLAGS_HWHEEL);
            EXPECT_EQ(m.x_position, 5);
            sum += m.number_of_wheel_rotation_units;
        }
        EXPECT_EQ(sum, r);
    }
}

TEST(InputStep, ReleaseLetsGoOfButtonsThenKeys) {
    SessionFixture f;
    (void)run(
        f, {mouse_operation(pointer(2, 3)), mouse_operation(button(MouseInput::Button::Left, true)),
            keyboard_operation(0xE01D, true)});
    ASSERT_TRUE(f.run(process_release_inputs(f.view())).has_value());
    EXPECT_EQ(f.written(), std::vector<Bytes>{from_hex("08 0B 20 00 10 02 00 03 00 03 1D")});
    EXPECT_TRUE(run(f, {mouse_operation(button(MouseInput::Button::Left, false))}).empty());
    ASSERT_TRUE(f.run(process_release_inputs(f.view())).has_value());
    EXPECT_TRUE(f.written().empty());
}

TEST(InputStep, DrawnPointerFollowsTheFirstMouseEventOnly) {
    struct Case {
        const char* name;
        bool server_pointer;
        std::vector<InputOperation> message;
        std::uint16_t x, y;  // image's pointer position afterwards
    };
    const std::vector<Case> cases = {
        {"first mouse event's position, not the later move",
         true,
         {mouse_operation(button(MouseInput::Button::Left, true)),
          mouse_operation(pointer(10, 10))},
         5,
         5},
        {"a keyboard-only message leaves it", true, {keyboard_operation(0x1E, true)}, 1, 1},
        {"without the server pointer it stays", false, {mouse_operation(pointer(10, 10))}, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionFixture f(64, 64, c.server_pointer);
        (void)run(f, {mouse_operation(pointer(5, 5))});
        ASSERT_TRUE(f.state->decoded_image->set_pointer_position(1, 1).has_value());
        (void)run(f, c.message);
        EXPECT_EQ(f.state->decoded_image->pointer_x(), c.x);
        EXPECT_EQ(f.state->decoded_image->pointer_y(), c.y);
    }
}

TEST(InputStep, AGoneWriterEndsTheStep) {
    SessionFixture f;
    f.close_writer();
    auto r = f.run(process_input(f.view(), std::vector{keyboard_operation(0x1E, true)}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "writer task closed");
}

}  // namespace
}  // namespace tolvarin::rdp::session
