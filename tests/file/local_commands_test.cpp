// The local file commands through the real dispatcher on temporary trees: listings with links,
// dot-files, names that are not UTF-8, streaming slices and the drive table; information,
// existence and rename with their exact errors; permission refusals in a child that drops to
// an unprivileged user.
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/local_fs.hpp"
#include "support/child_process.hpp"
#include "support/command_app.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tolvarin::file {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell::Json;
using tolvarin::testing::CommandApp;

// These commands need no server or session, so the fixture is just a scratch directory and a
// dispatcher. The directory is declared first and so outlives the app that works in it.
struct LocalFiles : ::testing::Test {
    shell::testing::Answer call(const std::string& name, Json args) {
        return app.call(name, std::move(args), "main", 30s);
    }
    // Names of every listed entry and the size of each message.
    std::pair<std::map<std::string, Json>, std::vector<std::size_t>> list(Json args) {
        // The entries arrive on the channel and the answer itself is null, so the messages are
        // read once the call has returned. The map is keyed by name and would merge two entries of
        // the same name, while the sizes count what was really sent.
        const auto ch = app.new_channel_id();
        args["ch"] = CommandApp::channel_ref(ch);
        auto a = call("file_list", args);
        EXPECT_TRUE(a.ok) << a.text;
        EXPECT_EQ(a.text, "null");
        std::map<std::string, Json> entries;
        std::vector<std::size_t> sizes;
        for (const auto& m : app.messages(ch)) {
            Json array = m.json();
            sizes.push_back(array.size());
            for (auto& e : array) entries[e["name"].get<std::string>()] = e;
        }
        return {entries, sizes};
    }
    tolvarin::testing::TempDir dir;
    CommandApp app;
};

TEST_F(LocalFiles, ListingShowsLinksAsLinksAndHidesDotFilesOnRequest) {
    tolvarin::testing::LogCapture log;
    const fs::path d = dir.path();
    ASSERT_TRUE(tolvarin::testing::write_file(d / "a.txt", "abc"));
    ASSERT_TRUE(tolvarin::testing::write_file(d / "A.TXT", ""));
    ASSERT_TRUE(tolvarin::testing::write_file(d / ".hidden", ""));
    fs::create_directory(d / "sub");
    fs::create_symlink(d / "a.txt", d / "file-link");
    fs::create_directory_symlink(d / "sub", d / "dir-link");
    // The byte 0xFF cannot occur in UTF-8, but Linux allows it in a file name. The listing shows
    // it as U+FFFD, the bytes EF BF BD expected below, so the name in the entry no longer leads
    // back to the file.
    ASSERT_TRUE(tolvarin::testing::write_file(d / std::string("bad\xff"), ""));
    ASSERT_TRUE(tolvarin::testing::write_file(d / "old", ""));
    // Both times lie one day before 1970, which an entry cannot express.
    struct utimbuf then{-86400, -86400};  // 1969-12-31
    ASSERT_EQ(::utime((d / "old").c_str(), &then), 0);

    auto [all, sizes] = list({{"path", d.string()}});
    std::set<std::string> names;
    for (auto& [n, e] : all) names.insert(n);
    // "old" is missing on purpose: an entry whose information fails is logged and left out, and
    // the listing goes on with the others.
    EXPECT_EQ(names, (std::set<std::string>{"a.txt", "A.TXT", ".hidden", "sub", "file-link",
                                            "dir-link", "bad\xEF\xBF\xBD"}));
    EXPECT_EQ(all["sub"]["type"], "d");
    EXPECT_EQ(all["dir-link"]["type"], "l");
    EXPECT_EQ(all["file-link"]["type"], "l");
    EXPECT_EQ(all["a.txt"]["type"], "-");
    EXPECT_EQ(all["a.txt"]["size"], 3);
    EXPECT_TRUE(all["a.txt"]["owner"].is_null());
    EXPECT_TRUE(all["a.txt"]["longname"].is_null());
    EXPECT_EQ(log.count("file_list get file info err: second time provided was later than self"),
              1u)
        << log.text();
    // The log shows "*" as the filter when the caller gives none.
    EXPECT_EQ(log.count("file_list process ended, path: " + d.string() + ", filter: *"), 1u);

    // The filter respects case, so "A.TXT" does not match "*.txt".
    auto [visible, s2] = list({{"path", d.string()}, {"showHidden", false}, {"filter", "*.txt"}});
    EXPECT_EQ(visible.size(), 1u);
    EXPECT_TRUE(visible.contains("a.txt"));
    auto [none, s3] = list({{"path", d.string()}, {"filter", ""}});
    EXPECT_TRUE(s3.empty()) << "nothing left: no message";
}

TEST_F(LocalFiles, SlicesOfTenWhileReadingAndEmptyDirectories) {
    fs::create_directory(dir.path() / "empty");
    fs::create_directory(dir.path() / "many");
    for (int i = 0; i < 25; ++i)
        ASSERT_TRUE(tolvarin::testing::write_file(dir.path() / "many" / std::to_string(i), ""));
    auto [entries, sizes] = list({{"path", (dir.path() / "many").string()}});
    EXPECT_EQ(entries.size(), 25u);
    // A message goes out for every ten entries and the rest follows at the end: 25 files give 10,
    // 10 and 5. An empty directory has no rest, so its channel stays silent.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{10, 10, 5}));
    auto [nothing, none] = list({{"path", (dir.path() / "empty").string()}});
    EXPECT_TRUE(none.empty());
}

TEST_F(LocalFiles, DriveTableListsRootsAndTranslatesDrivePaths) {
    // The mapping is made by a free function and does not belong to the fixture, so the test has
    // to take it back itself at the end; otherwise Q: would go on pointing to a directory that is
    // removed with the fixture.
    platform::fs::map_drive('Q', dir.path());
    ASSERT_TRUE(tolvarin::testing::write_file(dir.path() / "Users" / "u.txt", "1"));
    // The path "/" lists the drives instead of a directory. "[bad" is not a valid pattern, yet the
    // call succeeds with both C: and Q:, so the filter plays no part here.
    auto [drives, sizes] = list({{"path", "/"}, {"filter", "[bad"}});
    ASSERT_EQ(sizes, (std::vector<std::size_t>{2}));
    EXPECT_EQ(drives["C:/"]["type"], "p");
    // A drive is not a file with metadata: it has the type "p", sizes and times of 0 and null for
    // the rest.
    EXPECT_EQ(
        drives["Q:/"].dump(),
        R"({"accessTime":0,"group":null,"longname":null,"modifyTime":0,"name":"Q:/","owner":null,"rights":null,"size":0,"type":"p"})");
    // A leading slash, backslashes, a lower-case letter and a trailing slash all lead to the same
    // folder.
    for (const char* path : {"/Q:/Users", "Q:/Users", "Q:\\Users", "q:/Users/"}) {
        SCOPED_TRACE(path);
        auto [entries, s] = list({{"path", path}});
        EXPECT_TRUE(entries.contains("u.txt"));
    }
    EXPECT_EQ(call("file_exists", {{"path", "Q:\\Users\\u.txt"}}).text, "true");
    // No drive Z is mapped. file_info names the path in its error, while file_list passes on the
    // system's message without it.
    auto info = call("file_info", {{"path", "Z:/x"}});
    EXPECT_EQ(info.json()["message"], "Resource not found: [local] path Z:/x");
    // Called directly because the list helper expects success.
    auto listing = call("file_list",
                        {{"path", "Z:/x"}, {"ch", CommandApp::channel_ref(app.new_channel_id())}});
    EXPECT_EQ(listing.json()["message"],
              "Unknown error: Error: No such file or directory (os error 2)");
    platform::fs::unmap_drive('Q');
}

TEST_F(LocalFiles, InfoExistsAndRenameWithTheirErrors) {
    tolvarin::testing::LogCapture log;
    const fs::path d = dir.path();
    ASSERT_TRUE(tolvarin::testing::write_file(d / "f", "new"));
    ASSERT_TRUE(tolvarin::testing::write_file(d / "g", "old"));
    auto info = call("file_info", {{"path", (d / "f").string()}});
    ASSERT_TRUE(info.ok) << info.text;
    // The name is the whole path as it was asked for, not its last part as in a listing.
    EXPECT_EQ(info.json()["name"], (d / "f").string());
    EXPECT_EQ(info.json()["size"], 3);

    // A path below a regular file and one below a missing folder both answer false: the system's
    // "not a directory" counts as absence here, not as an error.
    struct Exists {
        fs::path path;
        const char* answer;
    } exists[] = {{d / "f", "true"},
                  {d / "missing", "false"},
                  {d / "f" / "under", "false"},
                  {d / "nodir" / "x", "false"}};
    for (const auto& e : exists) {
        SCOPED_TRACE(e.path);
        EXPECT_EQ(call("file_exists", {{"path", e.path.string()}}).text, e.answer);
    }

    // Renaming onto an existing file replaces it. It also leaves "f" missing, which the failing
    // cases below depend on.
    ASSERT_TRUE(call("file_rename", {{"old", (d / "f").string()}, {"new", (d / "g").string()}}).ok);
    EXPECT_EQ(tolvarin::testing::read_file(d / "g"), "new");
    EXPECT_FALSE(fs::exists(d / "f"));
    fs::create_directory(d / "full");
    ASSERT_TRUE(tolvarin::testing::write_file(d / "full" / "x", ""));
    fs::create_directory(d / "empty");
    struct Bad {
        const char* cmd;
        Json args;
        const char* message;
    };
    const std::string f = (d / "f").string(), g = (d / "g").string();
    // The first row fails because "f" has already been moved. An empty folder cannot replace one
    // with content, nor a regular file. An argument of the wrong type and a missing one give the
    // same kind of message, which names the argument and the command.
    const Bad bad[] = {
        {"file_rename", {{"old", f}, {"new", g}}, "Resource not found: [local] file "},
        {"file_rename",
         {{"old", (d / "empty").string()}, {"new", (d / "full").string()}},
         "Unknown error: [local] rename: directory not empty"},
        {"file_rename",
         {{"old", (d / "empty").string()}, {"new", g}},
         "Unknown error: [local] rename: not a directory"},
        {"file_info", {{"path", f}}, "Resource not found: [local] path "},
        {"file_exists", {{"path", 5}}, "invalid args `path` for command `file_exists`"},
        {"file_rename", {{"old", f}}, "invalid args `new` for command `file_rename`"},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.args.dump());
        auto a = call(b.cmd, b.args);
        EXPECT_FALSE(a.ok);
        EXPECT_NE(a.text.find(b.message), std::string::npos) << a.text;
    }
    EXPECT_EQ(tolvarin::testing::read_file(d / "g"), "new") << "failed renames change nothing";
    // The error gives both paths, and the log adds them once more in quotes as old and new. Only
    // one of the failing renames has this pair, hence the count of one.
    EXPECT_EQ(log.count("file_rename failed: Resource not found: [local] file " + f + " or " + g +
                        ", old: \"" + f + "\", new: \"" + g + "\""),
              1u)
        << log.text();
}

// The permission cases, as an unprivileged user (root passes every permission check): the
// test binary runs itself as "nobody" with the refusal cases below selected.
constexpr const char* kAsOtherEnv = "TOLVARIN_FILE_TEST_LOCKED_DIR";

TEST_F(LocalFiles, PermissionDeniedAsAnotherUser) {
    // Only root may start the child under another user id.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    const fs::path d = dir.path();
    fs::create_directory(d / "locked");
    ASSERT_TRUE(tolvarin::testing::write_file(d / "locked" / "x", ""));
    // The other user must be able to pass through the outer directory, so it is opened to
    // everyone. The inner one is then closed to all but root, so the refusals come from "locked"
    // and not from a directory above it or from the rename's target.
    ASSERT_EQ(::chmod(d.c_str(), 0777), 0);
    ASSERT_EQ(::chmod((d / "locked").c_str(), 0700), 0);
    const tolvarin::testing::TempDir out;
    // The child runs just the LocalFilesAsOther cases. The variable tells them where the locked
    // directory is; without it they would skip themselves and the child would still exit with 0.
    // HOME points to a directory this user can write to.
    tolvarin::testing::ChildProcess child(
        {.argv = tolvarin::testing::this_program("LocalFilesAsOther.*"),
         .env_overrides = {std::string(kAsOtherEnv) + "=" + d.string(), "HOME=" + d.string()},
         .output = out.path() / "as-other.out",
         .user = 65534});
    ASSERT_TRUE(child.started()) << child.error();
    EXPECT_EQ(child.wait_exit(120s), 0) << "the refusal cases failed as another user:\n"
                                        << child.output();
}

TEST(LocalFilesAsOther, RefusalsNameThePath) {
    // The variable is both the switch and the location: in an ordinary run it is not set and the
    // test skips before it builds an app.
    const char* locked = ::getenv(kAsOtherEnv);
    if (!locked) GTEST_SKIP() << "run by LocalFiles.PermissionDeniedAsAnotherUser only";
    CommandApp app;
    const fs::path d = locked;
    const std::string x = (d / "locked" / "x").string();
    struct Case {
        const char* cmd;
        Json args;
        std::string message;
    };
    // file_exists fails here instead of answering false: when the folder may not be searched,
    // nobody can tell whether the file is there. The rename names both paths, although only the
    // old one is closed to this user.
    const Case cases[] = {
        {"file_exists", {{"path", x}}, "Current user lacks required privileges: [local] path " + x},
        {"file_info", {{"path", x}}, "Current user lacks required privileges: [local] path " + x},
        {"file_rename",
         {{"old", x}, {"new", (d / "y").string()}},
         "Current user lacks required privileges: [local] file " + x + " or " + (d / "y").string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmd);
        auto a = app.call(c.cmd, c.args, "main", 20s);
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.json()["message"], c.message);
    }
}

// A time before 1970 cannot become an entry: file_info fails, modification checked first, and
// the file is left as it was.
TEST_F(LocalFiles, InfoOfAFileTouchedTo1969Fails) {
    tolvarin::testing::LogCapture log;
    constexpr time_t kIn1969 = -86400;  // 1969-12-31
    constexpr time_t kIn2001 = 1'000'000'000;
    struct Case {
        const char* name;
        time_t access, modified;
    };
    // One time before 1970 is enough to fail the call, whichever of the two it is.
    const Case cases[] = {
        {"both", kIn1969, kIn1969},
        {"access only", kIn1969, kIn2001},
        {"modification only", kIn2001, kIn1969},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path f = dir.path() / c.name;
        ASSERT_TRUE(tolvarin::testing::write_file(f, "old"));
        // utimbuf takes the access time first and the modification time second.
        struct utimbuf then{c.access, c.modified};
        ASSERT_EQ(::utime(f.c_str(), &then), 0);
        auto info = call("file_info", {{"path", f.string()}});
        EXPECT_FALSE(info.ok);
        EXPECT_EQ(info.json()["code"], "internal-error");
        EXPECT_EQ(info.json()["message"],
                  "Unknown error: Error: second time provided was later than self");
        EXPECT_EQ(tolvarin::testing::read_file(f), "old");
        struct stat st{};
        ASSERT_EQ(::stat(f.c_str(), &st), 0);
        // The failed call must not repair or change the time it could not express.
        EXPECT_EQ(st.st_mtime, c.modified) << "nothing touched";
    }
    // One line for each of the three failing cases; the valid file below is asked about only after
    // this count.
    EXPECT_EQ(log.count("file_info failed: Unknown error: Error: second time provided was later "
                        "than self"),
              3u)
        << log.text();
    // A valid file next to them still describes itself.
    ASSERT_TRUE(tolvarin::testing::write_file(dir.path() / "new", "x"));
    EXPECT_TRUE(call("file_info", {{"path", (dir.path() / "new").string()}}).ok);
}

// A local listing goes on when the page's channel stops taking messages, and answers null.
TEST_F(LocalFiles, ListingWhosePageChannelWasDroppedStillEnds) {
    // Twenty-five files make three messages, of 10, 10 and 5 entries, and the counts below build
    // on that.
    for (int i = 0; i < 25; ++i)
        ASSERT_TRUE(tolvarin::testing::write_file(dir.path() / ("f" + std::to_string(i)), ""));
    for (const std::size_t delivered : {std::size_t{0}, std::size_t{1}}) {
        SCOPED_TRACE(delivered);
        // A new capture in each pass, so that the counts do not include the lines of the pass
        // before.
        tolvarin::testing::LogCapture log;
        const auto ch = app.new_channel_id();
        // The channel is either closed before the listing starts or takes one message and refuses
        // the rest.
        if (delivered == 0) {
            app.close_channel(ch);
        } else {
            app.refuse_channel_after(ch, delivered);
        }
        auto a =
            call("file_list", {{"path", dir.path().string()}, {"ch", CommandApp::channel_ref(ch)}});
        ASSERT_TRUE(a.ok) << a.text;
        EXPECT_EQ(a.text, "null");
        EXPECT_EQ(app.messages(ch).size(), delivered);
        // Each refused message is logged, and the listing still tries the next one: three errors
        // when none got through, two when the first did.
        EXPECT_EQ(log.count("file_list send error: "), 3 - delivered) << log.text();
        EXPECT_EQ(log.count("file_list process ended, path: " + dir.path().string()), 1u);
    }
}

}  // namespace
}  // namespace tolvarin::file
