// g++ 12 reports asio's coroutine frame allocator as mismatched when frames are inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "term/local/local_terminal.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "command/raw_body.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "registry/command/soft_map_command_error.hpp"
#include "registry/soft_map_error.hpp"
#include "term/core/byte_reader.hpp"
#include "term/core/output_pump.hpp"
#include "term/core/session_output.hpp"
#include "term/local/agent_access.hpp"
#include "term/local/proxy_env.hpp"
#include "term/windows/shell_discovery.hpp"
#include "util/store/store.hpp"

namespace tolvarin::term::local {

namespace {

namespace asio = boost::asio;
using command::CommandCall;
using command::CommandError;
using command::CommandFailure;
using command::CommandResult;
using windows::ShellInfo;

CommandResult failure(CommandError e) {
    return std::unexpected(CommandFailure(std::move(e)));
}

CommandResult null_result() {
    return shell::OrderedJson(nullptr);
}

std::string label_of(std::string_view id) {
    return fmt::format("pty `{}`", id);
}

// A terminal whose page is gone (reloaded after its renderer died, or its window closed) has
// nobody left to read or type into it: it ends as pty_stop would end it, unless it was stopped
// already (the id may name a newer page's terminal by then).
void end_orphaned(const std::shared_ptr<PtyManager>& manager, const std::string& id,
                  const std::shared_ptr<LocalTerminal>& terminal) {
    if (!manager->ptys->remove_if_same(id, terminal)) return;
    TLOG_INFO(kLocalTarget, "pty `{}` ends: its page is gone", id);
    if (auto ended = terminal->session().terminate(); !ended)
        TLOG_WARN(kLocalTarget, "pty `{}` stop failed: {}", id, ended.error());
    terminal->throttler().release();
}

// The pump reads the terminal's output end through this.
class PtyByteReader final : public ByteReader {
  public:
    explicit PtyByteReader(windows::PtyOutput& output) : output_(output) {}

    [[nodiscard]] asio::awaitable<ReadResult> read_some(std::span<std::byte> into,
                                                        std::optional<Deadline> deadline) override {
        auto r = co_await output_.read_some(into, deadline);
        co_return ReadResult{r.error, r.bytes, r.timed_out};
    }

    [[nodiscard]] ReadResult try_read(std::span<std::byte> into) override {
        auto r = output_.try_read(into);
        return ReadResult{r.error, r.bytes, r.timed_out};
    }

  private:
    windows::PtyOutput& output_;
};

std::optional<ShellInfo> find_shell(std::string_view name) {
    for (const auto* list : {&windows::shell_list(), &windows::discover_git_bash_and_wsl()}) {
        for (const auto& s : *list) {
            if (s.name == name) return s;
        }
    }
    return std::nullopt;
}

std::expected<void, CommandError> check_cwd(const std::string& cwd) {
    if (!cwd.starts_with('/')) {
        return std::unexpected(CommandError::invalid_parameter("cwd must be absolute: " + cwd));
    }
    std::error_code ec;
    if (!std::filesystem::is_directory(cwd, ec)) {
        return std::unexpected(CommandError::invalid_parameter("cwd is not a directory: " + cwd));
    }
    return {};
}

// Blocking: the store and, in mode "system", the system's settings.
ProxySource load_proxy_source(const std::shared_ptr<util::store::Store>& store) {
    const auto config = util::proxy::load_app_proxy_config(*store);
    net::proxy::SystemProxySettings system;
    if (config.mode == util::proxy::AppProxyMode::System) system = net::proxy::read_system_proxy();
    return proxy_source(config, system);
}

struct StartArgs {
    std::string id;
    std::optional<std::string> shell, cwd;
    std::optional<std::map<std::string, std::string>> envs;
    std::uint16_t rows = 0, cols = 0;
    std::optional<std::string> record;
};

// The whole life of one terminal (the body of pty_start).
asio::awaitable<CommandResult> run_session(std::shared_ptr<CommandCall> call, StartArgs a,
                                           shell::Channel ch) {
    std::optional<ShellInfo> entry;
    if (a.shell) {
        entry = find_shell(*a.shell);
        if (!entry) {
            // A shell the page named but this machine lacks is no failure of the terminal.
            call->mark_failure_logged();
            co_return failure(CommandError::not_found(fmt::format("shell `{}`", *a.shell)));
        }
    } else if (!windows::shell_list().empty()) {
        entry = windows::shell_list().front();
    } else {
        co_return failure(CommandError::not_found("local shell"));
    }
    if (a.cwd) {
        if (auto ok = check_cwd(*a.cwd); !ok) co_return failure(std::move(ok.error()));
    }

    auto manager = call->state<PtyManager>();
    auto reserved = manager->ptys->reserve(a.id);
    if (!reserved) co_return failure(registry::to_command_error(reserved.error()));
    auto guard = std::move(*reserved);

    std::map<std::string, std::string> env = a.envs.value_or(std::map<std::string, std::string>{});
    // The agent host's identity and notification socket; released on every way out.
    AgentAccess agent(call->app(), a.id);
    agent.register_identity(env);
    auto store = call->state<util::store::Store>();
    auto job = [store] { return load_proxy_source(store); };
    const ProxySource proxy = co_await runtime::run_blocking(std::move(job));
    add_proxy_variables(env, proxy);

    auto executor = co_await asio::this_coro::executor;
    agent.open_notifications(executor, env);
    // The terminal's writer and exit watch get a strand of their own, not this task's: the
    // pump keeps this one busy while output floods, and keys must not wait for it.
    const asio::any_io_executor own = runtime::io().get_executor();
    auto spawned =
        windows::ConptyProcess::spawn(own, entry->program, entry->args, a.cwd, env, a.rows, a.cols);
    if (!spawned) {
        co_return failure(CommandError::internal_error("spawn shell: " + spawned.error()));
    }
    auto process = std::move(*spawned);
    auto output = process->take_reader();
    if (!output) {
        co_return failure(CommandError::internal_error("get pty reader: " + output.error()));
    }

    const std::string label = label_of(a.id);
    Throttler throttler(kTerminalWindow, label);
    auto terminal = std::make_shared<LocalTerminal>(throttler, std::move(process));
    if (auto filled = guard.fill(terminal); !filled) {
        co_return failure(registry::to_command_error(filled.error()));
    }

    // Called on the shell's thread: the ending runs on the workers.
    const auto page_watch =
        ch.on_page_gone([manager, id = a.id, weak = std::weak_ptr<LocalTerminal>(terminal)] {
            asio::post(runtime::io(), [manager, id, weak] {
                if (auto t = weak.lock()) end_orphaned(manager, id, t);
            });
        });
    agent.start_forwarder(executor, ch);
    auto opening = begin_session_output(ch, label, a.id, a.record, a.cols, a.rows);
    auto recorder = co_await std::move(opening);
    {
        PtyByteReader reader(*output);
        co_await OutputPump::run(reader, ch, label, throttler, std::move(recorder));
    }
    output = std::unexpected(std::string());  // the master's last descriptor: hang-up

    // Only this session's own entry: after a stop, the id may already name a newer terminal.
    (void)manager->ptys->remove_if_same(a.id, terminal);
    terminal.reset();
    co_await agent.end();
    TLOG_INFO(kLocalTarget, "pty `{}` process ended", a.id);
    co_return null_result();
}

asio::awaitable<CommandResult> pty_start(std::shared_ptr<CommandCall> call, std::string id,
                                         std::optional<std::string> shell,
                                         std::optional<std::string> cwd,
                                         std::optional<std::map<std::string, std::string>> envs,
                                         std::uint16_t rows, std::uint16_t cols,
                                         std::optional<std::string> record,
                                         std::monostate /*agent_host*/, shell::Channel ch) {
    StartArgs a{std::move(id), std::move(shell), std::move(cwd), std::move(envs), rows,
                cols,          std::move(record)};
    co_return co_await run_session(std::move(call), std::move(a), std::move(ch));
}

CommandError op_error(std::string_view cause) {
    return CommandError::internal_error(fmt::format("Error: {}", cause));
}

std::expected<void, CommandError> done() {
    return {};
}

}  // namespace

asio::awaitable<std::expected<void, CommandError>> session_op(std::shared_ptr<PtyManager> manager,
                                                              std::string id, PtyOp operation) {
    if (std::holds_alternative<op::Stop>(operation)) {
        auto removed = manager->ptys->remove(id);
        if (!removed) co_return std::unexpected(registry::to_command_error(removed.error()));
        auto terminal = std::move(*removed);
        auto ended = terminal->session().terminate();
        // Whether or not the kill went out, a pump held by the window must see the end.
        terminal->throttler().release();
        if (!ended) co_return std::unexpected(op_error(ended.error()));
        co_return done();
    }
    auto found = manager->ptys->get(id);
    if (!found) co_return std::unexpected(registry::to_command_error(found.error()));
    auto terminal = std::move(*found);
    if (auto* input = std::get_if<op::Input>(&operation)) {
        // Before the write: the echo may be back before the write's completion is.
        terminal->throttler().note_input();
        const bool queued = co_await terminal->session().send_input(std::move(input->bytes));
        if (!queued) co_return std::unexpected(op_error("pty closed"));
    } else if (auto* resize = std::get_if<op::Resize>(&operation)) {
        if (terminal->session().is_closed()) co_return done();
        auto r = terminal->session().resize(resize->rows, resize->cols);
        if (!r) co_return std::unexpected(op_error(r.error()));
    } else if (auto* ack = std::get_if<op::Ack>(&operation)) {
        terminal->throttler().ack(ack->count);
    }
    co_return done();
}

namespace {

asio::awaitable<CommandResult> run_op(std::shared_ptr<CommandCall> call, std::string id,
                                      PtyOp operation) {
    auto manager = call->state<PtyManager>();
    auto r = co_await session_op(std::move(manager), std::move(id), std::move(operation));
    if (!r) co_return failure(std::move(r.error()));
    co_return null_result();
}

asio::awaitable<CommandResult> pty_input(std::shared_ptr<CommandCall> call,
                                         const shell::RawBody* body) {
    auto id = command::header_str(body->headers, "TermId");
    if (!id) co_return failure(std::move(id.error()));
    const command::BodyBytes bytes = command::body_bytes(*body);
    // The one copy: the queue owns what it holds.
    op::Input input{{bytes.bytes().begin(), bytes.bytes().end()}};
    co_return co_await run_op(std::move(call), std::string(*id), std::move(input));
}

asio::awaitable<CommandResult> pty_resize(std::shared_ptr<CommandCall> call, std::string id,
                                          std::uint16_t rows, std::uint16_t cols,
                                          std::optional<std::uint32_t> xpixel,
                                          std::optional<std::uint32_t> ypixel) {
    op::Resize r{rows, cols, xpixel.value_or(0), ypixel.value_or(0)};
    co_return co_await run_op(std::move(call), std::move(id), r);
}

asio::awaitable<CommandResult> pty_stop(std::shared_ptr<CommandCall> call, std::string id) {
    co_return co_await run_op(std::move(call), std::move(id), op::Stop{});
}

asio::awaitable<CommandResult> pty_ack(std::shared_ptr<CommandCall> call, std::string id,
                                       std::uint64_t ack) {
    auto manager = call->state<PtyManager>();
    auto acking = session_op(std::move(manager), std::move(id), op::Ack{ack});
    auto r = co_await std::move(acking);
    if (!r) {
        // Only an unknown id fails an acknowledgement: the last ones of a terminal that just
        // ended cross its end on the way.
        call->log_routine_failure(r.error());
        co_return failure(std::move(r.error()));
    }
    co_return null_result();
}

asio::awaitable<CommandResult> pty_shells(std::shared_ptr<CommandCall> call) {
    (void)call;
    shell::OrderedJson list = shell::OrderedJson::array();
    for (const auto* shells : {&windows::shell_list(), &windows::discover_git_bash_and_wsl()}) {
        for (const auto& s : *shells) list.push_back(windows::to_json(s));
    }
    try {
        (void)list.dump();
    } catch (const nlohmann::json::type_error&) {
        co_return std::unexpected(
            CommandFailure(command::PlainFailure{"path contains invalid UTF-8 characters"}));
    }
    co_return list;
}

// The page may send anything under "agentHost": it names managed state, never a value.
std::expected<std::monostate, command::ArgError> ignore_arg(const CommandCall&) {
    return std::monostate{};
}

}  // namespace

void declare_commands(command::Registry& r) {
    using command::shown;
    using command::shown_in;
    using command::value;
    using OptText = std::optional<std::string>;
    const auto id = shown(value<std::string>("id"));
    r.add(command::task("pty_start", command::logged(kLocalTarget), &pty_start, id,
                        value<OptText>("shell"), value<OptText>("cwd"),
                        value<std::optional<std::map<std::string, std::string>>>("envs"),
                        shown_in(value<std::uint16_t>("rows"), "size"),
                        shown_in(value<std::uint16_t>("cols"), "size"), value<OptText>("record"),
                        command::data(command::custom<std::monostate>("agentHost", &ignore_arg)),
                        command::channel("ch")));
    r.add(command::ordered(command::task("pty_input", command::failures_logged(kLocalTarget),
                                         &pty_input, command::body({"TermId"})),
                           "pty_input", {command::header_key("TermId")}));
    r.add(command::task("pty_resize", command::failures_logged(kLocalTarget), &pty_resize, id,
                        shown_in(value<std::uint16_t>("rows"), "size"),
                        shown_in(value<std::uint16_t>("cols"), "size"),
                        value<std::optional<std::uint32_t>>("xpixel"),
                        value<std::optional<std::uint32_t>>("ypixel")));
    r.add(command::task("pty_stop", command::logged(kLocalTarget), &pty_stop, id));
    r.add(command::task("pty_ack", command::failures_logged(kLocalTarget), &pty_ack, id,
                        shown(value<std::uint64_t>("ack"))));
    r.add(command::task("pty_shells", command::unlogged(kLocalTarget), &pty_shells));
}

}  // namespace tolvarin::term::local
