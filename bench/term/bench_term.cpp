// Terminal and command output through the real executable and its bridge, beside the programs a
// user would compare it with, in one run (SSH against the same sshd):
//   - keys: the echo of one typed key, 200 keys one after another (the next as soon as the echo
//     of the last is in the page) and 200 keys at typing speed, in `ssh_start` and `pty_start`
//     shells, beside OpenSSH's client under a pty and `script` on pipes; median, p99 and mean
//     (the page's clock counts whole ms, which the mean averages out), and the clock's step;
//   - cat: 100 MiB of text through `ssh_start` running `cat FILE` and `pty_start` with
//     `exec cat FILE` typed, until the last byte is in the page (which acknowledges as the
//     interface's terminal tabs do), beside `ssh -tt … 'cat FILE' >/dev/null` and `script -qfc 'cat
//     FILE'`, interleaved round by round, medians;
//   - Ctrl-C to prompt: `yes` running in the shell, one 0x03 through `ssh_input` or
//     `pty_input`, time until the prompt arrives, beside OpenSSH's client and script driven
//     the same way through pipes; and the SSH case once more with a page that acknowledges at
//     20 MB/s;
//   - exec: 20 MB of command output through `exec_local` and `exec_ssh` until the call has
//     answered and every byte is in the page, beside `sh -c 'cat FILE'` and `ssh host cat FILE`
//     whose output this program reads from a pipe.
//
//   bench_term [--smoke] [--only SECTION,...]
//     --smoke: small files and few rounds, only checks that it all runs
//     --only:  some of keys, cat, ctrlc, exec (default: all)
// Every row prints ours, the peer's and their ratio (ours / theirs, as time).
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/app_process.hpp"
#include "e2e/page_server.hpp"
#include "support/sshd_fixture.hpp"
#include "support/temp_dir.hpp"

// Passed to posix_spawnp, so the TERM and HOME that main sets reach the children started by spawn.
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
// The keys typed: a letter, then DEL, so that the line never grows and DEL always has a letter
// to take away. What each one's echo holds: the letter, or the backspace that starts readline's
// erase.
constexpr char kKeys[2] = {'x', '\x7f'};
// Indexed together with kKeys by i % 2, and mirrored by KEYS and ECHO_OF in the page. Both key
// counts in use are even: 200 keys are 100 letters and 100 DELs, so the line is empty again when
// exit is typed after them.
constexpr char kEchoOf[2] = {'x', '\b'};
// Typing speed: a key every so many milliseconds.
constexpr int kTypingSpacingMs = 20;

// The measuring page: it waits for steps the harness publishes at /step/N and reports each
// result to /report.
constexpr const char* kPage = R"html(<!doctype html><html><body><script>
const T = window.__TOLVARIN__;
const LOGIN = { addr: '__ADDR__', user: '__USER__', keypath: '__KEY__' };
const PROMPT = '__PROMPT__';
const KEYS = ['x', '\x7f'], ECHO_OF = ['x', '\b'];
const report = v => fetch('/report', { method: 'POST', body: JSON.stringify(v) });
const sleep = ms => new Promise(r => setTimeout(r, ms));
const until = async (cond, ms, what) => { const end = performance.now() + ms;
  while (!cond()) {
    if (performance.now() > end) throw new Error('timed out' + (what ? ': ' + what() : ''));
    await sleep(1);
  } };
// The value of `promise`, or an error once `ms` passed first.
const TIMED_OUT = Symbol('timed out');
const limited = async (promise, ms, what) => { let timer;
  const r = await Promise.race([promise, new Promise(r => { timer = setTimeout(() => r(TIMED_OUT), ms); })]);
  clearTimeout(timer);
  if (r === TIMED_OUT) throw new Error('timed out: ' + what);
  return r; };
const enc = new TextEncoder();
// The two kinds of terminal: their commands' prefix and the arguments that open one.
const KINDS = {
  ssh: { prefix: 'ssh',
         open: (id, ch, cmd) => ({ id, ...LOGIN, rows: 24, cols: 80, ...(cmd ? { cmd } : {}), ch }) },
  pty: { prefix: 'pty', open: (id, ch) => ({ id, shell: 'bash', rows: 24, cols: 80, ch }) },
};
const input = (kind, id, text) =>
  T.invoke(kind.prefix + '_input', enc.encode(text), { headers: { TermId: id } });

// Acknowledges as the interface's terminal tabs do (assets/terminal.js): gathered until
// 256 KiB are owed or 20 ms after the first byte owed.
function interfaceAcker(kind, id) {
  let owed = 0, timer = 0;
  const flush = () => { clearTimeout(timer); timer = 0; const n = owed; owed = 0;
    if (n) T.invoke(kind.prefix + '_ack', { id, ack: n }).catch(() => {}); };
  return {
    got(n) { owed += n; if (owed >= 256 * 1024) flush(); else if (!timer) timer = setTimeout(flush, 20); },
    stop() { flush(); },
  };
}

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

// A shell in a terminal of `kind` whose output the caller watches for texts: `seen(text)`
// resolves with the time the message holding it arrived (the time the page had it).
async function shell(kind, id, ack) {
  const dec = new TextDecoder();
  let messages = 0, count = 0, tail = '', waiter = null;
  const ch = new T.Channel(m => {
    if (!(m instanceof Uint8Array)) return;
    const at = performance.now();
    ++messages;
    count += m.length;
    ack.got(m.length);
    if (!waiter) return;
    const text = tail + dec.decode(m, { stream: true });
    if (text.includes(waiter.want)) { const w = waiter; waiter = null; w.done(at); return; }
    tail = text.slice(-16);
  });
  const s = {
    started: T.invoke(kind.prefix + '_start', kind.open(id, ch)),
    count: () => count,
    seen: want => new Promise(done => { tail = ''; dec.decode(); waiter = { want, done }; }),
  };
  await until(() => messages > 0, 20000, () => 'no ready marker');
  const prompt = s.seen(PROMPT);
  await input(kind, id, '__SET_PROMPT__');
  await limited(prompt, 20000, 'prompt');
  return s;
}

// `cat FILE` in a terminal: run as the SSH command, or typed into a local shell as
// `exec cat FILE` so that the shell ends with it. Timed from the call (SSH) or the typed line
// (local) until the whole file has arrived and the call has resolved.
async function cat(step) {
  const kind = KINDS[step.kind];
  const id = step.kind + 'cat' + step.n;
  const ack = interfaceAcker(kind, id);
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
  ack.stop();
  return { secs: (end - t0) / 1000, dataSecs: (end - first) / 1000, bytes, messages };
}

// The page's clock: the smallest step performance.now() takes while it is read for 50 ms.
function clockStep() {
  let step = Infinity, last = performance.now();
  for (const end = last + 50; last < end;) {
    const t = performance.now();
    if (t > last) { step = Math.min(step, t - last); last = t; }
  }
  return step;
}

// One key at a time, each timed from the call until its echo is in the page. The call is not
// awaited, as a terminal does not await it either. `spacing` 0: the next key as soon as the
// echo is in; else a key every `spacing` ms.
async function keys(step) {
  const kind = KINDS[step.kind];
  const id = step.kind + 'keys' + step.n;
  const s = await shell(kind, id, acker(kind, id, 0));
  // The bridge alone: a call that does nothing on a live terminal, answered.
  const calls = [];
  for (let i = 0; i < step.keys; i++) {
    const t0 = performance.now();
    await T.invoke(kind.prefix + '_ack', { id, ack: 0 });
    calls.push(performance.now() - t0);
  }
  const echoes = [];
  let next = performance.now();
  for (let i = 0; i < step.keys; i++) {
    if (step.spacing) { next += step.spacing; const wait = next - performance.now();
      if (wait > 0) await sleep(wait); }
    const echo = s.seen(ECHO_OF[i % 2]);
    const t0 = performance.now();
    input(kind, id, KEYS[i % 2]).catch(() => {});
    echoes.push(await limited(echo, 10000, 'echo of key ' + i) - t0);
  }
  await input(kind, id, 'exit\n');
  await s.started;
  return { echoes, calls, clockStep: clockStep() };
}

async function ctrlc(step) {
  const kind = KINDS[step.kind];
  const id = step.kind + 'cc' + step.n;
  const ack = acker(kind, id, step.rate);
  const s = await shell(kind, id, ack);
  const times = [], leads = [], held = [], after = [];
  for (let i = 0; i < step.presses; i++) {
    const before = s.count(), lead0 = performance.now();
    await input(kind, id, 'yes\n');
    await until(() => s.count() - before >= __YES_LEAD__, 60000,
                () => `yes lead, received ${s.count() - before}, ${ack.stats()}`);
    // What `yes` delivered while leading up to the press (MB/s), and what the page still held
    // unacknowledged at the press.
    leads.push((s.count() - before) / 1000 / (performance.now() - lead0));
    held.push(ack.pending());
    const prompt = s.seen(PROMPT);
    const atPress = s.count();
    const t0 = performance.now();
    await input(kind, id, '\x03');
    times.push(await limited(prompt, 60000, 'prompt after Ctrl-C') - t0);
    // What still came between the press and the prompt.
    after.push(s.count() - atPress);
  }
  await input(kind, id, 'exit\n');
  await s.started;
  ack.stop();
  return { times, leads, held, after };
}

// A command's output through exec_local or exec_ssh, from the call until it has answered and
// every byte is in the page.
async function exec(step) {
  let bytes = 0, first = 0;
  const ch = new T.Channel(m => {
    if (!(m instanceof Uint8Array)) return;
    if (!first) first = performance.now();
    bytes += m.length;
  });
  const cmd = 'cat ' + step.file;
  const t0 = performance.now();
  const code = step.kind === 'ssh'
    ? await T.invoke('exec_ssh', { id: 'exec' + step.n, ...LOGIN, cmd, ch })
    : await T.invoke('exec_local', { cmd, ch });
  await T.__pull();
  await until(() => bytes >= step.expect, 30000, () => `received ${bytes}`);
  const end = performance.now();
  return { secs: (end - t0) / 1000, dataSecs: (end - first) / 1000, bytes, code };
}

const STEPS = { cat, keys, ctrlc, exec };
async function main() {
  await report({ ready: true });
  for (let n = 0; ; n++) {
    let step;
    for (;;) { const r = await fetch('/step/' + n, { cache: 'no-store' });
      if (r.ok) { step = await r.json(); break; } await sleep(5); }
    if (step.op === 'done') return;
    try { await report({ n, ...(await STEPS[step.op](step)) }); }
    catch (e) { await report({ n, error: String(e) }); }
  }
}
main().catch(e => report({ error: String(e) }));
</script></body></html>)html";

// Every search starts again at the beginning of the text, so `to` must not contain `from`, or the
// loop would not end.
void replace_all(std::string& text, std::string_view from, const std::string& to) {
    for (std::size_t at; (at = text.find(from)) != std::string::npos;) {
        text.replace(at, from.size(), to);
    }
}

// Sorts its own copy, so callers can go on using their samples in the order taken. An even count
// averages the two middle values: 1, 2, 3 and 10 give 2.5. No samples give 0.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// The value that 99 of 100 samples do not exceed (nearest rank).
double p99(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    // With 200 samples the rank is 198, so index 197 is returned, the third largest. With the 10
    // samples of a smoke run the rank is ceil(9.9) = 10, which is simply the largest.
    const auto rank = static_cast<std::size_t>(std::ceil(0.99 * static_cast<double>(v.size())));
    return v[std::max<std::size_t>(rank, 1) - 1];
}

double mean(const std::vector<double>& v) {
    if (v.empty()) return 0;
    double sum = 0;
    for (const double x : v) sum += x;
    return sum / static_cast<double>(v.size());
}

// The empty case is caught first because max_element would return the end iterator, which must not
// be dereferenced.
double largest(const std::vector<double>& v) {
    return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

// Milliseconds with their fraction, from the steady clock, so a change of the system time during a
// run does not disturb a sample.
double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// A peer time of zero prints 0.00 instead of dividing by it.
std::string ratio_text(double ours, double theirs) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", theirs > 0 ? ours / theirs : 0.0);
    return buf;
}

// A child with its standard input on `in` and its output on `out`; standard error stays ours.
pid_t spawn(const std::vector<std::string>& argv, int in, int out) {
    // The descriptors handed in by this program are close-on-exec, but the copies dup2 makes on 0
    // and 1 are not. The child therefore keeps just these two and holds no stray pipe end that
    // would delay an end of file.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    std::vector<char*> args;
    // posix_spawnp wants pointers to non-const char but does not write through them. They point
    // into `argv`, which outlives the call.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawnp reports failure through its return value, and the content of pid is then not to
    // be relied on, so it is set to -1, which run_timed and run_drained test for.
    if (::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Reaps the child and folds both ways of ending into one number, as a shell does: the exit code,
// or 128 plus the signal, so a child ended by SIGKILL (9) gives 137. A wait interrupted by a
// signal is taken up again.
int wait_child(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Owns both ends of a pipe; -1 marks an end that is not open. Whoever closes an end by hand must
// set it to -1, or the destructor would close that number again, which by then may belong to
// another descriptor.
struct Pipe {
    int r = -1, w = -1;
    Pipe() {
        int fds[2];
        // Close-on-exec keeps the ends out of children; spawn passes on the ones a child is meant
        // to have.
        if (::pipe2(fds, O_CLOEXEC) == 0) {
            r = fds[0];
            w = fds[1];
        }
    }
    ~Pipe() {
        if (r >= 0) ::close(r);
        if (w >= 0) ::close(w);
    }
    // A copy would close the same two descriptors a second time.
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
};

// Runs `argv` with output to /dev/null and an open pipe as input that never delivers a byte
// (no end of file that could end the remote side early); the wall time in seconds, or nothing
// when it failed.
std::optional<double> run_timed(const std::vector<std::string>& argv) {
    // Stays in scope until the child has been waited for, which is what keeps the write end open
    // and the child's input without an end.
    Pipe input;
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    // Started before the spawn, so the time includes starting the program and, for ssh, connecting
    // and logging in. The page's SSH case is likewise timed from the call that opens the
    // connection.
    const auto t0 = Clock::now();
    const pid_t pid = spawn(argv, input.r, null_fd);
    ::close(null_fd);
    if (pid < 0) return std::nullopt;
    const int code = wait_child(pid);
    // Read right after the child is reaped, before the exit code is looked at or anything is
    // printed.
    const double secs = ms_since(t0) / 1000;
    if (code != 0) {
        std::fprintf(stderr, "bench_term: %s exited with %d\n", argv[0].c_str(), code);
        return std::nullopt;
    }
    return secs;
}

// What one run of a command on a pipe gave. The page's exec step reports the same two spans as
// secs and dataSecs.
struct Drained {
    double secs = 0;       // from the start until the output ended and the program exited
    double data_secs = 0;  // from the first byte until the output ended
    std::size_t bytes = 0;
};

// Runs `argv` with its output on a pipe that this program reads to its end in 64 KiB reads,
// as a reader of a command's output would.
std::optional<Drained> run_drained(const std::vector<std::string>& argv) {
    Pipe input, output;
    const auto t0 = Clock::now();
    const pid_t pid = spawn(argv, input.r, output.w);
    ::close(output.w);
    // The parent's write end had to be closed, since the reads below see an end of file only when
    // no writer is left. The -1 tells Pipe's destructor that it is gone.
    output.w = -1;
    if (pid < 0) return std::nullopt;
    Drained d;
    std::optional<Clock::time_point> first;
    std::vector<char> buf(65536);
    // An interrupted read is repeated. End of file and read errors both end the loop, and the exit
    // code and the caller's check of the byte count decide whether the run is valid.
    for (;;) {
        const ssize_t n = ::read(output.r, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (!first) first = Clock::now();
        d.bytes += static_cast<std::size_t>(n);
    }
    // Taken before waiting for the child, so the data phase leaves out the time the program needs
    // to exit; secs, taken after the wait, includes it.
    const double data_ms = first ? ms_since(*first) : 0;
    const int code = wait_child(pid);
    d.secs = ms_since(t0) / 1000;
    d.data_secs = data_ms / 1000;
    if (code != 0) {
        std::fprintf(stderr, "bench_term: %s exited with %d\n", argv[0].c_str(), code);
        return std::nullopt;
    }
    return d;
}

// A shell behind a terminal that a program carries (OpenSSH's client, script), driven the way
// the page drives a terminal: through pipes, or from the master side of a pty of its own.
class PeerShell {
  public:
    // Pipes suits programs that make a terminal of their own (script, or ssh with -tt). Pty also
    // puts the program itself on a terminal, as when a user runs it.
    enum class Via { Pipes, Pty };

    // Starts the program and settles which descriptors read_until and write use. With pipes those
    // are two different ends; on a pty the master serves both directions. Nothing is read or
    // written here, so start() has to come next.
    PeerShell(const std::vector<std::string>& argv, Via via) {
        if (via == Via::Pipes) {
            pid_ = spawn(argv, to_.r, from_.w);
            ::close(from_.w);
            // With the parent's copy of the write end closed, reads report the end of the output
            // once the program and its children are gone.
            from_.w = -1;
            read_fd_ = from_.r;
            write_fd_ = to_.w;
            return;
        }
        // The same 24 by 80 that the page asks for when it opens its terminals.
        winsize size{};
        size.ws_row = 24;
        size.ws_col = 80;
        int master = -1;
        // Built before the fork, so the child has nothing left to do but exec.
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // Returns in both processes: 0 in the child, whose standard streams are now the terminal,
        // and the child's id in the parent. A child that cannot exec leaves with 127, as a shell
        // reports a missing command.
        pid_ = ::forkpty(&master, nullptr, nullptr, &size);
        if (pid_ == 0) {
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
        master_ = master;
        read_fd_ = write_fd_ = master;
    }
    // Ends a program that finish() has not already reaped, as happens when a measurement returns
    // early. finish() sets pid_ to -1, so an id that has been waited for, and may since belong to
    // another process, is not signalled here.
    ~PeerShell() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            (void)wait_child(pid_);
        }
        if (master_ >= 0) ::close(master_);
    }
    PeerShell(const PeerShell&) = delete;
    PeerShell& operator=(const PeerShell&) = delete;

    // A partial write counts as failure. The texts sent are at most one short command line, so
    // they normally go out in one piece.
    bool write(std::string_view text) {
        return ::write(write_fd_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
    // Reads until `stop(buffered tail, bytes so far)` holds, at most `limit`.
    template <class Stop>
    bool read_until(Stop stop, std::chrono::milliseconds limit) {
        // One deadline for the whole call, so output that keeps trickling in cannot extend the
        // limit.
        const auto end = Clock::now() + limit;
        // Starts empty on every call: whatever the previous call read beyond its match is
        // forgotten, so a wait can only be satisfied by bytes read after it began.
        std::string tail;
        std::size_t total = 0;
        last_total_ = 0;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            if (left.count() <= 0) return false;
            pollfd p{read_fd_, POLLIN, 0};
            // A timeout or an interrupted poll goes back to the deadline check above, which is the
            // one place that gives up.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            const ssize_t n = ::read(read_fd_, buf_.data(), buf_.size());
            // Zero is the end of a pipe. On a pty, Linux reports an error instead once the other
            // side is closed, so both mean that the program's output is over.
            if (n <= 0) return false;
            total += static_cast<std::size_t>(n);
            last_total_ = total;
            tail.append(buf_.data(), static_cast<std::size_t>(n));
            if (stop(std::string_view(tail), total)) return true;
            // Keeps the last 6 bytes, the length of the prompt, so a prompt split between reads is
            // still found: @@P at the end of one and R@@ at the start of the next. Texts waited
            // for must not be longer than the prompt. The rest is dropped, so megabytes of yes
            // output are not searched again and again.
            if (tail.size() > kPrompt.size()) tail.erase(0, tail.size() - kPrompt.size());
        }
    }
    // Matches text anywhere in the kept tail plus the newest read, and ignores the byte count.
    bool wait_for(std::string_view text, std::chrono::milliseconds limit) {
        return read_until(
            [text](std::string_view t, std::size_t) { return t.find(text) != t.npos; }, limit);
    }
    bool wait_prompt(std::chrono::milliseconds limit) { return wait_for(kPrompt, limit); }
    // Bytes the last read_until took.
    [[nodiscard]] std::size_t last_total() const { return last_total_; }
    // Must succeed before anything is measured, because wait_prompt recognises only the prompt set
    // here. The line can be sent before the shell is ready: it waits in the terminal's input until
    // the shell reads it.
    bool start(const std::string& what) {
        if (!write(kSetPrompt) || !wait_prompt(std::chrono::seconds(20))) {
            std::fprintf(stderr, "bench_term: %s: no prompt\n", what.c_str());
            return false;
        }
        return true;
    }
    // Reads on after exit with a condition that is never met, so it returns at the end of the
    // output or after 10 seconds. Draining keeps the program from blocking on a full pipe while it
    // is waited for.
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
    int master_ = -1;
    int read_fd_ = -1, write_fd_ = -1;
    pid_t pid_ = -1;
    std::size_t last_total_ = 0;
    // One 64 KiB buffer for the object's lifetime, so no read allocates it within a timed stretch.
    std::vector<char> buf_ = std::vector<char>(65536);
};

// Echo times of `count` keys typed into the peer (ms), as the page types them.
std::optional<std::vector<double>> peer_keys(const std::vector<std::string>& argv,
                                             PeerShell::Via via, int count, int spacing_ms) {
    PeerShell shell(argv, via);
    if (!shell.start(argv[0])) return std::nullopt;
    std::vector<double> echoes;
    // Due times are advanced from a fixed start and not from the last echo, so a slow echo does
    // not shift the later keys: at 20 ms spacing key i is due 20 * (i + 1) ms after the start. A
    // key whose time has already passed is sent at once. The page schedules its keys in the same
    // way.
    auto next = Clock::now();
    for (int i = 0; i < count; ++i) {
        if (spacing_ms > 0) {
            next += std::chrono::milliseconds(spacing_ms);
            std::this_thread::sleep_until(next);
        }
        const auto t0 = Clock::now();
        // The explicit length of 1 is needed because the key arrays have no terminating zero. The
        // next key is not sent before this echo has been read, so an echo cannot be credited to
        // the wrong key.
        if (!shell.write(std::string_view(&kKeys[i % 2], 1)) ||
            !shell.wait_for(std::string_view(&kEchoOf[i % 2], 1), std::chrono::seconds(10))) {
            std::fprintf(stderr, "bench_term: %s: no echo of key %d\n", argv[0].c_str(), i);
            return std::nullopt;
        }
        echoes.push_back(ms_since(t0));
    }
    (void)shell.finish();
    return echoes;
}

// One entry in each list per press, in the same order; times are in milliseconds.
struct PeerCtrlC {
    std::vector<double> times;
    std::vector<double> after;  // bytes that came between the press and the prompt
};

// The Ctrl-C times of `presses` presses with yes running.
std::optional<PeerCtrlC> peer_ctrlc(const std::vector<std::string>& argv, int presses) {
    PeerShell shell(argv, PeerShell::Via::Pipes);
    if (!shell.start(argv[0])) return std::nullopt;
    PeerCtrlC r;
    for (int i = 0; i < presses; ++i) {
        if (!shell.write("yes\n")) return std::nullopt;
        // Counts from the start of this read, so each press gets its own lead of at least 1 MiB of
        // output.
        if (!shell.read_until([](std::string_view, std::size_t n) { return n >= kYesLead; },
                              std::chrono::seconds(20))) {
            std::fprintf(stderr, "bench_term: %s: no output from yes\n", argv[0].c_str());
            return std::nullopt;
        }
        // The clock starts before the write. Output still queued in the pipes has to be read
        // before the prompt is reached, so it is part of the time, as it is for the page.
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
        r.times.push_back(ms_since(t0));
        r.after.push_back(static_cast<double>(shell.last_total()));
    }
    (void)shell.finish();
    return r;
}

// The application, its page and the harness's side of the step protocol.
class PageRunner {
  public:
    // Keeps a reference only, so the server must outlive the runner.
    PageRunner(e2e::PageServer& dev) : dev_(dev) {}
    std::optional<Json> run(Json step, std::chrono::seconds limit) {
        // Numbers run from 0 without gaps because the page asks for /step/0, /step/1 and so on in
        // that order; a skipped number would leave it polling for ever.
        const int n = next_++;
        step["n"] = n;
        // Publishing is what starts the step: the page asks for this path again every 5 ms until
        // it is answered.
        dev_.add_page("/step/" + std::to_string(n), step.dump(), "application/json");
        std::optional<Json> found;
        (void)dev_.wait_reports(
            [&](const std::vector<std::string>& reports) {
                // Goes through the whole list it is given and picks the report by number. The
                // page's first report, which only says ready, has no n, reads as -1 and so matches
                // no step.
                for (const auto& r : reports) {
                    // With exceptions off, text that is not JSON gives a discarded value, which is
                    // no object and is passed over.
                    Json j = Json::parse(r, nullptr, false);
                    if (j.is_object() && j.value("n", -1) == n) {
                        found = std::move(j);
                        return true;
                    }
                }
                return false;
            },
            limit);
        // An error thrown within a step comes back as a report with its number, so it is known at
        // once instead of after the time limit. When the limit passes without a report, the empty
        // result is returned and the calling section prints the failure.
        if (found && found->contains("error")) {
            std::fprintf(stderr, "bench_term: page step %d failed: %s\n", n,
                         (*found)["error"].dump().c_str());
            return std::nullopt;
        }
        return found;
    }
    // Publishes the last step, which has no report.
    void finish() {
        dev_.add_page("/step/" + std::to_string(next_++), Json{{"op", "done"}}.dump(),
                      "application/json");
    }

  private:
    e2e::PageServer& dev_;
    int next_ = 0;
};

// Appends an array of numbers. The peers' vectors convert to Json implicitly, so their samples go
// through here as well.
void add(std::vector<double>& to, const Json& values) {
    for (double t : values) to.push_back(t);
}

// Makes `path` hold `bytes` bytes of base64 text in lines of 76 characters; its line count.
std::optional<std::size_t> make_text(const fs::path& path, std::size_t bytes) {
    // Base64 makes about 4/3 of its input, so the first head supplies more than enough and the
    // last one cuts to the exact size. That last head closes the pipe early, and the discarded
    // standard error keeps the complaints of the commands before it out of the output.
    const std::string make = "head -c " + std::to_string(bytes) +
                             " /dev/urandom 2>/dev/null | base64 2>/dev/null | head -c " +
                             std::to_string(bytes) + " > " + path.string();
    if (std::system(make.c_str()) != 0 || fs::file_size(path) != bytes) {
        std::fprintf(stderr, "bench_term: cannot write %s\n", path.c_str());
        return std::nullopt;
    }
    // Counts line feeds, not lines, as the cut usually falls inside the last line. A full line
    // takes 77 bytes: the 1 MiB smoke file holds 13617 line feeds, so 1048576 + 13617 = 1062193
    // bytes are expected from a terminal.
    std::size_t lines = 0;
    FILE* f = std::fopen(path.c_str(), "rb");
    std::vector<char> buf(1 << 20);
    std::size_t n;
    while (f && (n = std::fread(buf.data(), 1, buf.size(), f)) > 0) {
        lines += static_cast<std::size_t>(std::count(buf.data(), buf.data() + n, '\n'));
    }
    if (f) std::fclose(f);
    return lines;
}

// Deletes its files when it goes out of scope, also when setup gives up half-way. Removing a path
// that does not exist is no error, so paths can be listed before their files are made.
struct Removed {
    std::vector<fs::path> paths;
    ~Removed() {
        for (const auto& p : paths) fs::remove(p);
    }
};

struct Options {
    bool smoke = false;
    std::set<std::string> only;
    // An empty set stands for no --only option, and then every section runs.
    [[nodiscard]] bool runs(const std::string& section) const {
        return only.empty() || only.contains(section);
    }
};

// Holds everything the sections share: the sshd, the page server, the application and the two text
// files. setup() builds these in the order they depend on each other. Each section then alternates
// page steps with runs of the peer programs, gathers samples, and prints its rows only after its
// rounds have succeeded.
class Bench {
  public:
    explicit Bench(Options o) : o_(std::move(o)) {}

    // Returns 2 when setup fails and 1 when a section fails or the application does not end with
    // 0. Missing a printed goal does not change the result.
    int run() {
        if (!setup()) return 2;
        int rc = 0;
        if (o_.runs("keys") && !keys()) rc = 1;
        // After a failed section the rest are skipped, as the page may still be busy with the step
        // that failed.
        if (rc == 0 && o_.runs("cat") && !cat()) rc = 1;
        if (rc == 0 && o_.runs("ctrlc") && !ctrlc()) rc = 1;
        if (rc == 0 && o_.runs("exec") && !exec()) rc = 1;
        if (rc != 0) std::fprintf(stderr, "%s\n", app_->output().c_str());
        // Lets the page leave its polling loop before the application is told to end.
        pager_->finish();
        std::fflush(stdout);
        return app_->terminate(std::chrono::seconds(15)) == 0 ? rc : 1;
    }

  private:
    bool setup() {
        const std::string stem = "tolvarin-bench-term-" + std::to_string(::getpid());
        big_ = fs::path("/dev/shm") / (stem + "-cat");
        small_ = fs::path("/dev/shm") / (stem + "-exec");
        // Listed before the files are written, so a half-written one is removed too.
        removed_.paths = {big_, small_};
        // Memory-backed files, so the disk never limits a round.
        const std::size_t big_bytes = o_.smoke ? (1u << 20) : 100u * 1024 * 1024;
        // Decimal megabytes here, because the exec section reports MB, while the cat file above is
        // sized in MiB.
        const std::size_t small_bytes = o_.smoke ? 1'000'000 : 20'000'000;
        const auto lines = make_text(big_, big_bytes);
        if (!lines || !make_text(small_, small_bytes)) return false;
        // The pty turns every line feed into CR LF.
        big_expect_ = big_bytes + *lines;
        // exec uses no terminal, so its output has no added carriage returns and the expected
        // count is the plain file size.
        small_bytes_ = small_bytes;

        if (!sshd_.started()) {
            std::fprintf(stderr, "bench_term: sshd did not start (package openssh-server)\n");
            return false;
        }
        const fs::path known_hosts = dir_.path() / "known_hosts";
        sshd_.trust_in(known_hosts);
        // The destination comes last so that ssh_with can append a remote command after it. The
        // empty config file keeps settings of the account out of the comparison, and with strict
        // checking and batch mode a problem ends in an error, not in a question that would hang
        // the run.
        ssh_ = {"ssh",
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
                sshd_.key_path().string(),
                "-p",
                std::to_string(sshd_.port()),
                sshd_.user() + "@127.0.0.1"};

        // The placeholders are filled in a copy of the page. Those inside quoted script strings
        // take plain text; __YES_LEAD__ stands bare in an expression and must become a number.
        std::string page = kPage;
        replace_all(page, "__ADDR__", "127.0.0.1:" + std::to_string(sshd_.port()));
        replace_all(page, "__USER__", sshd_.user());
        replace_all(page, "__KEY__", sshd_.key_path().string());
        // This leaves __SET_PROMPT__ alone, which has only one underscore in front of PROMPT and
        // so does not match.
        replace_all(page, "__PROMPT__", std::string(kPrompt));
        // Lands in a single-quoted script string, so the quotes and the line feed must arrive
        // there as backslash escapes. Once the script has read them, the typed line is the same as
        // kSetPrompt.
        replace_all(page, "__SET_PROMPT__", "export PS1=\\'@@\\'\\'PR@@ \\'\\n");
        replace_all(page, "__YES_LEAD__", std::to_string(kYesLead));
        // The port must agree with the address given to the application below.
        dev_ = std::make_unique<e2e::PageServer>(1420);
        if (!dev_->ok()) {
            std::fprintf(stderr, "bench_term: cannot listen on 127.0.0.1:1420: %s\n",
                         dev_->error().c_str());
            return false;
        }
        // Has to be in place before the application starts, because the application loads it as
        // its page.
        dev_->add_page("/", page);
        const fs::path app_root = dir_.path() / "app";
        // The application gets a home of its own, so the host key is entered there as well, before
        // it is started.
        sshd_.trust_in(app_root / "home" / ".ssh" / "known_hosts");
        app_ = std::make_unique<e2e::AppProcess>(app_root, "http://127.0.0.1:1420/");
        // The page's script reports ready as its first act, so this also shows that it loaded and
        // can reach the server. Steps are published only after that.
        if (!dev_->wait_reports(
                [](const std::vector<std::string>& r) {
                    return std::any_of(r.begin(), r.end(), [](const std::string& s) {
                        return s.find("\"ready\"") != std::string::npos;
                    });
                },
                std::chrono::seconds(60))) {
            std::fprintf(stderr, "bench_term: the page did not start\n%s\n",
                         app_->output().c_str());
            return false;
        }
        pager_ = std::make_unique<PageRunner>(*dev_);
        return true;
    }

    [[nodiscard]] std::vector<std::string> ssh_with(std::initializer_list<std::string> flags,
                                                    std::optional<std::string> cmd) const {
        std::vector<std::string> argv = ssh_;
        argv.insert(argv.begin() + 1, flags);
        if (cmd) argv.push_back(*cmd);
        return argv;
    }

    // Gives the gap between the medians both in milliseconds and as a ratio; for times this short
    // the ratio alone can make a small gap look large.
    static void print_keys(const char* what, const std::vector<double>& ours,
                           const std::vector<double>& theirs, const char* peer) {
        std::printf(
            "  %-28s median %6.2f  p99 %6.2f  mean %5.2f   %-22s median %6.2f  p99 %6.2f  "
            "mean %5.2f   median +%.2f ms (ratio %s)\n",
            what, median(ours), p99(ours), mean(ours), peer, median(theirs), p99(theirs),
            mean(theirs), median(ours) - median(theirs),
            ratio_text(median(ours), median(theirs)).c_str());
    }

    bool keys() {
        const int count = o_.smoke ? 10 : 200;
        // The doubled -t makes ssh ask for a remote terminal even where its own input is not one.
        const auto openssh = ssh_with({"-tt"}, std::nullopt);
        const std::vector<std::string> script = {"script", "-q", "-c", "bash", "/dev/null"};
        // A clock that counts whole ms makes each sample of ours a whole number: their median
        // moves in steps of 1 ms, while their mean stays close to the true mean, the keys
        // falling at every phase of the clock's step.
        std::printf("echo of a typed key, %d keys each (ms):\n", count);
        // The first pass sends each key as soon as the last echo is in, the second at typing
        // speed, where the path has gone idle between keys.
        for (const int spacing : {0, kTypingSpacingMs}) {
            const auto step = [&](const char* kind) {
                return Json{{"op", "keys"}, {"kind", kind}, {"keys", count}, {"spacing", spacing}};
            };
            // The four measurements run one after another and not at once, so they do not compete
            // for the processor.
            auto ssh = pager_->run(step("ssh"), std::chrono::seconds(120));
            auto theirs = peer_keys(openssh, PeerShell::Via::Pty, count, spacing);
            auto pty = pager_->run(step("pty"), std::chrono::seconds(120));
            auto scripted = peer_keys(script, PeerShell::Via::Pipes, count, spacing);
            if (!ssh || !theirs || !pty || !scripted) {
                std::fprintf(stderr, "bench_term: a keys round failed\n");
                return false;
            }
            std::vector<double> ours_ssh, ours_pty;
            add(ours_ssh, (*ssh)["echoes"]);
            add(ours_pty, (*pty)["echoes"]);
            const std::string how =
                spacing ? "every " + std::to_string(spacing) + " ms" : std::string("back to back");
            std::printf(" keys %s:\n", how.c_str());
            print_keys("ssh_input -> page", ours_ssh, *theirs, "OpenSSH under a pty");
            print_keys("pty_input -> page", ours_pty, *scripted, "script on pipes");
            // Both kinds of terminal are put together here, as the call acknowledges 0 bytes and
            // the row is about the cost of a call through the bridge.
            std::vector<double> calls;
            add(calls, (*ssh)["calls"]);
            add(calls, (*pty)["calls"]);
            std::printf(
                "  (the bridge alone: a call that does nothing, answered: median %.2f, "
                "p99 %.2f, mean %.2f; the page's clock moves in steps of %.3f ms)\n",
                median(calls), p99(calls), mean(calls),
                (*ssh)["clockStep"].is_number() ? (*ssh)["clockStep"].get<double>() : 0.0);
        }
        return true;
    }

    // Times the whole file through the page and through the peers, each round running all four
    // variants once.
    bool cat() {
        const int rounds = o_.smoke ? 1 : 7;
        std::vector<double> ssh_page, ssh_page_data, pty_page, openssh, raw_pty, ssh_messages,
            pty_messages;
        const auto ssh_cat = ssh_with({"-tt"}, "cat " + big_.string());
        const std::vector<std::string> script = {"script", "-qfc", "cat " + big_.string(),
                                                 "/dev/null"};
        // big_expect_ counts the carriage returns the terminal adds. With the bare file size the
        // page would call the file complete before its end had arrived.
        const auto cat_step = [&](const char* kind) {
            return Json{
                {"op", "cat"}, {"kind", kind}, {"file", big_.string()}, {"expect", big_expect_}};
        };
        for (int r = 0; r < rounds; ++r) {
            auto ssh_round = pager_->run(cat_step("ssh"), std::chrono::seconds(120));
            auto openssh_round = run_timed(ssh_cat);
            auto pty_round = pager_->run(cat_step("pty"), std::chrono::seconds(120));
            auto script_round = run_timed(script);
            // Checked only after all four have run, so a single failure ends the section without
            // any row printed.
            if (!ssh_round || !openssh_round || !pty_round || !script_round) {
                std::fprintf(stderr, "bench_term: a throughput round failed\n");
                return false;
            }
            // These totals include the ready marker, and for pty_start the shell's first output
            // too, so they run slightly above the number of messages that carried the file.
            ssh_messages.push_back((*ssh_round)["messages"].get<double>());
            pty_messages.push_back((*pty_round)["messages"].get<double>());
            ssh_page.push_back((*ssh_round)["secs"].get<double>());
            // From the first byte of the file, so connecting and logging in are left out; this
            // shows how much of the SSH time is pure transfer.
            ssh_page_data.push_back((*ssh_round)["dataSecs"].get<double>());
            pty_page.push_back((*pty_round)["secs"].get<double>());
            openssh.push_back(*openssh_round);
            raw_pty.push_back(*script_round);
        }
        const double mib = static_cast<double>(fs::file_size(big_)) / (1024.0 * 1024.0);
        std::printf(
            "cat of %.1f MiB until the last byte is in the page, median of %d rounds (s):\n", mib,
            rounds);
        std::printf("  ssh_start                 %7.3f   (data phase only: %.3f)\n",
                    median(ssh_page), median(ssh_page_data));
        std::printf("  ssh -tt                   %7.3f\n", median(openssh));
        std::printf("    (messages to the page: ssh_start %.0f, pty_start %.0f)\n",
                    median(ssh_messages), median(pty_messages));
        std::printf("  pty_start, exec cat typed %7.3f\n", median(pty_page));
        std::printf("  script -qfc               %7.3f\n", median(raw_pty));
        // The goal is printed for the reader and not enforced: the section returns true whatever
        // the ratio is.
        std::printf("  time ratio ssh_start / ssh -tt:   %s (goal at most 1.00)\n",
                    ratio_text(median(ssh_page), median(openssh)).c_str());
        std::printf("  time ratio pty_start / script:    %s (goal at most 1.00)\n",
                    ratio_text(median(pty_page), median(raw_pty)).c_str());
        return true;
    }

    // Each session opens new shells for all five variants and presses Ctrl-C several times in
    // each, so both the spread within a shell and that between shells show up.
    bool ctrlc() {
        const int sessions = o_.smoke ? 1 : 3;
        const int presses = o_.smoke ? 2 : 5;
        const auto openssh_shell = ssh_with({"-tt"}, std::nullopt);
        const std::vector<std::string> script_shell = {"script", "-q", "-c", "bash", "/dev/null"};
        std::vector<double> cc_ssh, cc_openssh, cc_ssh_slow, cc_pty, cc_script, slow_leads,
            slow_held, after_ssh, after_pty, after_openssh, after_script;
        std::vector<double> session_ssh, session_pty;  // per session: ratio of the medians
        for (int s = 0; s < sessions; ++s) {
            // A rate of 0 makes the page acknowledge each message as it arrives; any other value
            // is in bytes per second.
            const auto step = [&](const char* kind, double rate) {
                return Json{{"op", "ctrlc"}, {"kind", kind}, {"rate", rate}, {"presses", presses}};
            };
            auto fast = pager_->run(step("ssh", 0), std::chrono::seconds(180));
            auto theirs = peer_ctrlc(openssh_shell, presses);
            // At 20e6 the page saves up an allowance of at most rate / 50, 400000 bytes, so a
            // pause does not turn into one large burst of acknowledgements. It gets a longer limit
            // because yes is held back by this rate.
            auto slow = pager_->run(step("ssh", 20e6), std::chrono::seconds(300));
            auto local = pager_->run(step("pty", 0), std::chrono::seconds(180));
            auto scripted = peer_ctrlc(script_shell, presses);
            if (!fast || !theirs || !slow || !local || !scripted) {
                std::fprintf(stderr, "bench_term: a Ctrl-C session failed\n");
                return false;
            }
            std::vector<double> f, l;
            add(f, (*fast)["times"]);
            add(l, (*local)["times"]);
            // One ratio per session, so that a single bad session shows as the worst and does not
            // vanish in the overall median. The tiny floor avoids a division by zero.
            session_ssh.push_back(median(f) / std::max(median(theirs->times), 1e-9));
            session_pty.push_back(median(l) / std::max(median(scripted->times), 1e-9));
            add(cc_ssh, (*fast)["times"]);
            add(after_ssh, (*fast)["after"]);
            add(cc_openssh, theirs->times);
            add(after_openssh, theirs->after);
            add(after_script, scripted->after);
            add(cc_ssh_slow, (*slow)["times"]);
            // The page divides bytes by 1000 and by milliseconds, which gives MB/s: 1048576 bytes
            // in 50 ms are about 21.
            add(slow_leads, (*slow)["leads"]);
            // Taken from the slow run alone, since a page that acknowledges on arrival holds
            // nothing back.
            add(slow_held, (*slow)["held"]);
            add(cc_pty, (*local)["times"]);
            add(after_pty, (*local)["after"]);
            add(cc_script, scripted->times);
        }
        // The count is sessions times presses, 15 in a full run.
        std::printf("Ctrl-C to prompt with yes running, median of %zu presses (ms):\n",
                    cc_ssh.size());
        std::printf(
            "  ssh_input, page acknowledging on arrival  %8.2f  (max %.2f; %.0f bytes "
            "arrived after the press, median)\n",
            median(cc_ssh), largest(cc_ssh), median(after_ssh));
        std::printf("  OpenSSH client on pipes                   %8.2f  (max %.2f; %.0f bytes)\n",
                    median(cc_openssh), largest(cc_openssh), median(after_openssh));
        std::printf("  ssh_input, page acknowledging at 20 MB/s  %8.2f\n", median(cc_ssh_slow));
        std::printf(
            "    (yes delivered %.1f MB/s before the press; at most %.0f bytes unacknowledged)\n",
            median(slow_leads), largest(slow_held));
        std::printf(
            "  pty_input, page acknowledging on arrival  %8.2f  (max %.2f; %.0f bytes "
            "arrived after the press, median)\n",
            median(cc_pty), largest(cc_pty), median(after_pty));
        std::printf("  script on pipes                           %8.2f  (max %.2f; %.0f bytes)\n",
                    median(cc_script), largest(cc_script), median(after_script));
        std::printf("  ratio ssh_input / OpenSSH: %s, worst session %.2f (goal at most 1.50)\n",
                    ratio_text(median(cc_ssh), median(cc_openssh)).c_str(), largest(session_ssh));
        std::printf("  ratio pty_input / script:  %s, worst session %.2f (goal at most 1.50)\n",
                    ratio_text(median(cc_pty), median(cc_script)).c_str(), largest(session_pty));
        return true;
    }

    // Compares the two exec calls with the same commands run directly, whose output run_drained
    // reads to its end.
    bool exec() {
        const int rounds = o_.smoke ? 1 : 7;
        std::vector<double> local, local_data, ssh, ssh_data, sh, sh_data, openssh, openssh_data;
        const std::vector<std::string> sh_cat = {"sh", "-c", "cat " + small_.string()};
        // Without -tt there is no remote terminal, so the bytes arrive unchanged and can be
        // compared with the file size below.
        const auto ssh_cat = ssh_with({}, "cat " + small_.string());
        const auto step = [&](const char* kind) {
            return Json{{"op", "exec"},
                        {"kind", kind},
                        {"file", small_.string()},
                        {"expect", small_bytes_}};
        };
        for (int r = 0; r < rounds; ++r) {
            // The page takes the SSH route only for the kind ssh; anything else, such as local
            // here, goes to exec_local.
            auto ours_local = pager_->run(step("local"), std::chrono::seconds(120));
            auto theirs_local = run_drained(sh_cat);
            auto ours_ssh = pager_->run(step("ssh"), std::chrono::seconds(120));
            auto theirs_ssh = run_drained(ssh_cat);
            // The peers' byte counts must match exactly, so a shortened output cannot pass as a
            // fast round. The page checks its own side by waiting until at least that many bytes
            // are in.
            if (!ours_local || !theirs_local || !ours_ssh || !theirs_ssh ||
                theirs_local->bytes != small_bytes_ || theirs_ssh->bytes != small_bytes_) {
                std::fprintf(stderr, "bench_term: an exec round failed\n");
                return false;
            }
            // secs runs from the call to its answer with all bytes in the page, which stands
            // against the peer's time including its exit; dataSecs starts at the first byte on
            // both sides.
            local.push_back((*ours_local)["secs"].get<double>());
            local_data.push_back((*ours_local)["dataSecs"].get<double>());
            ssh.push_back((*ours_ssh)["secs"].get<double>());
            ssh_data.push_back((*ours_ssh)["dataSecs"].get<double>());
            sh.push_back(theirs_local->secs);
            sh_data.push_back(theirs_local->data_secs);
            openssh.push_back(theirs_ssh->secs);
            openssh_data.push_back(theirs_ssh->data_secs);
        }
        std::printf(
            "%.0f MB of command output until the call answered with every byte in the "
            "page, median of %d rounds (s; data phase in brackets):\n",
            static_cast<double>(small_bytes_) / 1e6, rounds);
        std::printf("  exec_local  %7.3f (%.3f)   sh alone     %7.3f (%.3f)   ratio %s\n",
                    median(local), median(local_data), median(sh), median(sh_data),
                    ratio_text(median(local), median(sh)).c_str());
        std::printf("  exec_ssh    %7.3f (%.3f)   OpenSSH      %7.3f (%.3f)   ratio %s\n",
                    median(ssh), median(ssh_data), median(openssh), median(openssh_data),
                    ratio_text(median(ssh), median(openssh)).c_str());
        std::printf("  (goal: ratio at most 3.00)\n");
        return true;
    }

    Options o_;
    fs::path big_, small_;
    Removed removed_;
    // Bytes the page waits for: the cat file as it comes out of a terminal, and the exec file as
    // it is on disk.
    std::size_t big_expect_ = 0, small_bytes_ = 0;
    testing::SshLogin sshd_;
    testing::TempDir dir_;
    std::vector<std::string> ssh_;
    std::unique_ptr<e2e::PageServer> dev_;
    std::unique_ptr<e2e::AppProcess> app_;
    // Declared last and so destroyed first, since it refers to *dev_. Next go the application, the
    // server it loads from and the directory it lives in, and the text files go near the end, so
    // keep this order when adding members.
    std::unique_ptr<PageRunner> pager_;
};

}  // namespace

int main(int argc, char** argv) {
    Options o;
    // A copy of the arguments as given, for starting this program again below.
    std::vector<std::string> forwarded;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        forwarded.emplace_back(a);
        if (a == "--smoke") {
            o.smoke = true;
        } else if (a == "--only" && i + 1 < argc) {
            // Takes the list as the next argument. With --only as the last argument the condition
            // above fails and the usage text is printed.
            forwarded.emplace_back(argv[++i]);
            std::string list = argv[i];
            // Cuts the list at its commas. For keys,cat the first round finds the comma at 4 and
            // adds keys; the second starts at 5, finds none, takes the end at 8 and adds cat; then
            // at is 9 and the loop stops.
            for (std::size_t at = 0; at <= list.size();) {
                const std::size_t comma = std::min(list.find(',', at), list.size());
                o.only.insert(list.substr(at, comma - at));
                at = comma + 1;
            }
        } else {
            std::fprintf(stderr, "usage: bench_term [--smoke] [--only keys,cat,ctrlc,exec]\n");
            return 2;
        }
    }
    const char* display = std::getenv("DISPLAY");
    // The variable marks a process that was already started again. Without it, a second start that
    // still had no display would go on starting itself for ever.
    if ((!display || !*display) && !std::getenv("BENCH_TERM_NO_XVFB")) {
        // No display: run again under a private X server and session bus.
        ::setenv("BENCH_TERM_NO_XVFB", "1", 1);
        // The -a lets xvfb-run pick a free display number, so a server already running on the
        // usual one does not matter.
        std::vector<char*> args = {const_cast<char*>("dbus-run-session"), const_cast<char*>("--"),
                                   const_cast<char*>("xvfb-run"), const_cast<char*>("-a"), argv[0]};
        // The pointers lead into forwarded, which must not change between here and the exec.
        for (auto& f : forwarded) args.push_back(f.data());
        args.push_back(nullptr);
        ::execvp("dbus-run-session", args.data());
        // Reached only if the exec failed, as a successful one does not return.
        std::fprintf(stderr, "bench_term: no display, and xvfb-run cannot be started\n");
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    // The peers' shells get the terminal type that the application's terminals have.
    ::setenv("TERM", "xterm-256color", 1);
    // And an empty home: the account's start-up files may run tools that take a shared lock,
    // and a peer shell ended mid-way would leave it held for every later shell of the account.
    testing::TempDir home;
    ::setenv("HOME", home.path().c_str(), 1);
    // TERM and HOME have to be set by now, because children take the environment as it is when
    // they start. The Bench object is destroyed at the end of this statement, before the home
    // directory is.
    return Bench(std::move(o)).run();
}
