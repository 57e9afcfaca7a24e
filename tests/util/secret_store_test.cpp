// Sealed secrets through secret_get/secret_set/secret_delete: round trips across a restart,
// the stored form, every error in its order, tampering, the salt's life, the keyring key
// and its fallback, and concurrent first use.
#include "util/secret/secret_store.hpp"

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "pure/base64.hpp"
#include "shell/testing/test_app.hpp"
#include "support/command_app.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "util/secret/secret_seal.hpp"

namespace tolvarin::util::secret {
namespace {

namespace fs = std::filesystem;
using shell::Json;
using tolvarin::testing::CommandApp;

// A keyring with a fixed key, or none.
class FakeKeyStore : public platform::SecretKeyStore {
  public:
    // An empty fill makes every request for the key fail, as if no keyring answered.
    explicit FakeKeyStore(std::optional<std::uint8_t> fill) : fill_(fill) {}
    // The key is the fill byte repeated, so two separate stores built with the same byte hand out
    // the same key. Tests rely on this to take a key away and bring it back later.
    std::expected<pure::SecretBytes, std::string> user_key() override {
        ++calls;
        if (!fill_) return std::unexpected(std::string("no keyring in this test"));
        pure::SecretBytes k(platform::kUserKeySize);
        std::fill(k.data(), k.data() + k.size(), *fill_);
        return k;
    }
    int calls = 0;

  private:
    std::optional<std::uint8_t> fill_;
};

using tolvarin::testing::read_file;

struct SecretFixture : ::testing::Test {
    void SetUp() override {
        // The key store is global to the process, so it is put in place before any command can ask
        // for a key, and TearDown replaces it for the tests that follow.
        set_key_store(std::make_shared<FakeKeyStore>(0x11));
        restart();
    }
    void TearDown() override { set_key_store(platform::null_secret_key_store()); }

    // A new process, as far as the store is concerned: the file is read again.
    void restart() {
        // The app was handed the store, so it is released first; the store follows, and the file
        // is opened again after both are gone.
        app.reset();
        store.reset();
        auto s = store::Store::open(path);
        ASSERT_TRUE(s);
        store = *s;
        app = std::make_unique<CommandApp>();
        ASSERT_TRUE(app->state().manage(store));
    }
    shell::testing::Answer get(std::string_view key) {
        return app->call("secret_get", Json{{"key", key}});
    }
    void set(std::string_view key, std::string_view value) {
        auto a = app->call("secret_set", Json{{"key", key}, {"value", value}});
        ASSERT_TRUE(a.ok) << a.text;
        EXPECT_EQ(a.text, "null");
    }
    std::string stored(std::string_view key) {
        // Meant for keys known to hold a string: an absent key becomes a JSON null, which cannot
        // be converted to one.
        return store->get(key).value_or(Json()).get<std::string>();
    }

    // Declaration order matters: path is computed from dir, and members are destroyed in reverse,
    // so the app and the store go before the directory that holds their file.
    testing::TempDir dir;
    fs::path path = dir.path() / "data.bin";
    std::shared_ptr<store::Store> store;
    std::unique_ptr<CommandApp> app;
};

void expect_error(const shell::testing::Answer& a, std::string_view code,
                  std::string_view message) {
    // Only the beginning of the message is compared, so callers can leave out a tail that varies,
    // such as the detail after "decrypt: ".
    ASSERT_FALSE(a.ok) << a.text;
    const Json j = a.json();
    EXPECT_EQ(j["code"], code) << a.text;
    EXPECT_EQ(j["message"].get<std::string>().substr(0, message.size()), message) << a.text;
}

TEST_F(SecretFixture, SecretsOpenAfterARestartAndHaveTheSealedLength) {
    // The byte lengths differ (0, 2, 14 and 10000), which matters because the length is also used
    // to build each key.
    const std::string values[] = {"", "pw", "pässwörd ✓", std::string(10'000, 'z')};
    for (const auto& v : values) set("secret:" + std::to_string(v.size()), v);
    restart();
    for (const auto& v : values) {
        const std::string key = "secret:" + std::to_string(v.size());
        auto a = get(key);
        ASSERT_TRUE(a.ok) << a.text;
        EXPECT_EQ(a.json(), v);
        // Sealing adds 28 bytes, and Base64 turns each started group of 3 bytes into 4 characters.
        // An empty value gives (0 + 28 + 2) / 3 * 4 = 40, and the 10000-byte one gives 10030 / 3 *
        // 4 = 13372, with the division rounding down.
        EXPECT_EQ(stored(key).size(), (v.size() + 28 + 2) / 3 * 4) << key;
    }
    EXPECT_EQ(stored("secret:0").size(), 40U);
    // A fresh nonce every time: the same value never seals to the same text.
    const std::string before = stored("secret:2");
    set("secret:2", "pw");
    EXPECT_NE(stored("secret:2"), before);
    // The salt entry: a JSON string of 44 Base64 characters (32 bytes).
    auto salt = store->get(kSaltKey);
    ASSERT_TRUE(salt && salt->is_string());
    EXPECT_EQ(base64_decode(salt->get<std::string>())->size(), 32U);
}

// The stages are lookup, string type, Base64, key derivation, length and finally opening. Deriving
// the key creates the salt, so whether the salt exists shows how far a failed read got.
TEST_F(SecretFixture, ReadErrorsComeInTheirOrder) {
    expect_error(get("secret:none"), "not-found", "Resource not found: store key secret:none");
    EXPECT_FALSE(store->get(kSaltKey)) << "a missing secret must not create the salt";

    store->set("secret:number", 5);
    expect_error(get("secret:number"), "internal-error",
                 "Unknown error: value is not string: the value is None");
    store->set("secret:b64", "not base64!");
    expect_error(get("secret:b64"), "internal-error", "Unknown error: invalid base64: ");
    EXPECT_FALSE(store->get(kSaltKey)) << "bad Base64 fails before the salt is touched";

    // 27 bytes is one less than the sealing overhead of 28, so not even an empty secret could fit.
    store->set("secret:short", base64_encode(std::string(27, 'x')));
    expect_error(get("secret:short"), "internal-error",
                 "Unknown error: secret secret:short is truncated");
    EXPECT_TRUE(store->get(kSaltKey)) << "the truncation check comes after the key derivation";

    // 40 bytes pass the length check, so this entry gets as far as decryption and fails there.
    store->set("secret:garbage", base64_encode(std::string(40, 'x')));
    expect_error(get("secret:garbage"), "internal-error", "Unknown error: decrypt: ");
}

TEST_F(SecretFixture, PlaintextThatIsNotUtf8IsRefused) {
    // The same derived key that the commands use, so the entry sealed by hand below decrypts
    // properly and fails only at the text check.
    auto key = secret_key_init(*store);
    ASSERT_TRUE(key);
    const std::uint8_t nonce[12] = {1};
    // The byte 0xff cannot occur in valid UTF-8.
    auto sealed = seal(key->span(), nonce, "ok\xff");
    ASSERT_TRUE(sealed);
    store->set("secret:bin", base64_encode(*sealed));
    expect_error(get("secret:bin"), "internal-error", "Unknown error: non-utf8 data: ");
}

TEST_F(SecretFixture, EveryFlippedBitFailsToOpen) {
    set("secret:t", "abc");
    auto sealed = *base64_decode(stored("secret:t"));
    // "abc" seals to 3 + 28 = 31 bytes, so 248 positions are tried. Every round starts from the
    // intact copy, so exactly one bit is wrong, and the message must be the same wherever that bit
    // lies.
    for (std::size_t bit = 0; bit < sealed.size() * 8; ++bit) {
        auto bad = sealed;
        bad[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        store->set("secret:t", base64_encode(bad));
        auto a = get("secret:t");
        ASSERT_FALSE(a.ok) << "bit " << bit;
        EXPECT_EQ(a.json()["message"], "Unknown error: decrypt: aead::Error") << "bit " << bit;
    }
}

// The sealing key depends on both the keyring key and the salt, so changing either one makes
// existing entries unreadable.
TEST_F(SecretFixture, ANewSaltOrAnotherKeyringKeyLosesEarlierSecrets) {
    set("secret:a", "one");
    // Another user's keyring key (or another machine's) does not open it.
    set_key_store(std::make_shared<FakeKeyStore>(0x22));
    expect_error(get("secret:a"), "internal-error", "Unknown error: decrypt: ");
    set_key_store(std::make_shared<FakeKeyStore>(0x11));
    // Success here shows that the failed read left the entry untouched, and that a changed key
    // store takes effect without a restart.
    ASSERT_TRUE(get("secret:a").ok);

    // Replacing the salt through store_set, or deleting it, loses every earlier secret.
    ASSERT_TRUE(app->call("store_set", Json{{"key", kSaltKey}, {"value", "other"}}).ok);
    // The replacement is not in the usual salt form, yet the store stays usable: old entries fail,
    // while a secret set afterwards can be read back.
    expect_error(get("secret:a"), "internal-error", "Unknown error: decrypt: ");
    set("secret:b", "two");
    EXPECT_EQ(get("secret:b").json(), "two");
    ASSERT_TRUE(app->call("secret_delete", Json{{"key", kSaltKey}}).ok);
    // The entry itself is still there, so the error comes from decryption and is not "not-found".
    expect_error(get("secret:b"), "internal-error", "Unknown error: decrypt: ");
}

TEST_F(SecretFixture, WithoutAKeyringSecretsAreMachineBoundAndStillOpenOnceOneAppears) {
    testing::TempDir logs;
    // The log has to be installed before the first secret is sealed, since the warning counted
    // below is written then.
    ASSERT_TRUE(log::install_for_testing(logs.path()));
    auto none = std::make_shared<FakeKeyStore>(std::nullopt);
    set_key_store(none);
    set("secret:headless", "h");
    set("secret:again", "h2");
    EXPECT_EQ(get("secret:headless").json(), "h");
    log::flush(std::chrono::milliseconds(2000));
    const std::string text = read_file(logs.path() / "tolvarin.log");
    std::size_t warnings = 0;
    for (auto pos = text.find("no keyring available"); pos != std::string::npos;
         pos = text.find("no keyring available", pos + 1))
        ++warnings;
    // Two writes and a read went without a keyring, but the warning is given once, not per call.
    EXPECT_EQ(warnings, 1U) << text;
    // The value is a single letter that ordinary log text contains, so it is searched for with its
    // quotes; "h2" is distinctive enough to be searched for bare.
    EXPECT_EQ(text.find("\"h\""), std::string::npos) << "a secret value reached the log";
    EXPECT_EQ(text.find("h2"), std::string::npos) << "a secret value reached the log";

    // The keyring answers from now on: old secrets open, new ones are keyring-bound.
    set_key_store(std::make_shared<FakeKeyStore>(0x33));
    // This entry was sealed without a keyring key, so reading it must still work through the
    // machine-bound key although a keyring now answers.
    EXPECT_EQ(get("secret:headless").json(), "h");
    set("secret:new", "n");
    set_key_store(std::make_shared<FakeKeyStore>(std::nullopt));
    // The reverse does not hold: an entry sealed with the keyring key cannot be opened by the
    // machine-bound one.
    expect_error(get("secret:new"), "internal-error", "Unknown error: decrypt: ");
}

TEST_F(SecretFixture, DeleteAlwaysSavesAndAbsentKeysAreFine) {
    // Opening the store in SetUp does not create its file, so the file seen below must come from
    // the delete command.
    ASSERT_FALSE(fs::exists(path));
    auto a = app->call("secret_delete", Json{{"key", "secret:never"}});
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.text, "null");
    EXPECT_TRUE(fs::exists(path)) << "secret_delete saves even when nothing was removed";
    set("secret:x", "y");
    ASSERT_TRUE(app->call("secret_delete", Json{{"key", "secret:x"}}).ok);
    restart();
    expect_error(get("secret:x"), "not-found", "Resource not found: store key secret:x");
}

// All eight calls are started before the first is waited for, so they can meet while no salt
// exists. If two of them made different salts, the secrets sealed under the one that was lost
// could not be read at the end.
TEST_F(SecretFixture, ConcurrentFirstUseCreatesOneSalt) {
    std::vector<shell::testing::PendingCall> calls;
    for (int i = 0; i < 8; ++i)
        calls.push_back(app->start("secret_set", Json{{"key", "secret:c" + std::to_string(i)},
                                                      {"value", std::to_string(i)}}));
    for (auto& c : calls) ASSERT_TRUE(c.wait().ok);
    const auto salt = store->get(kSaltKey);
    restart();
    // After the restart the salt comes from the file, so this shows that the saved salt is the one
    // that was in use.
    EXPECT_EQ(store->get(kSaltKey), salt);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(get("secret:c" + std::to_string(i)).json(), std::to_string(i));
}

// A missing argument is reported as a plain JSON string naming it, not as the object with code and
// message that the command's own errors use.
TEST_F(SecretFixture, ArgumentErrorsAreStrings) {
    auto a = app->call("secret_set", Json{{"key", "k"}});
    ASSERT_FALSE(a.ok);
    EXPECT_NE(a.string().find("value"), std::string::npos) << a.text;
}

}  // namespace
}  // namespace tolvarin::util::secret
