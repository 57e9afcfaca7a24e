// The local sampler's cost: CPU time per sample_local on the live /proc against a bare
// open-read-close of the same five tables (the floor any sampler of these tables pays), the
// share of one core that a monitor takes at its 2-second period, and how far the ticks of a
// real local monitor run stray from that period.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "conn/ssh/route/ssh_manager.hpp"
#include "exec/monitor/monitor_registry.hpp"
#include "exec/monitor/sampler.hpp"
#include "support/command_app.hpp"
#include "term/ssh/ssh_terminal.hpp"

namespace {

using namespace tolvarin;
using Clock = std::chrono::steady_clock;

// Read by BM_BareRead, whose time is the divisor of the ratio printed in main. The list has to
// follow the tables that the sampler reads, or the ratio compares different work.
constexpr std::array<const char*, 5> kTables = {"/proc/stat", "/proc/meminfo", "/proc/net/dev",
                                                "/proc/diskstats", "/proc/self/mountinfo"};

void BM_SampleLocal(benchmark::State& state) {
    // The collector is moved into each sample and handed back with the result, so one collector
    // passes through all iterations. The optional lets the moved-from object be replaced by
    // emplace.
    std::optional<exec::monitor::MonitorCollector> c = exec::monitor::MonitorCollector::create();
    for (auto _ : state) {
        auto r = exec::monitor::sample_local(std::move(*c));
        benchmark::DoNotOptimize(r.sample);
        c.emplace(std::move(r.collector));
    }
}

void BM_BareRead(benchmark::State& state) {
    // Allocated once outside the loop, so the measured time holds only the system calls and the
    // copying done by the kernel.
    std::vector<char> buf(1 << 16);
    for (auto _ : state) {
        std::size_t total = 0;
        for (const char* path : kTables) {
            const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
            // A table that cannot be opened is left out, which makes the floor lower rather than
            // failing the run.
            if (fd < 0) continue;
            // Reads until nothing more comes, because a /proc file can be delivered in several
            // pieces even when the buffer has room.
            for (;;) {
                const ssize_t n = ::read(fd, buf.data(), buf.size());
                if (n <= 0) break;
                total += static_cast<std::size_t>(n);
            }
            ::close(fd);
        }
        benchmark::DoNotOptimize(total);
    }
}

// Keeps the CPU time per iteration of each benchmark beside the usual console output.
class Keeper : public benchmark::ConsoleReporter {
  public:
    // Called by the library with finished runs. Only iteration runs are kept, not aggregates such
    // as means, and when a benchmark repeats the last run replaces the earlier ones. The base
    // class still prints the table.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs)
            if (r.run_type == Run::RT_Iteration && r.iterations > 0)
                cpu_ns[r.benchmark_name()] = r.GetAdjustedCPUTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> cpu_ns;  // in the benchmark's time unit (ns by default)
};

// Strips "--name=value" from argv; the value or `fallback`.
long take_flag(int& argc, char** argv, const std::string& name, long fallback) {
    long value = fallback;
    const std::string prefix = "--" + name + "=";
    int out = 1;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a.starts_with(prefix)) {
            value = std::atol(a.c_str() + prefix.size());
        } else {
            argv[out++] = argv[i];
        }
    }
    argc = out;
    return value;
}

// A local monitor through monitor_start with its real period; each measurement's start time.
std::vector<Clock::time_point> tick_times(std::chrono::milliseconds period, int ticks) {
    testing::CommandApp app;
    auto monitors = std::make_shared<exec::monitor::MonitorManager>();
    (void)app.state().manage(std::make_shared<conn::SshManager>());
    (void)app.state().manage(std::make_shared<term::ssh::SshTerminalManager>());
    (void)app.state().manage(monitors);
    // Shared with the sampling function, so both stay alive if the monitor still holds that
    // function after this one returns.
    auto times = std::make_shared<std::vector<Clock::time_point>>();
    auto mutex = std::make_shared<std::mutex>();
    monitors->limits.sample_period = period;
    // Notes the time before sampling, so the cost of a sample does not shift its own mark. The
    // lock covers only the list and is released before /proc is read.
    monitors->limits.sample = [times, mutex](exec::monitor::MonitorCollector c) {
        {
            std::lock_guard lock(*mutex);
            times->push_back(Clock::now());
        }
        return exec::monitor::sample_local(std::move(c));
    };
    const auto ch = app.new_channel_id();
    (void)app.call("monitor_start", shell::Json{{"taskId", "bench"},
                                                {"mode", "pty"},
                                                {"command", ""},
                                                {"ch", testing::CommandApp::channel_ref(ch)}});
    (void)app.wait_messages(ch, static_cast<std::size_t>(ticks), period * (ticks + 2));
    (void)app.call("monitor_stop", shell::Json{{"taskId", "bench"}});
    // Sampling may still be under way on another thread, so the list is copied under the lock.
    std::lock_guard lock(*mutex);
    return *times;
}

}  // namespace

int main(int argc, char** argv) {
    const long period_ms = take_flag(argc, argv, "jitter-period-ms", 2000);
    const long ticks = take_flag(argc, argv, "jitter-ticks", 5);
    benchmark::Initialize(&argc, argv);
    benchmark::RegisterBenchmark("sample_local", BM_SampleLocal);
    benchmark::RegisterBenchmark("bare_open_read_close_5_tables", BM_BareRead);
    Keeper keeper;
    benchmark::RunSpecifiedBenchmarks(&keeper);

    // A benchmark excluded by a filter leaves no entry, and the lookup then gives 0. The
    // comparison below is skipped in that case.
    const double ours = keeper.cpu_ns["sample_local"];
    const double bare = keeper.cpu_ns["bare_open_read_close_5_tables"];
    if (ours > 0 && bare > 0) {
        std::printf("sample_local CPU %.1f us, bare read %.1f us, ratio %.2f (target <= 2)\n",
                    ours / 1e3, bare / 1e3, ours / bare);
        // Nanoseconds of CPU per sample over the 2e9 in a period: a sample of 100 us gives 0.005
        // %. The period is fixed here and does not follow the jitter flag.
        std::printf("share of one core at the 2 s period: %.5f %%\n", ours / 2e9 * 100.0);
    }

    const auto period = std::chrono::milliseconds(period_ms);
    const auto times = tick_times(period, static_cast<int>(ticks));
    std::vector<double> off;
    // Each interval is compared with the period, so n ticks give n - 1 values. A gap of 2001.5 ms
    // at 2000 gives 1.5. The sign is dropped later, so early and late ticks cannot cancel out.
    for (std::size_t i = 1; i < times.size(); ++i)
        off.push_back(std::chrono::duration<double, std::milli>(times[i] - times[i - 1]).count() -
                      static_cast<double>(period_ms));
    if (!off.empty()) {
        double worst = 0, sum = 0;
        for (double d : off) {
            worst = std::max(worst, std::abs(d));
            sum += std::abs(d);
        }
        std::printf("tick jitter over %zu intervals of %ld ms: mean %.3f ms, worst %.3f ms\n",
                    off.size(), period_ms, sum / static_cast<double>(off.size()), worst);
    } else {
        // Fewer than two ticks leave no interval to measure, and this is reported as a failure.
        std::printf("tick jitter: too few ticks (%zu)\n", times.size());
        return 1;
    }
    benchmark::Shutdown();
    return 0;
}
