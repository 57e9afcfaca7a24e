/*
 * Keeps one font collection per thread and lists it again only on first use or when the refreshed
 * configuration has another generation; a failed listing returns its error and leaves the kept
 * collection unchanged.
 */
#include "util/font/font_source.hpp"

#include <glyphor/lib.hpp>

namespace tolvarin::util::font {

std::expected<std::shared_ptr<const glyphor::SystemCollection>, glyphor::Error>
thread_font_source() {
    thread_local std::shared_ptr<const glyphor::SystemCollection> source;
    auto f = glyphor::factory();
    if (!f) return std::unexpected(f.error());
    auto config = (*f)->refresh();
    if (source && source->generation() == config->generation()) return source;
    auto listed = glyphor::SystemCollection::list(std::move(config));
    if (!listed) return std::unexpected(listed.error());
    source = std::move(*listed);
    return source;
}

}  // namespace tolvarin::util::font
