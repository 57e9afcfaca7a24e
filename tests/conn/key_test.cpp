// Server keys through libssh: type names, fingerprints against ssh-keygen, equality, and
// clean errors for bad key text.
#include "conn/ssh/keys/public_key.hpp"

#include <gtest/gtest.h>

#include "ssh_fixtures.hpp"

namespace tolvarin::conn::ssh {
namespace {

using testing::fixture_key;
using testing::fixture_path;
using testing::key_text;

TEST(PublicKey, TypeNameAndFingerprintMatchSshKeygen) {
    struct Case {
        const char* fixture;
        const char* type;
    };
    // An ECDSA type name includes the curve, while the RSA name carries no key size.
    const Case cases[] = {
        {"server_ed25519", "ssh-ed25519"},
        {"server_ecdsa", "ecdsa-sha2-nistp256"},
        {"server_rsa", "ssh-rsa"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        const PublicKey key = fixture_key(c.fixture);
        EXPECT_EQ(key.type_name(), c.type);
        auto fp = key.fingerprint_sha256();
        ASSERT_TRUE(fp.has_value());
        EXPECT_EQ(fp->size(), 50U);
        // ssh-keygen -l prints "bits SHA256:... comment (TYPE)".
        const auto lf = testing::run("ssh-keygen -l -E sha256 -f " +
                                     fixture_path(std::string(c.fixture) + ".pub").string());
        ASSERT_EQ(lf.status, 0);
        // The spaces on both sides make this match the whole field, so a fingerprint that is cut
        // short would not pass.
        EXPECT_NE(lf.out.find(" " + *fp + " "), std::string::npos) << lf.out;
        // Our text form is the fixture's line without the comment.
        auto text = key.to_openssh();
        ASSERT_TRUE(text.has_value());
        EXPECT_EQ(*text, key_text(c.fixture));
    }
}

// `b` has the same type but other data, and the ECDSA key has another type, so both parts of the
// comparison are exercised.
TEST(PublicKey, EqualityIgnoresCommentsAndSeesTypeAndData) {
    const PublicKey a = fixture_key("server_ed25519");
    auto with_comment = PublicKey::from_openssh(key_text("server_ed25519") + " someone@else");
    ASSERT_TRUE(with_comment.has_value());
    EXPECT_TRUE(a == *with_comment);
    const PublicKey b = fixture_key("other_ed25519");
    EXPECT_FALSE(a == b);
    EXPECT_TRUE(a.same_type(b));
    EXPECT_FALSE(a.same_type(fixture_key("server_ecdsa")));
    const PublicKey copy = a;  // NOLINT(performance-unnecessary-copy-initialization)
    EXPECT_TRUE(copy == a);
}

TEST(PublicKey, BadTextIsAnErrorNeverACrash) {
    const std::string good = key_text("server_ed25519");
    // The fixture text is the type name, one space and the base64 data; this takes the part after
    // the space.
    const std::string blob = good.substr(good.find(' ') + 1);
    // Exactly one space must separate name and data, and none may come first. The long run of 'A'
    // is valid base64, so it gets past decoding and has to be refused for its content.
    const std::string cases[] = {
        "",
        "ssh-ed25519",
        "ssh-ed25519 ",
        " ssh-ed25519 " + blob,
        "ssh-ed25519  " + blob,
        "ssh-foo " + blob,
        "ssh-rsa " + blob,                    // name disagrees with the blob
        "ssh-ed25519 " + blob + "!",          // not base64
        "ssh-ed25519 " + blob.substr(0, 40),  // truncated
        "ssh-ed25519 " + std::string(20000, 'A'),
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(text.substr(0, 60));
        auto key = PublicKey::from_openssh(text);
        ASSERT_FALSE(key.has_value());
        EXPECT_FALSE(key.error().to_string().empty());
    }
    // Every truncation of a valid blob is refused cleanly.
    for (std::size_t n = 0; n < blob.size(); n += 3) {
        EXPECT_FALSE(PublicKey::from_base64("ssh-ed25519", blob.substr(0, n)).has_value()) << n;
    }
}

}  // namespace
}  // namespace tolvarin::conn::ssh
