// Keyboard and mouse input of a session: the payloads the input commands read and send to the
// loop, and the loop's input step, which applies them to the session's input database and
// writes the events that change the remote state as fast-path input PDUs.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "rdp/connection/session_error.hpp"
#include "rdp/session/output_handler.hpp"
#include "tessel/input/database.hpp"
#include "tessel/pdu/fast_path/fast_path_input.hpp"

namespace tolvarin::rdp::session {

// One change of input state: the unit the commands send and the database applies.
using tessel::input::InputOperation;
using tessel::input::PointerButton;
using tessel::input::Scancode;
using InputDatabase = tessel::input::Database;
using tessel::pdu::fast_path::FastPathInputEvent;

enum class MouseButton : std::uint8_t { Left, Right, Middle, Back, Forward };
struct MousePointer {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
};
struct MouseButtonChange {
    MouseButton button = MouseButton::Left;
    bool pressed = false;
};
struct MouseWheel {
    bool vertical = true;
    std::int16_t rotation = 0;
};

// One entry of rdp_mouse_input's `inputs`: {"event": "Pointer"|"Button"|"Wheel", "data": {...}}.
struct MouseInput {
    using Button = MouseButton;
    using Pointer = MousePointer;
    using ButtonChange = MouseButtonChange;
    using Wheel = MouseWheel;
    std::variant<Pointer, ButtonChange, Wheel> value;
};

// The scancode convention of rdp_keyboard_input: the set-1 code in the low byte, 0xE000 and
// above an extended key (the bits between are not looked at).
[[nodiscard]] InputOperation keyboard_operation(std::uint16_t scancode, bool pressed);
// One operation per input, in order; nothing merged, dropped or clamped.
[[nodiscard]] InputOperation mouse_operation(const MouseInput& input);
[[nodiscard]] std::vector<InputOperation> mouse_operations(std::span<const MouseInput> inputs);

// The largest wheel rotation one event can carry (a nine-bit two's-complement field).
inline constexpr int WHEEL_UNITS_MIN = -256;
inline constexpr int WHEEL_UNITS_MAX = 255;

// Wheel events whose rotation does not fit one event become several events of the same
// direction and position whose rotations sum to it; every other event is kept as it is.
[[nodiscard]] std::vector<FastPathInputEvent> split_wheel_events(
    std::span<const FastPathInputEvent> events);

// The events as fast-path input PDUs of at most 255 events each, in order, each in a buffer of
// exactly its size. An event that does not encode fails with an encode error.
[[nodiscard]] std::expected<std::vector<std::vector<std::uint8_t>>, tessel::session::SessionError>
encode_input_pdus(std::span<const FastPathInputEvent> events);

// The loop's input step for SessionCommand::Input and SessionCommand::ReleaseInputs: the
// session's input database (state.input) applies the message, and its events go out as response
// frames through the output handler, and with the server pointer enabled the drawn pointer follows
// the first mouse event. The caller has checked that the stage and the image are present. Errors:
// "process input: [encode error] encode error", "process input: " and the pointer's error, and the
// output handler's errors.
[[nodiscard]] boost::asio::awaitable<std::expected<OutputVerdict, RdpSessionError>> process_input(
    SessionView view, std::vector<InputOperation> operations);
[[nodiscard]] boost::asio::awaitable<std::expected<OutputVerdict, RdpSessionError>>
process_release_inputs(SessionView view);

}  // namespace tolvarin::rdp::session
