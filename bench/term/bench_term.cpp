// Terminal output through the real executable and its bridge, beside the programs a user would
// compare it with, in one run (SSH against the same sshd):
//   - throughput: `ssh_start` running `cat FILE` and `pty_start` with `exec cat FILE` typed
//     (a page that acknowledges each message as it arrives) beside `ssh -tt … 'cat FILE'
//     >/dev/null` and `script -q -c 'cat FILE' /dev/null` (a raw pty), interleaved round by
//     round, medians;
//   - Ctrl-C to prompt: `yes` running in the shell, one 0x03 through `ssh_input` or
//     `pty_input`, time until the prompt arrives, beside OpenSSH's client and script driven
//     the same way through pipes; and the SSH case once more with a page that acknowledges at
//     20 MB/s.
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

// The measuring page: it waits for steps the harness publishes at /step/N and reports each
// result to /report.
constexpr const char* kPage = R"html(<!doctype html><html><body><script>
const T = window.__TOLVARIN__;
const LOGIN = { addr: '__ADDR__', user: '__USER__', keypath: '__KEY__', rows: 24, cols: 80 };
const PROMPT = '__PROMPT__';
const report = v => fetch('/report', { method: 'POST', body: JSON.stringify(v) });
const sleep = ms => new Promise(r => setTimeout(r, ms));
const until = async (cond, ms, what) => { const end = performance.now() + ms;
  while (!cond()) {
    if (performance.now() > end) throw new Error('timed out' + (what ? ': ' + what() : ''));
    await sleep(1);
  } };
const enc = new TextEncoder();
// The two kinds of terminal: their commands' prefix and the arguments that open one.
const KINDS = {
  ssh: { prefix: 'ssh', open: (id, ch, cmd) => ({ id, ...LOGIN, ...(cmd ? { cmd } : {}), ch }) },
  pty: { prefix: 'pty', open: (id, ch) => ({ id, shell: 'bash', rows: 24, cols: 80, ch }) },
};
const input = (kind, id, text) =>
  T.invoke(kind.prefix + '_input', enc.encode(text), { headers: { TermId: id } });

// Acknowledges what arrives at once, or at `rate` bytes a second.
function acker(kind, id, rate) {
  let pending = 0, budget = 0, last = performance.now(), timer = null, ticks = 0, acked = 0;
  const send = n => T.invoke(kind.prefix + '_ack', { id, ack: n }).catch(() => {});
  const tick = () => {
    const now = performance.now();
    budget = Math.min(budget + (now - last) * rate / 1000, rate / 50);
    last = now;
    const n = Math.min(pending, Math.floor(budget));
    ++ticks;
    if (n > 0) { pending -= n; budget -= n; acked += n; send(n); }
  };
  return {
    got(n) { if (!rate) { send(n); return; } pending += n; if (!timer) timer = setInterval(tick, 4); },
    stop() { if (timer) clearInterval(timer); },
    pending: () => pending,
    stats: () => `ticks ${ticks}, acknowledged ${acked}, unacknowledged ${pending}`,
  };
}

// `cat FILE` in a terminal: run as the SSH command, or typed into a local shell as
// `exec cat FILE` so that the shell ends with it. Timed from the call (SSH) or the typed line
// (local) until the whole file has arrived and the call has resolved.
async function cat(step) {
  const kind = KINDS[step.kind];
  const id = step.kind + 'cat' + step.n;
  const ack = acker(kind, id, 0);
  let bytes = 0, messages = 0, first = 0, full = 0, counting = step.kind === 'ssh';
  const ch = new T.Channel(m => {
    if (!(m instanceof Uint8Array)) return;
    ack.got(m.length);
    if (messages++ === 0 || !counting) return;  // the ready marker; the shell's greeting
    if (!first) first = performance.now();
    bytes += m.length;
    if (bytes >= step.expect && !full) full = performance.now();
  });
  let t0 = performance.now();
  const started = T.invoke(kind.prefix + '_start', kind.open(id, ch, 'cat ' + step.file));
  if (step.kind === 'pty') {
    await until(() => messages > 1, 20000);  // the marker, then the shell's first output
    counting = true;
    t0 = performance.now();
    await input(kind, id, 'exec cat ' + step.file + '\n');
  }
  await started;
  await until(() => bytes >= step.expect, 30000);
  const end = Math.max(performance.now(), full);
  return { secs: (end - t0) / 1000, dataSecs: (end - first) / 1000, bytes };
}

async function ctrlc(step) {
  const kind = KINDS[step.kind];
  const id = step.kind + 'cc' + step.n;
  const ack = acker(kind, id, step.rate);
  const dec = new TextDecoder();
  let count = 0, armed = false, found = false, foundAt = 0, tail = '', messages = 0, watch = null;
  const ch = new T.Channel(m => {
    if (!(m instanceof Uint8Array)) return;
    ++messages;
    ack.got(m.length);
    count += m.length;
    if (watch) { const text = tail + dec.decode(m, { stream: true });
      if (text.includes(watch[0])) watch[1]();
      tail = text.slice(-16); return; }
    if (!armed) return;
    const text = tail + dec.decode(m, { stream: true });
    if (text.includes(PROMPT)) { found = true; foundAt = performance.now(); armed = false; }
    tail = text.slice(-PROMPT.length);
  });
  const arm = () => { found = false; tail = ''; armed = true; };
  const started = T.invoke(kind.prefix + '_start', kind.open(id, ch));
  await until(() => messages > 0, 20000);
  arm();
  await input(kind, id, '__SET_PROMPT__');
  await until(() => found, 20000);
  const times = [], leads = [], held = [], echoes = [];
  // The idle round trip: a typed command's output, with nothing else flowing.
  for (let i = 0; i < step.presses; i++) {
    const mark = 'R' + (40 + i) + 'R';
    let seenAt = 0;
    const t0 = performance.now();
    watch = [mark, () => { seenAt = performance.now(); }];
    await input(kind, id, 'echo R$((40+' + i + '))R\n');
    await until(() => seenAt > 0, 20000, () => 'echo');
    echoes.push(seenAt - t0);
  }
  watch = null;
  for (let i = 0; i < step.presses; i++) {
    const before = count, lead0 = performance.now();
    await input(kind, id, 'yes\n');
    await until(() => count - before >= __YES_LEAD__, 60000,
                () => `yes lead, received ${count - before}, ${ack.stats()}`);
    // What `yes` delivered while leading up to the press (MB/s), and what the page still held
    // unacknowledged at the press.
    leads.push((count - before) / 1000 / (performance.now() - lead0));
    held.push(ack.pending());
    arm();
    const t0 = performance.now();
    await input(kind, id, '\x03');
    await until(() => found, 60000);
    times.push(foundAt - t0);
  }
  await input(kind, id, 'exit\n');
  await started;
  ack.stop();
  return { times, leads, held, echoes };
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

// A shell behind a terminal that a program on pipes carries (OpenSSH's client, script),
// driven the way the page drives a terminal.
class PipedShell {
  public:
    explicit PipedShell(std::vector<std::string> argv) {
        pid_ = spawn(argv, to_.r, from_.w);
        ::close(from_.w);
        from_.w = -1;
    }
    ~PipedShell() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            (void)wait_child(pid_);
        }
    }
    PipedShell(const PipedShell&) = delete;
    PipedShell& operator=(const PipedShell&) = delete;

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

// The Ctrl-C times; `echoes` gets the idle round trips of a typed command.
std::optional<std::vector<double>> piped_ctrlc(const std::vector<std::string>& argv, int presses,
                                               std::vector<double>& echoes) {
    PipedShell shell(argv);
    if (!shell.write(kSetPrompt) || !shell.wait_prompt(std::chrono::seconds(20))) {
        std::fprintf(stderr, "bench_term: %s: no prompt\n", argv[0].c_str());
        return std::nullopt;
    }
    std::vector<double> times;
    for (int i = 0; i < presses; ++i) {
        const std::string mark = "R" + std::to_string(40 + i) + "R";
        const auto t0 = Clock::now();
        if (!shell.write("echo R$((40+" + std::to_string(i) + "))R\n") ||
            !shell.read_until(
                [&](std::string_view t, std::size_t) { return t.find(mark) != t.npos; },
                std::chrono::seconds(20))) {
            std::fprintf(stderr, "bench_term: %s: no echo\n", argv[0].c_str());
            return std::nullopt;
        }
        echoes.push_back(ms_since(t0));
    }
    for (int i = 0; i < presses; ++i) {
        if (!shell.write("yes\n")) return std::nullopt;
        if (!shell.read_until([](std::string_view, std::size_t n) { return n >= kYesLead; },
                              std::chrono::seconds(20))) {
            std::fprintf(stderr, "bench_term: %s: no output from yes\n", argv[0].c_str());
            return std::nullopt;
        }
        const auto t0 = Clock::now();
        if (!shell.write("\x03")) return std::nullopt;
        if (!shell.wait_prompt(std::chrono::seconds(10))) {
            // Seen once under heavy load with script: the press did not take. Press again so
            // that the run goes on; the time kept is the whole wait, an outlier the median
            // ignores.
            std::fprintf(stderr, "bench_term: %s: no prompt 10 s after Ctrl-C, pressed again\n",
                         argv[0].c_str());
            if (!shell.write("\x03") || !shell.wait_prompt(std::chrono::seconds(30))) {
                std::fprintf(stderr, "bench_term: %s: no prompt after Ctrl-C\n", argv[0].c_str());
                return std::nullopt;
            }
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
    std::vector<double> ssh_page, ssh_page_data, pty_page, openssh, raw_pty;
    std::vector<std::string> ssh_cat = ssh;
    ssh_cat.insert(ssh_cat.begin() + 1, "-tt");
    ssh_cat.push_back("cat " + file.string());
    const std::vector<std::string> script = {"script", "-q", "-c", "cat " + file.string(),
                                             "/dev/null"};
    const auto cat_step = [&](const char* kind) {
        return Json{{"op", "cat"}, {"kind", kind}, {"file", file.string()}, {"expect", expect}};
    };
    for (int r = 0; r < rounds; ++r) {
        auto ssh_round = pager.run(cat_step("ssh"), std::chrono::seconds(120));
        auto openssh_round = run_timed(ssh_cat);
        auto pty_round = pager.run(cat_step("pty"), std::chrono::seconds(120));
        auto script_round = run_timed(script);
        if (!ssh_round || !openssh_round || !pty_round || !script_round) {
            std::fprintf(stderr, "bench_term: a throughput round failed\n%s\n",
                         app.output().c_str());
            return 1;
        }
        ssh_page.push_back((*ssh_round)["secs"].get<double>());
        ssh_page_data.push_back((*ssh_round)["dataSecs"].get<double>());
        pty_page.push_back((*pty_round)["secs"].get<double>());
        openssh.push_back(*openssh_round);
        raw_pty.push_back(*script_round);
    }
    const double mb = static_cast<double>(file_bytes) / 1e6;
    const double t_ssh = mb / median(ssh_page), t_openssh = mb / median(openssh),
                 t_pty = mb / median(pty_page), t_script = mb / median(raw_pty);
    std::printf("throughput of cat over a %.1f MB file, median of %d rounds (MB/s):\n", mb, rounds);
    std::printf("  ssh_start                 %8.1f   (data phase only: %.1f)\n", t_ssh,
                mb / median(ssh_page_data));
    std::printf("  ssh -tt                   %8.1f\n", t_openssh);
    std::printf("  pty_start, exec cat typed %8.1f\n", t_pty);
    std::printf("  script (raw pty)          %8.1f\n", t_script);
    std::printf("  ratio ssh_start / ssh -tt: %s (target at least 0.90)\n",
                ratio_text(t_ssh, t_openssh).c_str());
    std::printf("  ratio pty_start / script:  %s (target at least 0.90)\n",
                ratio_text(t_pty, t_script).c_str());

    // Ctrl-C to prompt, sessions alternating between the page and the programs on pipes.
    std::vector<std::string> openssh_shell = ssh;
    openssh_shell.insert(openssh_shell.begin() + 1, "-tt");
    const std::vector<std::string> script_shell = {"script", "-q", "-c", "bash", "/dev/null"};
    std::vector<double> cc_ssh, cc_openssh, cc_ssh_slow, cc_pty, cc_script, slow_leads, slow_held;
    std::vector<double> echo_ssh, echo_openssh, echo_pty, echo_script;
    const auto add = [](std::vector<double>& to, const Json& times) {
        for (double t : times) to.push_back(t);
    };
    for (int s = 0; s < sessions; ++s) {
        auto fast =
            pager.run(Json{{"op", "ctrlc"}, {"kind", "ssh"}, {"rate", 0}, {"presses", presses}},
                      std::chrono::seconds(180));
        auto theirs = piped_ctrlc(openssh_shell, presses, echo_openssh);
        auto slow =
            pager.run(Json{{"op", "ctrlc"}, {"kind", "ssh"}, {"rate", 20e6}, {"presses", presses}},
                      std::chrono::seconds(300));
        auto local =
            pager.run(Json{{"op", "ctrlc"}, {"kind", "pty"}, {"rate", 0}, {"presses", presses}},
                      std::chrono::seconds(180));
        auto scripted = piped_ctrlc(script_shell, presses, echo_script);
        if (!fast || !theirs || !slow || !local || !scripted) {
            std::fprintf(stderr, "bench_term: a Ctrl-C session failed\n%s\n", app.output().c_str());
            return 1;
        }
        add(cc_ssh, (*fast)["times"]);
        add(echo_ssh, (*fast)["echoes"]);
        add(echo_pty, (*local)["echoes"]);
        add(cc_openssh, *theirs);
        add(cc_ssh_slow, (*slow)["times"]);
        add(slow_leads, (*slow)["leads"]);
        add(slow_held, (*slow)["held"]);
        add(cc_pty, (*local)["times"]);
        add(cc_script, *scripted);
    }
    pager.finish();
    std::printf("Ctrl-C to prompt with yes running, median of %zu presses (ms):\n", cc_ssh.size());
    std::printf("  ssh_input, page acknowledging on arrival  %8.2f\n", median(cc_ssh));
    std::printf("  OpenSSH client on pipes                   %8.2f\n", median(cc_openssh));
    std::printf("  ssh_input, page acknowledging at 20 MB/s  %8.2f\n", median(cc_ssh_slow));
    std::printf(
        "    (yes delivered %.1f MB/s before the press; at most %.0f bytes unacknowledged)\n",
        median(slow_leads),
        slow_held.empty() ? 0.0 : *std::max_element(slow_held.begin(), slow_held.end()));
    std::printf("  pty_input, page acknowledging on arrival  %8.2f\n", median(cc_pty));
    std::printf("  script on pipes                           %8.2f\n", median(cc_script));
    std::printf(
        "idle round trip of a typed command, median (ms): ssh %.2f, OpenSSH %.2f, "
        "pty %.2f, script %.2f\n",
        median(echo_ssh), median(echo_openssh), median(echo_pty), median(echo_script));
    std::printf("  ratio ssh_input / OpenSSH: %s (target at most 1.50)\n",
                ratio_text(median(cc_ssh), median(cc_openssh)).c_str());
    std::printf("  ratio pty_input / script:  %s (target at most 1.50)\n",
                ratio_text(median(cc_pty), median(cc_script)).c_str());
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
