// CPU of the clipboard watcher while another program holds an unchanged large image: xclip
// owns the CLIPBOARD selection of this X display (run under xvfb-run) with a 3840 × 2160 PNG,
// and the watcher polls the GTK clipboard every half second. Reported: CPU seconds of the
// watcher thread ("clipboard-monitor", kept as "clipboard-monit"), of GTK's main-loop thread
// that does the reads for it, and of xclip, over the measured span after the first read, as a
// share of one core. Target: under 1 %.
//
// Run: monitor_cpu_bench [seconds, default 60]
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtk/gtk.h>

#include "core/runtime.hpp"
#include "rdp/clipboard/local_clipboard.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/gtk_loop.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

// utime + stime of /proc/<pid>/task/<tid>/stat (or /proc/<pid>/stat without a tid), seconds.
double cpu_seconds(const std::string& stat_path) {
    std::ifstream in(stat_path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14 || i == 15) ticks += std::stod(field);
        if (i == 15) break;
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The stat files of this process's threads named `name`.
std::vector<std::string> threads_named(const std::string& name) {
    std::vector<std::string> out;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string n;
        std::getline(comm, n);
        if (n == name) out.push_back((task.path() / "stat").string());
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    if (auto missing = tolvarin::testing::xclip_missing(); !missing.empty()) {
        std::fprintf(stderr, "%s\n", missing.c_str());
        return 2;
    }
    tolvarin::runtime::start(2);
    pthread_setname_np(pthread_self(), "bench-main");
    tolvarin::testing::GtkLoop loop;
    if (!loop.error().empty()) {
        std::fprintf(stderr, "%s\n", loop.error().c_str());
        return 2;
    }
    tolvarin::testing::TempDir dir;
    const int w = 3840, h = 2160;
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, w, h);
    guchar* px = gdk_pixbuf_get_pixels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    std::uint32_t seed = 1;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            seed = seed * 1664525u + 1013904223u;
            guchar* p = px + y * stride + x * 4;
            p[0] = static_cast<guchar>(x * 255 / w);
            p[1] = static_cast<guchar>(y * 255 / h);
            p[2] = static_cast<guchar>((seed >> 24) & 0x3F);
            p[3] = 255;
        }
    const auto png = dir.path() / "big.png";
    if (!gdk_pixbuf_save(pixbuf, png.c_str(), "png", nullptr, nullptr)) return 1;
    g_object_unref(pixbuf);

    auto clipboard = loop.clipboard();
    const auto before_owner = clipboard->change_count();
    tolvarin::testing::ChildProcess xclip({.argv = {"xclip", "-quiet", "-selection", "clipboard",
                                                    "-t", "image/png", "-i", png.string()}});
    if (!tolvarin::testing::eventually([&] { return clipboard->change_count() != before_owner; },
                                       10s)) {
        std::fprintf(stderr, "xclip did not take the clipboard\n");
        return 1;
    }
    auto monitor = tolvarin::rdp::clipboard::start_monitor(
        std::make_shared<const std::string>("bench"), clipboard);
    if (!monitor) {
        std::fprintf(stderr, "%s\n", monitor.error().c_str());
        return 1;
    }
    // The first poll reads and hashes the image once; wait for its report.
    const auto first = std::chrono::steady_clock::now();
    auto report = monitor->channel->async_receive(boost::asio::use_future);
    if (report.wait_for(20s) != std::future_status::ready) {
        std::fprintf(stderr, "the watcher reported nothing in 20 s\n");
        return 1;
    }
    const double first_read_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count();
    const auto watcher = threads_named("clipboard-monit");
    // GTK's loop thread, by the name the test loop gives it.
    const auto gtk = threads_named("tolvarin-gtk");
    const auto xclip_stat = "/proc/" + std::to_string(xclip.pid()) + "/stat";
    auto sum = [](const std::vector<std::string>& stats) {
        double s = 0;
        for (const auto& p : stats) s += cpu_seconds(p);
        return s;
    };
    const double w0 = sum(watcher), g0 = sum(gtk), x0 = cpu_seconds(xclip_stat);
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));  // the measured span itself
    const double span =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double w1 = sum(watcher), g1 = sum(gtk), x1 = cpu_seconds(xclip_stat);
    std::printf("monitor_cpu: image 3840x2160 held by xclip, span %.1f s, first read %.2f s\n",
                span, first_read_s);
    std::printf("  clipboard-monitor thread: %.3f s CPU = %.3f %% of one core (target < 1 %%)\n",
                w1 - w0, 100 * (w1 - w0) / span);
    std::printf("  GTK loop thread (reads for it): %.3f s CPU = %.3f %%%s\n", g1 - g0,
                100 * (g1 - g0) / span, gtk.empty() ? " (thread not found)" : "");
    std::printf("  xclip: %.3f s CPU = %.3f %%\n", x1 - x0, 100 * (x1 - x0) / span);
    boost::asio::co_spawn(tolvarin::runtime::io(),
                          tolvarin::rdp::clipboard::stop_monitor(std::move(*monitor)),
                          boost::asio::use_future)
        .get();
    return (w1 - w0) / span < 0.01 ? 0 : 1;
}
