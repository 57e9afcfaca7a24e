// g++ 12 reports asio's coroutine frame allocator as mismatched when frames are inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "rdp/commands/session_task.hpp"

#include <optional>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "rdp/clipboard/upload.hpp"
#include "rdp/commands/commands.hpp"
#include "rdp/commands/connect_command_error.hpp"
#include "rdp/commands/io_actor_task.hpp"
#include "rdp/commands/protocol_records.hpp"
#include "rdp/commands/session_command_error.hpp"
#include "rdp/session/desktop_size.hpp"
#include "rdp/session/loop.hpp"
#include "rdp/session/state.hpp"
#include "util/store/store.hpp"

namespace tolvarin::rdp {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using command::CommandError;
using Result = std::expected<void, CommandError>;

namespace {

// The uploads a resize paused, started in the order they arrived once the transfer context is
// read under the clipboard's lock.
asio::awaitable<void> start_paused_uploads(
    clipboard::SharedClipboardContext context,
    std::vector<tessel::cliprdr::FileContentsRequest> requests) {
    std::shared_ptr<const clipboard::FileTransferContext> transfers;
    {
        auto guard = co_await context->lock.lock_shared();
        transfers = context->clipboard.file_transfer;
    }
    if (!transfers) co_return;  // nothing could have been queued without it
    for (auto& request : requests) clipboard::start_upload(transfers, std::move(request));
}

// What a resize reads and resumes of the clipboard's uploads; empty without a clipboard.
session::UploadSeam clipboard_upload_seam(const std::shared_ptr<SessionClipboard>& clipboard,
                                          const asio::any_io_executor& executor) {
    session::UploadSeam seam;
    if (!clipboard || !clipboard->context) return seam;
    auto context = clipboard->context;
    seam.gate = context->clipboard.upload;
    seam.start_uploads = [context,
                          executor](std::vector<tessel::cliprdr::FileContentsRequest> requests) {
        asio::co_spawn(executor, start_paused_uploads(context, std::move(requests)),
                       asio::detached);
    };
    return seam;
}

inline constexpr std::string_view CLIPBOARD_TARGET = "tolvarin_desktop_lib::rdp::clipboard::local";
inline constexpr std::string_view DRIVE_TARGET = "tolvarin_desktop_lib::rdp::drive";
inline constexpr std::uint16_t MAX_DESKTOP_SIDE = 8192;

std::filesystem::path data_dir_for(const RdpStartSettings& settings) {
    if (!settings.data_dir.empty()) return settings.data_dir;
    auto store = util::store::resolve_store_path();
    if (!store) return {};
    return store->parent_path();
}

// Step 11: everything under the registry's exclusive lock.
asio::awaitable<void> clean_up(RdpManager& manager, const std::string& id) {
    auto guard = co_await manager.lock.lock();
    auto it = manager.sessions.find(id);
    if (it == manager.sessions.end()) co_return;
    // Named, not declared in the condition: g++ 12 mishandles such objects across awaits.
    std::shared_ptr<SessionClipboard> clipboard = it->second.clipboard;
    std::shared_ptr<SessionDrives> drives = it->second.drives;
    if (clipboard) {
        co_await clipboard->shutdown_tasks();
        auto transfers = clipboard->transfer_sessions();
        for (auto& transfer : transfers) {
            // Bounded, since every RDP command waits for this lock meanwhile.
            auto cleanup = clipboard->cleanup_transfer(transfer);  // named: g++ 12
            auto done = co_await runtime::with_timeout(std::move(cleanup), TRANSFER_CLEANUP_LIMIT);
            std::string failure;
            if (!done) {
                failure = fmt::format("timed out after {}", duration_text(TRANSFER_CLEANUP_LIMIT));
            } else if (!*done) {
                failure = done->error();
            }
            if (!failure.empty()) {
                TLOG_WARN(CLIPBOARD_TARGET,
                          "Failed to cleanup transfer session {} on shutdown: {}, id: {}", transfer,
                          failure, id);
            }
        }
    }
    if (drives) {
        for (auto& [device_id, reply] : drives->take_pending()) {
            (void)reply.send(std::unexpected(drive::DriveError::disconnected()));
            TLOG_INFO(DRIVE_TARGET, "Drained pending mount reply on disconnect: device_id={}",
                      device_id);
        }
    }
    manager.sessions.erase(it);
}

// The page that shows the session is gone for good (reloaded after its web process died, its
// window closed): nobody can stop the session any more, so it ends as rdp_stop ends it. Only
// this session's own entry, told by its counters: the new page may already use the id again.
asio::awaitable<void> stop_orphaned(std::shared_ptr<RdpManager> manager, std::string id,
                                    std::weak_ptr<std::atomic<std::uint64_t>> identity) {
    auto guard = co_await manager->lock.lock();
    auto it = manager->sessions.find(id);
    if (it == manager->sessions.end() || it->second.acked_seq != identity.lock()) co_return;
    auto stop = std::exchange(it->second.shutdown_tx, std::nullopt);
    if (!stop) co_return;  // rdp_stop came first
    (void)stop->send(std::monostate{});
    TLOG_INFO(RDP_TARGET, "rdp `{}` page gone, stopping", id);
}

// Steps 9 and 10, once the session is registered.
asio::awaitable<Result> run_registered(shell::App& app, RdpManager& manager,
                                       RdpStartRequest& request, ConnectedSession connected) {
    // The image, the active stage and the state (a granted side above 8192 is refused here:
    // the frame buffer is width x height x 4 bytes and a server may name up to 65535 a side).
    auto executor = co_await asio::this_coro::executor;
    auto state = session::make_session_state(&app, request.id, std::move(connected.connection),
                                             connected.counters, executor);
    if (!state) co_return Result(std::unexpect, to_command_error(state.error()));
    {
        auto guard = co_await manager.lock.lock_shared();
        if (!manager.sessions.contains(request.id)) {
            co_return Result(std::unexpect, CommandError::not_found(
                                                fmt::format("rdp connection `{}`", request.id)));
        }
    }
    auto [pdu_tx, pdu_rx] = session::make_pdu_channel(executor);
    auto [write_tx, write_rx] = session::make_write_queue(executor);
    std::optional<session::WriteQueueSender> writes(std::move(write_tx));
    std::optional<session::PduReceiver> pdus(std::move(pdu_rx));
    session::IoActorTask actor(std::move(connected.framed), connected.native_socket, request.id,
                               std::move(pdu_tx), std::move(write_rx));
    TLOG_INFO(SESSION_TARGET, "rdp start process loop, id: {}", request.id);

    std::optional<clipboard::ClipboardEventReceiver> clipboard_events;
    if (connected.clipboard) {
        auto taken = connected.clipboard->take_receiver();
        if (!taken)
            TLOG_WARN(SESSION_TARGET, "{}, id: {}", taken.error(), request.id);
        else
            clipboard_events = std::move(*taken);
    }
    // Named, not temporaries: g++ 12 destroys a temporary coroutine argument twice.
    auto* cleanup = connected.drive_cleanup ? &*connected.drive_cleanup : nullptr;
    session::LoopInputs inputs{.stop = connected.shutdown_rx,
                               .commands = connected.command_rx,
                               .graphics_frames = connected.graphics_frames,
                               .graphics_events = connected.graphics_events,
                               .pdus = *pdus,
                               .writes = *writes,
                               .frame_channel = request.frame_ch,
                               .pointer_channel = request.pointer_ch,
                               .cleanup_unmounts = cleanup,
                               .clipboard_events = clipboard_events ? &*clipboard_events : nullptr,
                               .drives = connected.drives,
                               .clipboard = connected.clipboard,
                               .uploads = clipboard_upload_seam(connected.clipboard, executor)};
    auto loop = session::rdp_session_loop(**state, std::move(inputs));
    auto ended = co_await std::move(loop);

    // Teardown: the actor sees its queue closed and its receiver gone, then ends.
    writes.reset();
    pdus.reset();
    (void)co_await actor.join(IO_ACTOR_STOP_LIMIT, request.id);
    connected.clipboard.reset();
    connected.drives.reset();
    connected.shutdown_rx = {};
    state->reset();
    request.frame_ch = {};
    request.pointer_ch = {};
    connected.command_rx = {};
    if (!ended) co_return Result(std::unexpect, to_command_error(ended.error()));
    co_return Result{};
}

}  // namespace

asio::awaitable<Result> rdp_session_task(shell::App& app, std::shared_ptr<RdpManager> manager,
                                         RdpStartRequest request) {
    route_protocol_records();
    // 1. Host checks, on the host as received.
    if (auto ok = check_host(request.host); !ok) co_return Result(std::unexpect, ok.error());

    // 2. The command context. The password never enters it.
    CommandContext context("rdp_start");
    context.add_text("id", request.id);
    context.add_text("dest", fmt::format("{}:{}", request.host, request.port));
    context.log_entry();

    // 3. Scale factor and physical size.
    const double scale = co_await main_window_scale_factor(app);
    context.add_raw("scale_factor", shortest_decimal(scale));
    const std::uint16_t physical_width = physical_side(scale, request.width);
    const std::uint16_t physical_height = physical_side(scale, request.height);
    context.add_raw("physical_width", fmt::format("{}", physical_width));
    context.add_raw("physical_height", fmt::format("{}", physical_height));
    const std::uint32_t percent = scale_percent(scale);

    const auto fail = [&context](CommandError error) {
        context.log_failure(error);
        return Result(std::unexpect, std::move(error));
    };

    // 4. A session of this identifier that runs already is refused before any connection.
    {
        auto guard = co_await manager->lock.lock_shared();
        if (manager->sessions.contains(request.id)) {
            guard.unlock();
            co_return fail(CommandError::already_exists(fmt::format("rdp {}", request.id)));
        }
    }

    // 5. The route.
    std::optional<net::proxy::ResolvedProxy> route;
    bool fallback = false;
    if (request.transport) {
        auto route_op = util::proxy::rdp_transport_route(app, *request.transport, request.host);
        auto resolved = co_await std::move(route_op);
        if (!resolved) co_return Result(std::unexpect, std::move(resolved.error()));
        route = std::move(*resolved);
        if (route) fallback = route->fallback_direct;
    }

    // 6. Connect under the limit.
    ConnectInputs inputs;
    inputs.session_id = request.id;
    inputs.app = &app;
    inputs.host = request.host;
    inputs.port = request.port;
    inputs.username = request.username;
    inputs.password = request.password;
    inputs.domain = request.domain;
    inputs.width = physical_width;
    inputs.height = physical_height;
    inputs.scale_percent = percent;
    inputs.drives = request.drives;
    inputs.proxy = std::move(route);
    inputs.allow_direct_fallback = fallback;
    inputs.data_dir = data_dir_for(request.settings);
    inputs.enable_credssp = request.settings.enable_credssp;
    const auto limit = request.settings.connect_limit;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto connecting = rdp_connect(std::move(inputs));
    auto raced = co_await (std::move(connecting) || timer.async_wait(asio::use_awaitable));
    if (raced.index() == 1) {
        co_return Result(std::unexpect,
                         CommandError::connect_timeout(fmt::format(
                             "rdp connect: connection timed out after {}", duration_text(limit))));
    }
    auto outcome = std::move(std::get<0>(raced));
    if (!outcome) co_return fail(to_command_error(outcome.error()));
    // Reset to close the connection.
    std::optional<ConnectedSession> connected(std::move(*outcome));

    // 7. Registration: another start of the same identifier may have registered meanwhile.
    {
        auto guard = co_await manager->lock.lock();
        if (manager->sessions.contains(request.id)) {
            guard.unlock();
            connected.reset();
            co_return fail(CommandError::already_exists(fmt::format("rdp {}", request.id)));
        }
        manager->sessions.emplace(request.id, take_session_handle(*connected));
    }
    // Called on the shell's thread: the stop runs on the workers.
    const auto page_watch = request.frame_ch.on_page_gone(
        [manager, id = request.id,
         identity = std::weak_ptr<std::atomic<std::uint64_t>>(connected->counters.acked_seq)] {
            asio::co_spawn(runtime::io(), stop_orphaned(manager, id, identity), asio::detached);
        });

    // 8. The granted size to every page.
    const auto granted = connected->connection.desktop_size;
    std::string emit_error;
    if (emit_desktop_size(app, request.id, granted.width, granted.height, &emit_error)) {
        TLOG_INFO(RDP_TARGET, "rdp:desktop-size emitted, id: {}, {}x{}", request.id, granted.width,
                  granted.height);
    } else {
        TLOG_WARN(RDP_TARGET, "failed to emit rdp:desktop-size, id: {}, err: {}", request.id,
                  emit_error);
    }

    // 9. and 10.
    auto registered = run_registered(app, *manager, request, std::move(*connected));
    Result result = co_await std::move(registered);
    connected.reset();

    // 11.
    co_await clean_up(*manager, request.id);

    // 12.
    TLOG_INFO(RDP_TARGET, "rdp `{}` process end", request.id);
    if (!result) context.log_failure(result.error());
    co_return result;
}

}  // namespace tolvarin::rdp
