// rdp_start through the dispatcher with the in-process shell against a real logged-in desktop
// session: xrdp, its session manager and a TigerVNC X server for the test account; directly,
// through each kind of proxy, with a server key that changes or that a test authority signed,
// and the frame batches drawn as the page would, against the session's own screen. Every wait
// is bounded.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../rdp_session/batch_reader.hpp"
#include "platform/secret_key_store.hpp"
#include "rdp/commands/manager.hpp"
#include "rdp/commands/start_request.hpp"
#include "support/child_process.hpp"
#include "support/command_app.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/proxy_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/xrdp_session.hpp"
#include "util/secret/secret_store.hpp"
#include "util/store/store.hpp"

namespace {

using namespace std::chrono_literals;
using tolvarin::shell::Json;
using tolvarin::testing::CommandApp;
using tolvarin::testing::XrdpSession;

class XrdpDesktop : public ::testing::Test {
  protected:
    XrdpDesktop() {
        // A store for the application's proxy settings.
        tolvarin::util::secret::set_key_store(tolvarin::platform::null_secret_key_store());
        if (auto opened = tolvarin::util::store::Store::open(data.path() / "data.bin")) {
            store = *opened;
        }
        (void)app.state().manage(store);
        (void)app.state().manage(manager);
        auto settings = std::make_shared<tolvarin::rdp::RdpStartSettings>();
        settings->data_dir = data.path();
        (void)app.state().manage(settings);
    }

    Json args(const XrdpSession& server, std::string id, int width = 1024, int height = 768) {
        frame_ch = app.new_channel_id();
        pointer_ch = app.new_channel_id();
        return Json{{"frameCh", CommandApp::channel_ref(frame_ch)},
                    {"pointerCh", CommandApp::channel_ref(pointer_ch)},
                    {"id", std::move(id)},
                    {"width", width},
                    {"height", height},
                    {"host", server.address()},
                    {"port", server.port()},
                    {"username", server.user()},
                    {"password", server.password()}};
    }
    tolvarin::shell::testing::PendingCall start_session(const Json& arguments) {
        started.push_back(arguments["id"].get<std::string>());
        return app.start("rdp_start", arguments);
    }
    void TearDown() override {
        for (const auto& id : started) (void)app.call("rdp_stop", Json{{"id", id}});
        EXPECT_TRUE(app.wait_until([&] { return manager->sessions.empty(); }, 30s))
            << "a session outlived its test";
    }

    // Starts session `id` and waits for its next desktop-size event.
    ::testing::AssertionResult runs(const XrdpSession& server, const Json& arguments) {
        const std::string id = arguments["id"].get<std::string>();
        const auto before = app.events_named("rdp:desktop-size").size();
        auto call = start_session(arguments);
        pending.emplace_back(id, call);
        if (!app.wait_event("rdp:desktop-size", before + 1, 60s)) {
            return ::testing::AssertionFailure()
                   << "no desktop size for " << id
                   << "; answer: " << (call.answered() ? call.wait(1s).text : "none")
                   << server.log_tail();
        }
        return ::testing::AssertionSuccess();
    }
    // Stops session `id`: rdp_stop and rdp_start both answer null.
    void stop(const std::string& id) {
        EXPECT_EQ(app.call("rdp_stop", Json{{"id", id}}).text, "null");
        for (auto& [name, call] : pending) {
            if (name != id) continue;
            auto answer = call.wait(30s);
            ASSERT_FALSE(answer.timed_out) << id;
            EXPECT_EQ(answer.text, "null") << id;
        }
    }

    tolvarin::testing::LogCapture log;
    tolvarin::testing::TempDir data;
    std::shared_ptr<tolvarin::util::store::Store> store;
    CommandApp app;
    std::vector<std::pair<std::string, tolvarin::shell::testing::PendingCall>> pending;
    std::shared_ptr<tolvarin::rdp::RdpManager> manager =
        std::make_shared<tolvarin::rdp::RdpManager>();
    std::uint32_t frame_ch = 0;
    std::uint32_t pointer_ch = 0;
    std::vector<std::string> started;
};

// "dimensions:    1024x768 pixels (...)" of xdpyinfo, as "1024x768".
std::string screen_size(const std::string& xdpyinfo) {
    std::smatch m;
    static const std::regex dimensions(R"(dimensions:\s+(\d+x\d+) pixels)");
    return std::regex_search(xdpyinfo, m, dimensions) ? m[1].str() : "";
}

// A canvas the page would draw: the batches' tiles in order, RGBA.
struct Canvas {
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> rgba;
    void apply(const tolvarin::rdp::session::testing::ReadBatch& batch) {
        for (const auto& t : batch.tiles) {
            for (std::uint32_t y = 0; y < t.height && t.y + y < height; ++y) {
                for (std::uint32_t x = 0; x < t.width && t.x + x < width; ++x) {
                    const std::size_t from = (std::size_t{y} * t.width + x) * 4;
                    const std::size_t to = (std::size_t{t.y + y} * width + t.x + x) * 4;
                    if (from + 4 > t.pixels.size()) continue;
                    std::copy_n(t.pixels.begin() + static_cast<long>(from), 4,
                                rgba.begin() + static_cast<long>(to));
                }
            }
        }
    }
    // Pixels whose red, green or blue differ from the screen's.
    std::size_t differing(const tolvarin::testing::RootImage& screen) const {
        if (screen.width != width || screen.height != height) return std::size_t{width} * height;
        std::size_t n = 0;
        for (std::size_t i = 0; i < std::size_t{width} * height; ++i) {
            n += !std::equal(rgba.begin() + static_cast<long>(i * 4),
                             rgba.begin() + static_cast<long>(i * 4 + 3),
                             screen.rgb.begin() + static_cast<long>(i * 3));
        }
        return n;
    }
};

// Applies the batches of `frame_ch` from number `read` on to `canvas`, acknowledging each as
// the page would, until the canvas equals `screen` or `limit` passes; the pixels that still
// differ (0: drawn).
std::size_t draw_until(CommandApp& app, std::uint32_t frame_ch, const std::string& id,
                       const tolvarin::testing::RootImage& screen, Canvas& canvas,
                       std::size_t& read, std::chrono::seconds limit) {
    std::size_t differing = 0;
    (void)app.wait_until(
        [&] {
            const auto messages = app.messages(frame_ch);
            for (; read < messages.size(); ++read) {
                const std::string bytes = messages[read].bytes_as_string();
                auto batch = tolvarin::rdp::session::testing::read_batch(
                    std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
                if (!batch) {
                    ADD_FAILURE() << "unreadable batch " << read;
                    return true;
                }
                canvas.apply(*batch);
                (void)app.call("rdp_ack", Json{{"id", id}, {"seq", batch->seq}});
            }
            differing = canvas.differing(screen);
            return differing == 0;
        },
        limit);
    return differing;
}

// A test certificate authority and server keys it signs for 127.0.0.1.
struct TestCa {
    explicit TestCa(std::filesystem::path folder) : dir(std::move(folder)) {
        const auto out = dir / "openssl.log";
        // openssl's default configuration marks a self-signed request as a CA (v3_ca).
        ok = tolvarin::testing::write_file(dir / "server.ext",
                                           "basicConstraints=CA:FALSE\n"
                                           "subjectAltName=IP:127.0.0.1\n"
                                           "extendedKeyUsage=serverAuth\n") &&
             tolvarin::testing::run_program(
                 {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                  "/CN=Tolvarin Test CA", "-keyout", (dir / "ca.key").string(), "-out",
                  file().string()},
                 out) == 0;
    }
    std::filesystem::path file() const { return dir / "ca.pem"; }
    // A new key and its certificate, "name.pem" and "name.key"; false when openssl failed.
    bool sign(const std::string& name) const {
        const auto out = dir / "openssl.log";
        return ok &&
               tolvarin::testing::run_program(
                   {"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
                    "-keyout", (dir / (name + ".key")).string(), "-out",
                    (dir / (name + ".csr")).string()},
                   out) == 0 &&
               tolvarin::testing::run_program(
                   {"openssl", "x509", "-req", "-in", (dir / (name + ".csr")).string(), "-CA",
                    file().string(), "-CAkey", (dir / "ca.key").string(), "-CAcreateserial",
                    "-days", "1", "-extfile", (dir / "server.ext").string(), "-out",
                    (dir / (name + ".pem")).string()},
                   out) == 0;
    }
    std::filesystem::path dir;
    bool ok = false;
};

// The server key's fingerprint as rdp_known_hosts writes it, computed by openssl's own tools.
std::string fingerprint(const std::filesystem::path& certificate,
                        const std::filesystem::path& dir) {
    const auto out = dir / "fingerprint.txt";
    std::filesystem::remove(out);  // run_program appends
    (void)tolvarin::testing::run_program(
        {"/bin/sh", "-c",
         "openssl x509 -in \"$1\" -pubkey -noout | openssl pkey -pubin -outform DER | "
         "openssl dgst -sha256 -binary | base64 -w0",
         "sh", certificate.string()},
        out);
    return "SHA256:" + tolvarin::testing::read_file(out);
}

TEST_F(XrdpDesktop, LogsOnToARealSessionOfTheClientsSize) {
    XrdpSession server;
    ASSERT_TRUE(server.error().empty()) << server.error();
    auto start = start_session(args(server, "desk", 1280, 720));
    ASSERT_TRUE(app.wait_event("rdp:desktop-size", 1, 60s)) << server.log_tail();
    EXPECT_EQ(app.events_named("rdp:desktop-size").back().payload,
              R"({"id":"desk","width":1280,"height":720})");
    ASSERT_TRUE(server.wait_for_session(60s)) << server.error();
    EXPECT_EQ(server.display().rfind(':', 0), 0u) << server.display();
    ASSERT_TRUE(app.wait_messages(frame_ch, 1, 30s)) << "no frame batch";

    auto info = server.run_in_session({"xdpyinfo"});
    ASSERT_EQ(info.exit_code, 0) << info.output;
    EXPECT_EQ(screen_size(info.output), "1280x720") << info.output;
    // The session is the test user's own.
    auto who = server.run_in_session({"id", "-un"});
    EXPECT_EQ(who.output, server.user() + "\n");
    // A command past its limit is ended and reports no exit code.
    EXPECT_FALSE(server.run_in_session({"sleep", "30"}, 200ms).exit_code.has_value());

    EXPECT_FALSE(start.answered());
    EXPECT_EQ(app.call("rdp_stop", Json{{"id", "desk"}}).text, "null");
    auto answer = start.wait(30s);
    ASSERT_FALSE(answer.timed_out);
    EXPECT_EQ(answer.text, "null");
    EXPECT_EQ(log.count(server.password()), 0u);
}

// A resize of the real session: the layout makes xrdp resize the Xvnc desktop through RandR
// and reactivate; the command answers once the new size is active, and a request that waited
// behind the reactivation is superseded by a newer one. The timings are printed: from the
// command to its answer, and to the first frame batch after it (medians of 5).
TEST_F(XrdpDesktop, ResizeChangesTheSessionsDesktopAndAnswersOnceItIsActive) {
    XrdpSession server;
    ASSERT_TRUE(server.error().empty()) << server.error();
    auto start = start_session(args(server, "r", 1024, 768));
    ASSERT_TRUE(app.wait_event("rdp:desktop-size", 1, 90s)) << server.log_tail();
    ASSERT_TRUE(server.wait_for_session(60s)) << server.error();
    // xrdp acts on a layout late while its back end is still connecting: resize once the
    // session's own screen has been drawn here.
    {
        const auto screen = server.root_image();
        ASSERT_TRUE(screen.error.empty()) << screen.error;
        Canvas canvas{screen.width, screen.height,
                      std::vector<std::uint8_t>(std::size_t{screen.width} * screen.height * 4, 0)};
        std::size_t read = 0;
        ASSERT_EQ(draw_until(app, frame_ch, "r", screen, canvas, read, 60s), 0u)
            << "the session's screen was not drawn";
    }
    // The display control channel opens while the desktop starts: give the first request the
    // time the retries allow.
    const auto resize = [&](int width, int height) {
        return app.start("rdp_resize", Json{{"id", "r"}, {"width", width}, {"height", height}});
    };
    const auto size_now = [&] { return screen_size(server.run_in_session({"xdpyinfo"}).output); };

    // xrdp now and then answers a layout with a reactivation at the old size (the command then
    // succeeds, as a reactivation completes the resize in flight whatever its size): the first
    // layout is sent again, up to three times, until the desktop has its size.
    const auto last_size = [&] { return app.events_named("rdp:desktop-size").back().payload; };
    bool resized = false;
    for (int attempt = 0; attempt < 3 && !resized; ++attempt) {
        auto first = resize(1280, 720).wait(60s);
        ASSERT_FALSE(first.timed_out);
        ASSERT_EQ(first.text, "null") << server.log_tail();
        resized = tolvarin::testing::eventually(
            [&] { return last_size() == R"({"id":"r","width":1280,"height":720})"; }, 20s);
    }
    EXPECT_TRUE(resized) << last_size();
    EXPECT_TRUE(tolvarin::testing::eventually([&] { return size_now() == "1280x720"; }, 20s));

    // Three at once (the commands reach the session in an order of their own): the first to
    // arrive goes out, the second waits behind its reactivation and is replaced by the third,
    // which runs after it and leaves the desktop at its size.
    const std::vector<std::pair<int, int>> sizes = {{1152, 864}, {1280, 800}, {1024, 640}};
    std::vector<tolvarin::shell::testing::PendingCall> calls;
    for (const auto& [w, h] : sizes) calls.push_back(resize(w, h));
    const std::string superseded =
        R"({"code":"internal-error","message":"Unknown error: resize superseded by newer request"})";
    std::vector<std::string> answers;
    for (auto& call : calls) answers.push_back(call.wait(60s).text);
    EXPECT_EQ(std::count(answers.begin(), answers.end(), "null"), 2);
    EXPECT_EQ(std::count(answers.begin(), answers.end(), superseded), 1);
    const std::string final_size = size_now();
    bool final_is_answered = false;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const auto text = std::to_string(sizes[i].first) + "x" + std::to_string(sizes[i].second);
        if (text == final_size) final_is_answered = answers[i] == "null";
    }
    EXPECT_TRUE(final_is_answered) << final_size;
    const auto x = final_size.find('x');
    EXPECT_EQ(last_size(), R"({"id":"r","width":)" + final_size.substr(0, x) + R"(,"height":)" +
                               final_size.substr(x + 1) + "}");

    std::vector<double> to_answer, to_batch;
    for (int i = 0; i < 5; ++i) {
        const int width = i % 2 ? 1024 : 1280;
        const int height = i % 2 ? 640 : 720;
        const auto t0 = std::chrono::steady_clock::now();
        auto answer = resize(width, height).wait(60s);
        const auto t1 = std::chrono::steady_clock::now();
        ASSERT_EQ(answer.text, "null");
        ASSERT_TRUE(app.wait_messages(frame_ch, app.messages(frame_ch).size() + 1, 30s));
        const auto t2 = std::chrono::steady_clock::now();
        to_answer.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        to_batch.push_back(std::chrono::duration<double, std::milli>(t2 - t0).count());
    }
    std::sort(to_answer.begin(), to_answer.end());
    std::sort(to_batch.begin(), to_batch.end());
    std::cout << "xrdp resize: median to answer " << to_answer[2]
              << " ms, to the first batch after it " << to_batch[2] << " ms\n"
              << log.line_with("matched inflight") << log.line_with("received DeactivateAll")
              << "\n";

    // The session's own account of the resizes, for the record.
    std::istringstream lines(log.text());
    for (std::string line; std::getline(lines, line);)
        if (line.find("rebuilt after reactivation") != std::string::npos ||
            line.find("rdp_resize") != std::string::npos ||
            line.find("ResetGraphics") != std::string::npos ||
            line.find("rdp resize") != std::string::npos)
            std::cout << line.substr(0, 200) << "\n";

    EXPECT_EQ(app.call("rdp_stop", Json{{"id", "r"}}).text, "null");
    EXPECT_FALSE(start.wait(30s).timed_out);
}

// Each transport into the session: tinyproxy (HTTP CONNECT), microsocks (SOCKS5 with a login)
// and stunnel before tinyproxy (the application's HTTPS proxy, its certificate trusted through
// SSL_CERT_FILE). The server listens on 127.0.0.2, for which no proxy exception applies; each
// proxy's log shows that the connection went through it.
TEST_F(XrdpDesktop, ThroughEachProxy) {
    XrdpSession server({.address = "127.0.0.2"});
    ASSERT_TRUE(server.error().empty()) << server.error();
    tolvarin::testing::Tinyproxy tinyproxy;
    ASSERT_TRUE(tinyproxy.started()) << "tinyproxy (Debian package tinyproxy)";
    tolvarin::testing::Microsocks microsocks("alice", "w0nder-land");
    ASSERT_TRUE(microsocks.started()) << "microsocks (Debian package microsocks)";
    tolvarin::testing::Tinyproxy behind_tls;
    ASSERT_TRUE(behind_tls.started());
    tolvarin::testing::Stunnel tls(behind_tls.port());
    ASSERT_TRUE(tls.started()) << "stunnel4 (Debian package stunnel4)";
    ::setenv("SSL_CERT_FILE", tls.cert_file().c_str(), 1);
    auto set =
        app.call("store_set",
                 Json{{"key", "store:proxy_config"},
                      {"value",
                       {{"mode", "manual"},
                        {"proxy", {{"url", "https://localhost:" + std::to_string(tls.port())}}}}}});
    ASSERT_TRUE(set.ok) << set.text;

    struct Route {
        const char* name;
        Json transport;
        std::filesystem::path proxy_log;
    };
    const Route routes[] = {
        {"tinyproxy",
         {{"type", "HttpProxy"}, {"data", {{"host", "127.0.0.1"}, {"port", tinyproxy.port()}}}},
         tinyproxy.log_file()},
        {"microsocks",
         {{"type", "Socks5Proxy"},
          {"data",
           {{"host", "127.0.0.1"},
            {"port", microsocks.port()},
            {"user", "alice"},
            {"password", "w0nder-land"}}}},
         microsocks.log_file()},
        {"stunnel-tinyproxy", {{"type", "AppProxy"}}, behind_tls.log_file()},
    };
    const std::string target = "127.0.0.2:" + std::to_string(server.port());
    for (const auto& route : routes) {
        SCOPED_TRACE(route.name);
        auto arguments = args(server, route.name);
        arguments["transport"] = route.transport;
        ASSERT_TRUE(runs(server, arguments));
        ASSERT_TRUE(server.wait_for_session(60s)) << server.error();
        ASSERT_TRUE(app.wait_messages(frame_ch, 1, 30s)) << "no frame batch";
        EXPECT_NE(tolvarin::testing::read_file(route.proxy_log).find("127.0.0.2"),
                  std::string::npos)
            << "not through the proxy: " << tolvarin::testing::read_file(route.proxy_log);
        stop(route.name);
    }
    ::unsetenv("SSL_CERT_FILE");
    EXPECT_EQ(log.count("w0nder-land"), 0u);
    EXPECT_EQ(log.count(server.password()), 0u);
}

// A server that comes back with another key is refused before any credential is sent, with a
// text naming both fingerprints and the file to edit; nothing starts.
TEST_F(XrdpDesktop, AChangedServerKeyIsRefused) {
    XrdpSession server;
    ASSERT_TRUE(server.error().empty()) << server.error();
    const std::string known = fingerprint(server.certificate(), data.path());
    ASSERT_TRUE(runs(server, args(server, "first")));
    stop("first");
    const auto known_hosts = data.path() / "rdp_known_hosts";
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    EXPECT_EQ(tolvarin::testing::read_file(known_hosts), host + " " + known + "\n");

    ASSERT_TRUE(server.restart_xrdp(true)) << server.error();
    const std::string presented = fingerprint(server.certificate(), data.path());
    ASSERT_NE(presented, known);
    auto answer = app.call("rdp_start", args(server, "second"), "main", 60s);
    ASSERT_FALSE(answer.timed_out);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.json()["code"], "connect") << answer.text;
    EXPECT_EQ(answer.json()["message"], "Failed to connect: server key for " + host +
                                            " changed (known " + known + ", presented " +
                                            presented + "); remove its line in " +
                                            known_hosts.string() + " if the change is expected")
        << answer.text;
    EXPECT_TRUE(manager->sessions.empty());
    EXPECT_EQ(tolvarin::testing::read_file(known_hosts), host + " " + known + "\n");
    EXPECT_EQ(log.count(server.password()), 0u);
}

// A key that a certificate authority in SSL_CERT_FILE signed for 127.0.0.1 is accepted without
// being pinned, so the server may change to another key that authority signed.
TEST_F(XrdpDesktop, AKeyCertifiedByATrustedAuthorityIsAcceptedAndNotPinned) {
    tolvarin::testing::TempDir pki;
    TestCa ca(pki.path());
    ASSERT_TRUE(ca.ok && ca.sign("one") && ca.sign("two"))
        << tolvarin::testing::read_file(pki.path() / "openssl.log");
    XrdpSession server({.certificate = pki.path() / "one.pem", .key = pki.path() / "one.key"});
    ASSERT_TRUE(server.error().empty()) << server.error();
    ::setenv("SSL_CERT_FILE", ca.file().c_str(), 1);
    ASSERT_TRUE(runs(server, args(server, "one")));
    stop("one");
    ASSERT_TRUE(server.restart_xrdp(false, pki.path() / "two.pem", pki.path() / "two.key"))
        << server.error();
    ASSERT_TRUE(runs(server, args(server, "two")));
    stop("two");
    ::unsetenv("SSL_CERT_FILE");
    EXPECT_EQ(tolvarin::testing::read_file(data.path() / "rdp_known_hosts"), "");
}

// The batches, drawn in order as the page draws them, give the session's screen as xwd reads
// it, pixel for pixel, once the server has sent a patterned root window.
TEST_F(XrdpDesktop, BatchesDrawTheSessionsScreen) {
    XrdpSession server;
    ASSERT_TRUE(server.error().empty()) << server.error();
    ASSERT_TRUE(runs(server, args(server, "screen", 800, 600)));
    ASSERT_TRUE(server.wait_for_session(60s)) << server.error();
    // An asymmetric 8x8 tile in two colours, so that an offset or a mirrored tile shows.
    const auto bitmap = server.shared_dir() / "tile.xbm";
    ASSERT_TRUE(tolvarin::testing::write_file(
        bitmap,
        "#define tile_width 8\n#define tile_height 8\nstatic unsigned char tile_bits[] = {\n"
        "0x01, 0x03, 0x07, 0x0f, 0x10, 0x30, 0x70, 0xf1};\n"));
    auto painted = server.run_in_session(
        {"xsetroot", "-bitmap", bitmap.string(), "-fg", "#d02040", "-bg", "#20a060"});
    ASSERT_EQ(painted.exit_code, 0) << painted.output << " (Debian package x11-xserver-utils)";
    const auto screen = server.root_image();
    ASSERT_TRUE(screen.error.empty()) << screen.error;
    ASSERT_EQ(screen.width, 800u);
    ASSERT_EQ(screen.height, 600u);

    Canvas canvas{800, 600, std::vector<std::uint8_t>(800 * 600 * 4, 0)};
    std::size_t read = 0;
    const auto differing = draw_until(app, frame_ch, "screen", screen, canvas, read, 60s);
    const bool same = differing == 0;
    EXPECT_TRUE(same) << differing << " pixels differ after " << read << " batches";
    stop("screen");
}

}  // namespace
