// Reading, writing, creating and deleting remote files through the real dispatcher against a
// private sshd with OpenSSH's sftp-server; results are checked on the shared file system.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "conn/ssh/route/ssh_manager.hpp"
#include "file/sftp/sftp_manager.hpp"
#include "support/command_app.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/sshd_fixture.hpp"
#include "support/temp_dir.hpp"

namespace tolvarin::file {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell::Json;
using tolvarin::testing::CommandApp;
using tolvarin::testing::read_file;
using tolvarin::testing::write_file;

// Each test gets its own sshd, scratch directory and dispatcher, with one SFTP session already
// open under the id "s". The server reads and writes the same disk as the test, so a test can
// prepare a file directly, act on it through a command and check the outcome directly. The members
// are destroyed in reverse order, so the app goes before the directory and the server it works on.
struct RemoteContents : ::testing::Test {
    // The sshd configuration is a parameter so that a derived fixture can run the same setup
    // against a server with other flags.
    explicit RemoteContents(
        std::vector<std::string> config = {"Subsystem sftp /usr/lib/openssh/sftp-server"})
        : sshd({.sshd = {.config = std::move(config)}}) {}
    void SetUp() override {
        ASSERT_TRUE(sshd.started()) << sshd.log();
        ASSERT_TRUE(app.state().manage(manager));
        ASSERT_TRUE(app.state().manage(sessions));
        auto a = call("sftp_start", {{"id", "s"},
                                     {"addr", "127.0.0.1:" + std::to_string(sshd.port())},
                                     {"user", sshd.user()},
                                     {"keypath", sshd.key_path().string()}});
        // A command without a result answers the JSON text null, so any other text here is an
        // error, printed together with the server's log.
        ASSERT_EQ(a.text, "null") << a.text << sshd.log();
    }
    shell::testing::Answer call(const std::string& name, Json args) {
        return app.call(name, std::move(args), "main", 60s);
    }
    // sftp_write takes the bytes as a raw body and its parameters as headers, so values such as
    // FileOffset travel as text ("1", not 1). Leaving FileOffset out means append.
    shell::testing::Answer write(std::string_view bytes,
                                 std::vector<std::pair<std::string, std::string>> headers) {
        shell::RawBody b;
        for (char c : bytes) b.bytes.push_back(static_cast<std::byte>(c));
        for (auto& [k, v] : headers) b.headers.set(k, v);
        return app.call("sftp_write", std::move(b), "main", 60s);
    }
    shell::testing::Answer create(const fs::path& p, std::uint32_t mode, bool is_dir,
                                  bool overwrite) {
        return call("sftp_create", {{"id", "s"},
                                    {"path", p.string()},
                                    {"mode", mode},
                                    {"isDir", is_dir},
                                    {"overwrite", overwrite}});
    }
    // Permission bits without the file type, read with lstat so that a link would report itself
    // and not its target. A failed lookup gives 0xFFFFFFFF, which no value masked with 07777 can
    // equal, so a missing file cannot pass for one with mode 0.
    static std::uint32_t mode_of(const fs::path& p) {
        struct stat st{};
        if (::lstat(p.c_str(), &st) != 0) return 0xFFFF'FFFF;
        return st.st_mode & 07777;
    }
    tolvarin::testing::SshLogin sshd;
    tolvarin::testing::TempDir dir;
    CommandApp app;
    std::shared_ptr<conn::SshManager> manager = std::make_shared<conn::SshManager>();
    std::shared_ptr<file::sftp::SftpManager> sessions = std::make_shared<file::sftp::SftpManager>();
};

TEST_F(RemoteContents, ReadInPiecesAndWriteAtOffsetsOrTheEnd) {
    const fs::path f = dir.path() / "f.bin";
    std::string data(10'000, '\0');
    // The pattern runs through all 256 byte values before it repeats, zero and the bytes above 127
    // included. A read that starts at a wrong place shows up unless it is off by a multiple of
    // 256; offset 9000, for example, is 40 bytes into a cycle.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + 7);
    ASSERT_TRUE(write_file(f, data));
    struct Case {
        Json offset;
        std::vector<std::size_t> sizes;
    };
    // A null offset reads from the start: 10,000 bytes arrive as 4096 + 4096 + 1808. From 9000 the
    // remaining 1000 fit in one message. An offset equal to the size is no error: the call still
    // answers null and sends no message at all.
    const Case cases[] = {{nullptr, {4096, 4096, 1808}}, {9000, {1000}}, {10'000, {}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset.dump());
        // A new channel for each case keeps the messages of the earlier reads out of the count.
        const auto ch = app.new_channel_id();
        auto a = call("sftp_read", {{"id", "s"},
                                    {"path", f.string()},
                                    {"offset", c.offset},
                                    {"ch", CommandApp::channel_ref(ch)}});
        EXPECT_EQ(a.text, "null");
        std::vector<std::size_t> sizes;
        for (const auto& m : app.messages(ch)) sizes.push_back(m.bytes_as_string().size());
        EXPECT_EQ(sizes, c.sizes);
        // For offset 10,000 the substr position equals the length, which is allowed and gives the
        // empty string.
        const auto from = c.offset.is_number() ? c.offset.get<std::size_t>() : 0;
        EXPECT_EQ(app.bytes_sent(ch), data.substr(from));
    }

    const fs::path t = dir.path() / "t.txt";
    ASSERT_TRUE(write_file(t, "0123456789"));
    // Without FileOffset the bytes go to the end of the existing file.
    EXPECT_EQ(write("AB", {{"SftpId", "s"}, {"FilePath", t.string()}}).text, "null");
    EXPECT_EQ(read_file(t), "0123456789AB");
    // Writing at an offset replaces bytes in place and does not cut the file: "xy" at 1 takes the
    // place of "12", and the tail, with the "AB" just appended, stays.
    EXPECT_EQ(write("xy", {{"SftpId", "s"}, {"FilePath", t.string()}, {"FileOffset", "1"}}).text,
              "null");
    EXPECT_EQ(read_file(t), "0xy3456789AB");
    // A body larger than one WRITE request still lands whole before the answer.
    const std::string big(300'000, 'q');
    EXPECT_EQ(write(big, {{"SftpId", "s"}, {"FilePath", t.string()}, {"FileOffset", "0"}}).text,
              "null");
    EXPECT_EQ(read_file(t), big);

    // A write does not create its file: a path that does not exist is an error and leaves nothing
    // behind.
    auto missing = write("x", {{"SftpId", "s"}, {"FilePath", (dir.path() / "nope").string()}});
    EXPECT_EQ(missing.json()["code"], "internal-error") << missing.text;
    EXPECT_FALSE(fs::exists(dir.path() / "nope"));
    // The session is looked up before FileOffset is parsed.
    auto unknown = write("x", {{"SftpId", "zz"}, {"FilePath", "/x"}, {"FileOffset", "bad"}});
    EXPECT_EQ(unknown.json()["message"], "Resource not found: sftp channel `zz`");
}

TEST_F(RemoteContents, AppendsSentWithoutWaitingKeepEveryByteInOrder) {
    const fs::path f = dir.path() / "log.txt";
    // The file has to exist beforehand, because sftp_write refuses a missing one.
    ASSERT_TRUE(write_file(f, ""));
    std::string data(1'000, '\0');
    // The 89 characters from '!' to 'y' repeat in turn, so two neighbouring bytes always differ
    // and a swap of two neighbouring appends is visible in the result.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('!' + i % 89);
    std::vector<shell::testing::PendingCall> appends;
    for (char c : data) {
        shell::RawBody b;
        b.bytes.push_back(static_cast<std::byte>(c));
        b.headers.set("SftpId", "s");
        b.headers.set("FilePath", f.string());
        // start returns without waiting for the answer, so many one-byte appends can be under way
        // together. If two of them took the same end of file as their position, one byte would
        // overwrite the other and the file would come out short.
        appends.push_back(app.start("sftp_write", std::move(b)));
    }
    for (const auto& a : appends) ASSERT_EQ(a.wait(60s).text, "null");
    EXPECT_EQ(read_file(f), data);
}

TEST_F(RemoteContents, CreateWalksUpForParentsAndAppliesTheModeExactly) {
    const fs::path d = dir.path();
    fs::create_directory(d / "a");
    // Only "a" exists, so the missing parents b and c have to be made first. The mode is set by a
    // step of its own after the file is created, which is why the result equals the requested bits
    // whatever the server's umask.
    EXPECT_EQ(create(d / "a/b/c/file", 0640, false, false).text, "null");
    EXPECT_TRUE(fs::is_regular_file(d / "a/b/c/file"));
    EXPECT_EQ(mode_of(d / "a/b/c/file"), 0640u);
    // Zero is a mode like any other, not a sign for "use the default": the file ends up with no
    // permission bits.
    EXPECT_EQ(create(d / "zero", 0, false, false).text, "null");
    EXPECT_EQ(mode_of(d / "zero"), 0u);
    EXPECT_EQ(create(d / "dir", 0750, true, false).text, "null");
    EXPECT_EQ(mode_of(d / "dir"), 0750u);
    // An existing directory with overwrite: accepted unchanged, the mode not applied.
    EXPECT_EQ(create(d / "dir", 0700, true, true).text, "null");
    EXPECT_EQ(mode_of(d / "dir"), 0750u);
    ASSERT_TRUE(write_file(d / "a/b/c/file", "old"));
    // For an existing file, overwrite does what it does not do for a directory: the old content is
    // cut to nothing and the new mode is applied.
    EXPECT_EQ(create(d / "a/b/c/file", 0600, false, true).text, "null");
    EXPECT_EQ(fs::file_size(d / "a/b/c/file"), 0u);
    EXPECT_EQ(mode_of(d / "a/b/c/file"), 0600u);
    // Overwrite does not turn one type into another: asking for a file where a directory stands is
    // refused, and the message carries the facts that led to the refusal.
    auto refused = create(d / "dir", 0700, false, true);
    EXPECT_EQ(refused.json()["message"],
              "Invalid parameter: path `remote `" + (d / "dir").string() +
                  "`` already exist, overwrite: true, is_different_type: true, is_symlink: false");
    // "\" is part of a remote name: the parent is d, not d/x.
    EXPECT_EQ(create(d / "x\\y", 0644, false, false).text, "null");
    EXPECT_TRUE(fs::is_regular_file(d / "x\\y"));
    EXPECT_FALSE(fs::exists(d / "x"));
}

TEST_F(RemoteContents, DeleteRemovesAWideTreeButNotWhatALinkPointsTo) {
    const fs::path d = dir.path();
    fs::create_directory(d / "outside");
    ASSERT_TRUE(write_file(d / "outside/keep", "keep"));
    const fs::path tree = d / "tree";
    // The numbers 0 to 999 are spread by their last digit over d0 to d9, a hundred folders in
    // each. Number 3 therefore lies at d3/3, where the next step puts its hundred files.
    for (int i = 0; i < 1000; ++i)
        fs::create_directories(tree / ("d" + std::to_string(i % 10)) / std::to_string(i));
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(write_file(tree / "d3/3" / std::to_string(i), "x"));
    // A delete that followed this link would empty "outside", so the file "keep" shows whether the
    // link was entered.
    fs::create_directory_symlink(d / "outside", tree / "d5/link");
    auto a = call("sftp_delete", {{"id", "s"}, {"path", tree.string() + "/"}, {"isDir", true}});
    EXPECT_EQ(a.text, "null") << a.text;
    EXPECT_FALSE(fs::exists(tree));
    EXPECT_EQ(read_file(d / "outside/keep"), "keep");

    ASSERT_TRUE(write_file(d / "f", "x"));
    // With isDir left out the path is deleted as a file.
    EXPECT_EQ(call("sftp_delete", {{"id", "s"}, {"path", (d / "f").string()}}).text, "null");
    EXPECT_FALSE(fs::exists(d / "f"));
    auto missing =
        call("sftp_delete", {{"id", "s"}, {"path", (d / "gone").string()}, {"isDir", true}});
    // The message chains the side, the command's step, the inner step that failed and the path.
    // What follows the last colon is left unchecked.
    EXPECT_NE(missing.text.find("[remote] remove dir: read dir: " + (d / "gone").string() + ": "),
              std::string::npos)
        << missing.text;
}

// A link to a folder given as the folder to delete is removed as a link, never entered: the
// folder it points to, outside the tree, keeps everything (a trailing slash changes nothing).
TEST_F(RemoteContents, DeleteOfALinkToAFolderRemovesOnlyTheLink) {
    const fs::path d = dir.path();
    fs::create_directories(d / "outside/sub");
    ASSERT_TRUE(write_file(d / "outside/keep", "keep"));
    ASSERT_TRUE(write_file(d / "outside/sub/deep", "deep"));
    fs::create_directory(d / "tree");
    const fs::path link = d / "tree/link";
    // With a trailing slash, POSIX path lookup follows the link and reaches the folder behind it.
    // That spelling could therefore lead a delete into "outside", and both must end alike.
    for (const std::string suffix : {"", "/"}) {
        SCOPED_TRACE("path " + link.string() + suffix);
        std::error_code ec;
        // Clears a link that a failed earlier pass may have left, since creating it again over an
        // existing one would throw. With the error code given, remove does not throw either.
        fs::remove(link, ec);
        fs::create_directory_symlink(d / "outside", link);
        auto a =
            call("sftp_delete", {{"id", "s"}, {"path", link.string() + suffix}, {"isDir", true}});
        EXPECT_EQ(a.text, "null");
        // symlink_status looks at the link itself; plain status would follow it and describe the
        // target folder.
        EXPECT_FALSE(fs::is_symlink(fs::symlink_status(link))) << "the link is gone";
        EXPECT_EQ(read_file(d / "outside/keep"), "keep");
        EXPECT_EQ(read_file(d / "outside/sub/deep"), "deep");
    }
}

// The -P list makes sftp-server refuse these four requests and leaves the others working. Opening
// files and reading folders still succeed, so a command gets part of the way and fails at a known
// step.
struct RefusingServer : RemoteContents {
    RefusingServer()
        : RemoteContents(
              {"Subsystem sftp /usr/lib/openssh/sftp-server -P remove,rmdir,setstat,mkdir"}) {}
};

TEST_F(RefusingServer, RefusalsNameTheFailingStepAndKeepTheTree) {
    const fs::path d = dir.path();
    fs::create_directories(d / "tree/sub");
    ASSERT_TRUE(write_file(d / "tree/sub/f", "x"));
    // The delete works from the inside out, so the first refused request is the removal of
    // tree/sub/f. The error names that file and not the folder the caller passed.
    auto a = call("sftp_delete", {{"id", "s"}, {"path", (d / "tree").string()}, {"isDir", true}});
    EXPECT_NE(
        a.text.find("[remote] remove dir: remove file: " + (d / "tree/sub/f").string() + ": "),
        std::string::npos)
        << a.text;
    EXPECT_TRUE(fs::exists(d / "tree/sub/f"));
    // The parent "n" is missing, so the command needs a mkdir and fails there, before it gets to
    // the file.
    auto c = create(d / "n/m", 0644, false, false);
    EXPECT_NE(c.text.find("[remote] create dir: "), std::string::npos) << c.text;
    // Here the parent exists and no mkdir is needed: the file is created and only the setstat for
    // its mode is refused.
    auto m = create(d / "tree/g", 0644, false, false);
    EXPECT_NE(m.text.find("[remote] chmod: "), std::string::npos) << m.text;
    EXPECT_TRUE(fs::exists(d / "tree/g")) << "the created file stays when the mode fails";
}

}  // namespace
}  // namespace tolvarin::file
