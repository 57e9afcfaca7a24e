// Strict Base64: the RFC 4648 vectors both ways, and every way a text can break the rules.
#include "pure/base64.hpp"

#include <gtest/gtest.h>

namespace tolvarin::util {
namespace {

TEST(Base64, Rfc4648VectorsRoundTrip) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string_view("\xff\xfe\x00", 3), "//4A"},
    };
    for (const auto& [plain, text] : cases) {
        EXPECT_EQ(base64_encode(plain), text);
        auto decoded = base64_decode(text);
        ASSERT_TRUE(decoded) << text;
        EXPECT_EQ(std::string(decoded->begin(), decoded->end()), plain);
    }
}

TEST(Base64, EncodedLengthIsFourPerThreeBytesRoundedUp) {
    for (std::size_t n = 0; n < 50; ++n)
        EXPECT_EQ(base64_encode(std::string(n, 'x')).size(), (n + 2) / 3 * 4) << n;
}

TEST(Base64, RefusesNonCanonicalOrMalformedText) {
    using Kind = Base64Error::Kind;
    const std::pair<std::string_view, Kind> cases[] = {
        {"Zg", Kind::InvalidLength},  // padding missing
        {"Zg=", Kind::InvalidLength},
        {"Zh==", Kind::NonCanonicalTrailingBits},  // low bits of 'h' set
        {"Zm9=", Kind::NonCanonicalTrailingBits},
        {"Zm8=Zm8=", Kind::InvalidPadding},  // padding before the end
        {"Z===", Kind::InvalidPadding},
        {"====", Kind::InvalidPadding},
        {"Zm 9", Kind::InvalidByte},
        {"Zm9-", Kind::InvalidByte},  // URL-safe alphabet is not accepted
        {"Zm9v\n", Kind::InvalidLength},
        {"Zm9_", Kind::InvalidByte},
    };
    for (const auto& [text, kind] : cases) {
        auto decoded = base64_decode(text);
        ASSERT_FALSE(decoded) << text;
        EXPECT_EQ(decoded.error().kind, kind) << text;
        EXPECT_FALSE(decoded.error().to_string().empty());
    }
}

}  // namespace
}  // namespace tolvarin::util
