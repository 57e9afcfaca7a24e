// Terminal output through the real executable and its bridge, beside the programs a user would
// compare it with, against the same sshd in one run:
//   - throughput: `ssh_start` running `cat FILE` (a page that acknowledges each message as it
//     arrives) beside `ssh -tt … 'cat FILE' >/dev/null` and `script -q -c 'cat FILE' /dev/null`
//     (a raw pty, the ceiling), interleaved round by round, medians;
//   - Ctrl-C to prompt: `yes` running in the remote shell, one 0x03 through `ssh_input`, time
//     until the prompt arrives, beside OpenSSH's client driven the same way through pipes; and
//     once more with a page that acknowledges at 20 MB/s.
//
//   bench_term [--smoke]      --smoke: a small file and few rounds, only checks that it all runs
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/app_process.hpp"
#include "e2e/page_server.hpp"
#include "support/sshd_fixture.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace tolvarin;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// The prompt the shells are given; typed as two quoted halves so that the echo of the typed
// line never contains it.
constexpr std::string_view kPrompt = "@@PR@@";
constexpr const char* kSetPrompt = "export PS1='@@''PR@@ '\n";
// Output that must have arrived after `yes` starts before Ctrl-C is pressed, so that the
// whole path is full of output when it is.
constexpr std::size_t kYesLead = 1 << 20;
// With the page acknowledging at 20 MB/s, Ctrl-C is pressed once this much is unacknowledged:
// nearly the terminal's whole 10 MiB window, which then sets the time to the prompt.
constexpr std::size_t kSlowFill = 9 << 20;

// The measuring page: it waits for steps the harness publishes at /step/N and reports each
// result to /report.
constexpr const char* kPage = R"html(<!doctype html><html><body><script>
const T = window.__TOLVARIN__;
const LOGIN = { addr: '__ADDR__', user: '__USER__', keypath: '__KEY__', rows: 24, cols: 80 };
const PROMPT = '__PROMPT__';
const report = v => fetch('/report', { method: 'POST', body: JSON.stringify(v) });
const sleep = ms => new Promise(r => setTimeout(r, ms));
const until = async (cond, ms) => { const end = performance.now() + ms;
  while (!cond()) { if (performance.now() > end) throw new Error('timed out'); await sleep(1); } };
const enc = new TextEncoder();
const input = (id, text) => T.invoke('ssh_input', enc.encode(text), { headers: { TermId: id } });

// Acknowledges what arrives at once, or at `rate` bytes a second.
function acker(id, rate) {
  let pending = 0, budget = 0, last = performance.now(), timer = null;
  const send = n => T.invoke('ssh_ack', { id, ack: n }).catch(() => {});
  const tick = () => {
    const now = performance.now();
    budget = Math.min(budget + (now - last) * rate / 1000, rate / 50);
    last = now;
    const n = Math.min(pending, Math.floor(budget));
    if (n > 0) { pending -= n; budget -= n; send(n); }
  };
  return {
    got(n) { if (!rate) { send(n); return; } pending += n; if (!timer) timer = setInterval(tick, 4); },
    stop() { if (timer) clearInterval(timer); },
    pending: () => pending,
  };
}

async function cat(step) {
  const id = 'cat' + step.n;
  const ack = acker(id, 0);
  let bytes = 0, marker = -1, first = 0, full = 0;
  const ch = new T.Channel(m => {
    if (!(m instanceof Uint8Array)) return;
    ack.got(m.length);
    if (marker < 0) { marker = m.length; return; }
    if (!first) first = performance.now();
    bytes += m.length;
    if (bytes >= step.expect && !full) full = performance.now();
  });
  const t0 = performance.now();
  await T.invoke('ssh_start', { id, ...LOGIN, cmd: 'cat ' + step.file, ch });
  await until(() => bytes >= step.expect, 30000);
  const end = Math.max(performance.now(), full);
  return { secs: (end - t0) / 1000, dataSecs: (end - first) / 1000, bytes };
}

async function ctrlc(step) {
  const id = 'cc' + step.n;
  const ack = acker(id, step.rate);
  const dec = new TextDecoder();
  let count = 0, armed = false, found = false, foundAt = 0, tail = '', messages = 0;
  const ch = new T.Channel(m => {
    if (!(m instanceof Uint8Array)) return;
    ++messages;
    ack.got(m.length);
    count += m.length;
    if (!armed) return;
    const text = tail + dec.decode(m, { stream: true });
    if (text.includes(PROMPT)) { found = true; foundAt = performance.now(); armed = false; }
    tail = text.slice(-PROMPT.length);
  });
  const arm = () => { found = false; tail = ''; armed = true; };
  const started = T.invoke('ssh_start', { id, ...LOGIN, ch });
  await until(() => messages > 0, 20000);
  arm();
  await input(id, '__SET_PROMPT__');
  await until(() => found, 20000);
  const times = [];
  for (let i = 0; i < step.presses; i++) {
    const before = count;
    await input(id, 'yes\n');
    // A slow page lets the unacknowledged window fill before the press.
    await until(() => count - before >= __YES_LEAD__ && (!step.rate || ack.pending() >= step.fill),
                60000);
    arm();
    const t0 = performance.now();
    await input(id, '\x03');
    await until(() => found, 60000);
    times.push(foundAt - t0);
  }
  await input(id, 'exit\n');
  await started;
  ack.stop();
  return { times };
}

async function main() {
  await report({ ready: true });
  for (let n = 0; ; n++) {
    let step;
    for (;;) { const r = await fetch('/step/' + n, { cache: 'no-store' });
      if (r.ok) { step = await r.json(); break; } await sleep(5); }
    if (step.op === 'done') return;
    try { await report({ n, ...(step.op === 'cat' ? await cat(step) : await ctrlc(step)) }); }
    catch (e) { await report({ n, error: String(e) }); }
  }
}
main().catch(e => report({ error: String(e) }));
</script></body></html>)html";

void replace_all(std::string& text, std::string_view from, const std::string& to) {
    for (std::size_t at; (at = text.find(from)) != std::string::npos;) {
        text.replace(at, from.size(), to);
    }
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// A child with its standard input on `in` and its output on `out`; standard error stays ours.
pid_t spawn(const std::vector<std::string>& argv, int in, int out) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

int wait_child(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct Pipe {
    int r = -1, w = -1;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) == 0) {
            r = fds[0];
            w = fds[1];
        }
    }
    ~Pipe() {
        if (r >= 0) ::close(r);
        if (w >= 0) ::close(w);
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
};

// Runs `argv` with output to /dev/null and an open pipe as input that never delivers a byte
// (no end of file that could end the remote side early); the wall time in seconds, or nothing
// when it failed.
std::optional<double> run_timed(const std::vector<std::string>& argv) {
    Pipe input;
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const auto t0 = Clock::now();
    const pid_t pid = spawn(argv, input.r, null_fd);
    ::close(null_fd);
    if (pid < 0) return std::nullopt;
    const int code = wait_child(pid);
    const double secs = ms_since(t0) / 1000;
    if (code != 0) {
        std::fprintf(stderr, "bench_term: %s exited with %d\n", argv[0].c_str(), code);
        return std::nullopt;
    }
    return secs;
}

// OpenSSH's client on pipes, driven the way the page drives ssh_start.
class OpensshShell {
  public:
    explicit OpensshShell(std::vector<std::string> argv) {
        pid_ = spawn(argv, to_.r, from_.w);
        ::close(from_.w);
        from_.w = -1;
    }
    ~OpensshShell() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            (void)wait_child(pid_);
        }
    }
    OpensshShell(const OpensshShell&) = delete;
    OpensshShell& operator=(const OpensshShell&) = delete;

    bool write(std::string_view text) {
        return ::write(to_.w, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
    // Reads until `stop(buffered tail, bytes so far)` holds, at most `limit`.
    template <class Stop>
    bool read_until(Stop stop, std::chrono::milliseconds limit) {
        const auto end = Clock::now() + limit;
        std::string tail;
        std::size_t total = 0;
        std::vector<char> buf(65536);
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            if (left.count() <= 0) return false;
            pollfd p{from_.r, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            const ssize_t n = ::read(from_.r, buf.data(), buf.size());
            if (n <= 0) return false;
            total += static_cast<std::size_t>(n);
            tail.append(buf.data(), static_cast<std::size_t>(n));
            if (stop(std::string_view(tail), total)) return true;
            if (tail.size() > kPrompt.size()) tail.erase(0, tail.size() - kPrompt.size());
        }
    }
    bool wait_prompt(std::chrono::milliseconds limit) {
        return read_until([](std::string_view t, std::size_t) { return t.find(kPrompt) != t.npos; },
                          limit);
    }
    int finish() {
        write("exit\n");
        (void)read_until([](std::string_view, std::size_t) { return false; },
                         std::chrono::seconds(10));
        const int code = wait_child(pid_);
        pid_ = -1;
        return code;
    }

  private:
    Pipe to_, from_;
    pid_t pid_ = -1;
};

std::optional<std::vector<double>> openssh_ctrlc(const std::vector<std::string>& ssh, int presses) {
    std::vector<std::string> argv = ssh;
    argv.insert(argv.begin() + 1, "-tt");
    OpensshShell shell(argv);
    if (!shell.write(kSetPrompt) || !shell.wait_prompt(std::chrono::seconds(20))) {
        return std::nullopt;
    }
    std::vector<double> times;
    for (int i = 0; i < presses; ++i) {
        if (!shell.write("yes\n")) return std::nullopt;
        if (!shell.read_until([](std::string_view, std::size_t n) { return n >= kYesLead; },
                              std::chrono::seconds(20))) {
            return std::nullopt;
        }
        const auto t0 = Clock::now();
        if (!shell.write("\x03") || !shell.wait_prompt(std::chrono::seconds(60))) {
            return std::nullopt;
        }
        times.push_back(ms_since(t0));
    }
    (void)shell.finish();
    return times;
}

// The application, its page and the harness's side of the step protocol.
class PageRunner {
  public:
    PageRunner(e2e::PageServer& dev) : dev_(dev) {}
    std::optional<Json> run(Json step, std::chrono::seconds limit) {
        const int n = next_++;
        step["n"] = n;
        dev_.add_page("/step/" + std::to_string(n), step.dump(), "application/json");
        std::optional<Json> found;
        (void)dev_.wait_reports(
            [&](const std::vector<std::string>& reports) {
                for (const auto& r : reports) {
                    Json j = Json::parse(r, nullptr, false);
                    if (j.is_object() && j.value("n", -1) == n) {
                        found = std::move(j);
                        return true;
                    }
                }
                return false;
            },
            limit);
        if (found && found->contains("error")) {
            std::fprintf(stderr, "bench_term: page step %d failed: %s\n", n,
                         (*found)["error"].dump().c_str());
            return std::nullopt;
        }
        return found;
    }
    void finish() { (void)run(Json{{"op", "done"}}, std::chrono::seconds(0)); }

  private:
    e2e::PageServer& dev_;
    int next_ = 0;
};

std::string ratio_text(double ours, double theirs) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", theirs > 0 ? ours / theirs : 0.0);
    return buf;
}

int run(bool smoke) {
    const std::size_t raw_bytes = smoke ? (1u << 20) : 75'000'000;  // ≈100 MB of base64
    const int rounds = smoke ? 1 : 7;
    const int sessions = smoke ? 1 : 3;
    const int presses = smoke ? 2 : 5;

    // The data: base64 text in memory-backed storage, so the disk never limits a round.
    const fs::path file =
        fs::path("/dev/shm") / ("tolvarin-bench-term-" + std::to_string(::getpid()));
    struct Remove {
        fs::path p;
        ~Remove() { fs::remove(p); }
    } remove_file{file};
    const std::string make =
        "head -c " + std::to_string(raw_bytes) + " /dev/urandom | base64 > " + file.string();
    if (std::system(make.c_str()) != 0) {
        std::fprintf(stderr, "bench_term: cannot write %s\n", file.c_str());
        return 2;
    }
    const std::size_t file_bytes = fs::file_size(file);
    std::size_t lines = 0;
    {
        FILE* f = std::fopen(file.c_str(), "rb");
        std::vector<char> buf(1 << 20);
        std::size_t n;
        while (f && (n = std::fread(buf.data(), 1, buf.size(), f)) > 0) {
            lines += static_cast<std::size_t>(std::count(buf.data(), buf.data() + n, '\n'));
        }
        if (f) std::fclose(f);
    }
    // The pty turns every line feed into CR LF.
    const std::size_t expect = file_bytes + lines;

    testing::SshLogin sshd;
    if (!sshd.started()) {
        std::fprintf(stderr, "bench_term: sshd did not start (package openssh-server)\n");
        return 2;
    }
    testing::TempDir dir;
    const fs::path known_hosts = dir.path() / "known_hosts";
    sshd.trust_in(known_hosts);
    const std::vector<std::string> ssh = {"ssh",
                                          "-q",
                                          "-F",
                                          "/dev/null",
                                          "-o",
                                          "BatchMode=yes",
                                          "-o",
                                          "UserKnownHostsFile=" + known_hosts.string(),
                                          "-o",
                                          "StrictHostKeyChecking=yes",
                                          "-i",
                                          sshd.key_path().string(),
                                          "-p",
                                          std::to_string(sshd.port()),
                                          sshd.user() + "@127.0.0.1"};

    std::string page = kPage;
    replace_all(page, "__ADDR__", "127.0.0.1:" + std::to_string(sshd.port()));
    replace_all(page, "__USER__", sshd.user());
    replace_all(page, "__KEY__", sshd.key_path().string());
    replace_all(page, "__PROMPT__", std::string(kPrompt));
    replace_all(page, "__SET_PROMPT__", "export PS1=\\'@@\\'\\'PR@@ \\'\\n");
    replace_all(page, "__YES_LEAD__", std::to_string(kYesLead));
    e2e::PageServer dev(1420);
    if (!dev.ok()) {
        std::fprintf(stderr, "bench_term: cannot listen on 127.0.0.1:1420: %s\n",
                     dev.error().c_str());
        return 2;
    }
    dev.add_page("/", page);
    const fs::path app_root = dir.path() / "app";
    sshd.trust_in(app_root / "home" / ".ssh" / "known_hosts");
    e2e::AppProcess app(app_root, "http://127.0.0.1:1420/");
    if (!dev.wait_reports(
            [](const std::vector<std::string>& r) {
                return std::any_of(r.begin(), r.end(), [](const std::string& s) {
                    return s.find("\"ready\"") != std::string::npos;
                });
            },
            std::chrono::seconds(60))) {
        std::fprintf(stderr, "bench_term: the page did not start\n%s\n", app.output().c_str());
        return 2;
    }
    PageRunner pager(dev);

    // Throughput, interleaved round by round.
    std::vector<double> ours, ours_data, openssh, raw_pty;
    std::vector<std::string> ssh_cat = ssh;
    ssh_cat.insert(ssh_cat.begin() + 1, "-tt");
    ssh_cat.push_back("cat " + file.string());
    const std::vector<std::string> script = {"script", "-q", "-c", "cat " + file.string(),
                                             "/dev/null"};
    for (int r = 0; r < rounds; ++r) {
        auto page_round =
            pager.run(Json{{"op", "cat"}, {"file", file.string()}, {"expect", expect}},
                      std::chrono::seconds(120));
        auto ssh_round = run_timed(ssh_cat);
        auto pty_round = run_timed(script);
        if (!page_round || !ssh_round || !pty_round) {
            std::fprintf(stderr, "bench_term: a throughput round failed\n%s\n",
                         app.output().c_str());
            return 1;
        }
        ours.push_back((*page_round)["secs"].get<double>());
        ours_data.push_back((*page_round)["dataSecs"].get<double>());
        openssh.push_back(*ssh_round);
        raw_pty.push_back(*pty_round);
    }
    const double mb = static_cast<double>(file_bytes) / 1e6;
    const double t_ours = mb / median(ours), t_ssh = mb / median(openssh),
                 t_pty = mb / median(raw_pty);
    std::printf("throughput of cat over a %.1f MB file, median of %d rounds (MB/s):\n", mb, rounds);
    std::printf("  ssh_start          %8.1f   (data phase only: %.1f)\n", t_ours,
                mb / median(ours_data));
    std::printf("  ssh -tt            %8.1f\n", t_ssh);
    std::printf("  script (raw pty)   %8.1f\n", t_pty);
    std::printf("  ratio ssh_start / ssh -tt: %s (target at least 0.90)\n",
                ratio_text(t_ours, t_ssh).c_str());

    // Ctrl-C to prompt, sessions alternating between the page and OpenSSH's client.
    std::vector<double> cc_ours, cc_ssh, cc_slow;
    for (int s = 0; s < sessions; ++s) {
        auto fast = pager.run(Json{{"op", "ctrlc"}, {"rate", 0}, {"presses", presses}},
                              std::chrono::seconds(180));
        auto theirs = openssh_ctrlc(ssh, presses);
        auto slow = pager.run(
            Json{{"op", "ctrlc"}, {"rate", 20e6}, {"fill", kSlowFill}, {"presses", presses}},
            std::chrono::seconds(300));
        if (!fast || !theirs || !slow) {
            std::fprintf(stderr, "bench_term: a Ctrl-C session failed\n%s\n", app.output().c_str());
            return 1;
        }
        for (double t : (*fast)["times"]) cc_ours.push_back(t);
        for (double t : *theirs) cc_ssh.push_back(t);
        for (double t : (*slow)["times"]) cc_slow.push_back(t);
    }
    pager.finish();
    std::printf("Ctrl-C to prompt with yes running, median of %zu presses (ms):\n", cc_ours.size());
    std::printf("  ssh_input, page acknowledging on arrival  %8.2f\n", median(cc_ours));
    std::printf("  OpenSSH client on pipes                   %8.2f\n", median(cc_ssh));
    std::printf("  ssh_input, page acknowledging at 20 MB/s  %8.2f\n", median(cc_slow));
    std::printf("  ratio ssh_input / OpenSSH: %s (target at most 1.50)\n",
                ratio_text(median(cc_ours), median(cc_ssh)).c_str());
    std::fflush(stdout);
    return app.terminate(std::chrono::seconds(15)) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const bool smoke = argc > 1 && std::string_view(argv[1]) == "--smoke";
    const char* display = std::getenv("DISPLAY");
    if ((!display || !*display) && !std::getenv("BENCH_TERM_NO_XVFB")) {
        // No display: run again under a private X server and session bus.
        ::setenv("BENCH_TERM_NO_XVFB", "1", 1);
        std::vector<char*> args = {const_cast<char*>("dbus-run-session"), const_cast<char*>("--"),
                                   const_cast<char*>("xvfb-run"), const_cast<char*>("-a"), argv[0]};
        if (smoke) args.push_back(argv[1]);
        args.push_back(nullptr);
        ::execvp("dbus-run-session", args.data());
        std::fprintf(stderr, "bench_term: no display, and xvfb-run cannot be started\n");
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    return run(smoke);
}
