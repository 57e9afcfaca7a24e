// The session clipboard against a real desktop session behind xrdp: xclip acts in the session
// (as the test user, through chansrv) and on the test's own X display, where the GTK
// clipboard is the local one. Run under xvfb-run.
#include <fmt/format.h>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <openssl/evp.h>

#include "platform/clipboard.hpp"
#include "rdp/commands/manager.hpp"
#include "rdp/commands/start_request.hpp"
#include "support/child_process.hpp"
#include "support/command_app.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/gtk_loop.hpp"
#include "support/hex_text.hpp"
#include "support/log_capture.hpp"
#include "support/pixbuf_image.hpp"
#include "support/temp_dir.hpp"
#include "support/x_display.hpp"
#include "support/xrdp_session.hpp"

namespace {
using tolvarin::testing::read_file;
using tolvarin::testing::to_hex;
using tolvarin::testing::write_file;

using namespace std::chrono_literals;
using tolvarin::platform::ClipboardError;
using tolvarin::platform::ClipboardImage;
using tolvarin::shell::Json;
using tolvarin::testing::ChildOptions;
using tolvarin::testing::ChildProcess;
using tolvarin::testing::CommandApp;
using tolvarin::testing::eventually;
using tolvarin::testing::XrdpSession;

// Non-ASCII text for both directions. xrdp 0.9.21's chansrv turns a character above U+FFFF
// into one UTF-16 unit (its low 16 bits: U+1D11E arrives as U+D11E), so the session's side
// cannot carry a surrogate pair; the pair itself is covered by the channel and encoder tests.
const std::string kText = "h\xC3\xA9llo \xE2\x98\x83 \xC3\xBC";

// The GTK clipboard as the sessions see it, counting the watcher's calls.
class WatchedClipboard final : public tolvarin::platform::Clipboard {
  public:
    explicit WatchedClipboard(std::shared_ptr<Clipboard> inner) : inner_(std::move(inner)) {}
    std::optional<std::uint64_t> change_count() override {
        ++polls;
        return inner_->change_count();
    }
    std::expected<std::vector<std::string>, ClipboardError> read_file_list() override {
        return inner_->read_file_list();
    }
    std::expected<std::string, ClipboardError> read_text() override {
        auto text = inner_->read_text();
        if (text) {
            std::lock_guard lock(mutex_);
            text_reads_.push_back({*text, polls.load()});
        }
        return text;
    }
    std::expected<ClipboardImage, ClipboardError> read_image() override {
        return inner_->read_image();
    }
    std::expected<void, ClipboardError> write_text(std::string text) override {
        return inner_->write_text(std::move(text));
    }
    std::expected<void, ClipboardError> write_image(ClipboardImage image) override {
        return inner_->write_image(std::move(image));
    }
    std::expected<void, ClipboardError> write_file_list(
        std::vector<std::filesystem::path> paths) override {
        return inner_->write_file_list(std::move(paths));
    }
    // The poll count at the watcher's first read of `text`, if it read it.
    std::optional<int> poll_of(const std::string& text) {
        std::lock_guard lock(mutex_);
        for (const auto& [t, at] : text_reads_)
            if (t == text) return at;
        return std::nullopt;
    }
    std::atomic<int> polls{0};

  private:
    std::shared_ptr<Clipboard> inner_;
    std::mutex mutex_;
    std::vector<std::pair<std::string, int>> text_reads_;
};

// The sha256 of a file, read in pieces (some are hundreds of MiB).
std::string sha256_file(const std::filesystem::path& path) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    std::ifstream in(path, std::ios::binary);
    std::vector<char> buffer(1 << 20);
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0)
        EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(in.gcount()));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &length);
    const std::string hex = to_hex(std::span<const std::uint8_t>(digest, length), "", false);
    return hex;
}

// `size` bytes that differ from offset to offset and, through `seed`, from file to file.
void write_pattern(const std::filesystem::path& path, std::uintmax_t size, std::size_t seed) {
    std::ofstream out(path, std::ios::binary);
    std::vector<char> chunk(1 << 20);
    std::uint32_t x = 2463534242u + static_cast<std::uint32_t>(seed);
    for (std::uintmax_t done = 0; done < size;) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uintmax_t>(chunk.size(), size - done));
        for (std::size_t i = 0; i < n; ++i) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            chunk[i] = static_cast<char>(x);
        }
        out.write(chunk.data(), static_cast<std::streamsize>(n));
        done += n;
    }
}

// A folder in the test user's home that the user owns, removed with everything in it.
class RemoteFolder {
  public:
    explicit RemoteFolder(std::filesystem::path path) : path_(std::move(path)) {
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
        give(path_);
    }
    ~RemoteFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    RemoteFolder(const RemoteFolder&) = delete;
    RemoteFolder& operator=(const RemoteFolder&) = delete;
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    // Hands `path` to the owner of the home folder (the test user).
    void give(const std::filesystem::path& path) const {
        struct stat home{};
        ASSERT_EQ(::stat(path_.parent_path().c_str(), &home), 0);
        ASSERT_EQ(::lchown(path.c_str(), home.st_uid, home.st_gid), 0) << path;
    }

  private:
    std::filesystem::path path_;
};

// Downloaded files removed when the test ends (the large one would stay in /tmp otherwise).
struct DownloadedFiles {
    const std::vector<std::string>& paths;
    ~DownloadedFiles() {
        std::error_code ec;
        for (const auto& p : paths) std::filesystem::remove_all(p, ec);
    }
};

class DisplayEnvironment;

class XrdpClipboard : public ::testing::Test {
    friend class DisplayEnvironment;

  protected:
    // One GTK loop for the program: GTK is initialised once per process and stays bound to its
    // first display, so both stay up until every suite has run (DisplayEnvironment). It runs on
    // a display of its own: the other desktop clipboard tests take the shared display's
    // CLIPBOARD selection while these run.
    static void SetUpTestSuite() {
        if (display) return;
        display = std::make_unique<tolvarin::testing::PrivateXvfb>(
            tolvarin::testing::start_private_xvfb("1024x768x24"));
        if (display->error.empty()) ::setenv("DISPLAY", display->display.c_str(), 1);
        loop = std::make_unique<tolvarin::testing::GtkLoop>();
    }
    static void end_display() {
        loop.reset();
        display.reset();
    }
    void SetUp() override {
        ASSERT_EQ(display->error, "");
        ASSERT_EQ(tolvarin::testing::xclip_missing(), "");
        ASSERT_EQ(loop->error(), "");
        watched = std::make_shared<WatchedClipboard>(loop->clipboard());
        tolvarin::platform::install_system_clipboard(watched);
        (void)app.state().manage(manager);
        auto settings = std::make_shared<tolvarin::rdp::RdpStartSettings>();
        settings->data_dir = data.path();
        (void)app.state().manage(settings);
        ASSERT_TRUE(server.error().empty()) << server.error();
        Json arguments{{"frameCh", CommandApp::channel_ref(app.new_channel_id())},
                       {"pointerCh", CommandApp::channel_ref(app.new_channel_id())},
                       {"id", session_id},
                       {"width", 1024},
                       {"height", 768},
                       {"host", "127.0.0.1"},
                       {"port", server.port()},
                       {"username", server.user()},
                       {"password", server.password()}};
        if (share_drive) arguments["drives"] = Json::array({files.path().string()});
        start.emplace(app.start("rdp_start", arguments));
        // The session's calls need the main-thread queue drained: wait through the app first.
        ASSERT_TRUE(app.wait_event("rdp:clipboard-ready", 1, 60s))
            << (start->answered() ? start->wait(1s).text : "") << server.log_tail();
        ASSERT_TRUE(server.wait_for_session(60s)) << server.error() << server.log_tail();
        if (share_drive) {
            ASSERT_TRUE(server.wait_drives_mounted(60s)) << log.text() << server.log_tail();
        }
    }
    void TearDown() override {
        if (start) (void)app.call("rdp_stop", Json{{"id", session_id}});
        EXPECT_TRUE(app.wait_until([&] { return manager->sessions.empty(); }, 30s));
        tolvarin::platform::install_system_clipboard(nullptr);
    }

    // The session's clipboard as `target`, read by xclip as the test user.
    std::string remote_get(const std::string& target) {
        return server.run_in_session({"xclip", "-selection", "clipboard", "-o", "-t", target})
            .output;
    }
    // A file of the fixture that the test user can read.
    std::filesystem::path shared_file(const std::string& name, std::string_view content) {
        auto path = server.shared_dir() / name;
        write_file(path, content);
        std::filesystem::permissions(path, std::filesystem::perms::owner_read |
                                               std::filesystem::perms::owner_write |
                                               std::filesystem::perms::others_read);
        return path;
    }
    // xclip on the test's own display owns the clipboard with `data` until the process ends.
    std::unique_ptr<ChildProcess> local_set(const std::string& target, std::string_view content) {
        auto path = files.path() / ("local-" + std::to_string(++count));
        write_file(path, content);
        return std::make_unique<ChildProcess>(
            ChildOptions{.argv = {"xclip", "-quiet", "-selection", "clipboard", "-t", target, "-i",
                                  path.string()}});
    }

    tolvarin::testing::LogCapture log;
    static inline std::unique_ptr<tolvarin::testing::PrivateXvfb> display;
    static inline std::unique_ptr<tolvarin::testing::GtkLoop> loop;
    std::shared_ptr<WatchedClipboard> watched;
    tolvarin::testing::TempDir data;
    tolvarin::testing::TempDir files;
    CommandApp app;
    std::shared_ptr<tolvarin::rdp::RdpManager> manager =
        std::make_shared<tolvarin::rdp::RdpManager>();
    XrdpSession server;
    std::optional<tolvarin::shell::testing::PendingCall> start;
    // Each test's session has an id of its own, and so a download folder of its own: two
    // copies of the same names under one id land at the same paths, and a later test could not
    // tell its file list from the one an earlier test left on this display.
    static inline int sessions = 0;
    const std::string session_id = "clip-" + std::to_string(++sessions);
    int count = 0;
    // chansrv serves the client's files to the session through its FUSE folder, which it
    // mounts only once the client announces a drive.
    bool share_drive = false;

    // Copies files in the session (the last of `big` bytes) and checks the local file list
    // within `limit`.
    void copy_remote_files(std::uintmax_t big, std::chrono::seconds limit);
    // Copies a small tree below `root` locally (two files and a folder holding a file, a
    // sub-folder and a link) and waits until the session lists it; `remote` is that list.
    void offer_local_tree(const std::filesystem::path& root, std::string& remote);
    // The local paths a text/uri-list names, comments and blank lines left out.
    static std::vector<std::filesystem::path> listed_paths(const std::string& uri_list);
    std::unique_ptr<ChildProcess> tree_owner;
};

class XrdpClipboardWithDrive : public XrdpClipboard {
  protected:
    XrdpClipboardWithDrive() { share_drive = true; }
};

// Ends the tests' display and GTK loop once every suite of the program has run.
class DisplayEnvironment final : public ::testing::Environment {
  public:
    void TearDown() override { XrdpClipboard::end_display(); }
};
const auto* const display_environment = ::testing::AddGlobalTestEnvironment(new DisplayEnvironment);

TEST_F(XrdpClipboard, RemoteTextArrivesLocallyAndIsNotEchoed) {
    auto owner = server.start_in_session({"xclip", "-quiet", "-selection", "clipboard", "-i",
                                          shared_file("remote.txt", kText).string()});
    ASSERT_TRUE(app.wait_until([&] { return loop->clipboard()->read_text() == kText; }, 20s))
        << log.text() << server.log_tail();
    EXPECT_GE(app.events_named("rdp:clipboard-remote-copy").size(), 1u);
    // The watcher reads what was written, then polls on; had it announced that text back,
    // chansrv would have taken the session's clipboard from xclip, which then exits.
    ASSERT_TRUE(app.wait_until([&] { return watched->poll_of(kText).has_value(); }, 10s));
    const int read_at = *watched->poll_of(kText);
    ASSERT_TRUE(app.wait_until([&] { return watched->polls.load() >= read_at + 3; }, 10s));
    EXPECT_TRUE(owner->running()) << "the text was announced back to the session";
    EXPECT_EQ(remote_get("UTF8_STRING"), kText);
}

TEST_F(XrdpClipboard, LocalTextArrivesInTheSession) {
    auto owner = local_set("UTF8_STRING", kText);
    ASSERT_TRUE(app.wait_until([&] { return remote_get("UTF8_STRING") == kText; }, 20s))
        << remote_get("UTF8_STRING") << log.text() << server.log_tail();
}

// Disabled: chansrv offers the image as image/bmp, but the BMP it makes of our bitmap is cut
// short. Our bitmap (40-byte header, width 5, height -3 for top-down rows, 32 bits, BI_RGB,
// 60 bytes of B, G, R, A pixels: 100 bytes) comes back as 100 bytes in all: the 14-byte file
// header (bfOffBits 54, a bfSize of 278 that matches nothing) and the bitmap header unchanged,
// then only the first 46 pixel bytes, which are right. The last 14 pixel bytes are dropped, so
// the image cannot decode to the same pixels.
TEST_F(XrdpClipboard, DISABLED_LocalImageArrivesInTheSession) {
    ClipboardImage image{5, 3, {}};
    for (std::uint8_t i = 0; i < 15; ++i)
        image.bytes.insert(image.bytes.end(), {static_cast<std::uint8_t>(17 * i),
                                               static_cast<std::uint8_t>(250 - 3 * i),
                                               static_cast<std::uint8_t>(i * i), 255});
    auto owner = local_set("image/png", tolvarin::testing::encode_png(image));
    ASSERT_TRUE(app.wait_until(
        [&] { return remote_get("TARGETS").find("image/bmp") != std::string::npos; }, 20s))
        << remote_get("TARGETS") << server.log_tail();
    const std::string targets = remote_get("TARGETS");
    RecordProperty("session_targets", targets);
    const auto bmp = tolvarin::testing::decode_image(remote_get("image/bmp"), "bmp");
    ASSERT_TRUE(bmp) << "the session's image/bmp does not decode; targets: " << targets;
    EXPECT_EQ(*bmp, image);
    if (targets.find("image/png") != std::string::npos) {
        EXPECT_EQ(tolvarin::testing::decode_image(remote_get("image/png")), image);
    }
}

// A session copy of files (text/uri-list) is fetched into the session's private folder and put
// on the local clipboard as a file list. xrdp 0.9.21's chansrv sends only the plain files of
// such a copy (a folder in it is left out of the list it announces), so the files are flat
// here; folder trees from the server are covered by the scripted channel peer. `?` and `:`
// cannot stand in a local Windows name and arrive as `_`. The large file goes in 1,600 ranges,
// one per round trip: a request lost on the way stops the copy, and the limit tells.
TEST_F(XrdpClipboard, RemoteFilesArriveAsALocalFileList) {
    copy_remote_files(8ull << 20, 120s);
}

TEST_F(XrdpClipboard, RemoteLargeFileArrivesAsALocalFileList) {
    copy_remote_files(200ull << 20, 240s);
}

void XrdpClipboard::copy_remote_files(std::uintmax_t big, std::chrono::seconds limit) {
    namespace fs = std::filesystem;
    // Source and download of the large file, with room to spare.
    ASSERT_GE(fs::space(server.home()).available, 3 * big) << "too little disk space";
    const RemoteFolder root(server.home() / "clip-files");
    struct Case {
        std::string remote;
        std::string local;
        std::uintmax_t size;
    };
    const std::vector<Case> cases{{"notes.txt", "notes.txt", 6},
                                  {"empty.bin", "empty.bin", 0},
                                  {"why?.txt", "why_.txt", 70000},
                                  {"12:30 log.txt", "12_30 log.txt", 5},
                                  {"big.bin", "big.bin", big}};
    std::map<std::string, std::string> expected;
    std::string uris;
    for (const auto& c : cases) {
        const auto path = root.path() / c.remote;
        write_pattern(path, c.size, c.remote.size());
        root.give(path);
        expected[c.local] = sha256_file(path);
        gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
        uris += std::string(uri) + "\r\n";
        g_free(uri);
    }
    // A list an earlier copy left on this display is not this one.
    const auto before = loop->clipboard()->read_file_list();
    const std::vector<std::string> earlier = before ? *before : std::vector<std::string>{};
    auto owner =
        server.start_in_session({"xclip", "-quiet", "-selection", "clipboard", "-t",
                                 "text/uri-list", "-i", shared_file("uris", uris).string()});
    std::vector<std::string> local;
    ASSERT_TRUE(app.wait_until(
        [&] {
            auto list = loop->clipboard()->read_file_list();
            if (list) local = *list;
            return list.has_value() && *list != earlier;
        },
        limit))
        << "no local file list; remote copies: "
        << app.events_named("rdp:clipboard-remote-copy").size()
        << "; last read: " << ::testing::PrintToString(local)
        << "; earlier: " << ::testing::PrintToString(earlier) << "\n"
        << log.text() << server.log_tail();
    // The large download is removed with the test, whatever its outcome.
    const DownloadedFiles downloaded_files{local};
    // The listed files, in the session's order, each below one download folder.
    ASSERT_EQ(local.size(), cases.size()) << ::testing::PrintToString(local);
    const fs::path downloaded = fs::path(local[0]).parent_path();
    std::map<std::string, std::string> got;
    for (std::size_t i = 0; i < local.size(); ++i) {
        SCOPED_TRACE(local[i]);
        EXPECT_EQ(fs::path(local[i]).parent_path(), downloaded);
        EXPECT_EQ(fs::path(local[i]).filename().string(), cases[i].local);
        ASSERT_TRUE(fs::is_regular_file(local[i]));
        EXPECT_EQ(fs::file_size(local[i]), cases[i].size);
        got[fs::path(local[i]).filename().string()] = sha256_file(local[i]);
    }
    EXPECT_EQ(got, expected);
    // Other programs see the same list.
    const auto out = files.path() / "uri-list";
    ASSERT_EQ(tolvarin::testing::run_program(
                  {"xclip", "-selection", "clipboard", "-o", "-t", "text/uri-list"}, out, 10s),
              0);
    std::string listed;
    for (const auto& p : local) {
        gchar* uri = g_filename_to_uri(p.c_str(), nullptr, nullptr);
        listed += std::string(uri) + "\r\n";
        g_free(uri);
    }
    EXPECT_EQ(read_file(out), listed);
}

void XrdpClipboard::offer_local_tree(const std::filesystem::path& root, std::string& remote) {
    namespace fs = std::filesystem;
    fs::create_directories(root / "folder" / "sub");
    write_file(root / "top.txt", "top\n");
    write_file(root / "empty.bin", "");
    write_file(root / "folder" / "a.txt", "alpha");
    write_pattern(root / "folder" / "sub" / "b.bin", 300000, 7);
    fs::create_symlink("a.txt", root / "folder" / "link");
    std::string uris;
    for (const char* name : {"top.txt", "empty.bin", "folder"}) {
        gchar* uri = g_filename_to_uri((root / name).c_str(), nullptr, nullptr);
        uris += std::string(uri) + "\r\n";
        g_free(uri);
    }
    tree_owner = local_set("text/uri-list", uris);
    ASSERT_TRUE(app.wait_until(
        [&] {
            remote = remote_get("text/uri-list");
            return remote.starts_with("file://");
        },
        30s))
        << "session targets: " << remote_get("TARGETS") << "\n"
        << remote << log.text() << server.log_tail();
}

std::vector<std::filesystem::path> XrdpClipboard::listed_paths(const std::string& uri_list) {
    std::vector<std::filesystem::path> paths;
    for (std::size_t at = 0; at < uri_list.size();) {
        std::size_t eol = uri_list.find_first_of("\r\n", at);
        if (eol == std::string::npos) eol = uri_list.size();
        const std::string uri = uri_list.substr(at, eol - at);
        at = uri_list.find_first_not_of("\r\n", eol);
        if (at == std::string::npos) at = uri_list.size();
        if (uri.empty() || uri.starts_with("#")) continue;
        gchar* name = g_filename_from_uri(uri.c_str(), nullptr, nullptr);
        EXPECT_NE(name, nullptr) << uri;
        if (name == nullptr) continue;
        paths.emplace_back(name);
        g_free(name);
    }
    return paths;
}

// A local copy of files (text/uri-list on this display) is offered to the session, where
// chansrv lists it as a text/uri-list of its own and serves the files from the client. A folder
// goes with everything below it; a symbolic link is left out.
TEST_F(XrdpClipboard, LocalFilesAreListedInTheSession) {
    namespace fs = std::filesystem;
    const fs::path root = files.path() / "copy";
    std::string remote;
    ASSERT_NO_FATAL_FAILURE(offer_local_tree(root, remote));
    // chansrv names each plain file below its clipboard folder, in the local order; like a
    // session copy, the folder (and so everything below it) is left out of its list.
    std::vector<std::string> names;
    for (const auto& path : listed_paths(remote)) names.push_back(path.filename().string());
    EXPECT_EQ(names, (std::vector<std::string>{"top.txt", "empty.bin"})) << remote;
}

// The same copy read back in the session, as the session's user, through chansrv's clipboard
// folder ~/thinclient_drives/.clipboard: the contents are ours and no link went across.
TEST_F(XrdpClipboardWithDrive, LocalFilesArriveInTheSession) {
    namespace fs = std::filesystem;
    const fs::path root = files.path() / "copy";
    std::string remote;
    ASSERT_NO_FATAL_FAILURE(offer_local_tree(root, remote));
    RecordProperty("session_uri_list", remote);
    // What the session lists, read there as the test user: every regular file below each
    // listed entry by its path from the entry's folder, and any link.
    std::map<std::string, std::string> got;
    std::string links;
    for (const fs::path& entry : listed_paths(remote)) {
        const auto sums = server.run_in_session(
            {"find", entry.string(), "-type", "f", "-exec", "sha256sum", "{}", "+"}, 60s);
        ASSERT_EQ(sums.exit_code, 0) << sums.output << log.text() << server.log_tail();
        for (std::size_t line = 0; line < sums.output.size();) {
            std::size_t next = sums.output.find('\n', line);
            if (next == std::string::npos) next = sums.output.size();
            const std::string row = sums.output.substr(line, next - line);
            line = next + 1;
            if (row.size() < 67) continue;
            // Lexically: the test's own user may not look into the session user's FUSE folder.
            got[fs::path(row.substr(66)).lexically_relative(entry.parent_path()).string()] =
                row.substr(0, 64);
        }
        links += server.run_in_session({"find", entry.string(), "-type", "l"}).output;
    }
    // chansrv leaves the folder out of its list (see the listing test): the plain files arrive.
    std::map<std::string, std::string> expected;
    for (const char* name : {"top.txt", "empty.bin"}) expected[name] = sha256_file(root / name);
    EXPECT_EQ(got, expected) << remote;
    EXPECT_EQ(links, "") << "a link went to the session";
}

}  // namespace
