#include "rdp/session/input.hpp"

namespace tolvarin::rdp::session {

InputOperation keyboard_operation(std::uint16_t scancode, bool pressed) {
    const Scancode key = Scancode::from_u16(scancode);
    if (pressed) return tessel::input::KeyPressed{key};
    return tessel::input::KeyReleased{key};
}

InputOperation mouse_operation(const MouseInput& input) {
    (void)input;
    return tessel::input::MouseMove{};
}

std::vector<InputOperation> mouse_operations(std::span<const MouseInput> inputs) {
    std::vector<InputOperation> out;
    out.reserve(inputs.size());
    for (const auto& i : inputs) out.push_back(mouse_operation(i));
    return out;
}

std::vector<FastPathInputEvent> split_wheel_events(std::span<const FastPathInputEvent> events) {
    return {events.begin(), events.end()};
}

std::expected<std::vector<std::vector<std::uint8_t>>, tessel::session::SessionError>
encode_input_pdus(std::span<const FastPathInputEvent>) {
    return std::unexpected(tessel::session::SessionError::general("not built yet"));
}

std::expected<OutputVerdict, command::CommandError> process_input(SessionView&, InputDatabase&,
                                                                  std::span<const InputOperation>) {
    return std::unexpected(command::CommandError::internal_error("process input: not built yet"));
}
std::expected<OutputVerdict, command::CommandError> process_release_inputs(SessionView&,
                                                                           InputDatabase&) {
    return std::unexpected(command::CommandError::internal_error("process input: not built yet"));
}

}  // namespace tolvarin::rdp::session
