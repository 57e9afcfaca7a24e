// Steps that several interface tests take the same way a user would: adding a saved host
// through its dialog, waiting for a tab's state, reading what a shell command prints. Each
// step clicks and types with real input through the session (ui_session.hpp).
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_ui/ui_session.hpp"
#include "e2e_ui/x11_input.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"

namespace tolvarin::e2e_ui {

inline std::string run_capture(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
        ::pclose(pipe);
    }
    return out;
}

inline bool file_has(const fs::path& file, const std::string& part) {
    return testing::eventually(
        [&] { return testing::read_file(file).find(part) != std::string::npos; }, kStep, 50ms);
}

// The SHA256 fingerprint that ssh-keygen gives for a public key line ("type base64").
inline std::string fingerprint_of(const fs::path& dir, const std::string& public_line) {
    const fs::path pub = dir / "fingerprint.pub";
    std::ofstream(pub) << public_line << "\n";
    const std::string line = run_capture("ssh-keygen -l -f " + pub.string());
    // "256 SHA256:... comment (ED25519)": the second word.
    const auto start = line.find(' ') + 1;
    return line.substr(start, line.find(' ', start) - start);
}

// After a failed case: a screenshot, so that its log shows what the user would have seen, and
// the end of the application's output (the page's console too, when the test run sets
// TOLVARIN_WEBVIEW_CONSOLE=1).
inline void report_failure(UiSession& session) {
    session.screenshot(::testing::UnitTest::GetInstance()->current_test_info()->name());
    if (session.has_app()) {
        const std::string out = session.app().output();
        std::fprintf(stderr, "application output (end):\n%s\n",
                     out.substr(out.size() > 4000 ? out.size() - 4000 : 0).c_str());
    }
}

// Reports the case's failure when it ends (report_failure).
struct ShotOnFailure {
    UiSession& session;
    ~ShotOnFailure() {
        if (::testing::Test::HasFailure()) report_failure(session);
    }
};

// Picks an entry of a list by typing its first letters until it shows `value`. A list without
// the focus is clicked first, and the menu that the click opens is closed again (Escape).
inline bool pick(UiSession& s, const std::string& select, const std::string& keys,
                 const std::string& value) {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const auto focused = s.ask("has_focus", select);
        if (!(focused && *focused == true) &&
            (!s.click_to_focus(select) || !press_key("Escape", false, false)))
            return false;
        if (!type_text(keys)) return false;
        if (s.wait_value("value", select, [&](const Json& v) { return v == value; }, kRetypeAfter))
            return true;
    }
    return false;
}

// Presses a shortcut until `done` holds: a key stroke can go missing on a busy display.
template <class Done>
bool press_until(const std::string& keysym, bool control, bool shift, Done done) {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (!press_key(keysym, control, shift)) return false;
        if (testing::eventually(done, kRetypeAfter, 50ms)) return true;
    }
    return false;
}

// Adds a saved host through the host dialog. `auth_keys` are typed into the focused method
// list to pick the method ("Pr" for a pasted private key, "K" for keyboard-interactive, "As"
// for ask). The method list comes last: the keys that pick an entry can leave its menu open,
// and the next click then only closes the menu.
// `before_save` fills further fields of the dialog.
inline void add_host(UiSession& s, const std::string& name, std::uint16_t port,
                     const std::string& user, const std::string& auth_keys,
                     const std::string& auth_value, const std::string& key_text = "",
                     const std::function<void()>& before_save = {}) {
    const std::string dialog = "[data-dialog='Add host'] ";
    ASSERT_TRUE(s.click("#add-host"));
    ASSERT_TRUE(s.fill(dialog + "input[name=name]", name));
    ASSERT_TRUE(s.fill(dialog + "input[name=host]", "127.0.0.1"));
    ASSERT_TRUE(s.fill(dialog + "input[name=port]", std::to_string(port)));
    if (!key_text.empty()) {
        ASSERT_TRUE(s.fill(dialog + "textarea[name=keyText]", key_text));
    }
    // Tab moves on from the user field to the method list, where typing picks an entry by its
    // first letters.
    bool picked = false;
    for (int attempt = 0; attempt < kAttempts && !picked; ++attempt) {
        ASSERT_TRUE(s.fill(dialog + "input[name=user]", user));
        ASSERT_TRUE(type_text("\t"));
        if (!s.wait_focus(dialog + "select[name=authKind]")) continue;
        ASSERT_TRUE(type_text(auth_keys));
        picked = s.wait_value(
                      "value", dialog + "select[name=authKind]",
                      [&](const Json& v) { return v == auth_value; }, kRetypeAfter)
                     .has_value();
    }
    ASSERT_TRUE(picked) << "the method list did not take the keys " << auth_keys;
    // A key that a busy display delivers late can land in a field after that field was
    // checked (a run saved "127.0.0.1z"): each field is read again, and filled again if it
    // changed, before the save.
    const std::vector<std::pair<std::string, std::string>> typed = {
        {"input[name=name]", name},
        {"input[name=host]", "127.0.0.1"},
        {"input[name=port]", std::to_string(port)},
        {"input[name=user]", user},
        {"textarea[name=keyText]", key_text}};
    for (const auto& [field, text] : typed) {
        if (field.starts_with("textarea") && key_text.empty()) continue;
        if (s.ask("value", dialog + field) != Json(text)) {
            ASSERT_TRUE(s.fill(dialog + field, text)) << "the field " << field << " changed";
        }
    }
    if (before_save) {
        before_save();
        if (::testing::Test::HasFatalFailure()) return;
    }
    bool saved = false;
    for (int attempt = 0; attempt < kAttempts && !saved; ++attempt) {
        ASSERT_TRUE(s.click(dialog + "button[data-value=save]"));
        saved = s.wait_value(
                     "count", "[data-dialog='Add host']", [](const Json& v) { return v == 0; },
                     kRetypeAfter)
                    .has_value();
    }
    ASSERT_TRUE(saved) << s.visible();
    ASSERT_TRUE(s.wait_text("#host-list", name)) << s.visible();
}

// Turns the activity panel on in the settings tab and waits until the setting is stored. A
// click that the busy machine delivers late must not be followed by one that turns the switch
// off again: it is clicked only while it shows off.
inline void turn_on_activity_panel(UiSession& s) {
    ASSERT_TRUE(s.click("#settings"));
    const std::string setting = "[data-kind=settings] [data-section=behaviour] input[name=island]";
    bool on = false;
    for (int attempt = 0; attempt < kAttempts && !on; ++attempt) {
        if (s.ask("checked", setting) != Json(true)) {
            ASSERT_TRUE(s.click(setting));
        }
        on = s.wait_value(
                  "checked", setting, [](const Json& v) { return v == true; }, kRetypeAfter)
                 .has_value();
    }
    ASSERT_TRUE(on);
    ASSERT_TRUE(s.wait_value("store", "ui.settings", [](const Json& v) {
        return v.is_object() && v.value("island", false);
    }));
}

// Adds a saved remote-desktop host through the host dialog.
inline void add_rdp_host(UiSession& s, const std::string& name, std::uint16_t port,
                         const std::string& user) {
    const std::string dialog = "[data-dialog='Add host'] ";
    ASSERT_TRUE(s.click("#add-host"));
    ASSERT_TRUE(pick(s, dialog + "select[name=protocol]", "R", "rdp")) << s.visible();
    ASSERT_TRUE(s.fill(dialog + "input[name=name]", name));
    ASSERT_TRUE(s.fill(dialog + "input[name=host]", "127.0.0.1"));
    ASSERT_TRUE(s.fill(dialog + "input[name=port]", std::to_string(port)));
    ASSERT_TRUE(s.fill(dialog + "input[name=user]", user));
    ASSERT_TRUE(s.click(dialog + "button[data-value=save]"));
    ASSERT_TRUE(s.wait_text("#host-list", name)) << s.visible();
}

inline std::optional<Json> wait_state(UiSession& s, const std::string& selector,
                                      const std::string& state) {
    return s.wait_value("attr", Json{{"sel", selector}, {"name", "data-state"}},
                        [&](const Json& v) { return v == state; });
}

// Clears a path field and goes to `path`.
inline void go_to(UiSession& s, const std::string& field, const std::string& path) {
    ASSERT_TRUE(s.fill("[data-field=" + field + "]", path + "\n"));
}

}  // namespace tolvarin::e2e_ui
