// Reading, writing, creating and deleting local files through the real dispatcher, on
// temporary trees: pieces and offsets of reads, the raw-body headers of writes, the create
// rules, and tree removal that never follows links.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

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
using tolvarin::testing::read_file;
using tolvarin::testing::write_file;

std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

shell::RawBody raw(std::string_view bytes, std::vector<std::pair<std::string, std::string>> h) {
    shell::RawBody b;
    for (char c : bytes) b.bytes.push_back(static_cast<std::byte>(c));
    for (auto& [k, v] : h) b.headers.set(k, v);
    return b;
}

struct LocalContents : ::testing::Test {
    shell::testing::Answer call(const std::string& name, Json args) {
        return app.call(name, std::move(args), "main", 30s);
    }
    shell::testing::Answer write(std::string_view bytes,
                                 std::vector<std::pair<std::string, std::string>> headers) {
        return app.call("file_write", raw(bytes, std::move(headers)), "main", 30s);
    }
    // The sizes of the messages a read sent, and the bytes joined.
    std::pair<std::vector<std::size_t>, std::string> read(const fs::path& p, Json offset) {
        const auto ch = app.new_channel_id();
        Json args{{"path", p.string()}, {"ch", CommandApp::channel_ref(ch)}};
        if (!offset.is_discarded()) args["offset"] = offset;
        auto a = call("file_read", args);
        EXPECT_TRUE(a.ok) << a.text;
        EXPECT_EQ(a.text, "null");
        std::vector<std::size_t> sizes;
        for (const auto& m : app.messages(ch)) {
            EXPECT_FALSE(m.is_json());
            sizes.push_back(m.bytes_as_string().size());
        }
        return {sizes, app.bytes_sent(ch)};
    }
    tolvarin::testing::TempDir dir;
    CommandApp app;
};

TEST_F(LocalContents, ReadSendsPiecesOfAtMost4096FromTheOffset) {
    const fs::path f = dir.path() / "f.bin";
    const std::string data = pattern(10'000);
    ASSERT_TRUE(write_file(f, data));
    ASSERT_TRUE(write_file(dir.path() / "empty", ""));
    struct Case {
        Json offset;
        std::vector<std::size_t> sizes;
    };
    const Case cases[] = {
        {Json(Json::value_t::discarded), {4096, 4096, 1808}},
        {nullptr, {4096, 4096, 1808}},
        {0, {4096, 4096, 1808}},
        {9000, {1000}},
        {10'000, {}},
        {20'000, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset.dump());
        auto [sizes, bytes] = read(f, c.offset);
        EXPECT_EQ(sizes, c.sizes);
        const std::size_t from =
            c.offset.is_number() ? std::min<std::size_t>(c.offset.get<std::size_t>(), data.size())
                                 : 0;
        EXPECT_EQ(bytes, data.substr(from));
    }
    auto [sizes, bytes] = read(dir.path() / "empty", 0);
    EXPECT_TRUE(sizes.empty());
}

TEST_F(LocalContents, ReadOfAMissingFileIsNotFoundAndAGoneChannelStopsTheRead) {
    auto a = call("file_read", {{"path", (dir.path() / "nope").string()},
                                {"ch", CommandApp::channel_ref(app.new_channel_id())}});
    EXPECT_EQ(a.json()["code"], "not-found") << a.text;
    const fs::path f = dir.path() / "f.bin";
    ASSERT_TRUE(write_file(f, pattern(20'000)));
    const auto ch = app.new_channel_id();
    app.refuse_channel_after(ch, 2);
    auto b = call("file_read", {{"path", f.string()}, {"ch", CommandApp::channel_ref(ch)}});
    EXPECT_EQ(b.json()["code"], "internal-error") << b.text;
    EXPECT_NE(b.json()["message"].get<std::string>().find("send: "), std::string::npos);
    EXPECT_EQ(app.messages(ch).size(), 2u);
}

TEST_F(LocalContents, WriteAtAnOffsetOrAtTheEndNeverCreatesOrTruncates) {
    const fs::path f = dir.path() / "f.txt";
    struct Case {
        std::optional<std::string> offset;
        std::string body;
        std::string after;
    };
    const Case cases[] = {
        {std::nullopt, "XY", "0123456789XY"}, {"0", "ab", "ab23456789"}, {"+7", "Z", "0123456Z89"},
        {"8", "WXYZ", "01234567WXYZ"},        {"3", "", "0123456789"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset.value_or("none"));
        ASSERT_TRUE(write_file(f, "0123456789"));
        std::vector<std::pair<std::string, std::string>> h{{"FilePath", f.string()}};
        if (c.offset) h.emplace_back("FileOffset", *c.offset);
        auto a = write(c.body, h);
        EXPECT_EQ(a.text, "null");
        EXPECT_EQ(read_file(f), c.after);
    }
    auto missing = write("x", {{"FilePath", (dir.path() / "new").string()}});
    EXPECT_EQ(missing.json()["code"], "not-found") << missing.text;
    EXPECT_FALSE(fs::exists(dir.path() / "new"));
}

TEST_F(LocalContents, WriteHeadersAreCheckedInOrderWithTheirReasons) {
    const fs::path f = dir.path() / "f.txt";
    ASSERT_TRUE(write_file(f, "keep"));
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        std::string code;
        std::string message;
    };
    const std::string p = f.string();
    const Case cases[] = {
        {{}, "missing-parameter", "Missing required parameter: FilePath"},
        {{{"FilePath", "a\x01"}}, "invalid-parameter", "Invalid parameter: FilePath"},
        {{{"FilePath", p}, {"FileOffset", ""}},
         "invalid-parameter",
         "Invalid parameter: FileOffset is not `u64`: cannot parse integer from empty string"},
        {{{"FilePath", p}, {"FileOffset", "-1"}},
         "invalid-parameter",
         "Invalid parameter: FileOffset is not `u64`: invalid digit found in string"},
        {{{"FilePath", p}, {"FileOffset", "0x10"}},
         "invalid-parameter",
         "Invalid parameter: FileOffset is not `u64`: invalid digit found in string"},
        {{{"FilePath", p}, {"FileOffset", "+"}},
         "invalid-parameter",
         "Invalid parameter: FileOffset is not `u64`: invalid digit found in string"},
        {{{"FilePath", p}, {"FileOffset", " 1"}},
         "invalid-parameter",
         "Invalid parameter: FileOffset is not `u64`: invalid digit found in string"},
        {{{"FilePath", p}, {"FileOffset", "18446744073709551616"}},
         "invalid-parameter",
         "Invalid parameter: FileOffset is not `u64`: number too large to fit in target type"},
        {{{"FilePath", p}, {"FileOffset", "1\x7f"}},
         "invalid-parameter",
         "Invalid parameter: FileOffset"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto a = write("zz", c.headers);
        EXPECT_EQ(a.json()["code"], c.code) << a.text;
        EXPECT_EQ(a.json()["message"], c.message);
    }
    EXPECT_EQ(read_file(f), "keep");
    // The largest offset passes the parser and is then refused by the seek.
    auto big = write("", {{"FilePath", p}, {"FileOffset", "18446744073709551615"}});
    EXPECT_EQ(big.json()["code"], "internal-error") << big.text;
    EXPECT_TRUE(big.json()["message"].get<std::string>().starts_with("Unknown error: seek: "));
}

TEST_F(LocalContents, AppendsSentWithoutWaitingKeepEveryByteInOrder) {
    const fs::path f = dir.path() / "log.txt";
    ASSERT_TRUE(write_file(f, ""));
    const std::string data = pattern(1'000);
    std::vector<shell::testing::PendingCall> appends;
    for (char c : data) {
        appends.push_back(app.start("file_write", raw({&c, 1}, {{"FilePath", f.string()}})));
    }
    for (const auto& a : appends) ASSERT_EQ(a.wait(30s).text, "null");
    EXPECT_EQ(read_file(f), data);

    // Two spellings of one path are two targets, ordered apart: still no append is lost.
    ASSERT_TRUE(write_file(f, ""));
    appends.clear();
    const std::string other = (dir.path() / "." / "log.txt").string();
    for (std::size_t i = 0; i < data.size(); ++i) {
        const auto& path = i % 2 == 0 ? f.string() : other;
        appends.push_back(app.start("file_write", raw({&data[i], 1}, {{"FilePath", path}})));
    }
    for (const auto& a : appends) ASSERT_EQ(a.wait(30s).text, "null");
    std::string got = read_file(f);
    std::string want = data;
    std::ranges::sort(got);
    std::ranges::sort(want);
    EXPECT_EQ(got, want);
}

TEST_F(LocalContents, FilePathIsPercentDecoded) {
    fs::create_directory(dir.path() / "a b");
    const fs::path f = dir.path() / "a b" / "x:\\+%zz%4.txt";
    ASSERT_TRUE(write_file(f, ""));
    const std::string encoded = (dir.path() / "a%20b" / "x%3A%5c+%zz%4.txt").string();
    auto a = write("ok", {{"FilePath", encoded}});
    EXPECT_EQ(a.text, "null");
    EXPECT_EQ(read_file(f), "ok");
}

TEST_F(LocalContents, CreateFollowsTheOverwriteAndTypeRules) {
    const fs::path d = dir.path();
    ASSERT_TRUE(write_file(d / "file", "content"));
    fs::create_directory(d / "dir");
    fs::create_symlink(d / "file", d / "link");
    struct Case {
        std::string path;
        bool is_dir;
        bool overwrite;
        std::string code;  // empty: success
        std::string message;
    };
    const std::string f = (d / "file").string(), dd = (d / "dir").string(),
                      l = (d / "link").string();
    const Case cases[] = {
        {f, false, false, "invalid-parameter",
         "Invalid parameter: path `local `" + f +
             "`` already exist, overwrite: false, is_different_type: false, is_symlink: false"},
        {f, true, true, "invalid-parameter",
         "Invalid parameter: path `local `" + f +
             "`` already exist, overwrite: true, is_different_type: true, is_symlink: false"},
        {dd, false, true, "invalid-parameter",
         "Invalid parameter: path `local `" + dd +
             "`` already exist, overwrite: true, is_different_type: true, is_symlink: false"},
        // The metadata read follows links: a link to a file is judged as that file.
        {l, false, false, "invalid-parameter",
         "Invalid parameter: path `local `" + l +
             "`` already exist, overwrite: false, is_different_type: false, is_symlink: false"},
        {dd, true, true, "", ""},
        {(d / "file" / "under").string(), false, false, "already-exists",
         "Resource already exists: [local] parents of " + f + " maybe a file"},
        {"/", true, true, "", ""},
        // A bare drive letter that the drive table does not know.
        {"Q:", true, false, "invalid-parameter", "Invalid parameter: local `Q:` has no parent"},
    };
    tolvarin::testing::LogCapture log;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto a =
            call("file_create",
                 {{"path", c.path}, {"mode", 0}, {"isDir", c.is_dir}, {"overwrite", c.overwrite}});
        if (c.code.empty()) {
            EXPECT_EQ(a.text, "null");
        } else {
            EXPECT_EQ(a.json()["code"], c.code) << a.text;
            EXPECT_EQ(a.json()["message"], c.message);
        }
    }
    EXPECT_EQ(read_file(d / "file"), "content");
    // One error record per failure, under the file target.
    EXPECT_EQ(log.count("file_create failed: "), 6u) << log.text();
}

TEST_F(LocalContents, CreateMakesParentsAndTruncatesAnExistingFile) {
    const fs::path d = dir.path();
    auto a = call("file_create", {{"path", (d / "a/b/c/f.txt").string()},
                                  {"mode", 0},
                                  {"isDir", false},
                                  {"overwrite", false}});
    EXPECT_EQ(a.text, "null");
    EXPECT_TRUE(fs::is_regular_file(d / "a/b/c/f.txt"));
    // mode is ignored locally: the default permissions, whatever was asked.
    struct stat st{};
    ASSERT_EQ(::stat((d / "a/b/c/f.txt").c_str(), &st), 0);
    EXPECT_EQ(
        st.st_mode & 0777, 0666 & ~[] {
            mode_t m = ::umask(0);
            ::umask(m);
            return m;
        }());
    ASSERT_TRUE(write_file(d / "a/b/c/f.txt", "old"));
    auto b = call("file_create", {{"path", (d / "a/b/c/f.txt").string()},
                                  {"mode", 420},
                                  {"isDir", false},
                                  {"overwrite", true}});
    EXPECT_EQ(b.text, "null");
    EXPECT_EQ(fs::file_size(d / "a/b/c/f.txt"), 0u);
    auto c =
        call("file_create",
             {{"path", (d / "x/y").string()}, {"mode", 0}, {"isDir", true}, {"overwrite", false}});
    EXPECT_EQ(c.text, "null");
    EXPECT_TRUE(fs::is_directory(d / "x/y"));
    // mode is read before isDir: a missing mode is the argument error.
    auto m = call("file_create", {{"path", (d / "z").string()}, {"isDir", true}});
    EXPECT_NE(m.text.find("mode"), std::string::npos) << m.text;
}

TEST_F(LocalContents, DeleteByTheFlagAloneAndNeverThroughLinks) {
    const fs::path d = dir.path();
    // Outside the tree: must survive the removal of a tree that links to it.
    fs::create_directory(d / "outside");
    ASSERT_TRUE(write_file(d / "outside/keep.txt", "keep"));
    fs::create_directories(d / "tree/sub/deeper");
    ASSERT_TRUE(write_file(d / "tree/a.txt", "a"));
    ASSERT_TRUE(write_file(d / "tree/sub/deeper/b.txt", "b"));
    fs::create_directory_symlink(d / "outside", d / "tree/sub/to_outside");
    fs::create_symlink(d / "outside/keep.txt", d / "tree/file_link");
    ASSERT_TRUE(write_file(d / "plain.txt", "p"));
    fs::create_directory_symlink(d / "outside", d / "top_link");
    // A trailing slash makes the system follow a link: the removal must not.
    fs::create_directory_symlink(d / "outside", d / "slash_link");

    struct Case {
        std::string path;
        Json is_dir;
        std::string code;
        std::string message;
    };
    const std::string plain = (d / "plain.txt").string();
    const Case cases[] = {
        {plain, true, "invalid-parameter", "Invalid parameter: [local] " + plain + " is not dir"},
        {(d / "tree").string(), false, "invalid-parameter",
         "Invalid parameter: [local] " + (d / "tree").string() + " is dir"},
        {(d / "missing").string(), true, "not-found",
         "Resource not found: [local] dir " + (d / "missing").string()},
        {plain, nullptr, "", ""},
        {(d / "tree").string(), true, "", ""},
        {(d / "top_link").string(), true, "", ""},
        {(d / "slash_link").string() + "/", true, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + c.is_dir.dump());
        Json args{{"path", c.path}};
        if (!c.is_dir.is_null()) args["isDir"] = c.is_dir;
        auto a = call("file_delete", args);
        if (c.code.empty()) {
            EXPECT_EQ(a.text, "null");
        } else {
            EXPECT_EQ(a.json()["code"], c.code) << a.text;
            EXPECT_EQ(a.json()["message"], c.message);
        }
    }
    EXPECT_FALSE(fs::exists(d / "plain.txt"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(d / "tree")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(d / "top_link")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(d / "slash_link")));
    EXPECT_EQ(read_file(d / "outside/keep.txt"), "keep");
}

}  // namespace
}  // namespace tolvarin::file
