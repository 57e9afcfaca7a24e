// The wiping text secret: what is left in memory after a move, a reassignment and destruction,
// and that no formatting path prints the text.
#include "core/secret_string.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>

namespace tolvarin::core {
namespace {

// A secret short enough to live inside the string object (no heap buffer to follow), so the
// bytes a moved-from or destroyed object leaves behind can be read back.
constexpr std::string_view kShort = "pw-7Qx!";
// One that needs a heap buffer.
const std::string kLong(200, 'k');

// Whether `bytes` still hold the secret. A moved-from std::string zeroes only its first byte,
// so the rest of the text is what gives a leftover away.
bool holds(const char* bytes, std::size_t n, std::string_view secret) {
    const std::string_view tail = secret.substr(1);
    return std::search(bytes, bytes + n, tail.begin(), tail.end()) != bytes + n;
}

static_assert(!std::is_convertible_v<SecretString, std::string>);
static_assert(!std::is_convertible_v<SecretString, std::string_view>);
static_assert(!std::is_constructible_v<std::string, SecretString>);

TEST(SecretString, MovedFromSourcesKeepNoCopy) {
    // Adopting a std::string: a short text is copied out of it, so the string must be wiped.
    std::string plain(kShort);
    const char* plain_bytes = plain.data();
    SecretString adopted(std::move(plain));
    EXPECT_FALSE(holds(plain_bytes, kShort.size(), kShort));
    EXPECT_EQ(adopted, kShort);

    // Moving a secret: the source's inline buffer is wiped, the text lives on in the target.
    SecretString source(kShort);
    const char* source_bytes = source.data();
    SecretString target(std::move(source));
    EXPECT_TRUE(source.empty());
    EXPECT_FALSE(holds(source_bytes, kShort.size(), kShort));
    EXPECT_EQ(target, kShort);

    // Move-assigning over a longer short text: no tail of the old text stays behind.
    SecretString reassigned(kShort);
    const char* reassigned_bytes = reassigned.data();
    reassigned = SecretString("x");
    EXPECT_FALSE(holds(reassigned_bytes, kShort.size(), kShort));
    EXPECT_EQ(reassigned, "x");

    // A heap text moves its buffer, and the source is left empty.
    SecretString big(kLong);
    SecretString big_target(std::move(big));
    EXPECT_TRUE(big.empty());
    EXPECT_EQ(big_target, kLong);
}

TEST(SecretString, DestructionAndReassignmentWipe) {
    alignas(SecretString) unsigned char storage[sizeof(SecretString)];
    auto* secret = new (storage) SecretString(kShort);
    ASSERT_TRUE(holds(reinterpret_cast<const char*>(storage), sizeof storage, kShort));
    secret->~SecretString();
    EXPECT_FALSE(holds(reinterpret_cast<const char*>(storage), sizeof storage, kShort));

    SecretString copied(kShort);
    const char* copied_bytes = copied.data();
    copied = SecretString(kLong);  // grows into a heap buffer: the inline one must be wiped first
    EXPECT_FALSE(holds(copied_bytes, kShort.size(), kShort));

    SecretString cleared(kShort);
    const char* cleared_bytes = cleared.data();
    cleared.clear();
    EXPECT_TRUE(cleared.empty());
    EXPECT_FALSE(holds(cleared_bytes, kShort.size(), kShort));
}

std::string streamed(const SecretString& secret) {
    std::ostringstream out;
    out << secret;
    return out.str();
}

// Log records are built with fmt::format; a test failure or a stray stream uses operator<<.
TEST(SecretString, EveryFormattingPathPrintsTheRedaction) {
    const SecretString secret(kShort);
    const std::optional<SecretString> maybe(kShort);
    const std::string texts[] = {
        fmt::format("{}", secret),
        fmt::format("{:>20}", secret),
        fmt::format("password={} again={}", secret, *maybe),
        streamed(secret),
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        EXPECT_EQ(text.find(kShort), std::string::npos);
        EXPECT_NE(text.find(kRedacted), std::string::npos);
    }
    EXPECT_EQ(texts[1].size(), 20u) << "format specs still apply to the redaction";
}

}  // namespace
}  // namespace tolvarin::core
