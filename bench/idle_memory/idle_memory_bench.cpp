// Idle memory of the real application: it starts the executable with private folders on an X
// display (under dbus-run-session and xvfb-run when none is set), waits until the page has
// loaded and made its first calls and the resident sizes have stopped moving, and reports the
// RSS (and PSS, which splits shared pages between the processes that map them) of the
// application and of WebKit's processes, beside the goals (application at most 100 MB, all
// together at most 400 MB). The application's RSS is split by what the pages belong to, read
// from /proc/<pid>/smaps. Each sample is a fresh start; the lowest total counts.
//
// Usage: idle_memory_bench [samples, default 3]
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

// Launches the application afresh for each sample, polls /proc until it rests, and prints the
// sample with the lowest total. main first makes sure there is a display, restarting itself under
// a private one if need be, then calls sample_once per start. A sample waits on the application's
// log and then on the summed resident size before it records anything. The figures come from
// usage_of, status_value and descendants, which read /proc alone and ask nothing of the
// application. A failed sample ends the run with code 2, while a missed goal is only printed.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr double kAppGoalMiB = 100;
constexpr double kTotalGoalMiB = 400;
// The page's first calls: it has loaded and its scripts run.
constexpr const char* kPageCall = "=>open_path_pending";
// Quiet: the total moved by less than this between samples this far apart, three times.
constexpr double kQuietShare = 0.01;
// The first reading has nothing to compare with, so a sample spends at least four of these steps
// before it counts as quiet.
constexpr auto kQuietStep = 1s;

struct Usage {
    long rss_kib = 0;
    long pss_kib = 0;
};

// Matching the key with its colon keeps it from hitting a longer field name. stol skips the tab
// before the number and stops at any unit. A process that has ended has no such file, so it gives
// 0, the same as a missing key.
long status_value(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
    }
    return 0;
}

// The kernel cuts this name to 15 characters, so long helper names come out shortened. It is empty
// when the process has gone.
std::string comm_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// The processes below `root` (WebKit starts its helpers as children, or through bwrap).
std::vector<pid_t> descendants(pid_t root) {
    // One pass notes every parent first, and the walk below then uses only this map. A process
    // that ends during the pass gets parent 0 and so drops out of the tree.
    std::map<pid_t, pid_t> parent;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        const pid_t pid = std::stoi(name);
        parent[pid] = static_cast<pid_t>(status_value(pid, "PPid"));
    }
    std::vector<pid_t> out;
    std::vector<pid_t> todo{root};
    // Follows children of children, and leaves `root` itself out of the result. With root 100,
    // bwrap 110 under it and a helper 120 under bwrap, the result is 110 and 120.
    while (!todo.empty()) {
        const pid_t p = todo.back();
        todo.pop_back();
        for (const auto& [child, ppid] : parent) {
            if (ppid == p) {
                out.push_back(child);
                todo.push_back(child);
            }
        }
    }
    return out;
}

// RSS and PSS of one process, and (for the application) RSS by mapping group.
Usage usage_of(pid_t pid, std::map<std::string, long>* groups = nullptr) {
    Usage u;
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
    // Matches the line that opens a mapping: address range, four more fields, then the path, which
    // is captured and is empty for anonymous memory. It is static because building a regex is slow
    // and this runs for each process at every step.
    static const std::regex head(R"(^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \S+\s*(.*)$)");
    std::string group = "anonymous";
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        // A header only sets the group. The size lines that follow it are booked to that group
        // until the next header, so the order of lines in smaps carries the meaning.
        if (std::regex_match(line, m, head)) {
            const std::string name = m[1].str();
            if (name.empty() || name == "[heap]" || name.starts_with("[anon")) {
                group = "heap and anonymous (malloc arenas, stacks)";
            } else if (name.starts_with("[stack")) {
                group = "heap and anonymous (malloc arenas, stacks)";
            } else if (name.find("libLLVM") != std::string::npos ||
                       name.find("/dri/") != std::string::npos ||
                       name.find("libz3") != std::string::npos ||
                       name.find("libGL") != std::string::npos ||
                       name.find("libEGL") != std::string::npos) {
                group = "software GL (Mesa llvmpipe, LLVM)";
            } else if (name.find("libwebkit2gtk") != std::string::npos ||
                       name.find("libjavascriptcore") != std::string::npos) {
                group = "WebKitGTK and JavaScriptCore";
            } else if (name.find("libflite") != std::string::npos) {
                group = "flite (WebKit's speech synthesis)";
            } else if (name.find("libgtk") != std::string::npos ||
                       name.find("libgdk") != std::string::npos ||
                       name.find("libglib") != std::string::npos ||
                       name.find("libgio") != std::string::npos ||
                       name.find("libgobject") != std::string::npos) {
                group = "GTK and GLib";
            } else if (fs::path(name).filename() == fs::path(TOLVARIN_APP_EXE).filename()) {
                group = "the executable (code and asset table)";
            } else if (name.starts_with("/memfd:") || name.starts_with("/SYSV") ||
                       name.starts_with("/dev/")) {
                group = "shared memory with WebKit and X";
            } else {
                group = "other libraries (ICU, OpenSSL, fonts, codecs, ...)";
            }
            continue;
        }
        // The colon matters: smaps also has fields such as Pss_Dirty, which would otherwise be
        // added to the sums.
        if (line.starts_with("Rss:")) {
            const long kib = std::stol(line.substr(4));
            u.rss_kib += kib;
            if (groups) (*groups)[group] += kib;
        } else if (line.starts_with("Pss:")) {
            u.pss_kib += std::stol(line.substr(4));
        }
    }
    return u;
}

double mib(long kib) {
    return static_cast<double>(kib) / 1024.0;
}

// When `ok` is false only `why` is meaningful. Otherwise all figures belong to the same start.
struct Sample {
    bool ok = false;
    std::string why;
    std::vector<std::pair<std::string, Usage>> processes;  // the application first
    std::map<std::string, long> groups;
    long threads = 0;
    long total_rss = 0;
};

Sample sample_once() {
    Sample s;
    // Declared before the child process, so it is destroyed after it and the folders outlast the
    // application's handle on every return path.
    tolvarin::testing::TempDir root;
    for (const char* dir : {"home", "state", "data", "config", "runtime"}) {
        fs::create_directories(root.path() / dir);
    }
    ::chmod((root.path() / "runtime").c_str(), 0700);
    std::vector<std::string> env;
    // Copies the environment without the variables that are set anew below, so that none appears
    // twice. The whole XDG_ family goes, while DISPLAY and the session bus address stay, as the
    // application needs them.
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (entry.starts_with("HOME=") || entry.starts_with("XDG_") ||
            entry.starts_with("TOLVARIN_DEV_URL=")) {
            continue;
        }
        env.push_back(entry);
    }
    const std::pair<const char*, const char*> folders[] = {{"HOME", "home"},
                                                           {"XDG_STATE_HOME", "state"},
                                                           {"XDG_DATA_HOME", "data"},
                                                           {"XDG_CONFIG_HOME", "config"},
                                                           {"XDG_RUNTIME_DIR", "runtime"}};
    for (const auto& [variable, dir] : folders) {
        env.push_back(std::string(variable) + "=" + (root.path() / dir).string());
    }
    tolvarin::testing::ChildProcess app(tolvarin::testing::ChildOptions{
        .argv = {TOLVARIN_APP_EXE}, .env = std::move(env), .output = root.path() / "output.txt"});
    const fs::path log =
        root.path() / "state" / "com.tolvarin-desktop.app" / "logs" / "tolvarin.log";
    // Also ends when the application exits, so an early crash does not cost the full minute. The
    // check after it tells the two outcomes apart.
    const bool loaded = tolvarin::testing::eventually(
        [&] {
            return !app.running() ||
                   tolvarin::testing::read_file(log).find(kPageCall) != std::string::npos;
        },
        60s, 100ms);
    if (!loaded || !app.running()) {
        s.why = "the page did not call " + std::string(kPageCall) + " within 60 s";
        return s;
    }
    long last = 0;
    int quiet = 0;
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (quiet < 3 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(kQuietStep);
        long total = usage_of(app.pid()).rss_kib;
        for (pid_t p : descendants(app.pid())) total += usage_of(p).rss_kib;
        // The first pass counts as fully moved, which also avoids dividing by zero. After that, a
        // total of 300000 KiB must move by less than 3000 KiB to be quiet.
        const double moved =
            last == 0 ? 1.0
                      : std::abs(static_cast<double>(total - last)) / static_cast<double>(last);
        // The quiet steps must be consecutive: one larger move starts the count again. If that
        // never settles, the deadline ends the loop and the figures are taken as they stand.
        quiet = moved < kQuietShare ? quiet + 1 : 0;
        last = total;
    }
    // Only this call passes `groups`, so the split covers the application and not WebKit's
    // processes. It must stay the first entry, because main reads the application's figure from
    // the front.
    s.processes.emplace_back("application", usage_of(app.pid(), &s.groups));
    s.threads = status_value(app.pid(), "Threads");
    s.total_rss = s.processes.back().second.rss_kib;
    for (pid_t p : descendants(app.pid())) {
        const Usage u = usage_of(p);
        // A process that has ended since the listing, or a zombie, has no mappings and would only
        // add an empty row.
        if (u.rss_kib == 0) continue;
        s.processes.emplace_back(comm_of(p), u);
        s.total_rss += u.rss_kib;
    }
    s.ok = true;
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    const char* display = std::getenv("DISPLAY");
    // The variable marks the restarted copy. It stops the program from starting itself again and
    // again if there is still no display inside.
    if ((!display || !*display) && !std::getenv("IDLE_MEMORY_NO_XVFB")) {
        ::setenv("IDLE_MEMORY_NO_XVFB", "1", 1);
        std::vector<char*> args = {const_cast<char*>("dbus-run-session"),
                                   const_cast<char*>("--"),
                                   const_cast<char*>("xvfb-run"),
                                   const_cast<char*>("-a"),
                                   const_cast<char*>("-s"),
                                   const_cast<char*>("-screen 0 1280x1024x24"),
                                   argv[0]};
        for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
        args.push_back(nullptr);
        ::execvp("dbus-run-session", args.data());
        // Reached only when execvp fails, since on success it does not return.
        std::fprintf(stderr,
                     "idle_memory_bench: no display, and dbus-run-session/xvfb-run "
                     "cannot be started (packages dbus, xvfb)\n");
        return 2;
    }
    // Text that is not a number becomes 0 and is raised to 1, so at least one sample is taken and
    // `best` is filled below.
    const int samples = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    Sample best;
    for (int i = 0; i < samples; ++i) {
        Sample s = sample_once();
        if (!s.ok) {
            std::fprintf(stderr, "idle_memory_bench: %s\n", s.why.c_str());
            return 2;
        }
        // The sample is kept whole, so the table, groups and thread count printed later come from
        // one start and are not a mix of minima.
        if (!best.ok || s.total_rss < best.total_rss) best = std::move(s);
    }
    std::printf("idle memory of the application and WebKit's processes (lowest of %d starts)\n",
                samples);
    std::printf("%-28s %10s %10s\n", "process", "RSS MiB", "PSS MiB");
    for (const auto& [name, u] : best.processes) {
        std::printf("%-28s %10.1f %10.1f\n", name.c_str(), mib(u.rss_kib), mib(u.pss_kib));
    }
    const double app = mib(best.processes.front().second.rss_kib);
    const double total = mib(best.total_rss);
    std::printf("%-28s %10.1f\n", "all together", total);
    std::printf("application: %ld threads; its RSS by what the pages belong to:\n", best.threads);
    std::vector<std::pair<long, std::string>> groups;
    for (const auto& [g, kib] : best.groups) groups.emplace_back(kib, g);
    // Sorting through reverse iterators puts the largest group first, which is why the size leads
    // the pair.
    std::sort(groups.rbegin(), groups.rend());
    for (const auto& [kib, g] : groups) std::printf("  %8.1f MiB  %s\n", mib(kib), g.c_str());
    std::printf(
        "goal application <= %.0f MiB: %s (%.2f of it); all together <= %.0f MiB: %s "
        "(%.2f of it)\n",
        kAppGoalMiB, app <= kAppGoalMiB ? "met" : "missed", app / kAppGoalMiB, kTotalGoalMiB,
        total <= kTotalGoalMiB ? "met" : "missed", total / kTotalGoalMiB);
    return 0;
}
