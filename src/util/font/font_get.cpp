// The font_get request: installed file, or a named instance through the two caches.
#include "util/font/font_get.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <glyphor/font.hpp>

#include "platform/mapped_file.hpp"
#include "pure/base64.hpp"
#include "util/font/font_source.hpp"
#include "util/font/instance.hpp"
#include "util/font/sfnt_reader.hpp"

namespace tolvarin::util::font {
namespace {

using command::CommandError;

// entries_of_font writes the same mark as a literal of its own when it lists instances, so the two
// spellings must change together or listed names can no longer be fetched.
constexpr std::string_view kDerivedMark = "__i";
// fvar stores its instance count in 16 bits, so no larger index can match an instance.
constexpr std::uint32_t kMaxInstanceIndex = 65'535;

// An installed variable font prepared for instancing: parsed once, then instanced from memory.
struct HostFont {
    // HarfBuzz reads these bytes in place during instancing, so they must stay unchanged while the
    // host is shared.
    std::vector<std::uint8_t> bytes;
    std::uint32_t face_index = 0;
    std::vector<Tag> axis_tags;
    // One inner vector per readable fvar record, holding one value per entry of axis_tags in the
    // same order; the outer position is the number after "__i".
    std::vector<std::vector<float>> instances;
};

// Process-wide, unbounded by design: they hold at most one entry per installed font (and per
// named instance), and each lock is held for one lookup or one insertion only.
template <class V>
class Cache {
  public:
    std::shared_ptr<const V> find(const std::string& key) {
        std::lock_guard lock(mutex_);
        auto it = map_.find(key);
        // The shared_ptr is copied while the lock is held, so the caller's value stays alive even
        // if put() replaces the entry later.
        return it == map_.end() ? nullptr : it->second;
    }
    void put(const std::string& key, std::shared_ptr<const V> value) {
        std::lock_guard lock(mutex_);
        // Two threads that miss on the same key may both do the work; the later put replaces the
        // entry, and earlier holders keep the value they already have.
        map_[key] = std::move(value);
    }

  private:
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<const V>> map_;
};

Cache<HostFont>& host_cache() {
    static Cache<HostFont> c;
    return c;
}
Cache<std::vector<std::uint8_t>>& instanced_cache() {
    static Cache<std::vector<std::uint8_t>> c;
    return c;
}

// The installed font's whole file, or nothing (the request then tries the derived name).
std::optional<std::vector<std::uint8_t>> installed_bytes(const glyphor::SystemCollection& source,
                                                         const std::string& name) {
    auto handle = source.font_by_postscript_name(name);
    if (!handle) return std::nullopt;
    auto font = source.load_font(*handle);
    if (!font) return std::nullopt;
    auto bytes = (*font)->font_bytes();
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

// Finds the base font, takes its whole file into memory and reads the axis tags and instance
// coordinates from fvar. A font that cannot be found or read gives not_found; one that cannot be
// parsed, or has no usable fvar, gives internal_error.
std::expected<std::shared_ptr<const HostFont>, CommandError> prepare_host(
    const glyphor::SystemCollection& source, const std::string& base) {
    auto handle = source.font_by_postscript_name(base);
    if (!handle) {
        return std::unexpected(CommandError::not_found(
            fmt::format("host font {}: {}", base, handle.error().to_string())));
    }
    auto host = std::make_shared<HostFont>();
    host->face_index = handle->face_index;
    if (const auto* path = std::get_if<glyphor::FontHandle::Path>(&handle->where)) {
        auto mapped = platform::MappedFile::open(path->path);
        if (!mapped) {
            return std::unexpected(
                CommandError::not_found(fmt::format("host font {}: cannot read bytes", base)));
        }
        // Copied because the mapping ends with this block, while the cached host lives on.
        host->bytes.assign(mapped->bytes().begin(), mapped->bytes().end());
    } else {
        host->bytes = *std::get<glyphor::FontHandle::Bytes>(handle->where).bytes;
    }
    // A face of a collection file is read as that face: every listed instance can be fetched.
    auto dir = TableDirectory::face(host->bytes, host->face_index);
    if (!dir) {
        return std::unexpected(CommandError::internal_error(
            fmt::format("parse host font {}: {}", base, dir.error().to_string())));
    }
    auto fvar = dir->table("fvar");
    if (!fvar || fvar->size() < 16) {
        const std::string why =
            fvar ? fmt::format("fvar table of {} bytes", fvar->size()) : fvar.error().to_string();
        return std::unexpected(
            CommandError::internal_error(fmt::format("host font {}: no fvar: {}", base, why)));
    }
    auto variations = read_variations(*fvar);
    if (!variations) return std::unexpected(CommandError::internal_error(variations.error().text));
    host->axis_tags = std::move(variations->axis_tags);
    host->instances = std::move(variations->instances);
    // Stored only after every step has succeeded, so a failed preparation leaves no entry and the
    // next request tries again.
    host_cache().put(base, host);
    return host;
}

}  // namespace

// "Sans__i3__i12" gives base "Sans__i3" and index 12, because the search runs from the end.
// "Sans__i", "Sans__i1x" and "Sans__i65536" give nothing.
std::optional<DerivedName> split_derived_name(std::string_view name) {
    const auto at = name.rfind(kDerivedMark);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view digits = name.substr(at + kDerivedMark.size());
    // One plus sign is dropped; a second one fails the digit check below.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        // Checked per digit, so a long run of digits cannot wrap; leading zeros stay small.
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // The value is at most 65,535 before each step, so the multiplication reaches 655,359 at
        // most and fits 32 bits.
        if (value > kMaxInstanceIndex) return std::nullopt;
    }
    return DerivedName{std::string(name.substr(0, at)), value};
}

// The text is encoded once and then cut: 90,000 bytes become 120,000 characters, sent as pieces of
// 65,536 and 54,464. The piece size is a multiple of four, so a cut never splits a Base64 group.
std::expected<void, CommandError> send_pieces(const shell::Channel& channel,
                                              std::span<const std::uint8_t> bytes) {
    const std::string text = base64_encode(bytes);
    for (std::size_t at = 0; at < text.size(); at += kPieceChars) {
        shell::OrderedJson piece = text.substr(at, kPieceChars);
        if (!channel.send(piece)) {
            return std::unexpected(CommandError::internal_error(
                fmt::format("ipc channel send failed: {}", kChannelGone)));
        }
    }
    return {};
}

std::expected<void, CommandError> get_font_blocking(const std::string& name,
                                                    const shell::Channel& channel) {
    // A failed source does not end the request yet: a derived name can still be answered from the
    // caches, and its error is reported only if a host has to be prepared.
    auto source = thread_font_source();
    if (source) {
        // The full name is tried first, so an installed font whose own name contains "__i" and
        // digits is sent as it is and not read as an instance.
        if (auto bytes = installed_bytes(**source, name)) return send_pieces(channel, *bytes);
    }
    auto derived = split_derived_name(name);
    if (!derived) {
        return std::unexpected(CommandError::not_found(
            fmt::format("font {}: not installed and not a variation instance name", name)));
    }
    // Looked up by the name as requested, before the host, so a hit needs neither parsing nor
    // instancing.
    if (auto cached = instanced_cache().find(name)) return send_pieces(channel, *cached);

    auto host = host_cache().find(derived->base);
    if (!host) {
        if (!source) {
            return std::unexpected(CommandError::not_found(
                fmt::format("host font {}: {}", derived->base, source.error().to_string())));
        }
        auto prepared = prepare_host(**source, derived->base);
        if (!prepared) return std::unexpected(std::move(prepared.error()));
        host = std::move(*prepared);
    }
    // The index comes from the request and is checked here before it selects a coordinate vector;
    // with 9 instances, 8 is the last one accepted.
    if (derived->index >= host->instances.size()) {
        return std::unexpected(CommandError::not_found(fmt::format(
            "fvar instance index {} out of range in {}", derived->index, derived->base)));
    }
    auto made = instance_font(host->bytes, host->face_index, host->axis_tags,
                              host->instances[derived->index]);
    if (!made) {
        return std::unexpected(CommandError::internal_error(fmt::format(
            "hb instancing failed for {}/i{}: {}", derived->base, derived->index, made.error())));
    }
    auto bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(*made));
    // Cached before sending, so a refused piece does not waste the instancing work.
    instanced_cache().put(name, bytes);
    return send_pieces(channel, *bytes);
}

}  // namespace tolvarin::util::font
