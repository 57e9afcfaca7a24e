// g++ 12 reports asio's coroutine frame allocator as mismatched when frames are inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "agent_host/local_ipc/endpoint.hpp"

#include <array>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent_host/requests/emit_main.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "platform/local_socket.hpp"
#include "platform/random.hpp"
#include "platform/wall_clock.hpp"

namespace tolvarin::agent_host {
namespace {

namespace asio = boost::asio;
using Protocol = asio::local::stream_protocol;
using Fail = std::unexpected<ChainError>;

// Serves local tools over a Unix stream socket: it accepts connections, checks who is speaking,
// and turns a single frame per connection into window events and a response. start_endpoint
// publishes the socket name with a terminal table, then spawns a sweeper and accept_loop, which
// starts one client_task per accepted socket. agent_host_connection matches the frame to a table
// entry before it decodes the envelope in full, then dispatches by kind. Usage, agent events and
// cancellations are acknowledged at once, while an action request is registered in the shared
// routes and held open by wait_decision until something ends the wait.
constexpr std::string_view kTarget = "tolvarin_desktop_lib::agent_host::local_ipc";
constexpr std::string_view kIdentityMismatch = "agent host terminal identity mismatch";
constexpr std::string_view kMainWindowUnavailable = "main_window_unavailable";
constexpr std::string_view kRouteClosed = "completion_route_closed";
constexpr std::string_view kProviderDisconnected = "provider_disconnected";
constexpr std::string_view kProtocolViolation = "protocol_violation";
// Clients beyond the served ones wait in the kernel's queue; the named pipe had no backlog of
// its own, so this only needs to absorb a burst.
constexpr int kListenBacklog = 128;
// A transient accept failure (a peer that gave up, no descriptors or memory for a moment) is
// retried after this pause instead of ending the service until a restart.
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(100);
// A wait is clamped to what a steady timer holds comfortably (about a century), so that an
// "expiresAt" far in the future never overflows into an immediate time-out.
constexpr std::uint64_t kMaxWaitMs = 100ULL * 365 * 24 * 3600 * 1000;

// The connection slots: a send takes one (waits while all are taken), the client task's end
// gives it back.
using Slots = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Gives back the slot that accept_loop took for this client, on whichever path client_task ends.
// It must not be copied: a copy's destructor would take a second message out of the channel and
// let one client too many in.
struct SlotGuard {
    std::shared_ptr<Slots> slots;
    ~SlotGuard() {
        if (slots) slots->try_receive([](boost::system::error_code) {});
    }
};

// The listener lives as long as the process: its destructor at exit removes the socket file.
std::unique_ptr<platform::LocalListener>& process_listener() {
    static std::unique_ptr<platform::LocalListener> listener;
    return listener;
}

// Sorts accept errors into those accept_loop retries and those that end it. The value is compared
// with errno numbers, so EMFILE pauses and retries, while something like EBADF stops the loop.
bool transient_accept_error(const boost::system::error_code& ec) {
    switch (ec.value()) {
        case ECONNABORTED:
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
        case EINTR:
        case EAGAIN:
            return true;
        default:
            return false;
    }
}

ChainError fail_text(std::string_view text) {
    return ChainError(std::string(text));
}

// Exact comparison that takes the same time wherever the texts differ.
bool same_secret(std::string_view a, std::string_view b) {
    // Only texts of equal length reach the constant-time loop; a length difference answers at
    // once.
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // XOR yields zero only for equal bytes and OR never clears a bit, so one difference
        // survives to the end: 'a' (0x61) against 'c' (0x63) leaves 0x02 in diff, whatever
        // follows.
        diff = static_cast<unsigned char>(
            diff | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
    }
    return diff == 0;
}

// Races three awaits: the decision, a read on the client's socket and the timer. The first to
// complete picks the switch case, and the other two are cancelled. The references must outlive the
// wait; serve_action_request keeps them alive by awaiting this call directly.
asio::awaitable<AgentHostDecision> wait_decision(DecisionSlot::Receiver& receiver,
                                                 LocalSocket& socket, AgentHostRoutes& routes,
                                                 std::string request_id, std::uint64_t wait_ms) {
    using namespace asio::experimental::awaitable_operators;
    // The clamp of 3,153,600,000,000 ms is about 3.15e18 ns, which still fits a signed 64-bit
    // nanosecond count (about 9.22e18).
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             std::chrono::milliseconds(std::min(wait_ms, kMaxWaitMs)));
    std::array<char, 1> probe{};
    // The || operator waits for a branch that succeeds, and a thrown error does not count as one.
    // as_tuple returns socket errors as values, so a disconnect ends the wait at once instead of
    // leaving it to the timer.
    auto woke = co_await (
        receiver.receive() ||
        socket.async_read_some(asio::buffer(probe), asio::as_tuple(asio::use_awaitable)) ||
        timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    switch (woke.index()) {
        case 0: {
            // An empty result means that the route closed without a decision, which is reported as
            // a cancellation with its own reason.
            auto decision = std::get<0>(std::move(woke));
            if (decision) co_return std::move(*decision);
            co_return AgentHostDecision::cancelled(std::string(kRouteClosed));
        }
        case 1: {
            // The client has already sent its only frame, so nothing more may arrive. An error or
            // end of stream counts as a disconnect, also when the client merely shut down its
            // sending side; a single extra byte is a protocol violation.
            auto [ec, n] = std::get<1>(woke);
            const std::string_view reason =
                (ec || n == 0) ? kProviderDisconnected : kProtocolViolation;
            (void)routes.cancel_by_id(request_id, reason);
            co_return AgentHostDecision::cancelled(std::string(reason));
        }
        default:
            (void)routes.cancel_by_id(request_id, kReasonTimeout);
            co_return AgentHostDecision::cancelled(std::string(kReasonTimeout));
    }
}

// The event goes out before the response, so a tool that reads "accepted" knows the emit has
// completed. A failed write does not take the event back.
asio::awaitable<std::expected<void, ChainError>> acknowledge(LocalSocket& socket, shell::App& app,
                                                             std::string event,
                                                             const AgentHostEnvelope& envelope) {
    co_await emit_main(app, std::move(event), event_payload(envelope));
    co_return co_await agent_host_write_response(socket, accepted_response());
}

asio::awaitable<std::expected<void, ChainError>> serve_action_request(
    LocalSocket& socket, shell::App& app, AgentHostRoutes& routes,
    const AgentHostEnvelope& envelope, std::uint64_t now) {
    auto actions = AgentHostRoutes::validate_actions(envelope.payload);
    if (!actions) co_return Fail(ChainError(actions.error()));
    // The dereferences rely on validate(), which lets an action request through only with a
    // request id, a route id and an expiry.
    AgentHostRequest request{*envelope.request_id, *envelope.route_id,  envelope.provider_id,
                             envelope.instance_id, envelope.session_id, std::move(*actions),
                             *envelope.expires_at};
    auto registered = routes.register_request(std::move(request));
    if (!registered) co_return Fail(ChainError(registered.error()));
    // With capture disabled there is no receiver to wait on, so the tool gets its cancelled
    // response at once and no window event is sent.
    if (std::holds_alternative<CaptureDisabled>(*registered)) {
        co_return co_await agent_host_write_response(
            socket,
            decision_response(AgentHostDecision::cancelled(std::string(kReasonCaptureDisabled))));
    }
    auto receiver = std::get<DecisionSlot::Receiver>(std::move(*registered));
    // Our window emit cannot fail, so kMainWindowUnavailable is never needed here; with no
    // main window the event reaches nobody and the request waits for its time-out.
    (void)kMainWindowUnavailable;
    // Registration comes before this event, so an answer given as soon as the window sees it finds
    // the request already known.
    co_await emit_main(app, "agent-host-action-request", event_payload(envelope));
    // now is the reading that validate() used. An expiry of 31,000 with now at 1,000 gives 30,000
    // ms; the comparison keeps the unsigned subtraction from wrapping round.
    const std::uint64_t wait_ms = *envelope.expires_at > now ? *envelope.expires_at - now : 0;
    auto decision = co_await wait_decision(receiver, socket, routes, *envelope.request_id, wait_ms);
    receiver.close();
    // The window is told of a cancellation before the tool gets its response; a chosen action
    // produces no such event.
    if (decision.kind == AgentHostDecision::Kind::Cancelled) {
        co_await agent_host_emit_cancelled(
            app,
            cancelled_reason_payload(envelope.provider_id, envelope.instance_id,
                                     envelope.session_id, *envelope.request_id, decision.text));
    }
    co_return co_await agent_host_write_response(socket, decision_response(decision));
}

// Runs detached, so it owns its socket and holds shared pointers to what it uses. Errors end here
// in the log: the client sees only the end of the stream.
asio::awaitable<void> client_task(LocalSocket socket, shell::App* app,
                                  std::shared_ptr<AgentHostRoutes> routes,
                                  std::shared_ptr<TerminalTable> table,
                                  std::shared_ptr<Slots> slots) {
    SlotGuard slot{std::move(slots)};
    // Only this user's processes may speak to us: another user is closed unread.
    if (auto own = platform::check_peer_is_this_user(socket.native_handle()); !own) {
        TLOG_WARN(kTarget, "agent host named pipe client rejected: {}", own.error().message());
        co_return;
    }
    auto served = co_await agent_host_connection(socket, *app, std::move(routes), std::move(table));
    if (!served) {
        TLOG_WARN(kTarget, "agent host named pipe client rejected: {}", served.error().text());
    }
    boost::system::error_code ignored;
    socket.close(ignored);
}

asio::awaitable<void> accept_loop(shell::App* app, std::shared_ptr<AgentHostRoutes> routes,
                                  std::shared_ptr<TerminalTable> table,
                                  std::expected<std::filesystem::path, std::string> path) {
    // The path arrives as an expected value so that a failure is logged here, while start_endpoint
    // has already reported success.
    if (!path) {
        TLOG_WARN(kTarget, "agent host named pipe create failed: {}", path.error());
        co_return;
    }
    auto listener = platform::LocalListener::listen_first(*path, kListenBacklog);
    if (!listener) {
        TLOG_WARN(kTarget, "agent host named pipe create failed: {}", listener.error().message());
        co_return;
    }
    auto executor = co_await asio::this_coro::executor;
    Protocol::acceptor acceptor(executor);
    boost::system::error_code ec;
    // The acceptor takes over the released descriptor; the listener object keeps only its
    // remaining duties, such as removing the socket file.
    acceptor.assign(Protocol(), listener->take_socket().release(), ec);
    // Stored before ec is checked, so the listener lives until exit whether or not assign
    // succeeded.
    process_listener() = std::make_unique<platform::LocalListener>(std::move(*listener));
    if (ec) {
        TLOG_WARN(kTarget, "agent host named pipe create failed: {}", ec.message());
        co_return;
    }
    auto slots = std::make_shared<Slots>(executor, kMaxConnections);
    for (;;) {
        // The slot is taken before accepting. With 255 clients being served, the next send waits
        // here, and further clients stay in the kernel's queue until a SlotGuard frees a place.
        auto [taken] = co_await slots->async_send(boost::system::error_code{},
                                                  asio::as_tuple(asio::use_awaitable));
        if (taken) co_return;
        auto [accept_ec, socket] =
            co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (accept_ec) {
            // No client_task exists to return this round's slot. Without this line each failed
            // accept would cost one place for good, and after 255 of them the loop would wait
            // forever.
            slots->try_receive([](boost::system::error_code) {});
            if (accept_ec == asio::error::operation_aborted) co_return;
            if (transient_accept_error(accept_ec)) {
                TLOG_WARN(kTarget, "agent host named pipe connect failed, retrying: {}",
                          accept_ec.message());
                // When descriptors have run out, accept fails again immediately, so without the
                // pause this loop would spin and flood the log.
                co_await runtime::sleep_for(kAcceptRetryPause);
                continue;
            }
            TLOG_WARN(kTarget, "agent host named pipe connect failed: {}", accept_ec.message());
            co_return;
        }
        // The socket is moved into the task, while routes, table and slots are copied because the
        // next round needs them again.
        asio::co_spawn(executor, client_task(std::move(socket), app, routes, table, slots),
                       asio::detached);
    }
}

}  // namespace

// Keys keep the order in which they are inserted here. The nonce and the version are left out, so
// the terminal's secret does not travel to the window with the event.
shell::OrderedJson event_payload(const AgentHostEnvelope& e) {
    shell::OrderedJson p = shell::OrderedJson::object();
    p["type"] = message_kind_name(e.type);
    p["providerId"] = e.provider_id;
    p["instanceId"] = e.instance_id;
    p["sessionId"] = e.session_id;
    if (e.request_id) p["requestId"] = *e.request_id;
    if (e.route_id) p["routeId"] = *e.route_id;
    if (e.expires_at) p["expiresAt"] = *e.expires_at;
    p["payload"] = e.payload;
    return p;
}

asio::awaitable<std::expected<void, ChainError>> agent_host_connection(
    LocalSocket& socket, shell::App& app, std::shared_ptr<AgentHostRoutes> routes,
    std::shared_ptr<TerminalTable> table) {
    auto body = co_await read_frame(socket);
    if (!body) co_return Fail(std::move(body.error()));
    // The body is parsed twice on purpose: first for the three identity strings alone, so that
    // complaints about the envelope arise only for a sender that matched a terminal.
    auto identity = UntrustedIdentity::decode(*body);
    if (!identity) co_return Fail(std::move(identity.error()));
    {
        // An unknown session, a wrong nonce and a wrong instance give the same error text, so the
        // log does not tell them apart. The block also ends entry's life before the next co_await.
        const auto entry = table->find(identity->session_id);
        if (!entry || !same_secret(entry->nonce, identity->nonce) ||
            entry->instance_id != identity->instance_id) {
            co_return Fail(fail_text(kIdentityMismatch));
        }
    }
    const std::uint64_t now = platform::unix_time_millis();
    auto envelope = AgentHostEnvelope::decode(*body);
    if (!envelope) co_return Fail(std::move(envelope.error()));
    // The cases below dereference optional fields without checking them; this call is what
    // guarantees that they are set for the kinds that use them.
    if (auto valid = envelope->validate(now); !valid) co_return Fail(std::move(valid.error()));

    switch (envelope->type) {
        case MessageKind::Usage:
            co_return co_await acknowledge(socket, app, "agent-host-usage", *envelope);
        case MessageKind::AgentEvent:
            co_return co_await acknowledge(socket, app, "agent-host-agent-event", *envelope);
        case MessageKind::Cancelled: {
            const std::string reason = cancel_reason(envelope->payload);
            // The request being cancelled was made on another connection, as each one carries a
            // single frame. If the routes refuse the cancellation, neither event nor response is
            // sent.
            auto cancelled = routes->cancel(*envelope->request_id, envelope->provider_id,
                                            envelope->instance_id, envelope->session_id, reason);
            if (!cancelled) co_return Fail(ChainError(cancelled.error()));
            co_return co_await acknowledge(socket, app, "agent-host-cancelled", *envelope);
        }
        case MessageKind::ActionRequest:
            break;
    }
    co_return co_await serve_action_request(socket, app, *routes, *envelope, now);
}

std::expected<void, ChainError> start_endpoint(shell::App& app,
                                               std::shared_ptr<AgentHostRoutes> routes) {
    // One table is shared by the process-wide record and the accept loop, so connections are
    // checked against the same entries that the record holds.
    auto table = std::make_shared<TerminalTable>();
    const std::string windows_name =
        std::string(AgentHostEndpoint::kWindowsPipePrefix) + platform::uuid_v4_text();
    auto path = platform::local_pipe_path(windows_name);
    // Terminals are told the path a program here can open; without a runtime directory the
    // record keeps the Windows form and the accept loop reports why it cannot listen.
    std::string name = path ? path->string() : windows_name;
    // Must succeed before anything is spawned: a refused second start returns here without a
    // second sweeper or listener.
    if (auto set = AgentHostEndpoint::set(std::move(name), table); !set) {
        return std::unexpected(ChainError(set.error()));
    }
    // routes is copied here and moved on the next line, so the two calls cannot simply change
    // places.
    runtime::spawn(agent_host_sweeper(routes));
    runtime::spawn(accept_loop(&app, std::move(routes), std::move(table), std::move(path)));
    return {};
}

void terminal_closed(AgentHostRoutes& routes, const AgentHostTerminal& terminal, shell::App& app) {
    // The entry goes first so that new frames from this terminal fail the identity check. With the
    // steps swapped, a frame arriving between them could register a request that the cancellation
    // had already missed.
    AgentHostEndpoint::unregister_terminal(terminal.session_id);
    routes.cancel_terminal_requests(app, terminal.instance_id, terminal.session_id);
}

}  // namespace tolvarin::agent_host
