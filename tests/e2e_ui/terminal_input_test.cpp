// Keys typed into a terminal in the real window reach the remote program in the order typed,
// however fast they come.
#include <gtest/gtest.h>

#include <string>

#include "e2e_ui/ui_session.hpp"
#include "e2e_ui/ui_steps.hpp"
#include "e2e_ui/x11_input.hpp"
#include "support/files.hpp"
#include "support/sshd_fixture.hpp"
#include "support/temp_dir.hpp"

namespace tolvarin::e2e_ui {
namespace {

// True when `got` is `typed` with some characters left out but none moved: what a key stroke
// lost on a busy display gives, as opposed to keys delivered out of order.
bool is_subsequence(const std::string& got, const std::string& typed) {
    std::size_t at = 0;
    for (char c : typed)
        if (at < got.size() && got[at] == c) ++at;
    return at == got.size();
}

TEST(TerminalInput, ABurstOfKeysArrivesInTheOrderTyped) {
    testing::SshLogin login{testing::SshLoginOptions{.private_home = false}};
    ASSERT_TRUE(login.started());
    UiSession s(true);
    ASSERT_EQ(s.problem(), "");
    ShotOnFailure shot{s};
    ASSERT_TRUE(s.start_app()) << s.app().output();
    add_host(s, "fast", login.port(), login.user(), "Pr", "key", login.key().private_text);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(s.click(".host[data-host=fast] [data-action=terminal]"));
    ASSERT_TRUE(s.click("[data-dialog='Unknown host key'] button[data-value=accept-once]"))
        << s.visible();
    ASSERT_TRUE(wait_state(s, ".tab[data-kind=ssh]", "live")) << s.visible();

    testing::TempDir files;
    // Every character differs from its neighbours, so a swap of two shows.
    std::string typed;
    while (typed.size() < 600) typed += "abcdefghijklmnopqrstuvwxyz0123456789";
    bool whole = false;
    for (int attempt = 0; attempt < kAttempts && !whole; ++attempt) {
        const fs::path out = files.path() / ("typed" + std::to_string(attempt) + ".txt");
        ASSERT_TRUE(s.run_in_terminal("cat > " + out.string()));
        ASSERT_TRUE(testing::eventually([&] { return fs::exists(out); }, kStep, 50ms))
            << s.screen();
        // As fast as the display takes them: far faster than a key every millisecond.
        ASSERT_TRUE(type_text(typed + "\n"));
        ASSERT_TRUE(press_key("d", true, false));
        std::string got;
        ASSERT_TRUE(testing::eventually(
            [&] {
                got = testing::read_file(out);
                return !got.empty() && got.back() == '\n';
            },
            kStep, 50ms))
            << s.screen();
        got.pop_back();
        if (got == typed) {
            whole = true;
            break;
        }
        // A key lost on a busy display is typed again; one that arrived out of order is the
        // fault itself.
        ASSERT_TRUE(is_subsequence(got, typed)) << "typed:\n" << typed << "\narrived:\n" << got;
    }
    EXPECT_TRUE(whole);
}

}  // namespace
}  // namespace tolvarin::e2e_ui
