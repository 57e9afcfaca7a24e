// IPC throughput of the shell's bridge beside a bare WebKitGTK harness, in one process and one
// run: small JSON round trips, raw request bodies of 64 KiB to 8 MiB, and channel pushes of
// 64 KiB and 100-byte messages. The bare harness is a second web view whose page talks to a
// custom scheme handler directly (no origin check, no call objects, no answer hand-over, no
// channel queue). Each case runs three times per harness, alternating; the best run counts.
//
//   bench_ipc [--smoke]      --smoke: tiny counts, only checks that everything runs
//   bench_ipc --reps N [...] runs each case N times per harness (default 3): on a busy machine
//                            the best of more runs is steadier
//   bench_ipc --push SIZE COUNT   only channel pushes of COUNT messages of SIZE bytes (another
//                                 benchmark's message size), rates printed, no verdict
// Exit code 1 when the bridge is more than a factor of two slower than the bare harness.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <webkit2/webkit2.h>

#include "e2e/page_server.hpp"
#include "shell/gtk/gtk_app.hpp"

namespace {

using namespace tolvarin;
using shell::Json;
using shell::OrderedJson;

// The measuring page; `H` is the transport (bridge or bare) defined before it.
constexpr const char* kRunner = R"js(
const SCALE = __SCALE__;
const cases = {
  json: async () => { const n = Math.max(20, 3000 / SCALE | 0);
    for (let i = 0; i < n; i++) await H.call({ id: i, name: 'terminal', flag: true, rows: 24 });
    return { ops: n, bytes: 0 }; },
  raw_64k: () => raw(65536, Math.max(2, 300 / SCALE | 0)),
  raw_1m: () => raw(1 << 20, Math.max(2, 60 / SCALE | 0)),
  raw_8m: () => raw(8 << 20, Math.max(1, 10 / SCALE | 0)),
  chan_64k: () => stream(65536, Math.max(4, 800 / SCALE | 0)),
  chan_100: () => stream(100, Math.max(50, 200000 / SCALE | 0)),
  chan_push: () => stream(__PUSH_SIZE__, __PUSH_COUNT__),
};
async function raw(size, n) {
  const body = new Uint8Array(size);
  for (let i = 0; i < size; i += 4096) body[i] = i & 255;
  for (let i = 0; i < n; i++) { const got = await H.raw(body); if (got !== size) throw new Error('size ' + got); }
  return { ops: n, bytes: size * n };
}
async function stream(size, count) {
  let bytes = 0;
  await H.stream(count, size, m => { bytes += m.length; });
  if (bytes !== size * count) throw new Error('received ' + bytes);
  return { ops: count, bytes };
}
window.runCase = async (name) => {
  try {
    const t0 = performance.now();
    const r = await cases[name]();
    H.report({ name, secs: (performance.now() - t0) / 1000, ops: r.ops, bytes: r.bytes });
  } catch (e) { H.report({ name, error: String(e) }); }
};
H.report({ ready: true });
)js";

// Defines the `H` that the runner expects, on top of the shell's own page interface. `stream`
// settles when the last message has arrived, not when the command is answered. The promise of
// `invoke` is used there only to pass on a rejection.
constexpr const char* kBridgeTransport = R"js(
const T = window.__TOLVARIN__;
const H = {
  call: (args) => T.invoke('echo', args),
  raw: (bytes) => T.invoke('raw', bytes, { headers: { TermId: '1' } }),
  stream: (count, size, onmessage) => new Promise((resolve, reject) => {
    let n = 0;
    const channel = new T.Channel(m => { onmessage(m); if (++n === count) { channel.close(); resolve(); } });
    T.invoke('stream', { channel, count, size }).catch(reject);
  }),
  report: (r) => T.invoke('result', r),
};
)js";

// The same four functions over plain fetch. `stream` sets up the count and size once, then pulls
// batches until it has seen `count` messages. Each message is a 9-byte head, with its length as a
// little-endian number at offset 5, followed by the data, so a 100-byte message takes 109 bytes.
// The layout must match the /pull branch of on_bare_request.
constexpr const char* kBareTransport = R"js(
const B = 'bare://localhost/';
const post = (path, body, headers) => fetch(B + path, { method: 'POST', body, headers });
const H = {
  call: (args) => post('echo', JSON.stringify(args), { 'Content-Type': 'application/json' }).then(r => r.json()),
  raw: (bytes) => post('raw', bytes, { 'Content-Type': 'application/octet-stream', TermId: '1' }).then(r => r.json()),
  stream: async (count, size, onmessage) => {
    await post('start?count=' + count + '&size=' + size);
    let n = 0;
    while (n < count) {
      const buffer = await (await post('pull')).arrayBuffer();
      const view = new DataView(buffer);
      for (let at = 0; at + 9 <= buffer.byteLength; n++) {
        const length = view.getUint32(at + 5, true);
        onmessage(new Uint8Array(buffer, at + 9, length));
        at += 9 + length;
      }
    }
  },
  report: (r) => post('result', JSON.stringify(r)),
};
)js";

// One run of one case. A `secs` of 0 marks an entry that no run has filled yet.
struct Result {
    double secs = 0;
    double ops = 0;
    double bytes = 0;
    double cpu = 0;  // this process's CPU seconds over the case (both harnesses share it)
};

// User plus system time of all threads of this process. WebKit's web and network processes are
// separate and not included, so their share of the work does not show in the CPU figures.
double process_cpu() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Runs the cases in both pages, one at a time, and keeps the best run of each.
class Driver {
  public:
    // Queues the two harnesses in turn for every case, so that a slow spell of the machine tends
    // to hit both. Six cases at three repetitions make 36 tasks.
    Driver(shell::gtk::GtkApp& app, int reps, std::vector<std::string> cases) : app_(app) {
        for (int r = 0; r < reps; ++r) {
            for (const auto& c : cases) {
                tasks_.push_back({"bridge", c});
                tasks_.push_back({"bare", c});
            }
        }
    }

    // Must be set before the first bare task runs. That holds because tasks start only after the
    // bare page has reported ready, which takes a further turn of the main loop.
    void set_bare_view(WebKitWebView* view) { bare_view_ = view; }

    // Both pages end up here, the bridge through its `result` command and the bare one through
    // /result. A message is either the ready note, an error, or the figures of the case just run.
    // Each set of figures starts the next task, so the pages drive the whole run and no two cases
    // overlap.
    void report(const std::string& harness, const Json& r) {
        if (r.contains("ready")) {
            ready_[harness] = true;
            // The map is keyed by harness, so its size reaches 2 only when both pages have loaded.
            // Starting earlier could call runCase in a page that does not have it yet.
            if (ready_.size() == 2) next();
            return;
        }
        if (r.contains("error")) {
            std::fprintf(stderr, "%s %s failed: %s\n", harness.c_str(), r.value("name", "").c_str(),
                         r["error"].get<std::string>().c_str());
            // One failed case ends the run. The flag makes print return 2 as well, whatever rates
            // were collected before.
            failed_ = true;
            app_.exit_now(2);
            return;
        }
        // The baseline was taken in next(), just before the script was started, so the difference
        // covers the request, the work and the report.
        Result now{r["secs"].get<double>(), r["ops"].get<double>(), r["bytes"].get<double>(),
                   process_cpu() - case_cpu_};
        // The lookup creates an empty entry on first use, which the zero test below recognises.
        // The run is replaced as a whole, so the CPU time always belongs to the fastest run and is
        // not a minimum of its own.
        auto& best = results_[r["name"].get<std::string>()][harness];
        if (best.secs == 0 || now.secs < best.secs) best = now;
        next();
    }

    // Starts the next case in its page, or ends the loop after the last.
    void next() {
        if (tasks_.empty()) {
            app_.exit_now(0);
            return;
        }
        // Copies the pair, because pop_front destroys the element that a reference would point to.
        auto [harness, name] = tasks_.front();
        tasks_.pop_front();
        case_cpu_ = process_cpu();
        // The name goes into the script unescaped, so case names must stay plain identifiers.
        const std::string script = "runCase('" + name + "')";
        if (harness == "bridge") {
            // The script's own value is not used. runCase is asynchronous and returns at once, and
            // its result arrives later through H.report.
            app_.window("main")->eval(script, {});
        } else {
            webkit_web_view_evaluate_javascript(bare_view_, script.c_str(), -1, nullptr, nullptr,
                                                nullptr, nullptr, nullptr);
        }
    }

    // Prints a row for each case that has figures from both harnesses and returns the exit code: 2
    // after a failed case, 1 when a ratio is above 2, otherwise 0. To be called after the loop has
    // ended.
    [[nodiscard]] int print() const {
        struct Row {
            const char* name;
            const char* label;
            bool per_op;  // ops/s instead of MiB/s
        };
        // The names must match the keys of `cases` in the page script. The JSON case has to count
        // operations, since it reports 0 bytes and a byte rate would be zero on both sides.
        const Row rows[] = {{"json", "small JSON calls (round trips/s)", true},
                            {"raw_64k", "raw body 64 KiB (MiB/s)", false},
                            {"raw_1m", "raw body 1 MiB (MiB/s)", false},
                            {"raw_8m", "raw body 8 MiB (MiB/s)", false},
                            {"chan_64k", "channel 64 KiB messages (MiB/s)", false},
                            {"chan_100", "channel 100-byte messages (msgs/s)", true},
                            {"chan_push", "channel pushes of the given size (MiB/s)", false}};
        bool within = true;
        std::printf("%-38s %12s %12s %8s\n", "case", "bridge", "bare", "bare/br");
        for (const auto& row : rows) {
            // Cases that were not queued have no entry and are skipped. This is how a --push run
            // prints only its own row and a normal run leaves that row out.
            auto it = results_.find(row.name);
            if (it == results_.end() || it->second.size() != 2) continue;
            // Higher is better in both units. Sixty bodies of 1 MiB in half a second give 120
            // MiB/s.
            auto rate = [&](const Result& r) {
                return row.per_op ? r.ops / r.secs : r.bytes / r.secs / (1 << 20);
            };
            const double bridge = rate(it->second.at("bridge"));
            const double bare = rate(it->second.at("bare"));
            // Above 1 means the bridge is slower: 300 for bare against 200 for the bridge gives
            // 1.5. A single row above 2 is enough to fail the verdict.
            const double ratio = bare / bridge;
            within = within && ratio <= 2.0;
            std::printf("%-38s %12.1f %12.1f %8.2f%s\n", row.label, bridge, bare, ratio,
                        ratio > 2.0 ? "  slower than 2x" : "");
            if (!row.per_op) {
                const auto& b = it->second.at("bridge");
                const auto& r = it->second.at("bare");
                std::printf("%-38s %12.1f %12.1f\n", "  messages/s", b.ops / b.secs,
                            r.ops / r.secs);
                // A CPU time of 0.3 s over 60 messages is 5 ms each. The figures compare directly
                // because both web views are served by this one process.
                std::printf("%-38s %12.2f %12.2f\n", "  process CPU ms per message",
                            b.cpu * 1000 / b.ops, r.cpu * 1000 / r.ops);
            }
        }
        if (failed_) return 2;
        return within ? 0 : 1;
    }

  private:
    shell::gtk::GtkApp& app_;
    WebKitWebView* bare_view_ = nullptr;
    // Pairs of harness and case name, in the order they will run.
    std::deque<std::pair<std::string, std::string>> tasks_;
    std::map<std::string, bool> ready_;
    // The best run so far, by case name and then by harness.
    std::map<std::string, std::map<std::string, Result>> results_;
    bool failed_ = false;
    double case_cpu_ = 0;
};

// ---- the bare harness: a custom scheme answered directly on the main thread ----

struct Bare {
    // Not owned. It is set in main once the driver exists, before the loop can deliver a request.
    Driver* driver = nullptr;
    std::string page;
    // State of the one stream in progress: /start sets it and /pull counts it down. There is a
    // single set for the whole harness, which is enough because the driver runs one case at a
    // time.
    std::size_t stream_left = 0;
    std::size_t stream_size = 0;
    std::vector<std::byte> message;
};

// Takes over the caller's reference to `body` and releases it at the end, so callers can pass a
// fresh GBytes directly. The stream and the response hold references of their own for as long as
// WebKit reads from them.
void bare_respond(WebKitURISchemeRequest* request, const char* type, GBytes* body) {
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
    webkit_uri_scheme_response_set_content_type(response, type);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(body);
}

// Hands the text to GLib without copying its characters. The string object itself moves to the
// heap and is freed with the bytes, since a short string keeps its characters inside the object
// and the pointer is valid only as long as that lives.
GBytes* bytes_of(std::string text) {
    auto* owned = new std::string(std::move(text));
    return g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
        owned);
}

std::string read_all(WebKitURISchemeRequest* request) {
    std::string body;
    GInputStream* in = webkit_uri_scheme_request_get_http_body(request);
    // A request without a body, such as a plain page load, gives an empty string.
    if (!in) return body;
    std::vector<char> buf(1 << 20);
    gssize n;
    // Zero is the end of the body and a negative value an error. Both stop the loop, and what was
    // read up to then is returned.
    while ((n = g_input_stream_read(in, buf.data(), buf.size(), nullptr, nullptr)) > 0) {
        body.append(buf.data(), static_cast<std::size_t>(n));
    }
    // The request hands over a reference to this stream, so it has to be dropped here.
    g_object_unref(in);
    return body;
}

// Runs on the main thread and answers within the call, with one response on every branch. The
// paths are those used by the bare transport, and `data` is the Bare object given at registration.
void on_bare_request(WebKitURISchemeRequest* request, gpointer data) {
    auto& bare = *static_cast<Bare*>(data);
    const std::string path = webkit_uri_scheme_request_get_path(request);
    if (path == "/index.html") {
        return bare_respond(request, "text/html", bytes_of(bare.page));
    }
    if (path == "/echo")
        return bare_respond(request, "application/json", bytes_of(read_all(request)));
    if (path == "/raw") {
        // The answer is the byte count as bare JSON text, such as 65536, which the page compares
        // with the size it sent.
        return bare_respond(request, "application/json",
                            bytes_of(std::to_string(read_all(request).size())));
    }
    if (path == "/start") {
        // The path leaves out the query, so the full address is searched here. stoul stops at the
        // first character that is not a digit: `count=800&size=65536` gives 800 and then 65536.
        const std::string uri = webkit_uri_scheme_request_get_uri(request);
        const auto count = std::stoul(uri.substr(uri.find("count=") + 6));
        bare.stream_size = std::stoul(uri.substr(uri.find("size=") + 5));
        bare.stream_left = count;
        bare.message.assign(bare.stream_size, std::byte{7});
        return bare_respond(request, "application/json", bytes_of("null"));
    }
    if (path == "/pull") {
        std::string batch;
        // Fills a batch up to 8 MiB, heads included. The first message goes in whatever its size,
        // because an empty answer would make the page pull for ever. At 64 KiB a frame is 65545
        // bytes, so 127 fit, and 800 messages take seven pulls.
        while (bare.stream_left > 0 &&
               (batch.empty() || batch.size() + bare.stream_size + 9 <= (8u << 20))) {
            char head[9] = {1, 0, 0, 0, 1, 0, 0, 0, 0};
            const auto size = static_cast<std::uint32_t>(bare.stream_size);
            // The length sits at offset 5, where the page reads it as little-endian. It is copied
            // in host order, so the host must be little-endian too.
            std::memcpy(head + 5, &size, 4);
            batch.append(head, 9);
            batch.append(reinterpret_cast<const char*>(bare.message.data()), bare.message.size());
            --bare.stream_left;
        }
        return bare_respond(request, "application/octet-stream", bytes_of(std::move(batch)));
    }
    if (path == "/result") {
        // Reporting may already start the next case. Its script is only queued by this call, so
        // the answer to this request still goes out below.
        bare.driver->report("bare", Json::parse(read_all(request)));
        return bare_respond(request, "application/json", bytes_of("null"));
    }
    bare_respond(request, "text/plain", bytes_of("not found"));
}

WebKitWebView* make_bare_view(Bare& bare) {
    WebKitWebContext* context = webkit_web_context_new();
    // Registered before the load, as the page itself comes through this scheme. `bare` is passed
    // by address and must outlive the view, which it does as a local of main.
    webkit_web_context_register_uri_scheme(context, "bare", on_bare_request, &bare, nullptr);
    // The context can be given only at construction. The view then keeps its own reference, which
    // is why the local one is dropped right after.
    auto* view =
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
    g_object_unref(context);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 900, 600);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(view, "bare://localhost/index.html");
    return view;
}

// ---- the bridge's commands ----

struct BridgeCommands {
    Driver* driver = nullptr;
    // Threads of the stream commands. main joins them after the loop, because destroying a thread
    // that is still joinable ends the program.
    std::vector<std::thread> producers;

    // Returns whether the command is known. A rejected call also returns true, since it has been
    // answered. The payload is a variant: `raw` expects a raw body and the other commands JSON,
    // and std::get throws on a mismatch.
    bool handle(shell::Invoke& call) {
        if (call.command == "echo") {
            call.responder.resolve(OrderedJson(std::get<Json>(call.payload)));
        } else if (call.command == "raw") {
            // Answers with the size alone, as the bare /raw does, so both harnesses return equally
            // small replies.
            call.responder.resolve(std::get<shell::RawBody>(call.payload).bytes.size());
        } else if (call.command == "stream") {
            const Json& args = std::get<Json>(call.payload);
            auto channel = call.channel_from(args.at("channel"));
            if (!channel) return call.responder.reject("no channel"), true;
            const auto count = args.at("count").get<std::size_t>();
            const auto size = args.at("size").get<std::size_t>();
            // A producer thread, as terminals and transfers are.
            producers.emplace_back([channel = *channel, count, size, responder = call.responder] {
                const std::vector<std::byte> message(size, std::byte{7});
                for (std::size_t i = 0; i < count; ++i) channel.send_bytes(std::span(message));
                responder.resolve(nullptr);
            });
        } else if (call.command == "result") {
            // Answered before reporting, because the report can start the next case or end the
            // loop.
            call.responder.resolve(nullptr);
            driver->report("bridge", std::get<Json>(call.payload));
        } else {
            return false;
        }
        return true;
    }
};

// The defaults only fill the placeholders in the page. Without --push the case that uses them is
// never queued.
struct Push {
    std::size_t size = 65536;
    std::size_t count = 4;
};

// Builds the page for one harness. The transport goes before the runner, which uses `H` as soon as
// it loads.
std::string with_scale(std::string transport, int scale, Push push) {
    std::string page =
        "<!doctype html><html><body><script>" + transport + kRunner + "</script></body></html>";
    // Replaces the first occurrence only, so each placeholder may appear just once in the page. A
    // missing one makes replace throw std::out_of_range.
    const auto put = [&](std::string_view name, std::size_t value) {
        const auto at = page.find(name);
        page.replace(at, name.size(), std::to_string(value));
    };
    put("__SCALE__", static_cast<std::size_t>(scale));
    put("__PUSH_SIZE__", push.size);
    put("__PUSH_COUNT__", push.count);
    return page;
}

}  // namespace

int main(int argc, char** argv) {
    // Kept because --reps moves argv forward below, and a restart needs the program name and all
    // options as they were given.
    const int original_argc = argc;
    char** const original_argv = argv;
    int reps = 3;
    if (argc > 2 && std::string_view(argv[1]) == "--reps") {
        reps = std::max(1, std::atoi(argv[2]));
        // After the shift argv[1] is the next option, so `--reps 5 --push 100 1000` is read below
        // as if it began with --push. argv[0] no longer holds the program name.
        argv += 2;
        argc -= 2;
    }
    const bool smoke = argc > 1 && std::string_view(argv[1]) == "--smoke";
    const bool push_only = argc > 3 && std::string_view(argv[1]) == "--push";
    Push push;
    if (push_only) {
        push.size = std::max<std::size_t>(1, std::stoul(argv[2]));
        // At least one message, because the bridge's stream settles on its last message and would
        // wait for ever with a count of zero.
        push.count = std::max<std::size_t>(1, std::stoul(argv[3]));
    }
    const char* display = std::getenv("DISPLAY");
    // The variable is set before the restart, so a copy that still finds no display goes on
    // instead of restarting without end.
    if ((!display || !*display) && !std::getenv("BENCH_IPC_NO_XVFB")) {
        // No display: run again under a private X server.
        ::setenv("BENCH_IPC_NO_XVFB", "1", 1);
        std::vector<char*> args = {const_cast<char*>("xvfb-run"), const_cast<char*>("-a"),
                                   original_argv[0]};
        for (int i = 1; i < original_argc; ++i) args.push_back(original_argv[i]);
        args.push_back(nullptr);
        ::execvp("xvfb-run", args.data());
        std::fprintf(stderr, "bench_ipc: no display, and xvfb-run cannot be started\n");
        return 2;
    }
    // Divides the counts in the page: 3000 JSON calls become 60, and the 8 MiB case falls to its
    // minimum of one.
    const int scale = smoke ? 50 : 1;

    // Any free port: the page needs only inline scripts, so the policy's list of development
    // servers does not matter here, and the GUI tests keep 1420 and 1430.
    e2e::PageServer server(0);
    if (!server.ok()) {
        std::fprintf(stderr, "bench_ipc: cannot listen on 127.0.0.1: %s\n", server.error().c_str());
        return 2;
    }
    server.add_page("/", with_scale(kBridgeTransport, scale, push));

    auto config = shell::gtk::default_app_config();
    const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
    config.dev_server = shell::gtk::DevServer{origin + "/", origin};
    BridgeCommands commands;
    Bare bare;
    bare.page = with_scale(kBareTransport, scale, push);
    // The handler holds `commands` by reference, and its driver is filled in only further down.
    // That is early enough, as commands arrive once the loop runs.
    auto built = shell::gtk::build_app(
        config, [&](shell::Invoke& call) { return commands.handle(call); }, {}, {},
        shell::gtk::standard_plugins({}));
    if (!built) {
        std::fprintf(stderr, "bench_ipc: %s\n", built.error().c_str());
        return 2;
    }
    auto& app = **built;
    std::vector<std::string> cases = {"json",   "raw_64k",  "raw_1m",
                                      "raw_8m", "chan_64k", "chan_100"};
    if (push_only) cases = {"chan_push"};
    // `app` must outlive the driver, which keeps a reference to it. `built` is declared earlier
    // and so is destroyed later.
    Driver driver(app, smoke ? 1 : reps, std::move(cases));
    commands.driver = &driver;
    bare.driver = &driver;
    // The bare view is created once the loop reports Ready. Its page then loads beside the
    // bridge's, and whichever is ready last starts the first case.
    app.on_run_event([&](shell::App&, const shell::RunEvent& e) {
        if (e.kind == shell::RunEventKind::Ready) driver.set_bare_view(make_bare_view(bare));
    });
    std::printf("IPC bridge beside a bare WebKitGTK %s harness%s\n",
                shell::gtk::webview_version().c_str(),
                smoke ? " (smoke run, figures meaningless)" : "");
    const int loop = app.run({});
    // Joined before anything they might use goes out of scope, and before the figures are printed.
    for (auto& t : commands.producers) t.join();
    const int verdict = driver.print();
    std::fflush(stdout);
    if (loop != 0) return loop;
    // A smoke or --push run passes on only a failure. A ratio above 2 does not count there, since
    // tiny counts or a chosen size are not what the limit was set for.
    return smoke || push_only ? (verdict == 2 ? 2 : 0) : verdict;
}
