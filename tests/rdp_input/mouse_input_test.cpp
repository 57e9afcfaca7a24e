// Reading rdp_mouse_input's `inputs`: the adjacently tagged form in any key order, what is
// refused with which text, and the operation each input becomes.
#include <gtest/gtest.h>

#include "core/strict_json.hpp"
#include "rdp/commands/input_commands.hpp"

namespace tolvarin::rdp {
namespace {

namespace ti = tessel::input;
using session::InputOperation;

std::expected<std::vector<InputOperation>, std::string> read(std::string_view json) {
    auto tree = core::parse_strict_json(json);
    if (!tree) return std::unexpected("parse: " + tree.error());
    auto inputs = read_mouse_inputs(*tree);
    if (!inputs) return std::unexpected(inputs.error());
    return session::mouse_operations(*inputs);
}

TEST(MouseInputReading, AcceptedFormsBecomeTheseOperations) {
    struct Case {
        const char* json;
        std::vector<InputOperation> ops;
    };
    using B = ti::PointerButton;
    const std::vector<Case> cases = {
        {R"([])", {}},
        {R"([{"event":"Pointer","data":{"x":640,"y":360}}])", {ti::MouseMove{640, 360}}},
        {R"([{"data":{"y":65535,"x":0},"event":"Pointer","other":1}])", {ti::MouseMove{0, 65535}}},
        {R"([{"event":"Button","data":{"button":"Left","pressed":true}}])",
         {ti::ButtonPressed{B::Left}}},
        {R"([{"event":"Button","data":{"button":"Right","pressed":false}}])",
         {ti::ButtonReleased{B::Right}}},
        {R"([{"event":"Button","data":{"button":"Middle","pressed":true}},
             {"event":"Button","data":{"button":"Back","pressed":true}},
             {"event":"Button","data":{"button":"Forward","pressed":false}}])",
         {ti::ButtonPressed{B::Middle}, ti::ButtonPressed{B::X1}, ti::ButtonReleased{B::X2}}},
        {R"([{"event":"Wheel","data":{"vertical":true,"rotation":-120}}])",
         {ti::WheelRotation{-120, true}}},
        {R"([{"event":"Wheel","data":{"vertical":false,"rotation":32767}},
             {"event":"Wheel","data":{"vertical":true,"rotation":-32768}}])",
         {ti::WheelRotation{32767, false}, ti::WheelRotation{-32768, true}}},
        {R"([["Pointer",{"x":1,"y":2}]])", {ti::MouseMove{1, 2}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto ops = read(c.json);
        ASSERT_TRUE(ops.has_value()) << ops.error();
        ASSERT_EQ(ops->size(), c.ops.size());
        for (std::size_t i = 0; i < c.ops.size(); ++i) {
            EXPECT_EQ((*ops)[i].index(), c.ops[i].index());
            std::visit(
                [&](const auto& got) {
                    using T = std::decay_t<decltype(got)>;
                    const auto& want = std::get<T>(c.ops[i]);
                    if constexpr (std::is_same_v<T, ti::MouseMove>) {
                        EXPECT_EQ(got.x, want.x);
                        EXPECT_EQ(got.y, want.y);
                    } else if constexpr (std::is_same_v<T, ti::WheelRotation>) {
                        EXPECT_EQ(got.rotation, want.rotation);
                        EXPECT_EQ(got.vertical, want.vertical);
                    } else if constexpr (std::is_same_v<T, ti::ButtonPressed> ||
                                         std::is_same_v<T, ti::ButtonReleased>) {
                        EXPECT_EQ(got.button, want.button);
                    }
                },
                (*ops)[i]);
        }
    }
}

TEST(MouseInputReading, RefusalsNameWhatWasExpected) {
    struct Case {
        const char* json;
        const char* text;
    };
    const std::vector<Case> cases = {
        {R"({})", "invalid type: map, expected a sequence"},
        {R"([3])", "invalid type: integer `3`, expected adjacently tagged enum MouseInput"},
        {R"([{"data":{"x":1,"y":2}}])", "missing field `event`"},
        {R"([{"event":"Pointer"}])", "missing field `data`"},
        {R"([{"event":"Jump","data":{}}])",
         "unknown variant `Jump`, expected one of `Pointer`, `Button`, `Wheel`"},
        {R"([{"event":"Pointer","event":"Pointer","data":{"x":1,"y":2}}])",
         "duplicate field `event`"},
        {R"([{"event":"Pointer","data":{"x":1,"y":2},"data":{"x":1,"y":2}}])",
         "duplicate field `data`"},
        {R"([{"event":"Pointer","data":{"x":1,"x":1,"y":2}}])", "duplicate field `x`"},
        {R"([{"event":"Pointer","data":{"x":1}}])", "missing field `y`"},
        {R"([{"event":"Pointer","data":{"x":65536,"y":0}}])",
         "invalid value: integer `65536`, expected u16"},
        {R"([{"event":"Pointer","data":{"x":-1,"y":0}}])",
         "invalid value: integer `-1`, expected u16"},
        {R"([{"event":"Pointer","data":[1,2]}])",
         "invalid type: sequence, expected struct variant MouseInput::Pointer"},
        {R"([{"event":"Button","data":{"button":"Up","pressed":true}}])",
         "unknown variant `Up`, expected one of `Left`, `Right`, `Middle`, `Back`, `Forward`"},
        {R"([{"event":"Button","data":{"button":"Left","pressed":1}}])",
         "invalid type: integer `1`, expected a boolean"},
        {R"([{"event":"Button","data":null}])",
         "invalid type: null, expected struct variant MouseInput::Button"},
        {R"([{"event":"Wheel","data":{"vertical":true,"rotation":32768}}])",
         "invalid value: integer `32768`, expected i16"},
        {R"([{"event":"Wheel","data":{"vertical":true,"rotation":-32769}}])",
         "invalid value: integer `-32769`, expected i16"},
        {R"([{"event":"Wheel","data":{"vertical":true,"rotation":1.5}}])",
         "invalid type: floating point `1.5`, expected i16"},
        {R"([{"event":"Wheel","data":{"rotation":1}}])", "missing field `vertical`"},
        {R"([{"event":"Wheel","data":{}}])", "missing field `vertical`"},
        {R"([["Pointer"]])",
         "invalid length 1, expected adjacently tagged enum MouseInput as [name, content]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto ops = read(c.json);
        ASSERT_FALSE(ops.has_value());
        EXPECT_EQ(ops.error(), c.text);
    }
}

}  // namespace
}  // namespace tolvarin::rdp
