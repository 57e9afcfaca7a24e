// g++ 12 reports asio's coroutine frame allocator as mismatched when frames are inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "rdp/commands/input_commands.hpp"

#include <array>
#include <limits>

#include <fmt/format.h>

#include "command/request_reader.hpp"
#include "rdp/commands/commands.hpp"
#include "rdp/commands/manager.hpp"

namespace tolvarin::rdp {

namespace {

namespace asio = boost::asio;
namespace reader = command::reader;
using command::CommandCall;
using command::CommandFailure;
using command::CommandResult;
using core::StrictJson;
using session::MouseInput;

constexpr std::array<std::string_view, 3> kEventNames = {"Pointer", "Button", "Wheel"};
constexpr std::array<std::string_view, 3> kExpected = {"struct variant MouseInput::Pointer",
                                                       "struct variant MouseInput::Button",
                                                       "struct variant MouseInput::Wheel"};
constexpr std::array<std::string_view, 5> kButtonNames = {"Left", "Right", "Middle", "Back",
                                                          "Forward"};

reader::Read<void> read_bool(const StrictJson& v, bool& out) {
    if (v.kind() != StrictJson::Kind::Boolean)
        return std::unexpected(reader::invalid_type(v, "a boolean"));
    out = v.boolean();
    return {};
}

reader::Read<void> read_i16(const StrictJson& v, std::int16_t& out) {
    constexpr std::int64_t lo = std::numeric_limits<std::int16_t>::min();
    constexpr std::int64_t hi = std::numeric_limits<std::int16_t>::max();
    if (v.kind() == StrictJson::Kind::Unsigned) {
        if (v.unsigned_value() > static_cast<std::uint64_t>(hi))
            return std::unexpected(
                fmt::format("invalid value: integer `{}`, expected i16", v.unsigned_value()));
        out = static_cast<std::int16_t>(v.unsigned_value());
        return {};
    }
    if (v.kind() == StrictJson::Kind::Integer) {
        if (v.integer() < lo || v.integer() > hi)
            return std::unexpected(
                fmt::format("invalid value: integer `{}`, expected i16", v.integer()));
        out = static_cast<std::int16_t>(v.integer());
        return {};
    }
    return std::unexpected(reader::invalid_type(v, "i16"));
}

reader::Read<void> read_button(const StrictJson& v, MouseInput::Button& out) {
    auto idx = reader::enum_name(v, kButtonNames, "MouseButton");
    if (!idx) return std::unexpected(idx.error());
    out = static_cast<MouseInput::Button>(*idx);
    return {};
}

reader::Read<MouseInput> read_content(std::size_t index, const StrictJson* content) {
    if (content == nullptr) return std::unexpected(std::string("missing field `data`"));
    MouseInput input;
    reader::Read<void> r;
    switch (index) {
        case 0: {
            MouseInput::Pointer p;
            const std::array fields = {reader::field_into("x", true, p.x),
                                       reader::field_into("y", true, p.y)};
            r = reader::record(*content, fields, kExpected[0]);
            input.value = p;
            break;
        }
        case 1: {
            MouseInput::ButtonChange b;
            const std::array fields = {
                reader::Field{"button", true,
                              [&b](const StrictJson& v) { return read_button(v, b.button); }},
                reader::Field{"pressed", true,
                              [&b](const StrictJson& v) { return read_bool(v, b.pressed); }}};
            r = reader::record(*content, fields, kExpected[1]);
            input.value = b;
            break;
        }
        default: {
            MouseInput::Wheel w;
            const std::array fields = {
                reader::Field{"vertical", true,
                              [&w](const StrictJson& v) { return read_bool(v, w.vertical); }},
                reader::Field{"rotation", true,
                              [&w](const StrictJson& v) { return read_i16(v, w.rotation); }}};
            r = reader::record(*content, fields, kExpected[2]);
            input.value = w;
            break;
        }
    }
    if (!r) return std::unexpected(r.error());
    return input;
}

reader::Read<std::size_t> variant_index(const StrictJson& tag) {
    if (!tag.is_string()) return std::unexpected(reader::invalid_type(tag, "a variant name"));
    for (std::size_t i = 0; i < kEventNames.size(); ++i)
        if (kEventNames[i] == tag.string()) return i;
    return std::unexpected(reader::unknown_variant(tag.string(), kEventNames));
}

CommandResult failure(command::CommandError e) {
    return std::unexpected(CommandFailure(std::move(e)));
}

asio::awaitable<CommandResult> queue(std::shared_ptr<CommandCall> call, std::string id,
                                     SessionCommand command) {
    auto manager = call->state<RdpManager>();
    auto queued = co_await queue_input(*manager, std::move(id), std::move(command));
    if (!queued) co_return failure(std::move(queued.error()));
    co_return shell::OrderedJson(nullptr);
}

asio::awaitable<CommandResult> rdp_keyboard_input(std::shared_ptr<CommandCall> call, std::string id,
                                                  std::uint16_t scancode, bool pressed) {
    SessionCommand command{SessionCommand::Input{{session::keyboard_operation(scancode, pressed)}}};
    co_return co_await queue(std::move(call), std::move(id), std::move(command));
}

asio::awaitable<CommandResult> rdp_mouse_input(std::shared_ptr<CommandCall> call, std::string id,
                                               std::vector<MouseInput> inputs) {
    SessionCommand command{SessionCommand::Input{session::mouse_operations(inputs)}};
    co_return co_await queue(std::move(call), std::move(id), std::move(command));
}

asio::awaitable<CommandResult> rdp_inputs_release(std::shared_ptr<CommandCall> call,
                                                  std::string id) {
    SessionCommand command{SessionCommand::ReleaseInputs{}};
    co_return co_await queue(std::move(call), std::move(id), std::move(command));
}

}  // namespace

std::expected<MouseInput, std::string> read_mouse_input(const StrictJson& value) {
    if (value.is_array()) {
        const auto& items = value.items();
        if (items.size() != 2)
            return std::unexpected(fmt::format(
                "invalid length {}, expected adjacently tagged enum MouseInput as [name, content]",
                items.size()));
        auto idx = variant_index(items[0]);
        if (!idx) return std::unexpected(idx.error());
        return read_content(*idx, &items[1]);
    }
    if (!value.is_object())
        return std::unexpected(reader::invalid_type(value, "adjacently tagged enum MouseInput"));
    const StrictJson* tag = nullptr;
    const StrictJson* data = nullptr;
    for (const auto& [key, member] : value.members()) {
        if (key == "event") {
            if (tag) return std::unexpected(std::string("duplicate field `event`"));
            tag = &member;
        } else if (key == "data") {
            if (data) return std::unexpected(std::string("duplicate field `data`"));
            data = &member;
        }
    }
    if (!tag) return std::unexpected(std::string("missing field `event`"));
    auto idx = variant_index(*tag);
    if (!idx) return std::unexpected(idx.error());
    return read_content(*idx, data);
}

std::expected<std::vector<MouseInput>, std::string> read_mouse_inputs(const StrictJson& value) {
    if (!value.is_array()) return std::unexpected(reader::invalid_type(value, "a sequence"));
    std::vector<MouseInput> out;
    out.reserve(value.items().size());
    for (const auto& item : value.items()) {
        auto input = read_mouse_input(item);
        if (!input) return std::unexpected(std::move(input.error()));
        out.push_back(*input);
    }
    return out;
}

// Keys, buttons, wheel turns and their release all reach one session's input queue: one lane.
constexpr std::string_view kInputLane = "rdp input";
constexpr std::string_view kTarget = "tolvarin_desktop_lib::rdp";

void declare_input_commands(command::Registry& r) {
    using command::value;
    const auto id = command::shown(value<std::string>("id"));
    r.add(command::ordered(
        command::task("rdp_keyboard_input", command::failures_logged(kTarget), &rdp_keyboard_input,
                      id, value<std::uint16_t>("scancode"), value<bool>("pressed")),
        kInputLane, {command::value_key("id")}));
    r.add(command::ordered(
        command::task("rdp_mouse_input", command::failures_logged(kTarget), &rdp_mouse_input, id,
                      command::strict<std::vector<MouseInput>>("inputs", &read_mouse_inputs)),
        kInputLane, {command::value_key("id")}));
    r.add(command::ordered(command::task("rdp_inputs_release", command::failures_logged(kTarget),
                                         &rdp_inputs_release, id),
                           kInputLane, {command::value_key("id")}));
}

}  // namespace tolvarin::rdp
