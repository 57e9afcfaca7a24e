// Navigations of the real executable's page to places outside the application: web and mail
// links reach the desktop's default handler (a fake one registered in the private
// XDG_DATA_HOME and made default in XDG_CONFIG_HOME/mimeapps.list), other schemes open
// nothing, and the page stays where it was in every case.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "e2e_desktop/desktop_session.hpp"

namespace tolvarin::e2e_desktop {
namespace {

struct Outside {
    std::string url;
    bool opened;  // handed to the desktop's handler
};

// Types the fake handler claims: every one a leaked URL would be opened as.
constexpr const char* kClaimedTypes[] = {
    "x-scheme-handler/https",
    "x-scheme-handler/http",
    "x-scheme-handler/mailto",
    "x-scheme-handler/file",
    "x-scheme-handler/data",
    "x-scheme-handler/otherapp",
    "text/plain",
};

// A desktop entry whose program appends its argument to `record`, made the default handler
// of every claimed type.
void install_fake_handler(const DesktopSession& session, const fs::path& record) {
    const fs::path script = session.root() / "handler.sh";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << record.string() << "'\n";
    ::chmod(script.c_str(), 0755);
    const fs::path applications = session.data_home() / "applications";
    fs::create_directories(applications);
    std::string types;
    for (const char* type : kClaimedTypes) types += std::string(type) + ";";
    std::ofstream(applications / "fake-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Fake browser\nExec=" << script.string()
        << " %u\nMimeType=" << types << "\nNoDisplay=true\n";
    std::ofstream list(session.config_home() / "mimeapps.list");
    list << "[Default Applications]\n";
    for (const char* type : kClaimedTypes) list << type << "=fake-browser.desktop\n";
}

std::vector<std::string> lines_of(const fs::path& file) {
    std::vector<std::string> lines;
    std::istringstream in(read_text(file));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(NavigationGuard, SendsOutsideLinksToTheDesktopAndKeepsThePage) {
    DesktopSession session;
    ASSERT_EQ(session.problem(), "");
    const fs::path record = session.root() / "opened.txt";
    install_fake_handler(session, record);
    const fs::path local = session.root() / "note.txt";
    std::ofstream(local) << "local file";

    auto app = session.launch({});
    ASSERT_TRUE(app->started()) << app->error();
    ASSERT_TRUE(session.wait_ready(60s)) << session.diagnostics(*app);

    // Refused ones first: anything they leaked would be in the record before the handled
    // ones arrive.
    const std::vector<Outside> outside = {
        {"file://" + local.string(), false},    {"data:text/html,<p>hi</p>", false},
        {"otherapp://launch/something", false}, {"https://example.org/x", true},
        {"mailto:someone@example.org", true},
    };
    std::vector<std::string> expected;
    for (const auto& o : outside) {
        SCOPED_TRACE(o.url);
        const auto went = session.call_page("go", o.url);
        ASSERT_TRUE(went) << session.diagnostics(*app);
        EXPECT_EQ((*went)["ok"], true) << went->dump();
        if (o.opened) expected.push_back(o.url);
        // The page stays: it still answers from where it was.
        const auto href = session.call_page("href", nullptr);
        ASSERT_TRUE(href) << "the page went away" << session.diagnostics(*app);
        EXPECT_EQ((*href)["value"], kDevUrl);
    }
    EXPECT_TRUE(eventually([&] { return lines_of(record).size() >= expected.size(); }, 20s))
        << "the handler got " << read_text(record) << "\nmimeapps.list:\n"
        << read_text(session.config_home() / "mimeapps.list") << session.diagnostics(*app);
    std::this_thread::sleep_for(500ms);  // room for a stray late launch
    EXPECT_EQ(lines_of(record), expected) << session.diagnostics(*app);
    EXPECT_EQ(session.ready_count(), 1u) << "the page was loaded again";

    const std::string log = session.log();
    EXPECT_NE(log.find("navigation-guard: redirecting to browser: https://example.org/x"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("navigation-guard: refused URL of scheme \"otherapp\""), std::string::npos)
        << log;
    EXPECT_TRUE(app->running()) << session.diagnostics(*app);
    app->stop(15s);
}

}  // namespace
}  // namespace tolvarin::e2e_desktop
