// Instancing with HarfBuzz's subsetter.
#include "util/font/instance.hpp"

#include <hb-subset.h>
#include <hb.h>

#include <charconv>
#include <limits>
#include <memory>

#include <fmt/format.h>

namespace tolvarin::util::font {
namespace {

// These deleters each give up one HarfBuzz reference, so an object that HarfBuzz still refers to
// internally outlives its unique_ptr.
struct BlobClose {
    void operator()(hb_blob_t* b) const { hb_blob_destroy(b); }
};
struct FaceClose {
    void operator()(hb_face_t* f) const { hb_face_destroy(f); }
};
struct InputClose {
    void operator()(hb_subset_input_t* i) const { hb_subset_input_destroy(i); }
};
using Blob = std::unique_ptr<hb_blob_t, BlobClose>;
using Face = std::unique_ptr<hb_face_t, FaceClose>;
using Input = std::unique_ptr<hb_subset_input_t, InputClose>;

// Keep every glyph, code point, name record and layout feature, and drop no table.
void keep_everything(hb_subset_input_t* input) {
#if defined(TOLVARIN_HB_HAS_KEEP_EVERYTHING)
    hb_subset_input_keep_everything(input);
#else
    // HarfBuzz 6.0 lacks the call; this is what it does: an inverted empty set is every value.
    for (hb_subset_sets_t set :
         {HB_SUBSET_SETS_UNICODE, HB_SUBSET_SETS_GLYPH_INDEX, HB_SUBSET_SETS_NAME_ID,
          HB_SUBSET_SETS_NAME_LANG_ID, HB_SUBSET_SETS_LAYOUT_FEATURE_TAG,
          HB_SUBSET_SETS_LAYOUT_SCRIPT_TAG}) {
        hb_set_t* s = hb_subset_input_set(input, set);
        // A new input already holds default values in some of these sets; inverting without
        // clearing first would exclude exactly those values.
        hb_set_clear(s);
        hb_set_invert(s);
    }
    // This set names tables to remove, so here empty means that everything is kept, the opposite
    // of the sets above.
    hb_set_clear(hb_subset_input_set(input, HB_SUBSET_SETS_DROP_TABLE_TAG));
    // This call replaces the whole flag word, so every wanted flag has to be in this one
    // expression.
    hb_subset_input_set_flags(input, HB_SUBSET_FLAGS_NOTDEF_OUTLINE | HB_SUBSET_FLAGS_GLYPH_NAMES |
                                         HB_SUBSET_FLAGS_NAME_LEGACY |
                                         HB_SUBSET_FLAGS_NO_PRUNE_UNICODE_RANGES |
                                         HB_SUBSET_FLAGS_PASSTHROUGH_UNRECOGNIZED);
#endif
}

}  // namespace

std::string tag_text(const Tag& tag) {
    std::string out;
    for (std::uint8_t b : tag) {
        if (b >= 0x20 && b < 0x7F) {
            out.push_back(static_cast<char>(b));
        } else {
            // Doubled braces are literal in fmt, so a zero byte comes out as {0x00}.
            out += fmt::format("{{0x{:02X}}}", b);
        }
    }
    return out;
}

std::string coordinate_text(float value) {
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    // Shortest round-trip in fixed notation always fits 64 characters for a float's range.
    if (ec != std::errc()) return fmt::format("{}", value);
    return std::string(buffer, end);
}

// Builds a face over the caller's bytes, pins every axis, runs the subsetter and copies the result
// out. Coordinates pair with tags by position, so both spans must keep the fvar axis order.
std::expected<std::vector<std::uint8_t>, std::string> instance_font(
    std::span<const std::uint8_t> font, std::uint32_t face_index, std::span<const Tag> axis_tags,
    std::span<const float> coords) {
    if (coords.size() != axis_tags.size()) {
        return std::unexpected(
            fmt::format("coords count {} != axes count {}", coords.size(), axis_tags.size()));
    }
    // HarfBuzz takes the length as unsigned int; a larger size would be cut by the cast below.
    if (font.size() > std::numeric_limits<unsigned int>::max()) {
        return std::unexpected(std::string("Blob::from_bytes: Failed to allocate object"));
    }
    // Read-only mode makes no copy, so `font` must stay valid until the face is gone, which is at
    // the end of this function.
    Blob blob(hb_blob_create_or_fail(reinterpret_cast<const char*>(font.data()),
                                     static_cast<unsigned int>(font.size()),
                                     HB_MEMORY_MODE_READONLY, nullptr, nullptr));
    if (!blob) return std::unexpected(std::string("Blob::from_bytes: Failed to allocate object"));
    Face face(hb_face_create(blob.get(), face_index));
    // The face holds its own reference to the blob, so ours can go now.
    blob.reset();
    // HarfBuzz answers an unusable blob with its empty face rather than null.
    if (!face || face.get() == hb_face_get_empty() || hb_face_get_glyph_count(face.get()) == 0) {
        return std::unexpected(std::string("FontFace::new: Failed to extract font face from blob"));
    }
    Input input(hb_subset_input_create_or_fail());
    if (!input) return std::unexpected(std::string("SubsetInput::new: Failed to allocate object"));
    keep_everything(input.get());
    for (std::size_t i = 0; i < axis_tags.size(); ++i) {
        const Tag& t = axis_tags[i];
        // Packs the four bytes with the first one highest: "wght" becomes 0x77676874.
        const hb_tag_t tag = HB_TAG(t[0], t[1], t[2], t[3]);
        // Pinning fails when the face has no such axis. Every axis must be pinned, since one left
        // out would keep the result variable.
        if (!hb_subset_input_pin_axis_location(input.get(), face.get(), tag, coords[i])) {
            return std::unexpected(
                fmt::format("hb_subset_input_pin_axis_location failed for axis {}={}", tag_text(t),
                            coordinate_text(coords[i])));
        }
    }
    Face result(hb_subset_or_fail(face.get(), input.get()));
    if (!result) return std::unexpected(std::string("subset_font: Failed to subset font face"));
    // Returns a new reference, which `out` has to release.
    Blob out(hb_face_reference_blob(result.get()));
    unsigned int length = 0;
    const char* data = hb_blob_get_data(out.get(), &length);
    const auto* begin = reinterpret_cast<const std::uint8_t*>(data);
    // Copied because the data belongs to `out`, which is released on return.
    return std::vector<std::uint8_t>(begin, begin + length);
}

}  // namespace tolvarin::util::font
