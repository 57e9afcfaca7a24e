// The monitor run: the ssh mode's open, exec, message loop and teardown; the local mode's
// ticker and measurements on the blocking pool; the end event and the guard.
// g++ 12 reports asio's coroutine frame allocator as mismatched when frames are inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "exec/monitor/monitor_task.hpp"

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "command/command_error.hpp"
#include "conn/ssh/engine/channel_record.hpp"
#include "conn/ssh/route/command/route_command_error.hpp"
#include "core/log.hpp"
#include "core/oneshot.hpp"
#include "core/runtime.hpp"
#include "exec/monitor/sampler.hpp"

namespace tolvarin::exec::monitor {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using command::CommandError;
using conn::ssh::ChannelRecord;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "tolvarin_desktop_lib::exec::monitor";
constexpr std::string_view kEndEvent = "monitor-task-ended";
constexpr std::string_view kChannelGone = "the channel's web view is gone";
// The 30th consecutive miss ends a local run.
constexpr std::uint32_t kMaxMisses = 29;
// A tick seen later than this after its due time counts as missed: the next one is then due
// a full period after it was seen, not at the old cadence (no burst of make-up ticks).
constexpr auto kLateTick = std::chrono::milliseconds(5);

struct Outcome {
    enum class Kind { Exit, Cancelled, Failed };
    Kind kind = Kind::Cancelled;
    std::int32_t exit_status = 0;
    std::optional<CommandError> error;

    static Outcome exit(std::int32_t status) { return {Kind::Exit, status, std::nullopt}; }
    static Outcome cancelled() { return {Kind::Cancelled, 0, std::nullopt}; }
    static Outcome failed(CommandError e) { return {Kind::Failed, 0, std::move(e)}; }
};

using OpenResult = std::expected<std::shared_ptr<conn::ssh::SshChannel>, conn::ssh::RouteError>;
// A slot rather than a channel: the value stays in it when a stop wins the first wait, for the
// second wait to take.
using OpenSlot = core::OneShot<OpenResult>;

// The opening runs by itself, so that a stop during it can wait for its end instead of
// abandoning it.
asio::awaitable<void> open_into(std::shared_ptr<conn::SshConnection> connection,
                                OpenSlot::Sender slot) {
    auto opened = co_await connection->open_session();
    (void)slot.send(std::move(opened));
}

// What the ssh mode's stream phase decided, and the channel it leaves for the teardown.
struct SshRun {
    std::shared_ptr<conn::ssh::SshChannel> channel;
    Outcome outcome;
};

// Rule e: the stream ended.
Outcome end_of_stream(const std::optional<std::int32_t>& exit_status) {
    if (exit_status) return Outcome::exit(*exit_status);
    return Outcome::failed(CommandError::connect("monitor SSH channel closed without exit status"));
}

// Exec, then the message loop, until an outcome. The stop is checked after every wake.
asio::awaitable<Outcome> stream(RunInput& in, conn::ssh::SshChannel& channel,
                                asio::posix::stream_descriptor& records) {
    asio::steady_timer timer(co_await asio::this_coro::executor);

    timer.expires_after(in.limits.exec_send);
    auto sent = co_await (in.stop.receive() || channel.send_exec(in.command) ||
                          timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (in.stop.settled() || sent.index() == 0) co_return Outcome::cancelled();
    if (sent.index() == 2)
        co_return Outcome::failed(
            CommandError::internal_error("monitor exec request timeout: deadline has elapsed"));
    if (auto& r = std::get<1>(sent); !r)
        co_return Outcome::failed(
            CommandError::internal_error(fmt::format("monitor exec request: {}", r.error())));

    bool acknowledged = false;
    bool ending = false;
    std::optional<std::int32_t> exit_status;
    const auto ack_deadline = Clock::now() + in.limits.acknowledgement;
    auto drain_deadline = Clock::now() + in.limits.drain;  // counts only once re-armed
    std::vector<std::byte> packet(conn::ssh::kMaxRecord);
    for (;;) {
        if (in.stop.settled()) co_return Outcome::cancelled();
        const auto now = Clock::now();
        if (!acknowledged && !ending && now >= ack_deadline)
            co_return Outcome::failed(
                CommandError::open_failed("monitor exec acknowledgement timeout"));
        if (ending && now >= drain_deadline) co_return end_of_stream(exit_status);
        if (ending) {
            timer.expires_at(drain_deadline);
        } else if (!acknowledged) {
            timer.expires_at(ack_deadline);
        } else {
            timer.expires_at(Clock::time_point::max());
        }
        auto got = co_await (
            in.stop.receive() ||
            records.async_read_some(asio::buffer(packet), asio::as_tuple(asio::use_awaitable)) ||
            timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (in.stop.settled() || got.index() == 0) co_return Outcome::cancelled();
        if (got.index() == 2) continue;  // a deadline: checked at the top
        auto [ec, n] = std::get<1>(got);
        if (ec || n == 0) co_return end_of_stream(exit_status);
        auto record = conn::ssh::parse_record(std::span(packet).first(n));
        if (!record) continue;
        switch (record->kind) {
            case ChannelRecord::Kind::Data:
            case ChannelRecord::Kind::ExtendedData:
                if (!in.ch.send_bytes(record->bytes))
                    co_return Outcome::failed(CommandError::internal_error(
                        fmt::format("send monitor output: {}", kChannelGone)));
                break;
            case ChannelRecord::Kind::ExitStatus:
                exit_status = static_cast<std::int32_t>(record->exit_status);
                [[fallthrough]];
            case ChannelRecord::Kind::Eof:
                // The drain deadline counts from the first of the two.
                if (!ending) {
                    ending = true;
                    drain_deadline = Clock::now() + in.limits.drain;
                }
                break;
            case ChannelRecord::Kind::ExitSignal:
                co_return Outcome::failed(
                    CommandError::internal_error("monitor terminated by remote signal"));
            case ChannelRecord::Kind::RequestSuccess:
                acknowledged = true;
                break;
            case ChannelRecord::Kind::RequestFailure:
                co_return Outcome::failed(CommandError::open_failed("monitor exec rejected"));
            case ChannelRecord::Kind::Close:
                co_return end_of_stream(exit_status);
        }
    }
}

// The teardown: never changes the outcome and does not watch the stop.
asio::awaitable<void> teardown(const RunInput& in, conn::ssh::SshChannel& channel,
                               const Outcome& outcome) {
    if (outcome.kind == Outcome::Kind::Exit) {
        TLOG_INFO(kTarget, "monitor ssh task ended, key={}, exit_code={}", in.id,
                  outcome.exit_status);
    } else {
        auto killed =
            co_await runtime::with_timeout(channel.send_signal("KILL"), in.limits.teardown_step);
        if (!killed) {
            TLOG_WARN(kTarget, "monitor SSH signal timed out");
        } else if (!*killed) {
            TLOG_WARN(kTarget, "monitor SSH signal failed: {}", killed->error());
        }
    }
    auto closed = co_await runtime::with_timeout(channel.close(), in.limits.teardown_step);
    if (!closed) {
        TLOG_WARN(kTarget, "monitor SSH close timed out");
    } else if (!*closed) {
        TLOG_WARN(kTarget, "monitor SSH close failed: {}", closed->error());
    }
}

asio::awaitable<Outcome> run_ssh(RunInput& in) {
    if (!in.connection) co_return Outcome::failed(CommandError::missing_parameter("sshSessionId"));
    auto executor = co_await asio::this_coro::executor;
    auto [slot_sender, slot] = OpenSlot::make(executor);
    asio::co_spawn(executor, open_into(in.connection, std::move(slot_sender)), asio::detached);
    bool stopped = false;
    std::optional<OpenResult> opened;
    {
        auto first = co_await (in.stop.receive() || slot.receive());
        stopped = in.stop.settled() || first.index() == 0;
        if (first.index() == 1) opened = std::move(std::get<1>(first));
    }
    if (!opened) {
        // Stopped first: the opening is awaited to its end all the same.
        auto result = co_await slot.receive();
        if (!result)
            co_return Outcome::failed(
                CommandError::internal_error("monitor ssh channel: the opening ended unanswered"));
        opened = std::move(result);
    }
    if (!*opened) co_return Outcome::failed(conn::ssh::to_command_error(opened->error()));
    auto channel = std::move(**opened);
    TLOG_INFO(kTarget, "monitor ssh channel opened, key={}", in.id);
    Outcome outcome = Outcome::cancelled();
    // The records stay open until the channel is closed, so the actor never writes into a
    // closed socket.
    std::optional<asio::posix::stream_descriptor> records;
    if (!stopped) {
        auto record_fd = co_await channel->start_records();
        if (!record_fd) {
            outcome = Outcome::failed(CommandError::internal_error(
                fmt::format("monitor exec request: {}", record_fd.error())));
        } else {
            records.emplace(executor, record_fd->release());
            outcome = co_await stream(in, *channel, *records);
        }
    }
    co_await teardown(in, *channel, outcome);
    co_return outcome;
}

// One measurement's answer from the blocking pool.
struct Measured {
    std::optional<SampleResult> result;
    std::string failure;  // when no result: why the measurement failed
};
using MeasureSlot = asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                                std::shared_ptr<Measured>)>;

// Runs on the blocking pool; the answer is dropped when the run no longer waits for it.
struct Measurement {
    MonitorCollector collector;
    std::shared_ptr<MeasureSlot> slot;
    std::function<SampleResult(MonitorCollector)> sample;
    void operator()() {
        auto out = std::make_shared<Measured>();
        try {
            out->result.emplace(sample ? sample(std::move(collector))
                                       : sample_local(std::move(collector)));
        } catch (const std::exception& e) {
            out->failure = e.what();
        }
        (void)slot->try_send(boost::system::error_code{}, std::move(out));
    }
};

asio::awaitable<Outcome> run_local(RunInput& in) {
    auto executor = co_await asio::this_coro::executor;
    std::optional<MonitorCollector> collector = MonitorCollector::create(in.limits.proc_root);
    asio::steady_timer ticker(executor);
    // The first tick is due at once and taken now: the first measurement comes a period after
    // the collector was built.
    auto due = Clock::now() + in.limits.sample_period;
    std::uint32_t misses = 0;
    bool started = false;
    for (;;) {
        ticker.expires_at(due);
        auto tick =
            co_await (in.stop.receive() || ticker.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (in.stop.settled() || tick.index() == 0) {
            TLOG_INFO(kTarget, "monitor local-native cancelled, key={}", in.id);
            co_return Outcome::cancelled();
        }
        const auto seen = Clock::now();
        due =
            seen - due > kLateTick ? seen + in.limits.sample_period : due + in.limits.sample_period;
        if (!collector)
            co_return Outcome::failed(CommandError::internal_error("monitor collector missing"));
        auto slot = std::make_shared<MeasureSlot>(executor, 1);
        asio::post(runtime::blocking(), Measurement{std::move(*collector), slot, in.limits.sample});
        collector.reset();
        auto got = co_await (in.stop.receive() ||
                             slot->async_receive(asio::as_tuple(asio::use_awaitable)));
        if (in.stop.settled() || got.index() == 0) co_return Outcome::cancelled();
        auto [ec, measured] = std::move(std::get<1>(got));
        if (ec || !measured || !measured->result) {
            const std::string why = ec ? ec.message() : measured ? measured->failure : "no answer";
            TLOG_WARN(kTarget, "monitor sample task failed: {}", why);
            co_return Outcome::failed(CommandError::internal_error("monitor sample task failed"));
        }
        collector.emplace(std::move(measured->result->collector));
        if (auto& sample = measured->result->sample) {
            misses = 0;
            const std::string line = format_sample_line(*sample);
            if (!in.ch.send_bytes(std::as_bytes(std::span(line))))
                co_return Outcome::failed(CommandError::internal_error(
                    fmt::format("send monitor output: {}", kChannelGone)));
            if (!started) {
                started = true;
                TLOG_INFO(kTarget, "monitor local-native started, key={}", in.id);
            }
            continue;
        }
        if (++misses > kMaxMisses) {
            TLOG_WARN(kTarget, "monitor local-native giving up after {} consecutive misses, key={}",
                      misses, in.id);
            co_return Outcome::failed(CommandError::open_failed("monitor metrics unavailable"));
        }
    }
}

shell::OrderedJson end_payload(const std::string& id, const Outcome& outcome) {
    shell::OrderedJson payload = shell::OrderedJson::object();
    payload["taskId"] = id;
    payload["exitCode"] = outcome.kind == Outcome::Kind::Exit
                              ? shell::OrderedJson(outcome.exit_status)
                              : shell::OrderedJson(nullptr);
    payload["cancelled"] = outcome.kind == Outcome::Kind::Cancelled;
    payload["error"] = outcome.error ? shell::OrderedJson(outcome.error->to_string())
                                     : shell::OrderedJson(nullptr);
    return payload;
}

asio::awaitable<void> run(RunInput in) {
    Outcome outcome;
    // A stop sent before the run began (or a sender already gone) ends it with nothing opened.
    if (in.stop.settled()) {
        outcome = Outcome::cancelled();
    } else if (in.mode == MonitorMode::Ssh) {
        outcome = co_await run_ssh(in);
    } else {
        outcome = co_await run_local(in);
    }
    if (outcome.kind == Outcome::Kind::Failed)
        TLOG_WARN(kTarget, "monitor task failed: {}", outcome.error->to_string());
    // The shell's emit reports no failure of delivery; a page that is gone just misses it.
    in.app->emit(kEndEvent, end_payload(in.id, outcome));
    in.guard.release();
}

}  // namespace

void spawn_run(RunInput input) {
    asio::co_spawn(asio::make_strand(runtime::io()), run(std::move(input)), asio::detached);
}

}  // namespace tolvarin::exec::monitor
