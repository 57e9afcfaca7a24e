// g++ 12 reports asio's coroutine frame allocator as mismatched when frames are inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "rdp/session/input.hpp"

#include <algorithm>

#include "tessel/core/cursor.hpp"

namespace tolvarin::rdp::session {

namespace {

namespace pin = tessel::pdu::input;
namespace fp = tessel::pdu::fast_path;
using tessel::session::SessionError;

PointerButton map_button(MouseInput::Button b) {
    switch (b) {
        case MouseInput::Button::Left:
            return PointerButton::Left;
        case MouseInput::Button::Right:
            return PointerButton::Right;
        case MouseInput::Button::Middle:
            return PointerButton::Middle;
        case MouseInput::Button::Back:
            return PointerButton::X1;
        case MouseInput::Button::Forward:
            return PointerButton::X2;
    }
    return PointerButton::Left;
}

bool is_wheel(const pin::MousePdu& m) noexcept {
    return (m.flags & (pin::PTRFLAGS_WHEEL | pin::PTRFLAGS_HWHEEL)) != 0;
}

RdpSessionError input_error(const SessionError& e) {
    return RdpSessionError::caused(RdpSessionError::Kind::Protocol, "process input",
                                   core::ErrorSource(e));
}

using InputResult = std::expected<OutputVerdict, RdpSessionError>;

boost::asio::awaitable<InputResult> send_events(SessionView view, tessel::input::EventList list) {
    std::vector<StageOutput> outputs;
    if (list.empty()) co_return co_await output_handler(view, std::move(outputs));

    const auto events = split_wheel_events(list.view());
    auto pdus = encode_input_pdus(events);
    if (!pdus) co_return InputResult(std::unexpect, input_error(pdus.error()));
    outputs.reserve(pdus->size() + 1);
    for (auto& pdu : *pdus)
        outputs.emplace_back(tessel::session::stage_output::ResponseFrame{std::move(pdu)});

    auto& state = view.state;
    // The stage keeps its own copy of the connection's enable_server_pointer.
    if (state.active_stage && state.decoded_image &&
        state.active_stage->fast_path().graphics().enable_server_pointer) {
        // Only the first pointer event of the message moves the drawn pointer.
        const auto first = std::ranges::find_if(events, [](const FastPathInputEvent& e) {
            return std::holds_alternative<pin::MousePdu>(e) ||
                   std::holds_alternative<pin::MouseXPdu>(e);
        });
        if (first != events.end()) {
            std::uint16_t x = 0;
            std::uint16_t y = 0;
            if (const auto* m = std::get_if<pin::MousePdu>(&*first)) {
                x = m->x_position;
                y = m->y_position;
            } else {
                const auto& mx = std::get<pin::MouseXPdu>(*first);
                x = mx.x_position;
                y = mx.y_position;
            }
            auto rect = state.active_stage->set_pointer_position(*state.decoded_image, x, y);
            if (!rect) co_return InputResult(std::unexpect, input_error(rect.error()));
            if (*rect) outputs.emplace_back(tessel::session::stage_output::GraphicsUpdate{**rect});
        }
    }
    co_return co_await output_handler(view, std::move(outputs));
}

}  // namespace

InputOperation keyboard_operation(std::uint16_t scancode, bool pressed) {
    const Scancode key = Scancode::from_u16(scancode);
    if (pressed) return tessel::input::KeyPressed{key};
    return tessel::input::KeyReleased{key};
}

InputOperation mouse_operation(const MouseInput& input) {
    struct Visitor {
        InputOperation operator()(const MouseInput::Pointer& p) const {
            return tessel::input::MouseMove{p.x, p.y};
        }
        InputOperation operator()(const MouseInput::ButtonChange& b) const {
            if (b.pressed) return tessel::input::ButtonPressed{map_button(b.button)};
            return tessel::input::ButtonReleased{map_button(b.button)};
        }
        InputOperation operator()(const MouseInput::Wheel& w) const {
            return tessel::input::WheelRotation{w.rotation, w.vertical};
        }
    };
    return std::visit(Visitor{}, input.value);
}

std::vector<InputOperation> mouse_operations(std::span<const MouseInput> inputs) {
    std::vector<InputOperation> out;
    out.reserve(inputs.size());
    for (const auto& i : inputs) out.push_back(mouse_operation(i));
    return out;
}

std::vector<FastPathInputEvent> split_wheel_events(std::span<const FastPathInputEvent> events) {
    std::vector<FastPathInputEvent> out;
    out.reserve(events.size());
    for (const auto& e : events) {
        const auto* m = std::get_if<pin::MousePdu>(&e);
        if (!m || !is_wheel(*m) ||
            (m->number_of_wheel_rotation_units >= WHEEL_UNITS_MIN &&
             m->number_of_wheel_rotation_units <= WHEEL_UNITS_MAX)) {
            out.push_back(e);
            continue;
        }
        // The wire field holds nine bits; larger turns go out as full steps plus the rest.
        int rest = m->number_of_wheel_rotation_units;
        const int step = rest > 0 ? WHEEL_UNITS_MAX : WHEEL_UNITS_MIN;
        while (rest > WHEEL_UNITS_MAX || rest < WHEEL_UNITS_MIN) {
            pin::MousePdu part = *m;
            part.number_of_wheel_rotation_units = static_cast<std::int16_t>(step);
            out.emplace_back(part);
            rest -= step;
        }
        if (rest != 0) {
            pin::MousePdu part = *m;
            part.number_of_wheel_rotation_units = static_cast<std::int16_t>(rest);
            out.emplace_back(part);
        }
    }
    return out;
}

std::expected<std::vector<std::vector<std::uint8_t>>, SessionError> encode_input_pdus(
    std::span<const FastPathInputEvent> events) {
    std::vector<std::vector<std::uint8_t>> pdus;
    pdus.reserve((events.size() + fp::MAX_INPUT_EVENTS - 1) / fp::MAX_INPUT_EVENTS);
    // A PDU carries at most 255 events: more go out as further PDUs, in order.
    for (std::size_t at = 0; at < events.size(); at += fp::MAX_INPUT_EVENTS) {
        const auto chunk = events.subspan(at, std::min(fp::MAX_INPUT_EVENTS, events.size() - at));
        auto pdu = fp::FastPathInput::make(chunk);
        if (!pdu)
            return std::unexpected(SessionError::encode("encode error", std::move(pdu.error())));
        std::vector<std::uint8_t> bytes(pdu->size());
        tessel::core::WriteCursor cursor{bytes};
        if (auto ok = pdu->encode(cursor); !ok)
            return std::unexpected(SessionError::encode("encode error", std::move(ok.error())));
        pdus.push_back(std::move(bytes));
    }
    return pdus;
}

boost::asio::awaitable<InputResult> process_input(SessionView view,
                                                  std::vector<InputOperation> operations) {
    auto events = view.state.input.apply(operations);
    co_return co_await send_events(view, std::move(events));
}

boost::asio::awaitable<InputResult> process_release_inputs(SessionView view) {
    auto events = view.state.input.release_all();
    co_return co_await send_events(view, std::move(events));
}

}  // namespace tolvarin::rdp::session
