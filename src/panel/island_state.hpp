// The dynamic island's shared state: the frame that the page last asked for and what was last
// applied, and which island window has the native side's window-event handler.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "panel/island_geometry.hpp"
#include "shell/shell.hpp"

namespace tolvarin::panel {

// Lengths in logical pixels, positions in physical screen pixels.
struct IslandFrameState {
    std::optional<double> width;
    // Takes precedence over `width`.
    std::optional<double> surface_width;
    // Used only while expanded.
    double height = kCollapsedHeight;
    bool expanded = false;
    // The screen point where the window's top centre stays once the user has moved it.
    std::optional<shell::PhysicalPosition> anchor;
    // What the frame guard last did: the position it gave the window and the region it
    // applied. A move to last_position is the guard's own.
    std::optional<shell::PhysicalPosition> last_position;
    std::optional<IslandRegion> last_region;
};

// The frame state behind its mutex. The mutex is held only while fields are copied or written
// (and across the size query of the island's move handler), never while the window system or
// the shell is called otherwise.
struct SharedIslandFrame {
    std::mutex mutex;
    IslandFrameState state;
};

// Which island window carries the island's window-event handler. A window that the page
// closed and opened again is a new window and gets the handler again.
struct IslandListenerSlot {
    std::mutex mutex;
    std::weak_ptr<shell::Window> window;
};

// The managed state of the island controller: one per process, from the setup hook on.
struct DynamicIslandState {
    std::shared_ptr<SharedIslandFrame> frame = std::make_shared<SharedIslandFrame>();
    std::shared_ptr<IslandListenerSlot> listener = std::make_shared<IslandListenerSlot>();
};

}  // namespace tolvarin::panel
