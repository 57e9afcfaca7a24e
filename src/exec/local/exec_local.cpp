// g++ 12 reports asio's coroutine frame allocator as mismatched when frames are inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "exec/local/exec_local.hpp"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "exec/local/interpreter.hpp"
#include "platform/fd_io.hpp"
#include "platform/process.hpp"
#include "term/core/output_pump.hpp"

namespace tolvarin::exec::local {

namespace {

namespace asio = boost::asio;
using command::CommandCall;
using command::CommandError;
using command::CommandFailure;
using command::CommandResult;
using platform::Clock;
constexpr std::string_view kTarget = "tolvarin_desktop_lib::exec::local";
constexpr std::uint64_t kDefaultTimeout = 60;
// A limit beyond this is a deadline far in the future (about a century); larger values would
// overflow the clock.
constexpr std::uint64_t kLongestTimeout = 100ULL * 365 * 24 * 3600;
constexpr std::string_view kNulByte = "nul byte found in provided data";
// A signal's death is reported as a shell reports it.
constexpr int kSignalExitBase = 128;
// What a command ended at its time limit answers.
constexpr int kKilledAtLimit = 1;

CommandResult failure(CommandError e) {
    return std::unexpected(CommandFailure(std::move(e)));
}

CommandError step_failed(std::string_view step, std::string_view text) {
    return CommandError::internal_error(fmt::format("{}: {}", step, text));
}

CommandError step_failed(std::string_view step, const platform::SysError& e) {
    if (e.kind == platform::SysErrorKind::System)
        return step_failed(step, fmt::format("{} (os error {})", std::strerror(e.code), e.code));
    return step_failed(step, e.message());
}

// The read end of the command's pipe, waited for by the runtime's reactor and read without
// blocking (the nearest this system has to reading it like a file, with no thread held per
// read). Every read also stops at the run's deadline: from then on the reader delivers only
// what was waiting in the pipe at that moment and then reports the end, so that a process that
// inherited the pipe and keeps it open (or keeps writing) cannot hold the command past its
// limit.
class PipeReader final : public term::ByteReader {
  public:
    PipeReader(const asio::any_io_executor& executor, platform::OwnedFd fd,
               Clock::time_point deadline)
        : pipe_(executor, fd.release()), deadline_(deadline) {}

    asio::awaitable<term::ReadResult> read_some(std::span<std::byte> into,
                                                std::optional<term::Deadline> until) override {
        using namespace asio::experimental::awaitable_operators;
        for (;;) {
            auto now = try_read(into);
            if (now.error != asio::error::would_block) co_return now;
            const auto limit = until ? std::min(*until, deadline_) : deadline_;
            if (Clock::now() >= limit) {
                if (limit < deadline_)
                    co_return term::ReadResult{asio::error::operation_aborted, 0, true};
                continue;  // the run's deadline: try_read starts the drain
            }
            asio::steady_timer timer(pipe_.get_executor(), limit);
            auto first = co_await (pipe_.async_wait(asio::posix::descriptor_base::wait_read,
                                                    asio::as_tuple(asio::use_awaitable)) ||
                                   timer.async_wait(asio::as_tuple(asio::use_awaitable)));
            if (first.index() == 0) {
                auto [ec] = std::get<0>(first);
                if (ec) co_return term::ReadResult{ec, 0, false};
            }
        }
    }

    term::ReadResult try_read(std::span<std::byte> into) override {
        if (!draining_ && Clock::now() >= deadline_) {
            auto waiting = platform::bytes_waiting(pipe_.native_handle());
            if (!waiting) return failed(waiting.error());
            draining_ = true;
            left_ = *waiting;
        }
        if (draining_) {
            if (left_ == 0) return end();
            into = into.first(std::min(left_, into.size()));
        }
        auto got = platform::read_ready(pipe_.native_handle(), into);
        if (!got) {
            if (got.error().kind != platform::SysErrorKind::TimedOut) return failed(got.error());
            if (draining_) return end();
            return {asio::error::would_block, 0, false};
        }
        if (*got == 0) return end();
        if (draining_) left_ -= *got;
        return {{}, *got, false};
    }

  private:
    static term::ReadResult end() { return {asio::error::eof, 0, false}; }
    static term::ReadResult failed(const platform::SysError& e) {
        return {boost::system::error_code(e.code, boost::system::system_category()), 0, false};
    }

    asio::posix::stream_descriptor pipe_;
    Clock::time_point deadline_;
    bool draining_ = false;
    std::size_t left_ = 0;
};

struct Fields {
    std::string name;
    std::size_t cmd_len = 0;
    std::uint64_t timeout = kDefaultTimeout;
};

asio::awaitable<void> stream_output(Fields fields, shell::Channel ch, platform::OwnedFd pipe,
                                    Clock::time_point deadline) {
    PipeReader reader(co_await asio::this_coro::executor, std::move(pipe), deadline);
    term::Throttler throttler(term::kUnlimitedWindow,
                              fmt::format("{} `{}`", fields.name, fields.cmd_len));
    co_await term::OutputPump::run(reader, std::move(ch),
                                   fmt::format("{} command_len `{}`", fields.name, fields.cmd_len),
                                   std::move(throttler), std::nullopt);
    TLOG_INFO(kTarget, "{} process ended, command_len: {}, timeout: {}", fields.name,
              fields.cmd_len, fields.timeout);
}

using DoneChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, bool)>;

// An overlay that exec cannot pass: a NUL anywhere, or a name that would not read back as
// the same variable.
std::optional<CommandError> overlay_problem(const Overlay& overlay) {
    for (const auto& [name, value] : overlay) {
        if (name.find('\0') != std::string::npos || value.find('\0') != std::string::npos)
            return step_failed("spawn child", kNulByte);
        if (name.empty() || name.find('=') != std::string::npos)
            return step_failed("spawn child", "invalid environment variable name");
    }
    return std::nullopt;
}

int exit_code_of(const platform::ExitStatus& status) {
    return status.exited() ? status.code : kSignalExitBase + status.signal;
}

// Waits for the child's exit or the deadline; true when the child ended first.
asio::awaitable<std::expected<bool, platform::SysError>> wait_exit(platform::Process& child,
                                                                   Clock::time_point deadline) {
    if (!child.watched_by_pidfd()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            std::max(deadline - Clock::now(), Clock::duration::zero()));
        auto wait = [&child, left] { return child.wait(left); };
        auto ended = co_await runtime::run_blocking(std::move(wait));
        if (!ended) co_return std::unexpected(ended.error());
        co_return ended->has_value();
    }
    using namespace asio::experimental::awaitable_operators;
    auto executor = co_await asio::this_coro::executor;
    asio::posix::stream_descriptor exit_watch(executor, child.pidfd());
    asio::steady_timer timer(executor, deadline);
    auto first = co_await (exit_watch.async_wait(asio::posix::descriptor_base::wait_read,
                                                 asio::as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    (void)exit_watch.release();  // the Process owns the pidfd
    co_return first.index() == 0;
}

asio::awaitable<CommandResult> run(std::shared_ptr<CommandCall> call, std::string cmd,
                                   std::optional<std::uint64_t> timeout, shell::Channel ch,
                                   std::string name, std::optional<Overlay> overlay) {
    Fields fields{.name = std::move(name), .cmd_len = cmd.size()};
    fields.timeout = timeout.value_or(kDefaultTimeout);

    if (cmd.find('\0') != std::string::npos)
        co_return failure(step_failed("spawn child", kNulByte));
    if (overlay)
        if (auto problem = overlay_problem(*overlay)) co_return failure(std::move(*problem));

    auto places = call->try_state<InterpreterPlaces>();
    const auto interpreter =
        find_interpreter(overlay ? &*overlay : nullptr, places ? *places : InterpreterPlaces{});
    platform::SpawnOptions options;
    options.argv = command_argv(interpreter, cmd);
    if (overlay)
        for (const auto& [key, value] : *overlay) options.env.emplace_back(key, value);
    options.in = platform::Stdio::Null;
    options.out = platform::Stdio::Pipe;
    options.err = platform::Stdio::Out;
    auto start = [&options] { return platform::Process::spawn(options); };
    auto spawned = co_await runtime::run_blocking(std::move(start));
    if (!spawned) {
        const auto& cause = spawned.error().cause;
        const bool pipe = spawned.error().stage == platform::SpawnError::Stage::Setup &&
                          cause.operation == "pipe";
        co_return failure(step_failed(pipe ? "create pipe" : "spawn child", cause));
    }
    platform::Process child = std::move(*spawned);
    platform::OwnedFd output = std::move(child.stdout_pipe());
    if (auto nonblocking = platform::set_nonblocking(output.get()); !nonblocking)
        co_return failure(step_failed("create pipe", nonblocking.error()));

    const auto deadline =
        Clock::now() + std::chrono::seconds(std::min(fields.timeout, kLongestTimeout));
    auto done = std::make_shared<DoneChannel>(runtime::io(), 1);
    auto finished = [done](std::exception_ptr e) {
        (void)done->try_send(boost::system::error_code(), e == nullptr);
    };
    asio::co_spawn(asio::make_strand(runtime::io()),
                   stream_output(fields, ch, std::move(output), deadline), std::move(finished));

    auto ended = co_await wait_exit(child, deadline);
    if (!ended) co_return failure(step_failed("wait child", ended.error()));
    bool killed = false;
    if (!*ended) {
        TLOG_ERROR(kTarget, "{} timeout, command_len: {}, timeout: {}", fields.name, fields.cmd_len,
                   fields.timeout);
        // The whole process group ends, as a process tree is ended: a command the interpreter
        // started (`sleep`, a pipeline, a background job) must not outlive the limit. The
        // interpreter is not reaped yet, so its group id names nothing else.
        if (auto sent = child.signal_group(SIGKILL); !sent)
            co_return failure(step_failed("timeout kill", sent.error()));
        auto reap = [&child] { return child.wait(); };
        auto reaped = co_await runtime::run_blocking(std::move(reap));
        if (!reaped) co_return failure(step_failed("timeout kill", reaped.error()));
        killed = true;
    }
    auto status = child.wait();
    if (!status || !*status)
        co_return failure(status ? step_failed("wait child", "no exit status")
                                 : step_failed("wait child", status.error()));
    const platform::ExitStatus exit = **status;
    const int code = killed && exit.signal == SIGKILL ? kKilledAtLimit : exit_code_of(exit);

    auto [ec, ok] = co_await done->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return failure(step_failed("wait handle", ec.message()));
    if (!ok) co_return failure(step_failed("wait handle", "the output task failed"));
    co_return shell::OrderedJson(code);
}

asio::awaitable<CommandResult> exec_local(std::shared_ptr<CommandCall> call, std::string cmd,
                                          std::optional<std::uint64_t> timeout, shell::Channel ch) {
    co_return co_await run(std::move(call), std::move(cmd), timeout, std::move(ch), "exec_local",
                           std::nullopt);
}

asio::awaitable<CommandResult> exec_agent_cli(std::shared_ptr<CommandCall> call, std::string cmd,
                                              Overlay environment,
                                              std::optional<std::uint64_t> timeout,
                                              shell::Channel ch) {
    co_return co_await run(std::move(call), std::move(cmd), timeout, std::move(ch),
                           "exec_agent_cli", std::move(environment));
}

std::optional<term::windows::EnvPairs> user_pairs() {
    auto block = term::windows::user_environment(std::nullopt);
    if (!block) return std::nullopt;
    return term::windows::parse_env_block(block->bytes);
}

asio::awaitable<CommandResult> resolve_agent_cli_environment(std::shared_ptr<CommandCall> call) {
    (void)call;
    auto pairs = co_await runtime::run_blocking(&user_pairs);
    if (!pairs) co_return shell::OrderedJson::object();
    co_return agent_cli_environment(*pairs);
}

bool is_path_name(std::string_view name) {
    constexpr std::string_view kPath = "path";
    return name.size() == kPath.size() &&
           std::equal(name.begin(), name.end(), kPath.begin(), [](char a, char b) {
               return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
           });
}

}  // namespace

shell::OrderedJson agent_cli_environment(const term::windows::EnvPairs& pairs) {
    auto result = shell::OrderedJson::object();
    auto it = std::find_if(pairs.begin(), pairs.end(),
                           [](const auto& pair) { return is_path_name(pair.first); });
    if (it != pairs.end() && !it->second.empty()) result["PATH"] = it->second;
    return result;
}

void declare_commands(command::Registry& r) {
    using command::value;
    // The command line and the environment overlay refuse a NUL byte themselves, before the
    // child is spawned, with the spawn's own text (kNulByte): they are exempt from the
    // argument reader's NUL rule so that text stays the answer.
    // The command line shows by its length only.
    const auto cmd = command::shown_length(command::data(value<std::string>("cmd")), "cmd_len");
    const auto timeout = command::shown(value<std::optional<std::uint64_t>>("timeout"));
    r.add(command::task("exec_local", command::logged(kTarget), &exec_local, cmd, timeout,
                        command::channel("ch")));
    r.add(command::task("exec_agent_cli", command::logged(kTarget), &exec_agent_cli, cmd,
                        command::data(value<Overlay>("environment")), timeout,
                        command::channel("ch")));
    r.add(command::task("resolve_agent_cli_environment", command::unlogged(kTarget),
                        &resolve_agent_cli_environment));
}

}  // namespace tolvarin::exec::local
