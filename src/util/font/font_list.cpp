// The font_list walk.
#include "util/font/font_list.hpp"

#include <algorithm>
#include <set>

#include <glyphor/font.hpp>

#include "core/log.hpp"
#include "platform/mapped_file.hpp"
#include "util/font/font_source.hpp"

namespace tolvarin::util::font {

// Without readable instances the font yields one entry under its own names. Otherwise each
// instance replaces that entry: family "Sans", PostScript name "Sans-VF" and instance 3 named
// "Bold" give "Sans Bold" and "Sans-VF__i3", and the font's own full name is not used.
std::vector<FontListEntry> entries_of_font(const std::string& family, const std::string& full_name,
                                           const std::string& postscript_name, Bytes bytes,
                                           std::uint32_t face_index) {
    auto read = read_style_and_instances(bytes, face_index);
    if (!read || read->instances.empty()) {
        // "Regular" stands in when the file cannot be parsed or has no subfamily record; a record
        // that exists but decodes to empty text stays empty.
        std::string style = read && read->style ? *read->style : std::string("Regular");
        return {FontListEntry{family, full_name, postscript_name, std::move(style)}};
    }
    std::vector<FontListEntry> out;
    out.reserve(read->instances.size());
    for (auto& [index, name] : read->instances) {
        // The index comes from the reader and not from a counter here, because unnamed instances
        // leave gaps and font_get needs the original number.
        out.push_back(FontListEntry{family, family + " " + name,
                                    postscript_name + "__i" + std::to_string(index), name});
    }
    return out;
}

namespace {

// Returns no entries for a font that cannot be loaded or has no PostScript name, since that name
// is what font_get is asked for.
std::vector<FontListEntry> entries_of_handle(const glyphor::SystemCollection& source,
                                             const std::string& family,
                                             const glyphor::FontHandle& handle) {
    auto font = source.load_font(handle);
    if (!font) return {};
    const auto& info = (*font)->info();
    if (!info.postscript_name) return {};
    auto full_name = info.full_name();
    if (!full_name) full_name = info.family();
    // Neither a full name nor a family name of its own: passed over like a nameless font.
    if (!full_name) return {};
    const auto* path = std::get_if<glyphor::FontHandle::Path>(&handle.where);
    if (path == nullptr) {
        const auto& bytes = *std::get<glyphor::FontHandle::Bytes>(handle.where).bytes;
        return entries_of_font(family, *full_name, *info.postscript_name, bytes, handle.face_index);
    }
    // Must stay in scope until entries_of_font returns, because the reader works on the mapped
    // bytes without copying them.
    auto mapped = platform::MappedFile::open(path->path);
    // An unreadable file has an unknown style and no instances.
    Bytes bytes = mapped ? mapped->bytes() : Bytes();
    return entries_of_font(family, *full_name, *info.postscript_name, bytes, handle.face_index);
}

std::string family_message(const std::vector<FontListEntry>& entries) {
    shell::OrderedJson array = shell::OrderedJson::array();
    for (const auto& e : entries) {
        shell::OrderedJson entry;
        entry["family"] = e.family;
        entry["fullName"] = e.full_name;
        entry["postscriptName"] = e.postscript_name;
        entry["style"] = e.style;
        array.push_back(std::move(entry));
    }
    return array.dump();
}

}  // namespace

std::expected<void, command::CommandError> list_fonts_blocking(const shell::Channel& channel) {
    auto source = thread_font_source();
    if (!source) {
        return std::unexpected(
            command::CommandError::internal_error("list families: " + source.error().to_string()));
    }
    auto families = (*source)->family_names();
    // std::string compares as unsigned bytes: UTF-8 byte order, prefixes first.
    std::stable_sort(families.begin(), families.end());
    for (const auto& family : families) {
        auto handles = (*source)->fonts_of_family(family);
        // A family that cannot be read is passed over, so it does not end the walk for the others.
        if (!handles) continue;
        // Starts afresh for each family: a PostScript name repeated within a family is dropped,
        // but the same name under another family is still listed.
        std::set<std::string> seen;
        std::vector<FontListEntry> kept;
        for (const auto& handle : *handles) {
            for (auto& entry : entries_of_handle(**source, family, handle)) {
                // The set takes its copy of the name before the entry is moved, and the first
                // handle to offer a name wins.
                if (seen.insert(entry.postscript_name).second) kept.push_back(std::move(entry));
            }
        }
        // Sorted by style in byte order; entries with equal styles keep the order in which they
        // were found.
        std::stable_sort(
            kept.begin(), kept.end(),
            [](const FontListEntry& a, const FontListEntry& b) { return a.style < b.style; });
        if (kept.empty()) continue;
        if (!channel.send_text(family_message(kept))) {
            TLOG_WARN(kLogTarget, "font_list channel send failed, stop: {}", kChannelGone);
            break;
        }
    }
    return {};
}

}  // namespace tolvarin::util::font
