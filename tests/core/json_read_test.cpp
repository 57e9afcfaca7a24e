// The depth-limited JSON reader: the limit holds for arrays and objects alike, a text far past
// it is refused without a crash, and both readers (the plain and the strict one) agree.
#include "core/json_read.hpp"

#include <string>

#include <gtest/gtest.h>

#include "core/strict_json.hpp"

namespace tolvarin::core {
namespace {

// `depth` nested arrays, or objects with one member "k", around the number 1.
std::string nested(std::size_t depth, bool objects) {
    std::string text;
    text.reserve(depth * 6 + 1);
    for (std::size_t i = 0; i < depth; ++i) text += objects ? "{\"k\":" : "[";
    text += "1";
    for (std::size_t i = 0; i < depth; ++i) text += objects ? "}" : "]";
    return text;
}

TEST(JsonRead, NestingIsLimitedTo128Levels) {
    struct Case {
        std::size_t depth;
        bool accepted;
    };
    const Case cases[] = {{0, true},   {1, true},    {127, true},
                          {128, true}, {129, false}, {200000, false}};
    for (const bool objects : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << c.depth << (objects ? " objects" : " arrays"));
            const std::string text = nested(c.depth, objects);
            auto plain = parse_json(text);
            auto strict = parse_strict_json(text);
            EXPECT_EQ(plain.has_value(), c.accepted);
            EXPECT_EQ(strict.has_value(), c.accepted);
            if (c.accepted) {
                ASSERT_TRUE(plain) << plain.error().text;
                EXPECT_EQ(plain->dump(), text);  // the tree is whole
            } else {
                EXPECT_EQ(plain.error().kind, JsonReadError::Kind::TooDeep);
                EXPECT_EQ(plain.error().text, "JSON nested deeper than 128 levels");
                EXPECT_EQ(strict.error(), "JSON nested deeper than 128 levels");
            }
        }
    }
}

TEST(JsonRead, ClosedLevelsDoNotCount) {
    // A thousand siblings of 127 levels inside one array: 128 levels at most, never more.
    std::string text = "[";
    for (int i = 0; i < 1000; ++i) text += std::string(i ? "," : "") + nested(127, i % 2 == 0);
    text += "]";
    auto plain = parse_json(text);
    ASSERT_TRUE(plain) << plain.error().text;
    EXPECT_EQ(plain->size(), 1000U);
    EXPECT_TRUE(parse_strict_json(text));
}

TEST(JsonRead, SyntaxErrorsAreSyntaxErrors) {
    for (const std::string_view text : {"", "[1,2", "{\"a\":}", "[1] 2", "nul", "\"\\u12\""}) {
        SCOPED_TRACE(text);
        auto parsed = parse_json(text);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().kind, JsonReadError::Kind::Syntax);
        EXPECT_FALSE(parsed.error().text.empty());
    }
    // A syntax error past the limit still reports the depth, which is found first.
    auto deep = parse_json(nested(300, false) + "x");
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().kind, JsonReadError::Kind::TooDeep);
}

}  // namespace
}  // namespace tolvarin::core
