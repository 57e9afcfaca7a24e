#include "panel/island_geometry.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tolvarin::panel {
namespace {

// Corner radii in logical pixels: the pill's, the full card's, and everything between.
constexpr double kPillRadius = 20;
constexpr double kCardRadius = 24;
constexpr double kMiddleRadius = 22;

std::int32_t saturate(std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(
        v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

double clamp_or(double v, double lo, double hi, double fallback) {
    if (!std::isfinite(v)) return fallback;
    return std::clamp(v, lo, hi);
}

}  // namespace

std::int32_t to_pixels(double value) {
    if (std::isnan(value)) return 0;
    const double r = std::round(value);  // half away from zero
    if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
        return std::numeric_limits<std::int32_t>::max();
    }
    if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
        return std::numeric_limits<std::int32_t>::min();
    }
    return static_cast<std::int32_t>(r);
}

IslandRegion island_region_rect(double width, double height, double scale) {
    const double w = clamp_or(width, kShapeMinWidth, kShapeMaxWidth, kShapeMinWidth);
    const double h = clamp_or(height, kShapeMinHeight, kShapeMaxHeight, kShapeMinHeight);
    const double r0 = w <= kShapeMinWidth   ? kPillRadius
                      : w >= kShapeMaxWidth ? kCardRadius
                                            : kMiddleRadius;
    const std::int64_t window_width = to_pixels(kIslandWidth * scale);
    IslandRegion r;
    r.width = to_pixels(w * scale);
    r.height = to_pixels(h * scale);
    r.left = saturate((window_width - r.width) / 2);
    r.corner = to_pixels(2 * std::min({r0, w / 2, h / 2}) * scale);
    return r;
}

IslandShape island_shape(std::optional<double> width, std::optional<double> surface_width,
                         double height, bool expanded) {
    IslandShape shape;
    if (surface_width) {
        shape.width = *surface_width;
    } else if (width) {
        shape.width = *width;
    } else {
        shape.width = expanded ? kShapeMaxWidth : kCollapsedWidth;
    }
    shape.height = expanded ? height : kCollapsedHeight;
    return shape;
}

IslandPlacement place_island(const shell::PhysicalRect& work_area, double scale,
                             std::optional<shell::PhysicalPosition> anchor) {
    IslandPlacement p;
    p.size = {to_pixels(kIslandWidth * scale), to_pixels(kIslandHeight * scale)};
    if (anchor) {
        p.position = {saturate(std::int64_t{anchor->x} - p.size.width / 2), anchor->y};
    } else {
        p.position = {saturate(std::int64_t{work_area.x} +
                               (std::int64_t{work_area.width} - p.size.width) / 2),
                      saturate(std::int64_t{work_area.y} + to_pixels(kIslandTopMargin * scale))};
    }
    return p;
}

std::vector<shell::PhysicalRect> region_rectangles(const IslandRegion& region) {
    std::vector<shell::PhysicalRect> rows;
    if (region.width <= 0 || region.height <= 0) return rows;
    const double radius = std::min({region.corner / 2.0, region.width / 2.0, region.height / 2.0});
    for (std::int32_t y = 0; y < region.height; ++y) {
        // The distance of the row's centre into a corner's quarter ellipse, from its centre.
        const double centre = y + 0.5;
        double dy = 0;
        if (centre < radius) dy = radius - centre;
        if (centre > region.height - radius) dy = centre - (region.height - radius);
        const double inset =
            radius > 0 ? radius - std::sqrt(std::max(0.0, radius * radius - dy * dy)) : 0;
        const std::int32_t cut = to_pixels(inset);
        const shell::PhysicalRect row{region.left + cut, y, region.width - 2 * cut, 1};
        if (!rows.empty() && rows.back().x == row.x && rows.back().width == row.width &&
            rows.back().y + rows.back().height == y) {
            ++rows.back().height;
        } else {
            rows.push_back(row);
        }
    }
    return rows;
}

}  // namespace tolvarin::panel
