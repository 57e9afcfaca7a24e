// What a saved host keeps in the settings store: names and addresses, never key material. A
// pasted private key lives in the secret store; one that an earlier version left in plain text
// moves there when the interface starts, and still signs in.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "e2e_ui/ui_session.hpp"
#include "e2e_ui/ui_steps.hpp"
#include "support/files.hpp"
#include "support/sshd_fixture.hpp"

namespace tolvarin::e2e_ui {
namespace {

// The base64 body of an OpenSSH private key: what must never be readable in data.bin.
std::string key_body(const std::string& private_text) {
    const auto start = private_text.find('\n') + 1;
    return private_text.substr(start, private_text.find('\n', start) - start);
}

TEST(HostSecrets, PastedKeysLiveInTheSecretStoreAndAPlainOneMovesThere) {
    testing::SshLogin login{testing::SshLoginOptions{.private_home = false}};
    ASSERT_TRUE(login.started());
    UiSession s(true);
    ASSERT_EQ(s.problem(), "");
    ShotOnFailure shot{s};
    // A host saved by an earlier version, its key in plain text.
    const fs::path store = s.root() / "data" / "com.tolvarin-desktop.app" / "data.bin";
    fs::create_directories(store.parent_path());
    const Json old_host = {{"id", "old-host"},     {"protocol", "ssh"},
                           {"name", "old"},        {"host", "127.0.0.1"},
                           {"port", login.port()}, {"user", login.user()},
                           {"authKind", "key"},    {"keyText", login.key().private_text},
                           {"remember", false},    {"proxyKind", "none"}};
    std::ofstream(store) << Json{{"ui.hosts", Json::array({old_host})}}.dump();
    ASSERT_TRUE(s.start_app()) << s.app().output();

    const std::string body = key_body(login.key().private_text);
    ASSERT_GT(body.size(), 20u);
    const auto plain_key_gone = [&] {
        return testing::read_file(store).find(body) == std::string::npos;
    };
    EXPECT_TRUE(testing::eventually(plain_key_gone, kStep, 50ms)) << testing::read_file(store);
    const auto saved = s.ask("store", "ui.hosts");
    ASSERT_TRUE(saved && saved->is_array() && saved->size() == 1) << (saved ? saved->dump() : "");
    EXPECT_FALSE((*saved)[0].contains("keyText")) << saved->dump();
    EXPECT_TRUE((*saved)[0].contains("keyRef")) << saved->dump();

    // A key pasted now goes to the secret store as well.
    const auto other = testing::make_user_key(s.root(), "other", "ed25519");
    add_host(s, "pasted", login.port(), login.user(), "Pr", "key", other.private_text);
    if (HasFatalFailure()) return;
    EXPECT_EQ(testing::read_file(store).find(key_body(other.private_text)), std::string::npos);

    // The moved key still signs in.
    ASSERT_TRUE(s.click(".host[data-host=old] [data-action=terminal]"));
    ASSERT_TRUE(s.click("[data-dialog='Unknown host key'] button[data-value=accept-once]"))
        << s.visible();
    EXPECT_TRUE(wait_state(s, ".tab[data-kind=ssh]", "live")) << s.visible();
}

}  // namespace
}  // namespace tolvarin::e2e_ui
