#include "xrdp_peer.hpp"

#include <cstdio>
#include <fstream>

#include <glib.h>

#include "platform/clipboard.hpp"
#include "rdp/commands/manager.hpp"
#include "rdp/commands/start_request.hpp"
#include "support/child_process.hpp"
#include "support/command_app.hpp"
#include "support/delay_relay.hpp"
#include "support/gtk_loop.hpp"
#include "support/temp_dir.hpp"
#include "support/x_display.hpp"
#include "support/xrdp_session.hpp"

namespace bench {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tolvarin::shell::Json;
using tolvarin::testing::ChildOptions;
using tolvarin::testing::ChildProcess;
using tolvarin::testing::CommandApp;
using tolvarin::testing::XrdpSession;
using Clock = std::chrono::steady_clock;

struct XrdpPeer::Display {
    tolvarin::testing::PrivateXvfb xvfb;
    std::unique_ptr<tolvarin::testing::GtkLoop> loop;
};

namespace {

// The first word sha256sum prints for `path`, or empty.
std::string local_sha256(const fs::path& path) {
    const std::string cmd = "sha256sum '" + path.string() + "'";
    FILE* pipe = ::popen(cmd.c_str(), "r");
    if (!pipe) return {};
    char buf[128] = {};
    std::string out = std::fgets(buf, sizeof buf, pipe) ? buf : "";
    ::pclose(pipe);
    return out.substr(0, out.find(' '));
}

std::string file_uri(const fs::path& path) {
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    std::string out = uri ? uri : "";
    g_free(uri);
    return out + "\r\n";
}

void fail(const char* what, const std::string& detail = {}) {
    std::fprintf(stderr, "xrdp copy: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
}

}  // namespace

XrdpPeer::XrdpPeer() : display_(std::make_unique<Display>()) {
    display_->xvfb = tolvarin::testing::start_private_xvfb("1024x768x24");
    if (!display_->xvfb.error.empty()) {
        error_ = display_->xvfb.error;
        return;
    }
    ::setenv("DISPLAY", display_->xvfb.display.c_str(), 1);
    display_->loop = std::make_unique<tolvarin::testing::GtkLoop>();
    error_ = display_->loop->error();
}

XrdpPeer::~XrdpPeer() = default;

std::optional<double> XrdpPeer::copy(std::chrono::microseconds rtt, bool up, const fs::path& local,
                                     std::uintmax_t size) {
    auto clipboard = display_->loop->clipboard();
    tolvarin::platform::install_system_clipboard(clipboard);
    struct Uninstall {
        ~Uninstall() { tolvarin::platform::install_system_clipboard(nullptr); }
    } uninstall;
    XrdpSession server;
    if (!server.error().empty()) return fail("no xrdp", server.error()), std::nullopt;
    tolvarin::testing::DelayRelay relay(server.port(), rtt);
    tolvarin::testing::TempDir data;
    CommandApp app;
    auto manager = std::make_shared<tolvarin::rdp::RdpManager>();
    (void)app.state().manage(manager);
    auto settings = std::make_shared<tolvarin::rdp::RdpStartSettings>();
    settings->data_dir = data.path();
    (void)app.state().manage(settings);
    static int sessions = 0;
    const std::string id = "bench-" + std::to_string(++sessions);
    Json arguments{{"frameCh", CommandApp::channel_ref(app.new_channel_id())},
                   {"pointerCh", CommandApp::channel_ref(app.new_channel_id())},
                   {"id", id},
                   {"width", 1024},
                   {"height", 768},
                   {"host", "127.0.0.1"},
                   {"port", relay.port()},
                   {"username", server.user()},
                   {"password", server.password()},
                   // chansrv mounts its clipboard folder only once a drive is announced.
                   {"drives", Json::array({data.path().string()})}};
    auto start = app.start("rdp_start", arguments);
    struct Stop {
        CommandApp& app;
        const std::string& id;
        std::shared_ptr<tolvarin::rdp::RdpManager> manager;
        ~Stop() {
            (void)app.call("rdp_stop", Json{{"id", id}});
            (void)app.wait_until([&] { return manager->sessions.empty(); }, 30s);
        }
    } stop{app, id, manager};
    if (!app.wait_event("rdp:clipboard-ready", 1, 60s) || !server.wait_for_session(60s) ||
        !server.wait_drives_mounted(60s)) {
        return fail("the session did not come up", server.log_tail()), std::nullopt;
    }
    if (up) {
        const std::string expected = local_sha256(local);
        const fs::path uris = data.path() / "uris";
        std::ofstream(uris) << file_uri(local);
        ChildProcess owner(ChildOptions{.argv = {"xclip", "-quiet", "-selection", "clipboard", "-t",
                                                 "text/uri-list", "-i", uris.string()}});
        std::string listed;
        const bool offered = app.wait_until(
            [&] {
                listed = server
                             .run_in_session(
                                 {"xclip", "-selection", "clipboard", "-o", "-t", "text/uri-list"})
                             .output;
                return listed.starts_with("file://");
            },
            60s);
        if (!offered) return fail("the session never listed the file", listed), std::nullopt;
        const std::string uri = listed.substr(0, listed.find_first_of("\r\n"));
        gchar* name = g_filename_from_uri(uri.c_str(), nullptr, nullptr);
        if (!name) return fail("not a file URI", uri), std::nullopt;
        const std::string path = name;
        g_free(name);
        const auto t = Clock::now();
        const auto sum = server.run_in_session({"sha256sum", path}, 30min);
        const double seconds = std::chrono::duration<double>(Clock::now() - t).count();
        if (sum.exit_code != 0 || sum.output.substr(0, sum.output.find(' ')) != expected)
            return fail("the session read something else", sum.output), std::nullopt;
        return seconds;
    }
    // The session's file, made as the session's user before the clock starts.
    const fs::path remote = server.home() / "bench-remote.bin";
    const auto made =
        server.run_in_session({"sh", "-c",
                               "head -c " + std::to_string(size) + " /dev/urandom > '" +
                                   remote.string() + "' && sha256sum '" + remote.string() + "'"},
                              10min);
    if (made.exit_code != 0)
        return fail("could not make the session's file", made.output), std::nullopt;
    const std::string remote_sha = made.output.substr(0, made.output.find(' '));
    const auto before = clipboard->read_file_list();
    const std::vector<std::string> earlier = before ? *before : std::vector<std::string>{};
    const fs::path uris = server.shared_dir() / "uris";
    std::ofstream(uris) << file_uri(remote);
    fs::permissions(uris, fs::perms::others_read, fs::perm_options::add);
    const auto t = Clock::now();
    auto owner = server.start_in_session(
        {"xclip", "-quiet", "-selection", "clipboard", "-t", "text/uri-list", "-i", uris.string()});
    std::vector<std::string> got;
    const bool arrived = app.wait_until(
        [&] {
            auto list = clipboard->read_file_list();
            if (!list || *list == earlier) return false;
            got = *list;
            return true;
        },
        30min);
    const double seconds = std::chrono::duration<double>(Clock::now() - t).count();
    std::error_code ec;
    fs::remove(remote, ec);
    if (!arrived || got.size() != 1) return fail("no local file list"), std::nullopt;
    const bool same = fs::file_size(got[0], ec) == size && local_sha256(got[0]) == remote_sha;
    fs::remove(got[0], ec);
    if (!same) return fail("the local file differs", got[0]), std::nullopt;
    return seconds;
}

}  // namespace bench
