// The arithmetic of the dynamic island's frame: the fixed window size, where the window goes on
// a monitor, and the rounded shape it is clipped to. Pure functions, no window system.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "shell/shell.hpp"

namespace tolvarin::panel {

// The island window is always 480 x 400 logical pixels; only its shape changes.
inline constexpr double kIslandWidth = 480;
inline constexpr double kIslandHeight = 400;
// An island that the user has not placed sits this far below the top of the work area.
inline constexpr double kIslandTopMargin = 8;
// The shape's bounds: the collapsed pill is the smallest, the full window the largest.
inline constexpr double kShapeMinWidth = 120;
inline constexpr double kShapeMaxWidth = 480;
inline constexpr double kShapeMinHeight = 40;
inline constexpr double kShapeMaxHeight = 400;
inline constexpr double kCollapsedWidth = 120;
inline constexpr double kCollapsedHeight = 40;

// A floating-point pixel value as a pixel count: rounded half away from zero, saturated to the
// 32-bit range, 0 for a value that is not a number.
[[nodiscard]] std::int32_t to_pixels(double value);

// The window region for a shape, in physical pixels of the window: its left edge, width,
// height, and the diameter of its rounded corners. It is centred and touches the top edge.
struct IslandRegion {
    std::int32_t left = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t corner = 0;
    friend bool operator==(const IslandRegion&, const IslandRegion&) = default;
};

// The region of a `width` x `height` logical shape at `scale`; the shape is clamped to its
// bounds first (a width or height that is not finite gives the smallest).
[[nodiscard]] IslandRegion island_region_rect(double width, double height, double scale);

// The logical shape the state asks for: `surface_width`, else `width`, else 480 expanded and
// 120 collapsed; the height is `height` while expanded and 40 collapsed.
struct IslandShape {
    double width = kCollapsedWidth;
    double height = kCollapsedHeight;
};
[[nodiscard]] IslandShape island_shape(std::optional<double> width,
                                       std::optional<double> surface_width, double height,
                                       bool expanded);

// Where the window goes and how large it is, in physical screen pixels: centred on the work
// area 8 logical pixels below its top, or with its top centre at `anchor`.
struct IslandPlacement {
    shell::PhysicalPosition position;
    shell::PhysicalSize size;
    friend bool operator==(const IslandPlacement&, const IslandPlacement&) = default;
};
[[nodiscard]] IslandPlacement place_island(const shell::PhysicalRect& work_area, double scale,
                                           std::optional<shell::PhysicalPosition> anchor);

// The rounded rectangle of `region` as scan-line rectangles (window coordinates), the form a
// window shape takes: rows of the same width are merged. Each corner is a quarter of an
// ellipse of `corner` x `corner` pixels.
[[nodiscard]] std::vector<shell::PhysicalRect> region_rectangles(const IslandRegion& region);

}  // namespace tolvarin::panel
