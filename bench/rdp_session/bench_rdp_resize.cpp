// Resize of a running session against xrdp's TigerVNC desktop session: the time from
// `rdp_resize` to its answer (the server has reactivated at the new size) and to the first frame
// batch after it, median of 5, through the dispatcher with the in-process shell. The session's
// own part is the layout it sends within milliseconds; the rest is the server's reactivation.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/secret_key_store.hpp"
#include "rdp/commands/manager.hpp"
#include "rdp/commands/start_request.hpp"
#include "support/command_app.hpp"
#include "support/temp_dir.hpp"
#include "support/xrdp_session.hpp"
#include "util/secret/secret_store.hpp"
#include "util/store/store.hpp"

namespace {

using namespace std::chrono_literals;
using tolvarin::shell::Json;
using tolvarin::testing::CommandApp;
using tolvarin::testing::XrdpSession;
using Ms = std::chrono::duration<double, std::milli>;

constexpr int RUNS = 5;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

int fail(const std::string& why) {
    std::fprintf(stderr, "bench_rdp_resize: %s\n", why.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const bool smoke = argc > 1 && std::string(argv[1]) == "--smoke";
    XrdpSession server;
    if (!server.error().empty()) return fail(server.error());

    tolvarin::testing::TempDir data;
    tolvarin::util::secret::set_key_store(tolvarin::platform::null_secret_key_store());
    auto store = tolvarin::util::store::Store::open(data.path() / "data.bin");
    if (!store) return fail("store: " + store.error().to_string());
    CommandApp app;
    auto manager = std::make_shared<tolvarin::rdp::RdpManager>();
    auto settings = std::make_shared<tolvarin::rdp::RdpStartSettings>();
    settings->data_dir = data.path();
    (void)app.state().manage(*store);
    (void)app.state().manage(manager);
    (void)app.state().manage(settings);

    const auto frame_ch = app.new_channel_id();
    const auto pointer_ch = app.new_channel_id();
    auto start = app.start("rdp_start", Json{{"frameCh", CommandApp::channel_ref(frame_ch)},
                                             {"pointerCh", CommandApp::channel_ref(pointer_ch)},
                                             {"id", "bench"},
                                             {"width", 1024},
                                             {"height", 768},
                                             {"host", server.address()},
                                             {"port", server.port()},
                                             {"username", server.user()},
                                             {"password", server.password()}});
    if (!app.wait_event("rdp:desktop-size", 1, 90s)) return fail("no desktop size");
    if (!server.wait_for_session(60s)) return fail(server.error());
    // xrdp acts late on a layout that arrives while its back end is still connecting: begin
    // once the session's screen has been drawn a few times.
    if (!app.wait_messages(frame_ch, 3, 60s)) return fail("no frame batches");

    const auto resize = [&](int width, int height) {
        return app.start("rdp_resize", Json{{"id", "bench"}, {"width", width}, {"height", height}});
    };
    // The first resize also waits for the display control channel: not counted. It is done
    // once the session's screen has that size; xrdp acts late on a layout that comes while its
    // back end is still connecting, so it is asked again after 20 s, up to three times.
    bool resized = false;
    for (int attempt = 0; attempt < 3 && !resized; ++attempt) {
        if (resize(attempt % 2 ? 1152 : 1280, attempt % 2 ? 864 : 720).wait(60s).text != "null")
            return fail("first resize failed");
        const std::string wanted = attempt % 2 ? "1152x864 pixels" : "1280x720 pixels";
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!resized && std::chrono::steady_clock::now() < deadline) {
            resized = server.run_in_session({"xdpyinfo"}).output.find(wanted) != std::string::npos;
            if (!resized) (void)app.wait_messages(frame_ch, app.messages(frame_ch).size() + 1, 1s);
        }
    }
    if (!resized) return fail("the desktop kept its size");

    std::vector<double> to_answer, to_batch;
    const int runs = smoke ? 1 : RUNS;
    for (int i = 0; i < runs; ++i) {
        const int width = i % 2 ? 1280 : 1024;
        const int height = i % 2 ? 720 : 640;
        const auto batches = app.messages(frame_ch).size();
        const auto t0 = std::chrono::steady_clock::now();
        auto answer = resize(width, height).wait(60s);
        const auto t1 = std::chrono::steady_clock::now();
        if (answer.timed_out || answer.text != "null") return fail("resize: " + answer.text);
        if (!app.wait_messages(frame_ch, batches + 1, 30s)) return fail("no batch after resize");
        const auto t2 = std::chrono::steady_clock::now();
        to_answer.push_back(Ms(t1 - t0).count());
        to_batch.push_back(Ms(t2 - t0).count());
    }
    std::printf("xrdp resize (median of %d): to the answer %.1f ms, to the first batch %.1f ms\n",
                runs, median(to_answer), median(to_batch));
    (void)app.call("rdp_stop", Json{{"id", "bench"}});
    if (start.wait(30s).timed_out) return fail("rdp_start did not answer after rdp_stop");
    return 0;
}
