// RDP sessions end to end through the real application under Xvfb, against freerdp-shadow-cli
// (network-level authentication) and xrdp with its VNC back end (TLS), each sharing a 1080p
// display with full-screen moving bars. A test page on 127.0.0.1:1420 starts the session,
// acknowledges every batch at once and moves the mouse every 20 ms while frames stream.
//
// Each server is reached through a relay of ours that notes when the server's bytes arrive;
// socket -> frameCh is a batch's arrival in the page less the end of the latest burst of
// server bytes before it (bursts split at 2 ms of quiet; the clocks are the same wall clock).
// Client CPU is the application process's (the session's work) and, apart, its web
// processes'. Connect time runs from rdp_start to "rdp:desktop-size" in the page, beside
// openssl s_client's TLS handshake to the same server (after the same X.224 exchange, done by
// the relay). bench_ipc then pushes messages of the mean batch size through the bridge and
// through its bare WebKitGTK harness, in the same run.
//
//   bench_rdp_e2e [--smoke] [--seconds N] [--only NAME]
//
// --only runs the servers whose name contains NAME (for profiling one of them).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/app_process.hpp"
#include "e2e/page_server.hpp"
#include "full_screen_pattern.hpp"
#include "support/child_process.hpp"
#include "support/loopback.hpp"
#include "support/shadow_server.hpp"
#include "support/temp_dir.hpp"
#include "support/vnc_desktop.hpp"
#include "support/xrdp_server.hpp"

namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

double wall_ms() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

int listen_loopback(std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd);
        return -1;
    }
    port = ntohs(a.sin_port);
    return fd;
}

int connect_loopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

bool read_exact(int fd, std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const auto r = ::recv(fd, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// A TCP relay to one server. With `x224_protocols` set it first sends an X.224 Connection
// Request asking for them and reads the Confirm itself, so that a TLS client (openssl
// s_client) can go on at once; otherwise it passes everything. Server bytes are noted.
class Relay {
  public:
    Relay(std::uint16_t upstream, std::optional<std::uint32_t> x224_protocols = std::nullopt)
        : upstream_(upstream), x224_(x224_protocols) {
        listener_ = listen_loopback(port_);
        accepter_ = std::thread([this] { accept_loop(); });
    }
    ~Relay() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        accepter_.join();
        {
            std::lock_guard lock(mutex_);
            for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
        }
        for (auto& t : pumps_) t.join();
        for (int fd : fds_) ::close(fd);
        ::close(listener_);
    }
    [[nodiscard]] std::uint16_t port() const { return port_; }
    struct Arrival {
        double ms;
        std::size_t bytes;
    };
    [[nodiscard]] std::vector<Arrival> arrivals() const {
        std::lock_guard lock(mutex_);
        return arrivals_;
    }

  private:
    void accept_loop() {
        while (!stopping_) {
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) return;
            int one = 1;
            ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            const int server = connect_loopback(upstream_);
            if (server < 0) {
                ::close(client);
                continue;
            }
            if (x224_ && !x224(server)) {
                ::close(client);
                ::close(server);
                continue;
            }
            std::lock_guard lock(mutex_);
            fds_.push_back(client);
            fds_.push_back(server);
            pumps_.emplace_back([this, client, server] { pump(client, server, false); });
            pumps_.emplace_back([this, client, server] { pump(server, client, true); });
        }
    }
    bool x224(int server) {
        std::vector<std::uint8_t> cr = {0x03, 0x00, 0x00, 0x13, 0x0e, 0xe0, 0x00, 0x00,
                                        0x00, 0x00, 0x00, 0x01, 0x00, 0x08, 0x00};
        for (int i = 0; i < 4; ++i) cr.push_back(static_cast<std::uint8_t>(*x224_ >> (8 * i)));
        if (::send(server, cr.data(), cr.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(cr.size()))
            return false;
        std::uint8_t head[4];
        if (!read_exact(server, head, 4)) return false;
        std::vector<std::uint8_t> rest(static_cast<std::size_t>(((head[2] << 8) | head[3]) - 4));
        return read_exact(server, rest.data(), rest.size());
    }
    void pump(int from, int to, bool from_server) {
        std::vector<std::uint8_t> buf(1 << 16);
        for (;;) {
            const auto n = ::recv(from, buf.data(), buf.size(), 0);
            if (n <= 0) break;
            if (from_server) {
                std::lock_guard lock(mutex_);
                arrivals_.push_back({wall_ms(), static_cast<std::size_t>(n)});
            }
            std::size_t at = 0;
            while (at < static_cast<std::size_t>(n)) {
                const auto w =
                    ::send(to, buf.data() + at, static_cast<std::size_t>(n) - at, MSG_NOSIGNAL);
                if (w <= 0) break;
                at += static_cast<std::size_t>(w);
            }
            if (at < static_cast<std::size_t>(n)) break;
        }
        ::shutdown(to, SHUT_WR);
    }

    std::uint16_t upstream_;
    std::optional<std::uint32_t> x224_;
    std::uint16_t port_ = 0;
    int listener_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread accepter_;
    mutable std::mutex mutex_;
    std::vector<int> fds_;
    std::vector<std::thread> pumps_;
    std::vector<Arrival> arrivals_;
};

// CPU seconds (user + system) of a process, and of all its descendants.
double cpu_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(text.substr(close + 2));
    std::vector<std::string> f;
    for (std::string w; rest >> w;) f.push_back(w);
    if (f.size() < 13) return 0;
    // Fields 14 and 15 of the line: the third field after ')' is field 3.
    return (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(task.path() / "children");
        for (pid_t c; in >> c;) {
            out.push_back(c);
            for (pid_t g : children_of(c)) out.push_back(g);
        }
    }
    return out;
}

struct Cpu {
    double app = 0;
    double web = 0;
};

Cpu sample_cpu(pid_t app) {
    Cpu c{cpu_of(app), 0};
    for (pid_t child : children_of(app)) c.web += cpu_of(child);
    return c;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto at = static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(at, v.size() - 1)];
}

double median(std::vector<double> v) {
    return percentile(std::move(v), 50);
}

// Wall time of one TLS handshake by openssl s_client through the X.224 relay.
std::optional<double> s_client_ms(std::uint16_t port) {
    const double t0 = wall_ms();
    tolvarin::testing::ChildProcess p(
        tolvarin::testing::ChildOptions{.argv = {"openssl", "s_client", "-connect",
                                                 "127.0.0.1:" + std::to_string(port), "-brief"}});
    const auto rc = p.wait_exit(30s);
    if (!rc) return std::nullopt;
    return wall_ms() - t0;
}

constexpr const char* kPage = R"html(<!doctype html><html><body><script type="module">
const T = window.__TOLVARIN__;
const now = () => performance.timeOrigin + performance.now();
const post = (name, value) => fetch('/report', { method: 'POST', body: JSON.stringify({ name, value }) });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const plan = await (await fetch('/plan', { cache: 'no-store' })).json();
let serial = 0;

// One session: until "rdp:desktop-size", then `measure` (if any) while it streams, then stop.
async function session(run, measure) {
  const id = 'bench-' + (++serial);
  let recording = null;
  const frameCh = new T.Channel((m) => {
    if (!(m instanceof Uint8Array)) return;
    const t = now();
    let seq = 0;
    for (let i = 7; i >= 0; i--) seq = seq * 256 + m[i];
    T.invoke('rdp_ack', { id, seq }).catch(() => {});
    if (recording) recording.push([t, m.length]);
  });
  const pointerCh = new T.Channel(() => {});
  let sized;
  const size = new Promise((resolve) => { sized = resolve; });
  const unlisten = T.listen('rdp:desktop-size', (e) => {
    if (e.payload && e.payload.id === id) sized(now());
  });
  const t0 = now();
  const ended = T.invoke('rdp_start', { frameCh, pointerCh, id, width: run.width, height: run.height,
    host: '127.0.0.1', port: run.port, username: run.user, password: run.password })
    .then(() => 'ended', (e) => 'failed: ' + JSON.stringify(e));
  const first = await Promise.race([size, ended, sleep(40000).then(() => 'timed out')]);
  if (typeof first === 'string') { unlisten(); return { error: first }; }
  const out = { connect_ms: first - t0 };
  if (measure) Object.assign(out, await measure(id, (r) => { recording = r; }));
  T.invoke('rdp_stop', { id }).catch(() => {});
  out.outcome = await ended;
  unlisten();
  return out;
}

async function stream(run, id, record) {
  await sleep(1500);  // past the first full screen
  await post('measure-start', run.name);
  const frames = [];
  record(frames);
  const input = [];
  const t0 = now();
  for (let i = 0; now() - t0 < run.seconds * 1000; i++) {
    const s = now();
    await T.invoke('rdp_mouse_input', { id, inputs: [{ event: 'Pointer',
      data: { x: 100 + (i * 7) % 800, y: 100 + (i * 3) % 600 } }] });
    input.push(now() - s);
    await sleep(20);
  }
  record(null);
  const t1 = now();
  await post('measure-end', run.name);
  return { frames, input, start: t0, end: t1 };
}

for (const run of plan.runs) {
  const connects = [];
  for (let i = 0; i < plan.connects; i++) {
    const r = await session(run, null);
    if (r.error) { await post('result', { name: run.name, error: r.error }); break; }
    connects.push(r.connect_ms);
  }
  const r = await session(run, (id, record) => stream(run, id, record));
  await post('result', Object.assign({ name: run.name, connects }, r));
}
await post('done', null);
</script></body></html>)html";

struct Server {
    std::string name;
    std::uint16_t port;
    std::uint32_t x224;  // what s_client's relay asks for
    std::string user;
    std::string password;
};

}  // namespace

int run(int argc, char** argv) {
    bool smoke = false;
    int seconds = 10;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--smoke") smoke = true;
        if (a == "--seconds" && i + 1 < argc) seconds = std::atoi(argv[++i]);
        if (a == "--only" && i + 1 < argc) only = argv[++i];
    }
    if (smoke) seconds = 2;
    const char* display = std::getenv("DISPLAY");
    if ((!display || !*display) && !std::getenv("BENCH_RDP_E2E_NO_XVFB")) {
        ::setenv("BENCH_RDP_E2E_NO_XVFB", "1", 1);
        std::vector<char*> args = {const_cast<char*>("xvfb-run"), const_cast<char*>("-a"),
                                   const_cast<char*>("-s"),
                                   const_cast<char*>("-screen 0 1280x1024x24")};
        for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
        args.push_back(nullptr);
        ::execvp("xvfb-run", args.data());
        std::fprintf(stderr, "bench_rdp_e2e: no display, and xvfb-run cannot be started\n");
        return 2;
    }
    const int width = 1920, height = 1080;

    tolvarin::testing::ShadowServer shadow(
        tolvarin::testing::ShadowOptions{.screen = "1920x1080x24"});
    if (!shadow.error().empty()) {
        std::fprintf(stderr, "bench_rdp_e2e: shadow: %s\n", shadow.error().c_str());
        return 2;
    }
    tolvarin::testing::VncDesktop vnc(width, height);
    if (!vnc.error().empty()) {
        std::fprintf(stderr, "bench_rdp_e2e: vnc: %s\n", vnc.error().c_str());
        return 2;
    }
    tolvarin::testing::XrdpServer xrdp(tolvarin::testing::XrdpOptions{.vnc_port = vnc.port()});
    if (!xrdp.error().empty()) {
        std::fprintf(stderr, "bench_rdp_e2e: xrdp: %s\n", xrdp.error().c_str());
        return 2;
    }
    tolvarin::bench::FullScreenPattern shadow_bars(shadow.display());
    tolvarin::bench::FullScreenPattern vnc_bars(vnc.display());
    if (!shadow_bars.ok() || !vnc_bars.ok()) {
        std::fprintf(stderr, "bench_rdp_e2e: cannot draw on the servers' displays\n");
        return 2;
    }
    // The last run is xrdp again while the VNC display scrolls a part of its screen.
    const std::string scrolling = "xrdp + VNC, scrolling (TLS)";
    std::vector<Server> servers;
    for (Server s : {Server{"shadow (NLA)", shadow.port(), 0x3, "tester", "Sh4dow-pw"},
                     Server{"xrdp + VNC (TLS)", xrdp.port(), 0x1, "bench", "bench-pw"},
                     Server{scrolling, xrdp.port(), 0x1, "bench", "bench-pw"}})
        if (s.name.find(only) != std::string::npos) servers.push_back(std::move(s));
    if (servers.size() == 1 && servers.front().name == scrolling) vnc_bars.scroll();
    std::vector<std::unique_ptr<Relay>> relays;
    Json runs = Json::array();
    for (const auto& s : servers) {
        relays.push_back(std::make_unique<Relay>(s.port));
        runs.push_back({{"name", s.name},
                        {"port", relays.back()->port()},
                        {"user", s.user},
                        {"password", s.password},
                        {"width", width},
                        {"height", height},
                        {"seconds", seconds}});
    }

    tolvarin::e2e::PageServer pages(1420);
    if (!pages.ok()) {
        std::fprintf(stderr, "bench_rdp_e2e: cannot listen on 127.0.0.1:1420: %s\n",
                     pages.error().c_str());
        return 2;
    }
    pages.add_page("/", kPage);
    pages.add_page("/plan", Json{{"runs", runs}, {"connects", smoke ? 1 : 5}}.dump(),
                   "application/json");
    tolvarin::testing::TempDir root;
    tolvarin::e2e::AppProcess app(root.path() / "app", "http://127.0.0.1:1420/");

    // The page's reports, in order; CPU is sampled as each measuring window opens and closes.
    std::map<std::string, Cpu> cpu_start, cpu_end;
    std::map<std::string, Json> results;
    std::size_t seen = 0;
    bool done = false;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    while (!done && std::chrono::steady_clock::now() < limit) {
        (void)pages.wait_reports([&](const std::vector<std::string>& r) { return r.size() > seen; },
                                 1s);
        const auto reports = pages.reports();
        for (; seen < reports.size(); ++seen) {
            const Json r = Json::parse(reports[seen], nullptr, false);
            if (!r.is_object()) continue;
            const std::string name = r.value("name", "");
            if (name == "measure-start") cpu_start[r["value"]] = sample_cpu(app.pid());
            if (name == "measure-end") cpu_end[r["value"]] = sample_cpu(app.pid());
            if (name == "result") {
                results[r["value"]["name"]] = r["value"];
                // The VNC run that comes before the scrolling one is over.
                if (r["value"]["name"] != scrolling &&
                    r["value"]["name"].get<std::string>().starts_with("xrdp"))
                    vnc_bars.scroll();
            }
            if (name == "done") done = true;
        }
    }
    if (!done) {
        std::fprintf(stderr, "bench_rdp_e2e: the page did not finish in time (%zu reports)\n",
                     seen);
        return 2;
    }
    (void)app.terminate(10s);

    // The TLS handshake alone to the same servers, through a relay that did the X.224 part.
    std::map<std::string, double> tls_ms;
    for (const auto& s : servers) {
        Relay relay(s.port, s.x224);
        std::vector<double> times;
        for (int i = 0; i < (smoke ? 1 : 5); ++i)
            if (auto t = s_client_ms(relay.port())) times.push_back(*t);
        tls_ms[s.name] = median(times);
    }

    std::printf("RDP sessions end to end, %dx%d, %d s of streaming per server%s\n", width, height,
                seconds, smoke ? " (smoke run, figures meaningless)" : "");
    int verdict = 0;
    std::vector<double> mean_batches;
    std::size_t index = 0;
    for (const auto& s : servers) {
        const auto& relay = *relays[index++];
        const Json& r = results[s.name];
        std::printf("\n%s\n", s.name.c_str());
        if (r.contains("error")) {
            std::printf("  failed: %s\n", r["error"].get<std::string>().c_str());
            verdict = 2;
            continue;
        }
        std::vector<double> connects = r["connects"].get<std::vector<double>>();
        if (r.value("outcome", "") != "ended")
            std::printf("  session ended: %s\n", r.value("outcome", "?").c_str());
        const double start = r["start"], end = r["end"];
        const double secs = (end - start) / 1000.0;
        std::vector<std::pair<double, double>> frames;
        for (const auto& f : r["frames"]) frames.emplace_back(f[0], f[1]);
        double bytes = 0;
        for (auto& f : frames) bytes += f.second;
        // Server bursts (2 ms of quiet ends one) and each batch's distance from the last end.
        const auto arrivals = relay.arrivals();
        std::vector<double> burst_ends;
        double wire = 0;
        for (std::size_t i = 0; i < arrivals.size(); ++i) {
            if (arrivals[i].ms >= start && arrivals[i].ms <= end)
                wire += static_cast<double>(arrivals[i].bytes);
            if (i + 1 == arrivals.size() || arrivals[i + 1].ms - arrivals[i].ms > 2.0)
                burst_ends.push_back(arrivals[i].ms);
        }
        std::vector<double> latency;
        for (const auto& f : frames) {
            auto it = std::upper_bound(burst_ends.begin(), burst_ends.end(), f.first);
            if (it != burst_ends.begin()) latency.push_back(f.first - *(it - 1));
        }
        const auto n = static_cast<double>(frames.size());
        const Cpu c0 = cpu_start[s.name], c1 = cpu_end[s.name];
        const double app_ms = n > 0 ? (c1.app - c0.app) * 1000 / n : 0;
        const double web_ms = n > 0 ? (c1.web - c0.web) * 1000 / n : 0;
        const double ours = median(connects);
        std::printf("  frames/s                         %10.1f\n", n / secs);
        std::printf("  batches MB/s (page)              %10.1f   wire MB/s %.1f\n",
                    bytes / secs / 1e6, wire / secs / 1e6);
        std::printf("  mean batch                       %10.0f bytes\n", n > 0 ? bytes / n : 0);
        std::printf("  socket -> frameCh p50 / p99      %10.2f / %.2f ms\n",
                    percentile(latency, 50), percentile(latency, 99));
        std::printf("  client CPU per frame (app)       %10.2f ms   web processes %.2f ms\n",
                    app_ms, web_ms);
        std::printf(
            "  client cores (app)               %10.2f      web processes %.2f"
            "   Mpixel/s (page) %.1f\n",
            (c1.app - c0.app) / secs, (c1.web - c0.web) / secs, bytes / 4 / secs / 1e6);
        std::printf("  input call p50 / p99             %10.2f / %.2f ms (%zu moves)\n",
                    percentile(r["input"].get<std::vector<double>>(), 50),
                    percentile(r["input"].get<std::vector<double>>(), 99), r["input"].size());
        std::printf(
            "  connect to desktop-size (median) %10.1f ms   openssl s_client %.1f ms"
            "   ratio %.2f\n",
            ours, tls_ms[s.name], tls_ms[s.name] > 0 ? ours / tls_ms[s.name] : 0);
        if (app_ms > 16.7) verdict = std::max(verdict, 1);
        if (n > 0) mean_batches.push_back(bytes / n);
    }

    // The bridge's and the bare harness's channel push of each server's mean batch size.
    for (const double mean_batch : mean_batches) {
        const auto count =
            smoke ? 4 : std::max<std::size_t>(20, static_cast<std::size_t>(400e6 / mean_batch));
        std::printf("\nbench_ipc --push %.0f %zu (same display, same run)\n", mean_batch, count);
        std::fflush(stdout);
        const std::string command = std::string(BENCH_IPC_EXE) + " --push " +
                                    std::to_string(static_cast<std::size_t>(mean_batch)) + " " +
                                    std::to_string(count);
        if (std::system(command.c_str()) != 0) verdict = 2;
    }
    return smoke ? (verdict == 2 ? 2 : 0) : verdict;
}

int main(int argc, char** argv) {
    // An exception must still end the servers and the application through their fixtures.
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_rdp_e2e: %s\n", e.what());
        return 2;
    }
}
