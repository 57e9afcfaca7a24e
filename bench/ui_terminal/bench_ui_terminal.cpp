// Terminal output through the interface beside a bare page, in one run: 100 MB of printable
// text (base64 of random bytes) is cat in a local terminal tab of the real application until
// the line after it shows, and the same bytes are written into xterm in a page of the same web
// view that uses no bridge (fetched first, then written with xterm's own flow control).
//
//   bench_ui_terminal [--smoke]      --smoke: 2 MB, only checks that everything runs
// Prints both rates and their ratio; exit code 1 when the interface reaches less than 0.8 of
// the bare rate (not in smoke runs).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "e2e_ui/ui_session.hpp"
#include "support/files.hpp"

namespace {

using namespace tolvarin;
using namespace tolvarin::e2e_ui;

constexpr const char* kBarePage = R"html(<!doctype html><html><head><meta charset="utf-8">
<link rel="stylesheet" href="/vendor/xterm.css"></head><body style="margin:0">
<div id="t" style="width:880px;height:560px"></div>
<script type="module">
import { Terminal } from '/vendor/xterm.mjs';
const term = new Terminal({ cols: __COLS__, rows: __ROWS__, scrollback: 5000 });
term.open(document.getElementById('t'));
const data = new Uint8Array(await (await fetch('/data.txt')).arrayBuffer());
const CHUNK = 65536;
// At most 1 MiB waits in xterm at a time, as a flow-controlled source would keep it.
const LIMIT = 16;
const t0 = performance.now();
await new Promise((resolve) => {
  let pending = 0, at = 0;
  const pump = () => {
    while (pending < LIMIT && at < data.length) {
      const end = Math.min(at + CHUNK, data.length);
      const last = end === data.length;
      pending++;
      term.write(data.subarray(at, end), () => { pending--; if (last) resolve(); else pump(); });
      at = end;
    }
  };
  pump();
});
const ms = performance.now() - t0;
fetch('/report', { method: 'POST', body: JSON.stringify({ name: 'bare', value: { ms, bytes: data.length } }) });
</script></body></html>)html";

std::string replace_all(std::string text, std::string_view from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    const bool smoke = argc > 1 && std::string_view(argv[1]) == "--smoke";
    const char* display = std::getenv("DISPLAY");
    if ((!display || !*display) && !std::getenv("BENCH_UI_TERMINAL_NO_XVFB")) {
        ::setenv("BENCH_UI_TERMINAL_NO_XVFB", "1", 1);
        std::vector<char*> args = {const_cast<char*>("xvfb-run"), const_cast<char*>("-a"),
                                   const_cast<char*>("-s"),
                                   const_cast<char*>("-screen 0 1280x1024x24"), argv[0]};
        if (smoke) args.push_back(argv[1]);
        args.push_back(nullptr);
        ::execvp("xvfb-run", args.data());
        std::fprintf(stderr, "bench_ui_terminal: no display, and xvfb-run cannot be started\n");
        return 2;
    }
    // base64 of 3/4 of the size gives the size in printable lines of 76 characters.
    const std::size_t random_bytes = smoke ? 1500000 : 75000000;
    tolvarin::testing::TempDir dir;
    const fs::path data = dir.path() / "data.txt";
    const std::string make = "head -c " + std::to_string(random_bytes) +
                             " /dev/urandom | base64 -w 76 > " + data.string();
    if (std::system(make.c_str()) != 0) {
        std::fprintf(stderr, "bench_ui_terminal: cannot write %s\n", data.c_str());
        return 2;
    }
    const std::size_t bytes = fs::file_size(data);

    UiSession s(true);
    if (!s.problem().empty()) {
        std::fprintf(stderr, "bench_ui_terminal: %s\n", s.problem().c_str());
        return 2;
    }
    if (!s.start_app() || !s.click("#local-terminal") ||
        !s.wait_value("attr", Json{{"sel", ".tab[data-kind=local]"}, {"name", "data-state"}},
                      [](const Json& v) { return v == "live"; })) {
        std::fprintf(stderr, "bench_ui_terminal: the local terminal does not start\n");
        return 2;
    }
    auto size = s.ask("terminal_size");
    const int cols = size && size->is_object() ? (*size)["cols"].get<int>() : 100;
    const int rows = size && size->is_object() ? (*size)["rows"].get<int>() : 30;

    // The interface: from the Enter that starts the output until the line after it shows. The
    // line is checked on the screen before the Enter, as the tests do on a busy machine.
    if (!s.run_in_terminal("cat " + data.string() + "; echo END-$((20+1))")) {
        std::fprintf(stderr, "bench_ui_terminal: the command line does not show\n");
        return 2;
    }
    const auto t0 = std::chrono::steady_clock::now();
    const auto limit = smoke ? std::chrono::seconds(60) : std::chrono::seconds(300);
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() - t0 < limit) {
        auto screen = s.ask("screen");
        if (screen)
            for (const auto& row : *screen) ended = ended || row.get<std::string>() == "END-21";
    }
    const double ui_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!ended) {
        std::fprintf(stderr, "bench_ui_terminal: the output did not end in time\n");
        return 2;
    }

    // The bare page in the same web view, with the terminal's size.
    s.server().add_page("/data.txt", tolvarin::testing::read_file(data), "text/plain");
    s.server().add_page("/bare.html",
                        replace_all(replace_all(kBarePage, "__COLS__", std::to_string(cols)),
                                    "__ROWS__", std::to_string(rows)));
    (void)s.ask("go", "/bare.html");
    Json bare;
    const bool measured = s.server().wait_reports(
        [&](const std::vector<std::string>& reports) {
            for (const auto& r : reports) {
                const Json j = Json::parse(r, nullptr, false);
                if (j.is_object() && j["name"] == "bare") {
                    bare = j["value"];
                    return true;
                }
            }
            return false;
        },
        std::chrono::minutes(5));
    if (!measured) {
        std::fprintf(stderr, "bench_ui_terminal: the bare page did not report\n");
        return 2;
    }
    const double bare_s = bare["ms"].get<double>() / 1000.0;
    const double mb = static_cast<double>(bytes) / 1e6;
    const double ratio = (mb / ui_s) / (mb / bare_s);
    std::printf("terminal %dx%d, %.1f MB of base64 text\n", cols, rows, mb);
    std::printf("interface (pty_start -> xterm): %8.2f s  %8.1f MB/s\n", ui_s, mb / ui_s);
    std::printf("bare page (xterm.write):        %8.2f s  %8.1f MB/s\n", bare_s, mb / bare_s);
    std::printf("ratio interface/bare:           %8.2f (target at least 0.80)\n", ratio);
    return smoke || ratio >= 0.8 ? 0 : 1;
}
