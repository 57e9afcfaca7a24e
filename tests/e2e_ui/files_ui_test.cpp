// The file browser as a user meets it in the real window: both panes, the entries of a folder,
// the tools that act on them, transfers and their queue, drag and drop, the editor and zip
// archives, against OpenSSH's sshd. Every step is real input; every result is checked on disk.
// The cases of one suite share one application with a saved host, each in a folder of its own.
#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e_ui/ui_session.hpp"
#include "e2e_ui/ui_steps.hpp"
#include "e2e_ui/x11_input.hpp"
#include "support/child_process.hpp"
#include "support/delay_relay.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/sshd_fixture.hpp"
#include "support/temp_dir.hpp"

namespace tolvarin::e2e_ui {
namespace {

const std::string kLocal = ".file-pane[data-side=local] ";
const std::string kRemote = ".file-pane[data-side=remote] ";

void write_file(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

unsigned mode_of(const fs::path& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::string row(const std::string& pane, const std::string& name) {
    return pane + "tr.entry[data-name='" + name + "']";
}

// The names a pane shows, in the order shown.
std::vector<std::string> shown_names(UiSession& s, const std::string& pane) {
    std::vector<std::string> names;
    std::string text = s.text(pane + "tr.entry .entry-name");
    for (std::size_t at = 0; at <= text.size();) {
        const auto end = text.find('\n', at);
        const auto name = text.substr(at, end == std::string::npos ? end : end - at);
        if (!name.empty()) names.push_back(name);
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return names;
}

// "file:///a%20b": the form in which a file manager offers a dragged file.
std::string file_uri(const fs::path& path) {
    std::string out = "file://";
    for (const unsigned char c : path.string()) {
        if (std::isalnum(c) ||
            std::string_view("/-._~").find(static_cast<char>(c)) != std::string_view::npos) {
            out += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : ",") + n;
    return out;
}

// The suite's desktop: an sshd, the application, and the saved host "box" of that sshd.
class FilesUi : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { shared_ = std::make_unique<Shared>(); }
    static void TearDownTestSuite() { shared_.reset(); }

    struct Shared {
        testing::SshLogin login{testing::SshLoginOptions{
            .sshd = {.config = {"Subsystem sftp /usr/lib/openssh/sftp-server"}},
            .private_home = false}};
        // A path with a round trip long enough that transfers overlap.
        testing::DelayRelay relay{login.port(), 40ms};
        // A path slow enough that a large transfer is still running when it is cancelled.
        testing::DelayRelay far{login.port(), 300ms};
        UiSession s{true};
        bool ready = false;
        std::string problem;
        Shared() {
            if (!s.problem().empty()) {
                problem = s.problem();
                return;
            }
            if (!login.started()) {
                problem = "sshd does not start";
                return;
            }
            if (!s.start_app()) {
                problem = "the application does not start: " + s.app().output();
                return;
            }
            ready = true;
        }
    };

    void SetUp() override {
        ASSERT_TRUE(shared_) << "no shared session";
        ASSERT_EQ(shared_->problem, "");
        ASSERT_TRUE(s().app().running()) << "an earlier case ended the application";
        // Whatever an earlier case left open is closed.
        for (int i = 0; i < 3 && s().ask("count", "#dialogs .overlay") != Json(0); ++i)
            (void)press_key("Escape", false, false);
        while (s().ask("count", ".tab[data-kind=editor] .tab-close").value_or(Json(0)) != Json(0))
            if (!s().click(".tab[data-kind=editor] .tab-close")) break;
        // Notices of earlier cases would cover the panes' corner.
        while (s().ask("count", "#notices .notice").value_or(Json(0)) != Json(0))
            if (!s().click("#notices .notice button")) break;
    }

    static UiSession& s() { return shared_->s; }
    static testing::SshLogin& login() { return shared_->login; }
    static testing::DelayRelay& relay() { return shared_->relay; }
    static testing::DelayRelay& far() { return shared_->far; }

    // The files tab of the host `name` (added once, through the host dialog), live and shown.
    void open_files(const std::string& name, std::uint16_t port) {
        if (!s().ask("count", ".host[data-host=" + name + "]").value_or(Json(0)).get<int>()) {
            add_host(name, port);
            if (HasFatalFailure()) return;
        }
        const std::string tab = ".tab[data-kind=sftp][data-host=" + name + "]";
        if (s().ask("count", tab) == Json(1)) {
            ASSERT_TRUE(s().click(tab));
            return;
        }
        ASSERT_TRUE(s().click(".host[data-host=" + name + "] [data-action=files]"));
        // A server seen for the first time asks about its key first; one seen before is
        // connected at once.
        const std::string question = "[data-dialog='Unknown host key']";
        const Json state{{"sel", tab}, {"name", "data-state"}};
        ASSERT_TRUE(testing::eventually(
            [&] {
                return s().ask("count", question) == Json(1) || s().ask("attr", state) == "live";
            },
            kStep, 50ms))
            << s().visible();
        if (s().ask("count", question) == Json(1)) {
            ASSERT_TRUE(s().click(question + " button[data-value=accept-always]"));
        }
        ASSERT_TRUE(s().wait_value("attr", state, [](const Json& v) { return v == "live"; }))
            << s().visible() << "\nsshd:\n"
            << login().log();
        ASSERT_TRUE(s().wait_value("count", kRemote + ".file-list[data-state=ready]",
                                   [](const Json& v) { return v == 1; }))
            << s().visible();
    }

    // Adds a saved host with the sshd's key, through the host dialog.
    void add_host(const std::string& name, std::uint16_t port) {
        e2e_ui::add_host(s(), name, port, login().user(), "Pr", "key", login().key().private_text);
    }

    // Types a path into a pane's path bar and waits until that folder is listed. A key that
    // reaches the page late on a busy display can still change the path after it was checked
    // and before Enter: a folder that is not listed is typed again.
    void go_to(const std::string& side, const fs::path& path) {
        const std::string field = "[data-field=" + side + "-path]";
        for (int attempt = 0; attempt < kAttempts; ++attempt) {
            ASSERT_TRUE(s().fill(field, path.string() + "\n"));
            if (listed(side) && s().ask("value", field) == Json(path.string())) return;
        }
        FAIL() << "the " << side << " pane did not list " << path << "\n" << s().visible();
    }
    // The pane has listed its folder.
    bool listed(const std::string& side) {
        return s()
            .wait_value("count", ".file-pane[data-side=" + side + "] .file-list[data-state=ready]",
                        [](const Json& v) { return v == 1; })
            .has_value();
    }
    bool shows(const std::string& pane, const std::string& name) {
        return s()
            .wait_value("count", row(pane, name), [](const Json& v) { return v == 1; })
            .has_value();
    }
    bool gone(const std::string& pane, const std::string& name) {
        return s()
            .wait_value("count", row(pane, name), [](const Json& v) { return v == 0; })
            .has_value();
    }
    std::string value(const std::string& selector) {
        auto v = s().ask("value", selector);
        return v && v->is_string() ? v->get<std::string>() : "";
    }
    // A row's cell text (name, size, modified, kind, rights).
    std::string cell(const std::string& pane, const std::string& name, const std::string& column) {
        return s().text(row(pane, name) + " td." + column);
    }
    // Clicks a row so that the list has the focus and the row alone is selected.
    void pick(const std::string& pane, const std::string& name) {
        ASSERT_TRUE(s().click(row(pane, name) + " td.size"));
        ASSERT_TRUE(s().wait_value("attr", Json{{"sel", row(pane, name)}, {"name", "class"}},
                                   [](const Json& v) {
                                       return v.is_string() && v.get<std::string>().find(
                                                                   "selected") != std::string::npos;
                                   }))
            << s().visible();
    }

    void TearDown() override {
        if (HasFailure() && shared_) report_failure(s());
    }

    static inline std::unique_ptr<Shared> shared_;
    testing::TempDir work;
};

TEST_F(FilesUi, PanesStartAtBothHomesAndABrowseGoesByPathCrumbsUpAndKeys) {
    open_files("box", login().port());
    if (HasFatalFailure()) return;
    // This computer starts at the user's home, the server at its home as a real path.
    EXPECT_EQ(value("[data-field=local-path]"), s().home().string());
    const std::string remote_home = fs::canonical(::getpwuid(::getuid())->pw_dir).string();
    EXPECT_TRUE(s().wait_value("value", "[data-field=remote-path]", [&](const Json& v) {
        return v == remote_home;
    })) << value("[data-field=remote-path]");

    const fs::path outside = work.path() / "outside";
    const fs::path r = work.path() / "r";
    write_file(outside / "kept.txt", "kept\n");
    write_file(r / "docs" / "inner.txt", "inner\n");
    write_file(r / "a.txt", "0123456789");
    ::chmod((r / "a.txt").c_str(), 0640);
    write_file(r / "big.bin", std::string(5000, 'b'));
    write_file(r / ".hidden", "h");
    fs::create_directory_symlink(outside, r / "to-outside");
    fs::create_symlink(r / "a.txt", r / "to-a");
    go_to("remote", r);
    if (HasFatalFailure()) return;

    // Columns: size, kind and permissions as the listing gives them; links with their target.
    EXPECT_EQ(cell(kRemote, "a.txt", "size"), "10 B");
    EXPECT_EQ(cell(kRemote, "a.txt", "rights"), "rw-r-----");
    EXPECT_EQ(cell(kRemote, "a.txt", "kind"), "File");
    EXPECT_EQ(cell(kRemote, "docs", "kind"), "Folder");
    EXPECT_TRUE(s().wait_text(row(kRemote, "to-outside") + " td.kind", "Link to folder"));
    EXPECT_TRUE(s().wait_text(row(kRemote, "to-a") + " td.name", "→ file, 10 B"));
    EXPECT_EQ(s().ask("count", row(kRemote, ".hidden")), Json(0));

    // Sorting: by name with folders first, then by size, then by size the other way.
    EXPECT_EQ(shown_names(s(), kRemote),
              (std::vector<std::string>{"docs", "a.txt", "big.bin", "to-a", "to-outside"}));
    ASSERT_TRUE(s().click(kRemote + "th[data-sort=size]"));
    EXPECT_TRUE(testing::eventually(
        [&] {
            return shown_names(s(), kRemote) ==
                   std::vector<std::string>{"docs", "to-a", "to-outside", "a.txt", "big.bin"};
        },
        kStep, 50ms))
        << joined(shown_names(s(), kRemote));
    ASSERT_TRUE(s().click(kRemote + "th[data-sort=name]"));

    // Hidden files come and go with the switch.
    ASSERT_TRUE(s().click("[data-action=remote-hidden]"));
    EXPECT_TRUE(shows(kRemote, ".hidden"));
    ASSERT_TRUE(s().click("[data-action=remote-hidden]"));
    EXPECT_TRUE(gone(kRemote, ".hidden"));

    // Keys: typing a name selects it, Enter opens a folder, Backspace goes back up to it.
    pick(kRemote, "a.txt");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(type_text("do"));
    EXPECT_TRUE(s().wait_value(
        "attr", Json{{"sel", row(kRemote, "docs")}, {"name", "class"}},
        [](const Json& v) { return v.get<std::string>().find("selected") != std::string::npos; }));
    ASSERT_TRUE(press_key("Return", false, false));
    EXPECT_TRUE(shows(kRemote, "inner.txt")) << s().visible();
    EXPECT_EQ(value("[data-field=remote-path]"), (r / "docs").string());
    ASSERT_TRUE(press_key("BackSpace", false, false));
    EXPECT_TRUE(shows(kRemote, "big.bin"));
    // Ctrl+A selects every entry.
    ASSERT_TRUE(press_key("a", true, false));
    EXPECT_TRUE(s().wait_value("count", kRemote + "tr.entry.selected",
                               [](const Json& v) { return v == 5; }));

    // A link to a folder opens the folder; a crumb and Up go back.
    pick(kRemote, "to-outside");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(press_key("Return", false, false));
    EXPECT_TRUE(shows(kRemote, "kept.txt")) << s().visible();
    ASSERT_TRUE(s().click(kRemote + ".crumb[data-path='" + work.path().string() + "']"));
    EXPECT_TRUE(shows(kRemote, "r"));
    EXPECT_EQ(value("[data-field=remote-path]"), work.path().string());
    ASSERT_TRUE(s().click("[data-action=remote-up]"));
    EXPECT_TRUE(s().wait_value("value", "[data-field=remote-path]", [&](const Json& v) {
        return v == work.path().parent_path().string();
    }));

    // Refresh shows what changed meanwhile.
    go_to("remote", r);
    write_file(r / "later.txt", "later");
    ASSERT_TRUE(s().click("[data-action=remote-refresh]"));
    EXPECT_TRUE(shows(kRemote, "later.txt"));

    // This computer's root is "/", listed as the folder it is.
    go_to("local", "/");
    EXPECT_TRUE(shows(kLocal, "etc")) << s().visible();
    EXPECT_TRUE(shows(kLocal, "usr"));
    EXPECT_EQ(s().ask("count", kLocal + "tr.entry[data-type=p]"), Json(0));
    EXPECT_EQ(value("[data-field=local-path]"), "/");
}

TEST_F(FilesUi, FoldersAndFilesAreMadeRenamedGivenPermissionsAndDeleted) {
    open_files("box", login().port());
    if (HasFatalFailure()) return;
    const fs::path r = work.path() / "r";
    const fs::path l = work.path() / "l";
    const fs::path outside = work.path() / "outside";
    write_file(r / "a.txt", "0123456789");
    ::chmod((r / "a.txt").c_str(), 0640);
    write_file(r / "old.txt", "old");
    write_file(r / "tree" / "sub" / "deep.txt", "deep");
    write_file(outside / "kept.txt", "kept");
    fs::create_directory_symlink(outside, r / "to-outside");
    fs::create_symlink(outside / "kept.txt", r / "to-kept");
    fs::create_directories(l);
    fs::create_directory_symlink(outside, l / "local-link");
    go_to("remote", r);
    go_to("local", l);
    if (HasFatalFailure()) return;

    // New folders on both sides; the server's with the permissions ticked in the dialog.
    ASSERT_TRUE(s().click("[data-action=remote-mkdir]"));
    const std::string folder = "[data-dialog='New folder'] ";
    ASSERT_TRUE(s().click(folder + "input[name=others-r]"));
    ASSERT_TRUE(s().click(folder + "input[name=others-x]"));
    EXPECT_TRUE(s().wait_text(folder + ".mode-octal", "750"));
    ASSERT_TRUE(s().fill(folder + "input[name=name]", "made\n"));
    ASSERT_TRUE(shows(kRemote, "made")) << s().visible();
    EXPECT_TRUE(fs::is_directory(r / "made"));
    EXPECT_EQ(mode_of(r / "made"), 0750u);
    ASSERT_TRUE(s().click("[data-action=local-mkdir]"));
    ASSERT_TRUE(s().fill(folder + "input[name=name]", "made here\n"));
    ASSERT_TRUE(shows(kLocal, "made here")) << s().visible();
    EXPECT_TRUE(fs::is_directory(l / "made here"));
    // A new empty file.
    ASSERT_TRUE(s().click("[data-action=remote-mkfile]"));
    ASSERT_TRUE(s().fill("[data-dialog='New file'] input[name=name]", "new.txt\n"));
    ASSERT_TRUE(shows(kRemote, "new.txt")) << s().visible();
    EXPECT_EQ(fs::file_size(r / "new.txt"), 0u);
    EXPECT_EQ(mode_of(r / "new.txt"), 0644u);

    // F2 renames; a name that exists is replaced only after a question.
    pick(kRemote, "new.txt");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(press_key("F2", false, false));
    ASSERT_TRUE(s().fill("[data-dialog=Rename] input[name=name]", "renamed.txt\n"));
    ASSERT_TRUE(shows(kRemote, "renamed.txt")) << s().visible();
    EXPECT_TRUE(fs::exists(r / "renamed.txt"));
    EXPECT_FALSE(fs::exists(r / "new.txt"));
    ASSERT_TRUE(press_key("F2", false, false));
    ASSERT_TRUE(s().fill("[data-dialog=Rename] input[name=name]", "old.txt\n"));
    ASSERT_TRUE(s().wait_text("[data-dialog='Replace?']", "old.txt exists already"))
        << s().visible();
    ASSERT_TRUE(s().click("[data-dialog='Replace?'] button[data-value=ok]"));
    ASSERT_TRUE(gone(kRemote, "renamed.txt")) << s().visible();
    EXPECT_EQ(testing::read_file(r / "old.txt"), "");

    // Permissions of a file: its content stays, its bits change.
    pick(kRemote, "a.txt");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(s().click("[data-action=remote-chmod]"));
    const std::string perms = "[data-dialog=Permissions] ";
    ASSERT_TRUE(s().wait_text(perms + ".mode-octal", "640 rw-r-----")) << s().visible();
    ASSERT_TRUE(s().click(perms + "input[name=group-w]"));
    ASSERT_TRUE(s().click(perms + "input[name=others-r]"));
    ASSERT_TRUE(s().wait_text(perms + ".mode-octal", "664"));
    ASSERT_TRUE(s().click(perms + "button[data-value=ok]"));
    EXPECT_TRUE(s().wait_text(row(kRemote, "a.txt") + " td.rights", "rw-rw-r--")) << s().visible();
    EXPECT_EQ(mode_of(r / "a.txt"), 0664u);
    EXPECT_EQ(testing::read_file(r / "a.txt"), "0123456789");

    // Several entries at once, links among them: each link goes, never what it points to.
    pick(kRemote, "to-kept");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(press_key("Down", false, true));
    ASSERT_TRUE(s().wait_value("count", kRemote + "tr.entry.selected",
                               [](const Json& v) { return v == 2; }));
    ASSERT_TRUE(press_key("Delete", false, false));
    ASSERT_TRUE(s().wait_text("[data-dialog=Delete]", "Delete 2 items")) << s().visible();
    ASSERT_TRUE(s().click("[data-dialog=Delete] button[data-value=delete]"));
    ASSERT_TRUE(gone(kRemote, "to-outside")) << s().visible();
    EXPECT_FALSE(fs::exists(fs::symlink_status(r / "to-outside")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(r / "to-kept")));
    EXPECT_EQ(testing::read_file(outside / "kept.txt"), "kept");
    // A folder with everything in it, and a file.
    pick(kRemote, "tree");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(press_key("Down", false, true));
    ASSERT_TRUE(s().click("[data-action=remote-delete]"));
    ASSERT_TRUE(s().click("[data-dialog=Delete] button[data-value=delete]"));
    ASSERT_TRUE(gone(kRemote, "tree")) << s().visible();
    EXPECT_FALSE(fs::exists(r / "tree"));
    EXPECT_FALSE(fs::exists(r / "a.txt"));
    // On this computer too, a link to a folder goes alone.
    pick(kLocal, "local-link");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(press_key("Delete", false, false));
    ASSERT_TRUE(s().wait_text("[data-dialog=Delete]", "the link only"));
    ASSERT_TRUE(s().click("[data-dialog=Delete] button[data-value=delete]"));
    ASSERT_TRUE(gone(kLocal, "local-link")) << s().visible();
    EXPECT_FALSE(fs::exists(fs::symlink_status(l / "local-link")));
    EXPECT_EQ(testing::read_file(outside / "kept.txt"), "kept");
}

// The most transfers of one session that the log shows between their start and the end of
// their copy.
int most_in_flight(const std::string& log) {
    int now = 0;
    int most = 0;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("=>sftp_upload") != std::string::npos ||
            line.find("=>sftp_download") != std::string::npos)
            most = std::max(most, ++now);
        else if (line.find("to temp file finish") != std::string::npos)
            --now;
    }
    return most;
}

void make_tree(const fs::path& root, int files) {
    std::mt19937 random(11);
    for (int i = 0; i < files; ++i) {
        const std::string dir = i % 3 == 0 ? "" : i % 3 == 1 ? "a/" : "b/c/";
        std::string content(static_cast<std::size_t>(random() % 200000), '\0');
        for (auto& c : content) c = static_cast<char>(random());
        write_file(root / (dir + "f" + std::to_string(i) + ".bin"), content);
    }
    write_file(root / ".hidden", "hidden");
    fs::create_directories(root / "empty");
}

std::string tree_diff(const fs::path& a, const fs::path& b) {
    return run_capture("diff -r '" + a.string() + "' '" + b.string() + "' 2>&1");
}

TEST_F(FilesUi, FolderTransfersBuildTheTreeAskAboutExistingFilesAndRetryFailures) {
    open_files("slow", relay().port());
    if (HasFatalFailure()) return;
    const fs::path l = work.path() / "l";
    const fs::path r = work.path() / "r";
    const int kFiles = 24;
    make_tree(l / "proj", kFiles);
    write_file(l / "one.txt", "new");
    write_file(l / "clash.txt", "clash");
    write_file(r / "one.txt", "old");
    fs::create_directories(r / "clash.txt");
    go_to("local", l);
    go_to("remote", r);
    if (HasFatalFailure()) return;

    // A folder goes as one row: its tree first, then its files, at most 8 at a time.
    const auto log_before = testing::read_file(s().app().log_file()).size();
    pick(kLocal, "proj");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(s().click("[data-action=upload]"));
    const std::string group = "#transfers .transfer-group[data-transfer=proj]";
    ASSERT_TRUE(s().wait_value(
        "attr", Json{{"sel", group}, {"name", "data-state"}},
        [](const Json& v) { return v == "finished"; }, 60s))
        << s().text("#transfers");
    EXPECT_EQ(tree_diff(l / "proj", r / "proj"), "");
    EXPECT_TRUE(fs::is_directory(r / "proj" / "empty"));
    const int most = most_in_flight(testing::read_file(s().app().log_file()).substr(log_before));
    EXPECT_LE(most, 8);
    EXPECT_GE(most, 5) << "the files went one after another";
    // The hidden file goes too.
    const std::string all = std::to_string(kFiles + 1);
    EXPECT_TRUE(s().wait_text(group + " .transfer-bytes", all + " of " + all + " files"));
    ASSERT_TRUE(s().click(group + " [data-action=open-group]"));
    EXPECT_TRUE(s().wait_value("count", group + " .transfer-children li[data-state=finished]",
                               [](const Json& v) { return v == kFiles + 1; }))
        << s().text(group);

    // A file that exists: kept beside it, then written over.
    pick(kLocal, "one.txt");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(s().click("[data-action=upload]"));
    const std::string exists = "[data-dialog='File exists'] ";
    ASSERT_TRUE(s().wait_text(exists, "one.txt already exists")) << s().visible();
    ASSERT_TRUE(s().click(exists + "button[data-value=rename]"));
    EXPECT_TRUE(testing::eventually([&] { return testing::read_file(r / "one (1).txt") == "new"; },
                                    kStep, 50ms));
    EXPECT_EQ(testing::read_file(r / "one.txt"), "old");
    ASSERT_TRUE(s().click("[data-action=upload]"));
    ASSERT_TRUE(s().click(exists + "button[data-value=overwrite]"));
    EXPECT_TRUE(testing::eventually([&] { return testing::read_file(r / "one.txt") == "new"; },
                                    kStep, 50ms));

    // The same folder again: skipping every file that exists leaves them all as they were.
    write_file(l / "proj" / "a" / "f1.bin", "changed");
    const std::string before = testing::read_file(r / "proj" / "a" / "f1.bin");
    ASSERT_TRUE(s().click("#transfers-clear"));
    pick(kLocal, "proj");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(s().click("[data-action=upload]"));
    ASSERT_TRUE(s().wait_text(exists, "more")) << s().visible();
    ASSERT_TRUE(s().click(exists + "input[name=all]"));
    ASSERT_TRUE(s().click(exists + "button[data-value=skip]"));
    EXPECT_TRUE(s().wait_text(group + " .transfer-bytes", all + " skipped"))
        << s().text("#transfers");
    EXPECT_EQ(testing::read_file(r / "proj" / "a" / "f1.bin"), before);

    // A transfer that fails says why and can be retried once the cause is gone.
    pick(kLocal, "clash.txt");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(s().click("[data-action=upload]"));
    ASSERT_TRUE(s().click(exists + "button[data-value=overwrite]"));
    const std::string clash = "#transfers .transfer[data-transfer='clash.txt']";
    ASSERT_TRUE(s().wait_value("attr", Json{{"sel", clash}, {"name", "data-state"}},
                               [](const Json& v) { return v == "failed"; }))
        << s().text("#transfers");
    EXPECT_TRUE(s().wait_text(clash + " .transfer-state", "Failed: ")) << s().text(clash);
    EXPECT_TRUE(s().wait_text("#notices .notice.error", "rename"));
    fs::remove(r / "clash.txt");
    ASSERT_TRUE(s().click(clash + " [data-action=retry-transfer]"));
    ASSERT_TRUE(s().wait_value("attr", Json{{"sel", clash}, {"name", "data-state"}},
                               [](const Json& v) { return v == "finished"; }))
        << s().text("#transfers");
    EXPECT_EQ(testing::read_file(r / "clash.txt"), "clash");

    // Downloads of a folder the same way; finished rows are cleared.
    fs::create_directories(l / "down");
    go_to("local", l / "down");
    pick(kRemote, "proj");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(s().click("[data-action=download]"));
    const std::string down =
        "#transfers .transfer-group[data-transfer=proj][data-direction=download]";
    ASSERT_TRUE(s().wait_value(
        "attr", Json{{"sel", down}, {"name", "data-state"}},
        [](const Json& v) { return v == "finished"; }, 60s))
        << s().text("#transfers");
    EXPECT_EQ(tree_diff(r / "proj", l / "down" / "proj"), "");
    ASSERT_TRUE(s().click("#transfers-clear"));
    EXPECT_TRUE(s().wait_value("count", "#transfers > li", [](const Json& v) { return v == 0; }))
        << s().text("#transfers");
}

// The files below `root` (relative paths), and whether any of them is a transfer's temporary file.
std::vector<std::string> files_below(const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (!e.is_directory()) out.push_back(fs::relative(e.path(), root).string());
    std::sort(out.begin(), out.end());
    return out;
}
bool any_partial(const fs::path& root) {
    for (const auto& name : files_below(root))
        if (name.find(".download.") != std::string::npos) return true;
    return false;
}

TEST_F(FilesUi, TransfersCancelledFromTheQueueLeaveNothingThatLooksComplete) {
    open_files("far", far().port());
    if (HasFatalFailure()) return;
    const fs::path l = work.path() / "l";
    const fs::path r = work.path() / "r";
    const std::string big(48 << 20, 'u');
    write_file(l / "big.bin", big);
    for (const char* name : {"a.bin", "b.bin", "c.bin"})
        write_file(r / "tree" / name, std::string(16 << 20, name[0]));
    for (const char* name : {"x.txt", "y.txt", "sub/z.txt"}) write_file(r / "tree" / name, name);
    go_to("local", l);
    go_to("remote", r);
    if (HasFatalFailure()) return;

    // An upload cancelled from its row: neither the file nor its temporary file stays.
    pick(kLocal, "big.bin");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(s().click("[data-action=upload]"));
    const std::string item = "#transfers .transfer[data-transfer='big.bin']";
    ASSERT_TRUE(testing::eventually([&] { return any_partial(r); }, kStep, 50ms))
        << s().text("#transfers");
    ASSERT_TRUE(s().click(item + " [data-action=cancel-transfer]"));
    ASSERT_TRUE(s().wait_value("attr", Json{{"sel", item}, {"name", "data-state"}},
                               [](const Json& v) { return v == "stopped"; }))
        << s().text("#transfers");
    EXPECT_TRUE(s().wait_text(item + " .transfer-state", "Stopped"));
    EXPECT_EQ(joined(files_below(r)),
              "tree/a.bin,tree/b.bin,tree/c.bin,tree/sub/z.txt,tree/x.txt,tree/y.txt")
        << "the upload left something on the server";
    EXPECT_EQ(fs::file_size(l / "big.bin"), big.size());

    // A folder download cancelled as a whole: what arrived is whole, nothing else is there.
    fs::create_directories(l / "down");
    go_to("local", l / "down");
    pick(kRemote, "tree");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(s().click("[data-action=download]"));
    const std::string group =
        "#transfers .transfer-group[data-transfer=tree][data-direction=download]";
    ASSERT_TRUE(testing::eventually(
        [&] { return fs::exists(l / "down" / "tree") && any_partial(l / "down" / "tree"); }, kStep,
        50ms))
        << s().text("#transfers");
    ASSERT_TRUE(s().click(group + " [data-action=cancel-transfer]"));
    ASSERT_TRUE(s().wait_value("attr", Json{{"sel", group}, {"name", "data-state"}},
                               [](const Json& v) { return v == "stopped"; }))
        << s().text("#transfers");
    EXPECT_FALSE(any_partial(l / "down" / "tree")) << joined(files_below(l / "down" / "tree"));
    int big_ones = 0;
    for (const auto& name : files_below(l / "down" / "tree")) {
        SCOPED_TRACE(name);
        EXPECT_EQ(testing::read_file(l / "down" / "tree" / name),
                  testing::read_file(r / "tree" / name));
        big_ones += name.ends_with(".bin");
    }
    EXPECT_LT(big_ones, 3) << "the cancel came after everything had arrived";
    // Cancelled rows go with the finished ones.
    ASSERT_TRUE(s().click("#transfers-clear"));
    EXPECT_TRUE(s().wait_value("count", item + "," + group, [](const Json& v) { return v == 0; }))
        << s().text("#transfers");
}

TEST_F(FilesUi, TheEditorSavesInPiecesAndAsksWhenTheServerCopyChanged) {
    open_files("box", login().port());
    if (HasFatalFailure()) return;
    const fs::path r = work.path() / "r";
    // Larger than one write call, so that the save writes at several offsets.
    std::string text;
    for (int i = 0; text.size() < 600 * 1024; ++i) text += "line " + std::to_string(i) + "\n";
    write_file(r / "notes.txt", text);
    ::chmod((r / "notes.txt").c_str(), 0640);
    go_to("remote", r);
    if (HasFatalFailure()) return;
    pick(kRemote, "notes.txt");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(press_key("Return", false, false));
    const std::string area = ".editor-pane .editor-text";
    ASSERT_TRUE(s().wait_value("value", area, [&](const Json& v) { return v == text; }))
        << s().visible();

    // An edit at the end, saved with Ctrl+S: the whole text arrives, with the file's mode.
    ASSERT_TRUE(s().click_to_focus(area));
    ASSERT_TRUE(press_key("End", true, false));
    ASSERT_TRUE(type_text("added"));
    ASSERT_TRUE(s().wait_value("value", area, [&](const Json& v) { return v == text + "added"; }));
    ASSERT_TRUE(press_key("s", true, false));
    ASSERT_TRUE(s().wait_text(".editor-pane .editor-status", "Saved")) << s().visible();
    EXPECT_EQ(testing::read_file(r / "notes.txt"), text + "added");
    EXPECT_EQ(mode_of(r / "notes.txt"), 0640u);

    // Changed on the server meanwhile: the save asks, and saves over it when told to.
    write_file(r / "notes.txt", "changed elsewhere\n");
    ASSERT_TRUE(type_text("!"));
    ASSERT_TRUE(s().click(".editor-pane [data-action=editor-save]"));
    const std::string changed = "[data-dialog='Changed on the server'] ";
    ASSERT_TRUE(s().wait_text(changed, "changed on the server")) << s().visible();
    ASSERT_TRUE(s().click(changed + "button[data-value=save]"));
    ASSERT_TRUE(s().wait_text(".editor-pane .editor-status", "Saved")) << s().visible();
    EXPECT_EQ(testing::read_file(r / "notes.txt"), text + "added!");

    // A change of the same size within the same second is noticed too; Reload takes it.
    const auto when = fs::last_write_time(r / "notes.txt");
    std::string same = text + "added?";
    write_file(r / "notes.txt", same);
    fs::last_write_time(r / "notes.txt", when);
    ASSERT_TRUE(type_text("#"));
    ASSERT_TRUE(press_key("s", true, false));
    ASSERT_TRUE(s().wait_text(changed, "changed on the server")) << s().visible();
    ASSERT_TRUE(s().click(changed + "button[data-value=reload]"));
    EXPECT_TRUE(s().wait_value("value", area, [&](const Json& v) { return v == same; }));
    EXPECT_EQ(testing::read_file(r / "notes.txt"), same);
    // No temporary file stays beside it.
    int entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(r)) ++entries;
    EXPECT_EQ(entries, 1);
}

TEST_F(FilesUi, ASelectionIsZippedAndAnArchiveUnzippedWithTheCommandsOwnErrors) {
    open_files("box", login().port());
    if (HasFatalFailure()) return;
    const fs::path l = work.path() / "l";
    write_file(l / "proj" / "a.txt", "a");
    write_file(l / "proj" / "sub" / "b.txt", "b");
    fs::create_directories(l / "proj" / "sub" / "empty");
    write_file(l / "x.txt", "x");
    write_file(l / "y.txt", "y");
    write_file(l / "linky" / "plain.txt", "plain");
    fs::create_symlink(l / "x.txt", l / "linky" / "ln");
    go_to("local", l);
    if (HasFatalFailure()) return;
    const auto names = [](const fs::path& archive) {
        return run_capture(
            "/usr/bin/python3 -c 'import sys, zipfile; "
            "print(\" \".join(sorted(zipfile.ZipFile(sys.argv[1]).namelist())))' '" +
            archive.string() + "'");
    };

    // One folder: the archive holds it as its root.
    pick(kLocal, "proj");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(s().click("[data-action=local-zip]"));
    ASSERT_TRUE(s().wait_value("value", "[data-dialog=Compress] input[name=name]",
                               [](const Json& v) { return v == "proj.zip"; }));
    ASSERT_TRUE(s().click_until_gone("[data-dialog=Compress] button[data-value=ok]"));
    ASSERT_TRUE(shows(kLocal, "proj.zip")) << s().visible();
    EXPECT_EQ(names(l / "proj.zip"), "proj/ proj/a.txt proj/sub/ proj/sub/b.txt proj/sub/empty/\n");

    // Several files: packed under one root folder, and left where they were.
    pick(kLocal, "x.txt");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(press_key("Down", false, true));
    ASSERT_TRUE(s().click("[data-action=local-zip]"));
    ASSERT_TRUE(s().fill("[data-dialog=Compress] input[name=name]", "pair\n"));
    ASSERT_TRUE(shows(kLocal, "pair.zip")) << s().visible();
    EXPECT_EQ(names(l / "pair.zip"), "pair/ pair/x.txt pair/y.txt\n");
    EXPECT_EQ(testing::read_file(l / "x.txt"), "x");
    EXPECT_EQ(testing::read_file(l / "y.txt"), "y");
    EXPECT_FALSE(fs::exists(l / "pair"));

    // Extracted into a new folder beside it, the tree comes back whole.
    pick(kLocal, "proj.zip");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(s().click("[data-action=local-unzip]"));
    ASSERT_TRUE(s().wait_value("value", "[data-dialog=Extract] input[name=name]",
                               [](const Json& v) { return v == "proj (1)"; }));
    ASSERT_TRUE(s().click_until_gone("[data-dialog=Extract] button[data-value=ok]"));
    ASSERT_TRUE(shows(kLocal, "proj (1)")) << s().visible();
    EXPECT_EQ(tree_diff(l / "proj", l / "proj (1)"), "");

    // The commands' own errors: a link inside the folder, an extraction onto what exists.
    pick(kLocal, "linky");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(s().click("[data-action=local-zip]"));
    ASSERT_TRUE(s().click_until_gone("[data-dialog=Compress] button[data-value=ok]"));
    EXPECT_TRUE(s().wait_text("#notices .notice.error", "Cannot archive link")) << s().visible();
    EXPECT_TRUE(
        s().wait_text("#transfers .transfer-task[data-state=failed]", "Cannot archive link"));
    EXPECT_FALSE(fs::exists(l / "linky.zip"));
    pick(kLocal, "pair.zip");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(s().click("[data-action=local-unzip]"));
    ASSERT_TRUE(s().fill("[data-dialog=Extract] input[name=name]", "proj\n"));
    EXPECT_TRUE(s().wait_text("#notices .notice.error", "Destination already exists"))
        << s().visible();
    EXPECT_FALSE(fs::exists(l / "proj" / "x.txt"));
}

// Neither archive command reports progress: the row shows what the command has written so far,
// and for an extraction the share of the archive's contents. 1 GiB of zeros (a sparse source
// file, an archive of 1 MiB) takes seconds to pack and to unpack, long enough to be seen.
TEST_F(FilesUi, LargeArchivesShowTheirProgressWhileTheCommandsRun) {
    open_files("box", login().port());
    if (HasFatalFailure()) return;
    const fs::path l = work.path() / "l";
    const std::uintmax_t size = std::uintmax_t{1} << 30;
    fs::create_directories(l / "huge");
    std::ofstream(l / "huge" / "zeros.bin").close();
    fs::resize_file(l / "huge" / "zeros.bin", size);
    go_to("local", l);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(s().click("#transfers-clear"));
    const std::string task = "#transfers .transfer-task[data-state=running]";
    const auto shows_bytes = [](std::string_view part) {
        return [part](const Json& v) {
            return v.is_string() && v.get<std::string>().find(part) != std::string::npos &&
                   !v.get<std::string>().starts_with("0 B");
        };
    };

    pick(kLocal, "huge");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(s().click("[data-action=local-zip]"));
    ASSERT_TRUE(s().click_until_gone("[data-dialog=Compress] button[data-value=ok]"));
    EXPECT_TRUE(s().wait_value("text", task + " .transfer-bytes", shows_bytes(" written"), 30s))
        << s().text("#transfers") << "\n"
        << s().visible();
    ASSERT_TRUE(s().wait_value(
        "count", row(kLocal, "huge.zip"), [](const Json& v) { return v == 1; }, 60s))
        << s().text("#transfers");
    EXPECT_EQ(
        run_capture("/usr/bin/python3 -c 'import sys, zipfile; "
                    "print(zipfile.ZipFile(sys.argv[1]).getinfo(\"huge/zeros.bin\").file_size)' '" +
                    (l / "huge.zip").string() + "'"),
        std::to_string(size) + "\n");

    pick(kLocal, "huge.zip");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(s().click("[data-action=local-unzip]"));
    ASSERT_TRUE(s().click_until_gone("[data-dialog=Extract] button[data-value=ok]"));
    EXPECT_TRUE(s().wait_value("text", task + " .transfer-bytes", shows_bytes(" of 1.00 GiB"), 30s))
        << s().text("#transfers");
    ASSERT_TRUE(s().wait_value(
        "count", row(kLocal, "huge (1)"), [](const Json& v) { return v == 1; }, 60s))
        << s().text("#transfers");
    EXPECT_EQ(fs::file_size(l / "huge (1)" / "zeros.bin"), size);
    EXPECT_TRUE(s().wait_value("count", "#transfers .transfer-task[data-state=finished]",
                               [](const Json& v) { return v == 2; }))
        << s().text("#transfers");
    ASSERT_TRUE(s().click("#transfers-clear"));
}

TEST_F(FilesUi, EntriesAreDraggedBetweenThePanesAndDroppedFromTheDesktop) {
    open_files("box", login().port());
    if (HasFatalFailure()) return;
    const fs::path l = work.path() / "l";
    const fs::path r = work.path() / "r";
    const fs::path desk = work.path() / "desktop";
    write_file(l / "dragged.txt", "dragged");
    write_file(r / "back.txt", "back");
    fs::create_directories(l / "into");
    write_file(desk / "from desktop.txt", "from the desktop");
    go_to("local", l);
    go_to("remote", r);
    if (HasFatalFailure()) return;

    // A local row onto the server's pane uploads it into the pane's folder.
    bool uploaded = false;
    for (int attempt = 0; attempt < kAttempts && !uploaded; ++attempt) {
        ASSERT_TRUE(s().drag(row(kLocal, "dragged.txt") + " td.name", kRemote + ".pane-status"));
        uploaded = testing::eventually(
            [&] { return testing::read_file(r / "dragged.txt") == "dragged"; }, kRetypeAfter, 50ms);
    }
    EXPECT_TRUE(uploaded) << s().visible();
    // A remote row onto a local folder downloads it into that folder.
    bool downloaded = false;
    for (int attempt = 0; attempt < kAttempts && !downloaded; ++attempt) {
        ASSERT_TRUE(
            s().drag(row(kRemote, "back.txt") + " td.name", row(kLocal, "into") + " td.name"));
        downloaded = testing::eventually(
            [&] { return testing::read_file(l / "into" / "back.txt") == "back"; }, kRetypeAfter,
            50ms);
    }
    EXPECT_TRUE(downloaded) << s().visible();

    // Files from a desktop program arrive as URIs and are uploaded.
    testing::ChildProcess source(testing::ChildOptions{
        .argv = {"/usr/bin/python3",
                 std::string(TOLVARIN_SOURCE_DIR) + "/tests/e2e_ui/drag_source.py", "20", "880",
                 file_uri(desk / "from desktop.txt")},
        .output = work.path() / "drag_source.txt"});
    ASSERT_TRUE(source.started()) << "the drag source does not start (python3-gi, gir1.2-gtk-3.0)";
    std::optional<ScreenPoint> at;
    ASSERT_TRUE(testing::eventually([&] { return (at = window_origin(source.pid())).has_value(); },
                                    kStep, 50ms))
        << testing::read_file(work.path() / "drag_source.txt");
    auto target = s().wait_value("rect", kRemote + ".pane-status",
                                 [](const Json& v) { return v.is_object(); });
    const auto origin = s().current_origin();
    ASSERT_TRUE(target && origin);
    bool dropped = false;
    for (int attempt = 0; attempt < kAttempts && !dropped; ++attempt) {
        ASSERT_TRUE(drag_to({at->x + 100, at->y + 50}, {origin->x + (*target)["x"].get<int>(),
                                                        origin->y + (*target)["y"].get<int>()}));
        dropped = testing::eventually(
            [&] { return testing::read_file(r / "from desktop.txt") == "from the desktop"; },
            kRetypeAfter, 50ms);
    }
    EXPECT_TRUE(dropped) << s().visible();

    // Dropped on this computer's pane, a file already on this computer is shown where it lies,
    // selected, and nothing is copied.
    target = s().wait_value("rect", kLocal + ".pane-status",
                            [](const Json& v) { return v.is_object(); });
    ASSERT_TRUE(target);
    bool shown = false;
    const std::string arrived = row(kLocal, "from desktop.txt") + ".selected";
    for (int attempt = 0; attempt < kAttempts && !shown; ++attempt) {
        ASSERT_TRUE(drag_to({at->x + 100, at->y + 50}, {origin->x + (*target)["x"].get<int>(),
                                                        origin->y + (*target)["y"].get<int>()}));
        shown = s().wait_value(
                       "count", arrived, [](const Json& v) { return v == 1; }, kRetypeAfter)
                    .has_value();
    }
    EXPECT_TRUE(shown) << s().visible();
    EXPECT_EQ(value("[data-field=local-path]"), desk.string());
    EXPECT_EQ(joined(files_below(l)), "dragged.txt,into/back.txt");
}

TEST_F(FilesUi, AFolderOfTenThousandEntriesListsProgressivelyAndRendersOnlyTheRowsInView) {
    open_files("box", login().port());
    if (HasFatalFailure()) return;
    const fs::path big = work.path() / "big";
    fs::create_directories(big);
    for (int i = 0; i < 10000; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "f%05d", i);
        std::ofstream(big / name) << i;
    }
    go_to("remote", big);
    if (HasFatalFailure()) return;
    const std::string list = kRemote + ".file-list";
    EXPECT_EQ(s().ask("attr", Json{{"sel", list}, {"name", "data-count"}}), Json("10000"));
    const auto first = s().ask("attr", Json{{"sel", list}, {"name", "data-first-rows-ms"}});
    const auto whole = s().ask("attr", Json{{"sel", list}, {"name", "data-listed-ms"}});
    ASSERT_TRUE(first && first->is_string() && whole && whole->is_string());
    EXPECT_LE(std::stoi(first->get<std::string>()), std::stoi(whole->get<std::string>()));
    const auto rendered = s().ask("count", kRemote + "tr.entry");
    ASSERT_TRUE(rendered);
    EXPECT_LT(rendered->get<int>(), 200) << "every row is in the page";
    // Typing a name far down shows it; End shows the last one.
    pick(kRemote, "f00000");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(type_text("f07321"));
    EXPECT_TRUE(s().wait_value("attr", Json{{"sel", row(kRemote, "f07321")}, {"name", "class"}},
                               [](const Json& v) {
                                   return v.is_string() && v.get<std::string>().find("selected") !=
                                                               std::string::npos;
                               }))
        << s().visible();
    ASSERT_TRUE(press_key("End", false, false));
    EXPECT_TRUE(shows(kRemote, "f09999"));
    EXPECT_LT(s().ask("count", kRemote + "tr.entry")->get<int>(), 200);
}

// Quitting while a transfer runs asks first; quitting then stops the transfer, which removes
// its partial file, before the application ends.
TEST(FilesQuitUi, QuittingDuringATransferAsksAndLeavesNoPartialFile) {
    testing::SshLogin login{testing::SshLoginOptions{
        .sshd = {.config = {"Subsystem sftp /usr/lib/openssh/sftp-server"}},
        .private_home = false}};
    ASSERT_TRUE(login.started());
    // 100 MiB at a round trip of half a second take far longer than the test waits.
    testing::DelayRelay relay(login.port(), 500ms);
    ASSERT_TRUE(relay.started());
    UiSession s(true);
    ASSERT_EQ(s.problem(), "");
    ShotOnFailure shot{s};
    ASSERT_TRUE(s.start_app()) << s.app().output();
    testing::TempDir work;
    const fs::path l = work.path() / "l";
    const fs::path r = work.path() / "r";
    fs::create_directories(r);
    write_file(l / "slow.bin", std::string(100 << 20, 's'));

    add_host(s, "far", relay.port(), login.user(), "Pr", "key", login.key().private_text);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(s.click(".host[data-host=far] [data-action=files]"));
    ASSERT_TRUE(s.click("[data-dialog='Unknown host key'] button[data-value=accept-once]"))
        << s.visible();
    ASSERT_TRUE(s.wait_value(
        "count", kRemote + ".file-list[data-state=ready]", [](const Json& v) { return v == 1; },
        30s))
        << s.visible();
    ASSERT_TRUE(s.fill("[data-field=local-path]", l.string() + "\n"));
    ASSERT_TRUE(s.fill("[data-field=remote-path]", r.string() + "\n"));
    ASSERT_TRUE(s.click(row(kLocal, "slow.bin") + " td.size"));
    ASSERT_TRUE(s.click("[data-action=upload]"));

    // The row shows how fast it goes and how long it has left.
    const std::string item = "#transfers .transfer[data-transfer='slow.bin']";
    EXPECT_TRUE(s.wait_text(item + " .transfer-rate", "/s")) << s.text("#transfers");
    EXPECT_TRUE(s.wait_text(item + " .transfer-left", "left")) << s.text("#transfers");
    EXPECT_TRUE(s.wait_text(item + " .transfer-bytes", " of 100.0 MiB"));
    ASSERT_TRUE(testing::eventually(
        [&] {
            for (const auto& e : fs::directory_iterator(r))
                if (e.path().filename().string().find(".download.") != std::string::npos)
                    return true;
            return false;
        },
        kStep, 50ms));

    ASSERT_EQ(::kill(s.app().pid(), SIGTERM), 0);
    const std::string quit = "[data-dialog='Quit Tolvarin?'] ";
    ASSERT_TRUE(s.wait_text(quit, "1 transfer is still running")) << s.visible();
    // The window was brought forward for the question: the first click can go to the window
    // manager instead of the page.
    bool answered = false;
    for (int attempt = 0; attempt < kAttempts && !answered; ++attempt) {
        ASSERT_TRUE(s.click(quit + "button[data-value=quit]"));
        answered =
            s.wait_value(
                 "count", "#dialogs .overlay", [](const Json& v) { return v == 0; }, kRetypeAfter)
                .has_value();
    }
    ASSERT_TRUE(answered) << s.visible();
    EXPECT_TRUE(testing::eventually([&] { return !s.app().running(); }, kStep, 50ms))
        << s.visible();
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(r)) left.push_back(e.path().filename().string());
    EXPECT_TRUE(left.empty()) << joined(left);
}

}  // namespace
}  // namespace tolvarin::e2e_ui
