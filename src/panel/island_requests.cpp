#include "panel/island_requests.hpp"

#include <fmt/format.h>

#include "command/call.hpp"
#include "core/log.hpp"
#include "core/oneshot.hpp"
#include "core/runtime.hpp"
#include "panel/island_frame.hpp"

namespace tolvarin::panel {
namespace {

using command::CommandCall;
using command::CommandResult;
using command::PlainFailure;
using FrameResult = std::expected<void, std::string>;

const std::string& error_text(const std::string& text) {
    return text;
}
const std::string& error_text(const shell::ShellError& error) {
    return error.to_string();
}

template <class T, class E>
std::string debug_result(const std::expected<T, E>& r, const std::string& ok_form) {
    if (r) return "Ok(" + ok_form + ")";
    return "Err(" + command::debug_quoted(error_text(r.error())) + ")";
}

std::string debug_result(const FrameResult& r) {
    return debug_result(r, "()");
}

// The island's own handler: a move that the frame guard did not make pins the island there;
// a new scale factor re-applies the frame once the current event is done.
void on_island_window_event(shell::App& app, const std::shared_ptr<SharedIslandFrame>& frame,
                            shell::Window& island, const shell::WindowEvent& event) {
    switch (event.kind) {
        case shell::WindowEventKind::Moved: {
            std::lock_guard lock(frame->mutex);
            auto& s = frame->state;
            if (s.last_position && *s.last_position == event.position) return;
            auto size = island.outer_size();
            const int half = size ? size->width / 2 : 0;
            s.anchor = shell::PhysicalPosition{event.position.x + half, event.position.y};
            s.last_position.reset();
            return;
        }
        case shell::WindowEventKind::ScaleFactorChanged:
            app.post_main([&app, frame] { (void)island_frame_guard(app, *frame); });
            return;
        default:
            return;
    }
}

void post_attempt(shell::App& app, std::shared_ptr<SharedIslandFrame> frame, bool reset,
                  std::shared_ptr<core::OneShot<FrameResult>::Sender> sender) {
    app.post_main([&app, frame = std::move(frame), reset, sender = std::move(sender)] {
        invalidate_island_frame(*frame, reset);
        FrameResult r = island_frame_guard(app, *frame);
        if (r) {
            if (auto state = app.try_state<DynamicIslandState>()) {
                ensure_island_window_listener(app, *state);
            }
            if (log::enabled(log::Level::Info, kIslandTarget)) {
                std::string position = "Err(\"no window\")";
                std::string size = position;
                if (auto island = app.window(kIslandLabel)) {
                    auto p = island->outer_position();
                    auto z = island->outer_size();
                    position =
                        p ? debug_result(
                                p, fmt::format("PhysicalPosition {{ x: {}, y: {} }}", p->x, p->y))
                          : debug_result(p, "");
                    size =
                        z ? debug_result(z, fmt::format("PhysicalSize {{ width: {}, height: {} }}",
                                                        z->width, z->height))
                          : debug_result(z, "");
                }
                TLOG_INFO(kIslandTarget,
                          "[dynamic-island] native frame prepared reset={} position={} size={}",
                          reset, position, size);
            }
        }
        (void)sender->send(std::move(r));
    });
}

boost::asio::awaitable<CommandResult> prepare_frame_command(std::shared_ptr<CommandCall> call,
                                                            bool reset,
                                                            std::shared_ptr<shell::Window> window) {
    if (window->label() != kIslandLabel && window->label() != kMainLabel) {
        co_return std::unexpected(
            PlainFailure{"Windows island frame request from an unexpected window"});
    }
    auto r = co_await prepare_island_frame(call->app(), reset);
    if (!r) co_return std::unexpected(PlainFailure{std::move(r.error())});
    co_return shell::OrderedJson(nullptr);
}

}  // namespace

void ensure_island_window_listener(shell::App& app, const DynamicIslandState& state) {
    auto island = app.window(kIslandLabel);
    if (!island) return;
    if (!find_island_hwnd(app, *island)) return;
    {
        std::lock_guard lock(state.listener->mutex);
        if (state.listener->window.lock() == island) return;
        state.listener->window = island;
    }
    island->on_window_event(
        [&app, frame = state.frame](shell::Window& w, const shell::WindowEvent& e) {
            on_island_window_event(app, frame, w, e);
        });
}

shell::WindowEventHandler main_window_handler(shell::App& app,
                                              std::shared_ptr<SharedIslandFrame> frame) {
    return [&app, frame = std::move(frame)](shell::Window&, const shell::WindowEvent& e) {
        using K = shell::WindowEventKind;
        if (e.kind != K::Resized && e.kind != K::Moved && e.kind != K::ScaleFactorChanged &&
            e.kind != K::Focused) {
            return;
        }
        {
            std::lock_guard lock(frame->mutex);
            // An island that the user placed stays where it is.
            if (frame->state.anchor) return;
        }
        (void)island_frame_guard(app, *frame);
    };
}

boost::asio::awaitable<FrameResult> prepare_island_frame(shell::App& app, bool reset) {
    TLOG_INFO(kIslandTarget, "[dynamic-island] native frame requested reset={}", reset);
    auto state = app.try_state<DynamicIslandState>();
    if (!state) co_return std::unexpected(std::string("Windows island controller not installed"));
    auto executor = co_await boost::asio::this_coro::executor;
    for (int attempt = 0; attempt < kPrepareAttempts; ++attempt) {
        auto [sender, receiver] = core::OneShot<FrameResult>::make(executor);
        post_attempt(app, state->frame, reset,
                     std::make_shared<core::OneShot<FrameResult>::Sender>(std::move(sender)));
        std::optional<FrameResult> got = co_await receiver.receive();
        FrameResult r = got ? std::move(*got) : FrameResult(std::unexpected("channel closed"));
        if (r) co_return r;
        if (is_not_ready(r.error()) && attempt + 1 < kPrepareAttempts) {
            if (attempt == 0) {
                TLOG_INFO(kIslandTarget, "[dynamic-island] native window not ready, retrying: {}",
                          debug_result(r));
            }
            co_await runtime::sleep_for(kPrepareRetryPause);
            continue;
        }
        TLOG_ERROR(kIslandTarget, "[dynamic-island] native frame failed: {}", r.error());
        co_return r;
    }
    co_return std::unexpected(std::string("channel closed"));  // not reached
}

void emit_island_frame_ready(shell::App& app, const std::optional<std::string>& request_id,
                             const FrameResult& result) {
    if (!result) {
        TLOG_WARN(kIslandTarget, "failed to prepare Windows dynamic island frame: {}",
                  result.error());
    }
    if (!request_id) return;
    shell::OrderedJson payload;
    payload["requestId"] = *request_id;
    payload["error"] = result ? shell::OrderedJson(nullptr) : shell::OrderedJson(result.error());
    app.emit(kFrameReadyEvent, payload);
}

void declare_frame_request_command(command::Registry& r) {
    r.add(command::task("prepare_windows_dynamic_island_frame",
                        command::unlogged("tolvarin_desktop_lib::panel::windows"),
                        &prepare_frame_command, command::value<bool>("reset"), command::window()));
}

}  // namespace tolvarin::panel
