#include "panel/island_frame.hpp"

#include <atomic>

#include <fmt/format.h>

#include "command/call.hpp"
#include "core/log.hpp"

namespace tolvarin::panel {
namespace {

// The "recovered" record is written once per process.
std::atomic<bool> g_handle_recovery_logged{false};

std::optional<shell::Monitor> monitor_of(const shell::Window& window) {
    auto m = window.current_monitor();
    if (!m) return std::nullopt;
    return *m;
}

std::optional<shell::Monitor> primary_of(shell::App& app) {
    auto m = app.primary_monitor();
    if (!m) return std::nullopt;
    return *m;
}

}  // namespace

bool is_not_ready(std::string_view error) {
    return error.starts_with(kHandleUnavailablePrefix) || error == kIslandUnavailable;
}

std::expected<shell::NativeHandle, std::string> find_island_hwnd(shell::App& app,
                                                                 const shell::Window& island) {
    auto handle = island.native_handle();
    if (handle) return *handle;
    const std::string e1 =
        fmt::format("{} ({})", handle.error(), command::debug_quoted(handle.error().to_string()));
    auto parent = island.webview_parent_handle();
    if (parent) {
        if (!g_handle_recovery_logged.exchange(true)) {
            TLOG_INFO(kIslandTarget,
                      "[dynamic-island] HWND recovered via WebView2 ParentWindow; {} error: {}",
                      app.shell_name(), e1);
        }
        return *parent;
    }
    return std::unexpected(fmt::format("{} {}={}; WebView2={}", kHandleUnavailablePrefix,
                                       app.shell_name(), e1, parent.error()));
}

std::expected<void, std::string> relocate_island(shell::Window& island,
                                                 shell::PhysicalPosition position) {
    if (auto now = island.outer_position(); now && *now == position) return {};
    if (auto r = island.set_outer_position(position); !r) {
        return std::unexpected("SetWindowPos relocation failed: " + r.error().to_string());
    }
    return {};
}

std::optional<shell::Monitor> main_window_monitor(shell::App& app) {
    auto main = app.window(kMainLabel);
    if (!main) return std::nullopt;
    return monitor_of(*main);
}

void invalidate_island_frame(SharedIslandFrame& frame, bool reset) {
    std::lock_guard lock(frame.mutex);
    frame.state.last_region.reset();
    if (reset) {
        frame.state.expanded = false;
        frame.state.height = kCollapsedHeight;
        frame.state.width = kCollapsedWidth;
        frame.state.surface_width.reset();
    }
}

std::expected<void, std::string> island_frame_guard(shell::App& app, SharedIslandFrame& frame) {
    auto island = app.window(kIslandLabel);
    if (!island) return std::unexpected(std::string(kIslandUnavailable));
    if (auto handle = find_island_hwnd(app, *island); !handle) {
        return std::unexpected(std::move(handle.error()));
    }

    // The frame guard is attached once per window; the frame itself is checked on every call,
    // which also repairs a frame that someone turned on before the guard existed.
    if (!island->keeps_frameless() && !island->keep_frameless()) {
        return std::unexpected(std::string("failed to install island native frame guard"));
    }
    if (island->decorated()) {
        island->set_decorated(false);
        if (island->decorated()) {
            return std::unexpected(std::string("failed to remove island native frame styles"));
        }
    }
    if (island->resizable()) {
        island->set_resizable(false);
        if (island->resizable()) {
            return std::unexpected(std::string("failed to remove island native frame styles"));
        }
    }

    IslandFrameState s;
    {
        std::lock_guard lock(frame.mutex);
        s = frame.state;
    }

    std::optional<shell::Monitor> monitor;
    if (s.anchor) {
        monitor = monitor_of(*island);
    } else {
        monitor = main_window_monitor(app);
        if (!monitor) monitor = monitor_of(*island);
    }
    if (!monitor) monitor = primary_of(app);
    if (!monitor) return std::unexpected(std::string("dynamic island monitor unavailable"));
    const double scale = monitor->scale_factor;

    const IslandPlacement place = place_island(monitor->work_area, scale, s.anchor);
    {
        std::lock_guard lock(frame.mutex);
        frame.state.last_position = place.position;
    }
    if (auto size = island->outer_size(); size && *size == place.size) {
        if (auto r = relocate_island(*island, place.position); !r) return r;
    } else {
        auto r = island->set_outer_size(place.size);
        if (r) r = island->set_outer_position(place.position);
        if (!r) return std::unexpected("SetWindowPos failed: " + r.error().to_string());
    }

    const IslandShape shape = island_shape(s.width, s.surface_width, s.height, s.expanded);
    const IslandRegion region = island_region_rect(shape.width, shape.height, scale);
    if (s.last_region && *s.last_region == region) return {};
    const auto rects = region_rectangles(region);
    if (rects.empty()) return std::unexpected(std::string("CreateRoundRectRgn failed"));
    if (auto r = island->set_shape(rects); !r) {
        return std::unexpected(std::string("SetWindowRgn failed"));
    }
    {
        std::lock_guard lock(frame.mutex);
        frame.state.last_region = region;
    }
    return {};
}

}  // namespace tolvarin::panel
