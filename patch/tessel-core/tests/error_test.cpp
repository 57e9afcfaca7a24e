// Display texts of every error kind, sources, and the PDU error.
#include "tessel/core/error.hpp"

#include <gtest/gtest.h>

#include "tessel/core/codec.hpp"

namespace tessel::core {
namespace {

TEST(Error, DisplayTextOfEveryKind) {
    struct Case {
        DecodeError err;
        const char* text;
    };
    const Case cases[] = {
        {DecodeError::not_enough_bytes("a::b", 3, 8),
         "[a::b] not enough bytes provided to decode: received 3 bytes, expected 8 bytes"},
        {DecodeError::invalid_field("ctx", "li", "too short"), "[ctx] invalid `li`: too short"},
        {DecodeError::unexpected_message_type("TpduHeader", 0xE0),
         "[TpduHeader] invalid message type (224)"},
        {DecodeError::unsupported_version("TPKT version", 2),
         "[TPKT version] unsupported version (2)"},
        {DecodeError::unsupported_value("ctx", "flags", "0x10"), "[ctx] unsupported flags (0x10)"},
        {DecodeError::other("ctx", "something odd"), "[ctx] other (something odd)"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.err.to_string(), c.text);
}

TEST(Error, SourceIsAttachedReplacedAndTyped) {
    auto inner = DecodeError::not_enough_bytes("inner", 0, 1);
    auto outer = DecodeError::other("outer", "wrap").with_source(inner);
    if (const auto* src = outer.source_as<DecodeError>()) {
        EXPECT_EQ(src->context(), "inner");
    } else {
        FAIL() << "no decode error source";
    }
    EXPECT_EQ(outer.source_as<EncodeError>(), nullptr);
    EXPECT_EQ(outer.to_string(), "[outer] other (wrap)");
    EXPECT_EQ(outer.to_string_alternate(),
              "[outer] other (wrap), caused by: [inner] not enough bytes provided to decode: "
              "received 0 bytes, expected 1 bytes");
    // Replacing drops the earlier source.
    auto replaced = with_source(outer, IntConversionError{});
    EXPECT_EQ(replaced.source_as<DecodeError>(), nullptr);
    EXPECT_NE(replaced.source_as<IntConversionError>(), nullptr);
}

TEST(Error, PduErrorKindsAndSources) {
    const auto d = PduError::decode("proc", DecodeError::invalid_field("m", "f", "bad"));
    EXPECT_EQ(d.to_string(), "[proc] decode error");
    EXPECT_EQ(d.to_string_alternate(), "[proc] decode error, caused by: [m] invalid `f`: bad");
    ASSERT_NE(d.source_as<DecodeError>(), nullptr);
    EXPECT_EQ(PduError::encode("proc", EncodeError::not_enough_bytes("e", 1, 2)).to_string(),
              "[proc] encode error");
    EXPECT_EQ(PduError::other("proc", "channel closed").to_string(),
              "[proc] other (channel closed)");
}

TEST(Error, CastLengthRefusesValuesThatDoNotFit) {
    auto ok = cast_length<std::uint16_t>("c", "len", 65'535);
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(*ok, 65'535);
    for (long long v : {65'536LL, -1LL}) {
        auto e = cast_length<std::uint16_t>("c", "len", v);
        ASSERT_FALSE(e.has_value());
        EXPECT_EQ(e.error().to_string(), "[c] invalid `len`: too many elements");
        if (const auto* src = e.error().source()) {
            EXPECT_EQ(src->display(), "out of range integral type conversion attempted");
        } else {
            FAIL() << "no source";
        }
    }
}

}  // namespace
}  // namespace tessel::core

#include <sstream>

#include "tessel/core/secret.hpp"

namespace tessel::core {
namespace {

TEST(SecretString, NeverPrintedAndEmptiedOnMove) {
    SecretString s{"hunter2"};
    std::ostringstream os;
    os << s;
    EXPECT_EQ(os.str(), "<redacted>");
    SecretString moved = std::move(s);
    EXPECT_EQ(moved.expose(), "hunter2");
    EXPECT_TRUE(s.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is defined
    EXPECT_EQ(moved.clone(), moved);
}

}  // namespace
}  // namespace tessel::core
