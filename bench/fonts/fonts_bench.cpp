// The font commands' work beside the programs a user would compare them with, in one run:
//   - font_list's walk over the fixture folder and over the machine's fonts, beside `fc-list`
//     with the same configuration (fontconfig's own listing from its cache);
//   - instancing an uncached Inter named instance (wght 600), beside fontTools' instancer on the
//     same font, timed inside Python so that its start-up is not counted.
// fontconfig reads its configuration once per process, so each listing runs in a child of this
// program ("fonts_bench list <runs>") with FONTCONFIG_FILE set or not. Prints medians and ratios
// (ours / theirs; below 1 is faster).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "shell/shell.hpp"
#include "support/child_process.hpp"
#include "support/files.hpp"
#include "support/font_folder.hpp"
#include "support/temp_dir.hpp"
#include "util/font/font_list.hpp"
#include "util/font/instance.hpp"
#include "util/font/sfnt_reader.hpp"

namespace {

using namespace tolvarin;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Counts the family messages and drops them.
class CountingSink final : public shell::Channel::Sink {
  public:
    bool send(std::uint32_t, shell::ChannelMessage) override {
        ++messages;
        return true;
    }
    std::size_t messages = 0;
};

// Child mode: the first walk (fontconfig and the collection made on the way) and the median of
// the later ones, as "<first ms> <warm ms> <families>".
int list_mode(int runs) {
    auto sink = std::make_shared<CountingSink>();
    shell::Channel channel(1, sink);
    auto start = Clock::now();
    if (!util::font::list_fonts_blocking(channel)) return 1;
    const double first = ms_since(start);
    const std::size_t families = sink->messages;
    std::vector<double> warm;
    for (int i = 0; i < runs; ++i) {
        start = Clock::now();
        if (!util::font::list_fonts_blocking(channel)) return 1;
        warm.push_back(ms_since(start));
    }
    std::printf("%.3f %.3f %zu\n", first, median(warm), families);
    return 0;
}

struct Timed {
    double ms = 0;
    std::string output;
};

Timed run_program(std::vector<std::string> argv, std::vector<std::string> env) {
    testing::TempDir dir;
    const auto start = Clock::now();
    testing::ChildProcess child(
        {.argv = std::move(argv), .env_overrides = std::move(env), .output = dir.path() / "out"});
    auto code = child.wait_exit(std::chrono::seconds(120));
    Timed t{ms_since(start), child.output()};
    if (!child.started() || code != 0) {
        std::fprintf(stderr, "%s failed: %s\n", child.error().c_str(), t.output.c_str());
        std::exit(1);
    }
    return t;
}

void compare_listing(const char* self, const char* label, const std::string& config, int runs) {
    // No configuration named: fontconfig's default one, the machine's fonts (and its cache,
    // which the package triggers keep warm; the fixture folder's is made here).
    const std::vector<std::string> env = {
        "FONTCONFIG_FILE=" + (config.empty() ? std::string("/etc/fonts/fonts.conf") : config)};
    if (!config.empty()) run_program({"fc-cache"}, env);
    std::istringstream ours(run_program({self, "list", std::to_string(runs)}, env).output);
    double first = 0, warm = 0;
    std::size_t families = 0;
    ours >> first >> warm >> families;
    std::vector<double> theirs;
    for (int i = 0; i < runs; ++i) {
        theirs.push_back(run_program({"fc-list", "--format", "%{family}\\n"}, env).ms);
    }
    const double fc = median(theirs);
    std::printf(
        "font_list %-9s %4zu families: first %8.2f ms, warm %8.2f ms | fc-list %8.2f ms"
        " | ratio first %.2f, warm %.2f\n",
        label, families, first, warm, fc, first / fc, warm / fc);
}

void compare_instancing(int runs) {
    const auto bytes = testing::read_bytes(testing::kInterVariable);
    const std::vector<util::font::Tag> tags = {{'w', 'g', 'h', 't'}};
    const std::vector<float> coords = {600.0f};
    std::vector<double> ours;
    std::size_t size = 0;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        auto made = util::font::instance_font(bytes, 0, tags, coords);
        ours.push_back(ms_since(start));
        if (!made) {
            std::fprintf(stderr, "instancing failed: %s\n", made.error().c_str());
            std::exit(1);
        }
        size = made->size();
    }
    testing::TempDir dir;
    const auto script = dir.path() / "instance.py";
    testing::write_file(script, R"(import io, sys, time
from fontTools.ttLib import TTFont
from fontTools.varLib import instancer
data = open(sys.argv[1], "rb").read()
times = []
for _ in range(int(sys.argv[2])):
    start = time.perf_counter()
    font = TTFont(io.BytesIO(data))
    out = io.BytesIO()
    instancer.instantiateVariableFont(font, {"wght": 600}).save(out)
    times.append((time.perf_counter() - start) * 1000)
times.sort()
print(times[len(times) // 2])
)");
    const auto theirs = run_program(
        {"/usr/bin/python3", script.string(), testing::kInterVariable, std::to_string(runs)}, {});
    const double ft = std::stod(theirs.output);
    const double mine = median(ours);
    std::printf(
        "font_get  Inter__i5 instance (%zu bytes): ours %8.2f ms | fontTools %8.2f ms"
        " | ratio %.3f\n",
        size, mine, ft, mine / ft);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "list") {
        return list_mode(argc > 2 ? std::atoi(argv[2]) : 5);
    }
    const int runs = argc > 1 ? std::atoi(argv[1]) : 7;
    testing::FontFolder fixture(testing::FontFolder::standard_fonts());
    compare_listing(argv[0], "fixtures", fixture.config_file().string(), runs);
    compare_listing(argv[0], "machine", "", runs);
    compare_instancing(runs);
    return 0;
}
