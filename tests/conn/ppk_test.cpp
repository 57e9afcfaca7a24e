// PuTTY key files made by puttygen (v2 and v3, plain and with pass phrases, Argon2 variants)
// decode to the same key as the OpenSSH original, and a PPK key logs in to a real sshd.
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "conn/ssh/auth/driver.hpp"
#include "conn/ssh/keys/ppk.hpp"
#include "conn/ssh/route/ssh_manager.hpp"
#include "conn/ssh_fixtures.hpp"
#include "shell/testing/test_app.hpp"
#include "support/command_app.hpp"
#include "support/sshd_fixture.hpp"

namespace tolvarin::conn::ssh::ppk {
namespace {

using namespace std::chrono_literals;

// Two keys are compared through the base64 text of their public halves. A failed export yields an
// empty string, which cannot match the expected text, so it shows up as a failed comparison in the
// calling test.
std::string public_base64(const auth::KeyRef& key) {
    char* b64 = nullptr;
    ssh_key pub = nullptr;
    if (ssh_pki_export_privkey_to_pubkey(key.get(), &pub) != SSH_OK) return {};
    ssh_pki_export_pubkey_base64(pub, &b64);
    std::string out = b64 ? b64 : "";
    // The base64 text and the exported public key are both owned by this function; they are freed
    // after `out` holds its own copy of the characters.
    ssh_string_free_char(b64);
    ssh_key_free(pub);
    return out;
}

// puttygen's conversion of `key` with `params` and an optional pass phrase.
std::string to_ppk(const tolvarin::testing::UserKey& key, const std::string& params,
                   const std::string& phrase) {
    const auto out = key.path.string() + ".ppk";
    std::string cmd =
        "puttygen " + key.path.string() + " -O private -o " + out + " --ppk-param " + params;
    if (!phrase.empty()) {
        // puttygen reads a new pass phrase from a named file, so the command can run without a
        // terminal. The temporary stream closes at the end of its statement, so the phrase is on
        // disk before puttygen starts.
        const auto pass_file = key.path.string() + ".pass";
        std::ofstream(pass_file) << phrase << "\n";
        cmd += " --new-passphrase " + pass_file;
    }
    cmd += " >/dev/null 2>&1";
    // EXPECT rather than ASSERT, because ASSERT needs a function returning void. After a failed
    // conversion the function still goes on to read the output file.
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return testing::read_text(out);
}

// Each row makes a fresh OpenSSH key, converts it, decodes the result through
// auth::decode_private_key and compares public halves. The test returns early when puttygen is not
// available.
TEST(Ppk, PuttygenKeysDecodeToTheOriginalKey) {
    if (!tolvarin::testing::have_program("puttygen", "putty-tools")) return;
    tolvarin::testing::TempDir dir;
    struct Case {
        const char* type;
        const char* params;
        const char* phrase;
    };
    // Version 2 takes no Argon2 settings. The version 3 rows with a phrase name one variant each,
    // with 2 passes and 1024 KiB to keep the derivation short.
    const Case cases[] = {
        {"ed25519", "version=2", ""},
        {"ed25519", "version=2", "two words"},
        {"ed25519", "version=3", ""},
        {"ed25519", "version=3,kdf=argon2id,passes=2,memory=1024", "pw"},
        {"rsa", "version=3,kdf=argon2i,passes=2,memory=1024", "pw"},
        {"ecdsa", "version=3,kdf=argon2d,passes=2,memory=1024", "pw"},
        {"rsa", "version=2", "pw"},
        {"ecdsa", "version=2", ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.params + " [" + c.phrase + "]");
        // The counter gives the eight rows the names k0 to k7, so the files derived from one key
        // do not overwrite those of another.
        auto key = tolvarin::testing::make_user_key(dir.path(), "k" + std::to_string(n++), c.type);
        const std::string text = to_ppk(key, c.params, c.phrase);
        ASSERT_TRUE(is_ppk(text));
        std::optional<std::string> phrase;
        // An empty phrase in the table stands for an unencrypted file and is passed on as no
        // phrase at all, not as an empty string.
        if (*c.phrase) phrase = c.phrase;
        auto decoded = auth::decode_private_key(text, phrase);
        ASSERT_TRUE(decoded.has_value()) << decoded.error();
        // A public line reads `type base64 comment`. Cutting through the first space leaves
        // `base64 comment`, and the comment is `test`, which is why that word is appended to the
        // decoded key's text below.
        const std::string expected = key.public_line.substr(key.public_line.find(' ') + 1);
        EXPECT_EQ(public_base64(*decoded) + " test", expected);
        if (*c.phrase) {
            // An encrypted file must tell a wrong phrase from an absent one: both fail, and the
            // absent one has a fixed text that is checked word for word.
            EXPECT_FALSE(decode(text, std::string("wrong")).has_value());
            auto missing = decode(text, std::nullopt);
            ASSERT_FALSE(missing.has_value());
            EXPECT_EQ(missing.error().to_string(),
                      "the key is encrypted and no pass phrase was given");
        }
    }
}

TEST(Ppk, DamagedFilesAreRefusedWithAReason) {
    if (!tolvarin::testing::have_program("puttygen", "putty-tools")) return;
    tolvarin::testing::TempDir dir;
    auto key = tolvarin::testing::make_user_key(dir.path(), "k", "ed25519");
    std::string text = to_ppk(key, "version=3", "");
    auto tampered = text;
    // Both strings are 13 characters long, so a single letter changes and the file still parses.
    // The MAC covers the comment, so the change surfaces there and not as a syntax error.
    tampered.replace(tampered.find("Comment: test"), 13, "Comment: tesT");
    EXPECT_EQ(decode(tampered, std::nullopt).error().to_string(),
              "corrupt key file (MAC mismatch)");
    // Cutting the text in half drops its tail, where the MAC line stands. The next check gives a
    // header whose format number is neither 2 nor 3.
    EXPECT_FALSE(decode(text.substr(0, text.size() / 2), std::nullopt).has_value());
    EXPECT_FALSE(decode("PuTTY-User-Key-File-9: ssh-ed25519\n", std::nullopt).has_value());
}

// The Argon2 fields are read before the MAC can vouch for them: parameters whose work would
// hold the thread for hours, or an unknown derivation, are refused at once.
TEST(Ppk, HostileKeyDerivationFieldsAreRefusedBeforeAnyWork) {
    if (!tolvarin::testing::have_program("puttygen", "putty-tools")) return;
    tolvarin::testing::TempDir dir;
    auto key = tolvarin::testing::make_user_key(dir.path(), "k", "ed25519");
    const std::string text = to_ppk(key, "version=3,kdf=argon2id,passes=1,memory=64", "pw");
    // The unedited file must decode first; otherwise a refusal below could come from a bad
    // conversion instead of the edited field.
    ASSERT_TRUE(decode(text, std::string("pw")).has_value());
    struct Case {
        std::string memory;
        std::string passes;
        std::string kdf;
        std::string error;
    };
    // Memory is counted in KiB, so 4194304 is 4 GiB. The last two rows keep the file's own memory
    // and passes, which leaves the derivation name as the one thing that differs.
    const Case cases[] = {
        {"4194304", "1000", "Argon2id", "invalid Argon2 parameters"},  // 4 GiB, 1000 passes
        {"65536", "1000", "Argon2id", "invalid Argon2 parameters"},    // 64 MiB, 1000 passes
        {"64", "1", "Argon2x", "unsupported key derivation `Argon2x`"},
        {"64", "1", "", "unsupported key derivation ``"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.memory + " " + c.passes + " " + c.kdf);
        std::string hostile = text;
        // The search includes the newline, so `64` cannot match the start of a longer number, but
        // the newline is not replaced. For `Argon2-Memory: 64` the replaced span is 13 + 2 + 2 =
        // 17 characters. A failed ASSERT leaves just this lambda, not the test.
        const auto put = [&](const std::string& field, const std::string& old_value,
                             const std::string& value) {
            const auto at = hostile.find(field + ": " + old_value + "\n");
            ASSERT_NE(at, std::string::npos) << field;
            hostile.replace(at, field.size() + 2 + old_value.size(), field + ": " + value);
        };
        put("Argon2-Memory", "64", c.memory);
        put("Argon2-Passes", "1", c.passes);
        put("Key-Derivation", "Argon2id", c.kdf);
        // The phrase is the right one, and the expected text names the edited field rather than a
        // MAC mismatch, which pins the order of the checks.
        auto decoded = decode(hostile, std::string("pw"));
        ASSERT_FALSE(decoded.has_value());
        EXPECT_EQ(decoded.error().to_string(), c.error);
    }
}

TEST(Ppk, APuttyKeyLogsInThroughSshConnect) {
    if (!tolvarin::testing::have_program("puttygen", "putty-tools")) return;
    testing::SshHome home;
    // With accept-new, ssh takes the unknown host key of the test server without asking. Nothing
    // in this test answers a prompt, so a question would leave the connect waiting.
    testing::write_text(home.home() / ".ssh/config", "StrictHostKeyChecking accept-new\n");
    tolvarin::testing::CommandApp app;
    auto manager = std::make_shared<SshManager>();
    ASSERT_TRUE(app.state().manage(manager));
    tolvarin::testing::SshLogin sshd({.key_type = "rsa", .private_home = false});
    ASSERT_TRUE(sshd.started());
    const auto& key = sshd.key();
    // The request carries the text of the PPK file itself, not a path, together with its phrase.
    const std::string ppk = to_ppk(key, "version=3,passes=2,memory=1024", "pw");
    auto ch = app.new_channel_id();
    auto answer =
        app.call("ssh_connect",
                 {{"host", "127.0.0.1"},
                  {"port", sshd.port()},
                  {"user", sshd.user()},
                  {"auth", {{"type", "PrivateKey"}, {"data", {{"key", ppk}, {"phrase", "pw"}}}}},
                  {"ch", tolvarin::testing::CommandApp::channel_ref(ch)}},
                 "main", 30s);
    EXPECT_TRUE(answer.ok) << answer.text;
}

}  // namespace
}  // namespace tolvarin::conn::ssh::ppk
