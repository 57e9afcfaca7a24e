// g++ 12 reports asio's coroutine frame allocator as mismatched when frames are inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "term/local/agent_access.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent_host/local_ipc/endpoint.hpp"
#include "core/log.hpp"
#include "platform/random.hpp"

namespace tolvarin::term::local {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kLocalTarget = "tolvarin_desktop_lib::term::local";
constexpr std::string_view kWindowsTarget = "tolvarin_desktop_lib::term::windows";
constexpr std::string_view kChannelGone = "the channel's web view is gone";

asio::awaitable<void> forward_then_signal(std::string id,
                                          std::shared_ptr<agent_notify::FrameQueue> frames,
                                          shell::Channel ch, core::OneShot<bool>::Sender done) {
    co_await forward_notifications(std::move(id), std::move(frames), std::move(ch));
    (void)done.send(true);
}

}  // namespace

asio::awaitable<void> forward_notifications(std::string id,
                                            std::shared_ptr<agent_notify::FrameQueue> frames,
                                            shell::Channel ch) {
    for (;;) {
        auto [ec, bytes] = co_await frames->async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;  // the reader's end-of-queue message, or a closed queue
        const auto* data = reinterpret_cast<const std::byte*>(bytes.data());
        if (!ch.send_bytes(std::vector<std::byte>(data, data + bytes.size()))) {
            TLOG_WARN(kLocalTarget, "pty `{}` agent notification channel send failed: {}", id,
                      kChannelGone);
            frames->close();
            co_return;
        }
    }
}

AgentAccess::~AgentAccess() {
    stop_.reset();
    release_identity();
}

void AgentAccess::register_identity(std::map<std::string, std::string>& env) {
    routes_ = app_->try_state<agent_host::AgentHostRoutes>();
    if (!routes_) return;
    terminal_ = agent_host::AgentHostEndpoint::register_terminal(id_);
    if (!terminal_) return;
    env.erase(std::string(agent_host::kEnvEndpoint));
    env.erase(std::string(agent_host::kEnvNonce));
    env.erase(std::string(agent_host::kEnvInstanceId));
    env.erase(std::string(agent_host::kEnvSessionId));
    env[std::string(agent_host::kEnvEndpoint)] = terminal_->endpoint;
    env[std::string(agent_host::kEnvNonce)] = terminal_->nonce;
    env[std::string(agent_host::kEnvInstanceId)] = terminal_->instance_id;
    env[std::string(agent_host::kEnvSessionId)] = terminal_->session_id;
}

void AgentAccess::open_notifications(const asio::any_io_executor& ex,
                                     std::map<std::string, std::string>& env) {
    const std::string name =
        std::string(agent_notify::kWindowsPipePrefix) + platform::uuid_v4_text();
    auto server = agent_notify::create_pipe_server(ex, name, true);
    if (!server) {
        TLOG_WARN(kWindowsTarget, "agent notification pipe unavailable: {}", server.error());
        return;
    }
    frames_ = std::make_shared<agent_notify::FrameQueue>(ex, agent_notify::kQueueFrames);
    stop_ = std::make_unique<agent_notify::StopSource>(ex);
    const std::string path = server->path;
    asio::co_spawn(ex, agent_notify::pipe_reader(std::move(*server), name, frames_, stop_->watch()),
                   asio::detached);
    env.erase(std::string(kEnvNotifyPipe));
    env[std::string(kEnvNotifyPipe)] = path;
}

void AgentAccess::start_forwarder(const asio::any_io_executor& ex, const shell::Channel& ch) {
    if (!frames_) return;
    auto [done, wait] = core::OneShot<bool>::make(ex);
    forwarder_done_.emplace(std::move(wait));
    asio::co_spawn(ex, forward_then_signal(id_, frames_, ch, std::move(done)), asio::detached);
}

void AgentAccess::release_identity() {
    if (!terminal_ || !routes_) return;
    auto terminal = std::exchange(terminal_, std::nullopt);
    agent_host::terminal_closed(*routes_, *terminal, *app_);
}

asio::awaitable<void> AgentAccess::end() {
    stop_.reset();
    release_identity();
    if (forwarder_done_) {
        (void)co_await forwarder_done_->receive();
        forwarder_done_.reset();
    }
}

}  // namespace tolvarin::term::local
