// The table directory, `name` and `fvar` readers.
#include "util/font/sfnt_reader.hpp"

#include <cstring>

#include <fmt/format.h>

namespace tolvarin::util::font {
namespace {

// Sizes fixed by the OpenType format.
constexpr std::size_t kOffsetTableSize = 12;       // sfnt version, numTables, search fields
// A record's offset field is at byte 8 and its length at byte 12, which is where table() reads
// them.
constexpr std::size_t kTableRecordSize = 16;       // tag, checksum, offset, length
constexpr std::size_t kCollectionHeaderSize = 12;  // "ttcf", version, numFonts
constexpr std::size_t kNameHeaderSize = 6;         // version, count, storage offset
// Six 16-bit fields: platform, encoding, language, name ID, length, and offset into the string
// storage.
constexpr std::size_t kNameRecordSize = 12;
constexpr std::size_t kFvarHeaderSize = 16;
constexpr std::size_t kAxisRecordSize = 20;
// Windows platform, language US English: the preferred name record.
constexpr std::uint16_t kPlatformUnicode = 0;
constexpr std::uint16_t kPlatformMac = 1;
constexpr std::uint16_t kPlatformWindows = 3;
constexpr std::uint16_t kLanguageEnglishUs = 0x0409;
constexpr std::uint16_t kNameTypographicSubfamily = 17;
constexpr std::uint16_t kNameSubfamily = 2;

// Neither this nor u32 checks bounds; callers must have shown that the bytes exist.
std::uint16_t u16(Bytes d, std::size_t at) {
    return static_cast<std::uint16_t>((d[at] << 8) | d[at + 1]);
}
std::uint32_t u32(Bytes d, std::size_t at) {
    // Each byte is widened before the shift, because a byte of 0x80 or more shifted by 24 would
    // not fit a signed int.
    return (std::uint32_t{d[at]} << 24) | (std::uint32_t{d[at + 1]} << 16) |
           (std::uint32_t{d[at + 2]} << 8) | std::uint32_t{d[at + 3]};
}
// True when [at, at + size) lies inside `d`, computed without overflow.
bool fits(Bytes d, std::size_t at, std::size_t size) {
    // The first test must come first: it keeps the subtraction from wrapping. With 100 bytes, at
    // 90 and size 10 fit, size 11 does not, and at 101 fails at once.
    return at <= d.size() && size <= d.size() - at;
}

// Reads four bytes without a check, so the caller must first make sure they are there.
bool single_font_version(Bytes d, std::size_t at) {
    static constexpr std::uint8_t kTrueType[4] = {0, 1, 0, 0};
    const auto* p = d.data() + at;
    return std::memcmp(p, kTrueType, 4) == 0 || std::memcmp(p, "OTTO", 4) == 0 ||
           std::memcmp(p, "true", 4) == 0;
}

SfntError error(std::string text) {
    return SfntError{std::move(text)};
}

// Mac OS Roman's upper half, as Unicode code points.
constexpr char16_t kMacRoman[128] = {
    0x00C4, 0x00C5, 0x00C7, 0x00C9, 0x00D1, 0x00D6, 0x00DC, 0x00E1, 0x00E0, 0x00E2, 0x00E4, 0x00E3,
    0x00E5, 0x00E7, 0x00E9, 0x00E8, 0x00EA, 0x00EB, 0x00ED, 0x00EC, 0x00EE, 0x00EF, 0x00F1, 0x00F3,
    0x00F2, 0x00F4, 0x00F6, 0x00F5, 0x00FA, 0x00F9, 0x00FB, 0x00FC, 0x2020, 0x00B0, 0x00A2, 0x00A3,
    0x00A7, 0x2022, 0x00B6, 0x00DF, 0x00AE, 0x00A9, 0x2122, 0x00B4, 0x00A8, 0x2260, 0x00C6, 0x00D8,
    0x221E, 0x00B1, 0x2264, 0x2265, 0x00A5, 0x00B5, 0x2202, 0x2211, 0x220F, 0x03C0, 0x222B, 0x00AA,
    0x00BA, 0x03A9, 0x00E6, 0x00F8, 0x00BF, 0x00A1, 0x00AC, 0x221A, 0x0192, 0x2248, 0x2206, 0x00AB,
    0x00BB, 0x2026, 0x00A0, 0x00C0, 0x00C3, 0x00D5, 0x0152, 0x0153, 0x2013, 0x2014, 0x201C, 0x201D,
    0x2018, 0x2019, 0x00F7, 0x25CA, 0x00FF, 0x0178, 0x2044, 0x20AC, 0x2039, 0x203A, 0xFB01, 0xFB02,
    0x2021, 0x00B7, 0x201A, 0x201E, 0x2030, 0x00C2, 0x00CA, 0x00C1, 0x00CB, 0x00C8, 0x00CD, 0x00CE,
    0x00CF, 0x00CC, 0x00D3, 0x00D4, 0xF8FF, 0x00D2, 0x00DA, 0x00DB, 0x00D9, 0x0131, 0x02C6, 0x02DC,
    0x00AF, 0x02D8, 0x02D9, 0x02DA, 0x00B8, 0x02DD, 0x02DB, 0x02C7};

// Takes the shortest form for the value: U+20AC falls in the three-byte range and becomes E2 82
// AC. Surrogates are not filtered here; decode_utf16be replaces them before calling.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

constexpr char32_t kReplacement = 0xFFFD;

// UTF-16BE: pairs combined, a lone surrogate as U+FFFD; an odd last byte is ignored.
std::string decode_utf16be(Bytes s) {
    std::string out;
    const std::size_t units = s.size() / 2;
    for (std::size_t i = 0; i < units; ++i) {
        const char32_t u = u16(s, 2 * i);
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 < units) {
                const char32_t low = u16(s, 2 * (i + 1));
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
                    // 0x1F600. The extra step of `i` then skips the low half.
                    append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
                    ++i;
                    continue;
                }
            }
            // Only the high half is used up, so the unit after it is decoded on its own in the
            // next round.
            append_utf8(out, kReplacement);
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            append_utf8(out, kReplacement);
        } else {
            append_utf8(out, u);
        }
    }
    return out;
}

std::string decode_mac_roman(Bytes s) {
    std::string out;
    for (std::uint8_t b : s)
        append_utf8(out, b < 0x80 ? char32_t{b} : char32_t{kMacRoman[b - 0x80]});
    return out;
}

// Lower is better: Windows US English, other Windows languages, Unicode, Mac English, then
// everything else. Encoding plays no part.
int rank(std::uint16_t platform, std::uint16_t language) {
    if (platform == kPlatformWindows) return language == kLanguageEnglishUs ? 0 : 1;
    if (platform == kPlatformUnicode) return 2;
    if (platform == kPlatformMac) return language == 0 ? 3 : 4;
    return 4;
}

}  // namespace

std::expected<TableDirectory, SfntError> TableDirectory::single(Bytes data) {
    if (data.size() < kOffsetTableSize) {
        return std::unexpected(
            error(fmt::format("offset table: {} bytes, need {}", data.size(), kOffsetTableSize)));
    }
    if (!single_font_version(data, 0)) {
        return std::unexpected(error("offset table: not a single font (sfnt version)"));
    }
    TableDirectory dir;
    // The directory keeps a view and not a copy, so the font bytes must outlive it and every table
    // taken from it.
    dir.data_ = data;
    dir.directory_ = 0;
    // Only the table count is read here; table() checks the records themselves as it reaches them.
    dir.count_ = u16(data, 4);
    return dir;
}

// Accepts a single font, where only face 0 exists, or a collection, where the face's offset is
// looked up in the header. In both cases the result keeps a view of the whole file.
std::expected<TableDirectory, SfntError> TableDirectory::face(Bytes data,
                                                              std::uint32_t face_index) {
    if (data.size() < kOffsetTableSize) {
        return std::unexpected(
            error(fmt::format("offset table: {} bytes, need {}", data.size(), kOffsetTableSize)));
    }
    if (single_font_version(data, 0)) {
        if (face_index != 0) {
            return std::unexpected(error(fmt::format("face {} of a single font", face_index)));
        }
        return single(data);
    }
    if (std::memcmp(data.data(), "ttcf", 4) != 0) {
        return std::unexpected(error("offset table: unknown sfnt version"));
    }
    const std::uint32_t fonts = u32(data, 8);
    if (face_index >= fonts) {
        return std::unexpected(
            error(fmt::format("collection: face {} of {} fonts", face_index, fonts)));
    }
    // 12 + 4 * fonts, compared without multiplying an untrusted count first.
    if ((data.size() - kCollectionHeaderSize) / 4 < fonts) {
        return std::unexpected(error("collection: offset table beyond the data"));
    }
    const std::uint32_t at = u32(data, kCollectionHeaderSize + 4 * std::size_t{face_index});
    // The offset counts from the start of the file and may be any 32-bit value, so the bounds
    // check has to come before the version bytes are read.
    if (!fits(data, at, kOffsetTableSize) || !single_font_version(data, at)) {
        return std::unexpected(
            error(fmt::format("collection: face {} at {} unreadable", face_index, at)));
    }
    TableDirectory dir;
    dir.data_ = data;
    dir.directory_ = at;
    dir.count_ = u16(data, at + 4);
    return dir;
}

// Walks the records in file order and returns the first match. A record cut off by the end of the
// data is an error only if the walk reaches it before finding the tag.
std::expected<Bytes, SfntError> TableDirectory::table(const char (&tag)[5]) const {
    for (std::size_t i = 0; i < count_; ++i) {
        const std::size_t rec = directory_ + kOffsetTableSize + i * kTableRecordSize;
        if (!fits(data_, rec, kTableRecordSize)) {
            return std::unexpected(error(fmt::format("table record {} beyond the data", i)));
        }
        // Compares exactly four bytes; the terminating zero of the literal is not part of the tag.
        if (std::memcmp(data_.data() + rec, tag, 4) != 0) continue;
        const std::uint32_t offset = u32(data_, rec + 8);
        const std::uint32_t length = u32(data_, rec + 12);
        // Table offsets count from the start of the file, even for a face inside a collection,
        // which is why they are checked against data_ and not against directory_.
        if (!fits(data_, offset, length)) {
            return std::unexpected(error(fmt::format("table {}: {} bytes at {} beyond {} bytes",
                                                     tag, length, offset, data_.size())));
        }
        return data_.subspan(offset, length);
    }
    return std::unexpected(error(fmt::format("table {} missing", tag)));
}

// Returns nothing when no usable record has this name ID, and an empty string when the best one is
// in an encoding not decoded here. Callers rely on the difference: only the first case makes them
// fall back or skip.
std::optional<std::string> pick_name_record(Bytes name, std::uint16_t name_id) {
    if (name.size() < kNameHeaderSize) return std::nullopt;
    const std::uint16_t count = u16(name, 2);
    const std::size_t storage = u16(name, 4);
    // Covers the whole record array at once, so the loop can read its fields without further
    // checks.
    if (!fits(name, kNameHeaderSize, std::size_t{count} * kNameRecordSize)) return std::nullopt;
    const Bytes strings = storage <= name.size() ? name.subspan(storage) : Bytes();
    std::optional<std::size_t> best;
    int best_rank = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t rec = kNameHeaderSize + i * kNameRecordSize;
        if (u16(name, rec + 6) != name_id) continue;
        // The storage test is needed besides fits(): with storage beyond the table `strings` is
        // empty, and a zero-length record at offset 0 would still fit.
        if (storage > name.size() || !fits(strings, u16(name, rec + 10), u16(name, rec + 8))) {
            continue;
        }
        const int r = rank(u16(name, rec), u16(name, rec + 4));
        // Strictly less, so among records of equal rank the first in the table is kept.
        if (!best || r < best_rank) {
            best = rec;
            best_rank = r;
        }
    }
    if (!best) return std::nullopt;
    const std::uint16_t platform = u16(name, *best);
    const std::uint16_t encoding = u16(name, *best + 2);
    const Bytes text = strings.subspan(u16(name, *best + 10), u16(name, *best + 8));
    if (platform == kPlatformUnicode ||
        (platform == kPlatformWindows && (encoding == 0 || encoding == 1 || encoding == 10))) {
        return decode_utf16be(text);
    }
    if (platform == kPlatformMac && encoding == 0) return decode_mac_roman(text);
    return std::string();
}

namespace {

// The fvar header's fields and the readable instance records, shared by the list (which needs
// the names) and the instancing (which needs the coordinates).
struct FvarLayout {
    std::size_t axes_at = 0;
    std::uint16_t axis_count = 0;
    std::uint16_t instance_count = 0;
    std::uint16_t instance_size = 0;
    // Offsets of the readable instance records, in table order.
    std::vector<std::size_t> readable;
};

// Checks the header, the axis array and the instance array as a whole, and fails if one of them
// leaves the table. After that, callers can read axis records and the coordinates of readable
// instances without bounds checks.
std::expected<FvarLayout, SfntError> layout(Bytes fvar) {
    if (fvar.size() < kFvarHeaderSize) {
        return std::unexpected(
            error(fmt::format("fvar header: {} bytes, need {}", fvar.size(), kFvarHeaderSize)));
    }
    FvarLayout l;
    l.axes_at = u16(fvar, 4);
    l.axis_count = u16(fvar, 8);
    l.instance_count = u16(fvar, 12);
    l.instance_size = u16(fvar, 14);
    if (l.axes_at == 0 || l.axes_at >= fvar.size()) {
        return std::unexpected(error(
            fmt::format("fvar axes: axis array offset {} in {} bytes", l.axes_at, fvar.size())));
    }
    // Widened before multiplying, as are the instance sizes below, where 65,535 * 65,535 would
    // overflow int.
    const std::size_t axes_size = std::size_t{l.axis_count} * kAxisRecordSize;
    if (!fits(fvar, l.axes_at, axes_size)) {
        return std::unexpected(error(fmt::format("fvar axes: {} axes at {} beyond {} bytes",
                                                 l.axis_count, l.axes_at, fvar.size())));
    }
    // The instance array has no offset of its own in the header; it starts right after the last
    // axis record.
    const std::size_t instances_at = l.axes_at + axes_size;
    const std::size_t instances_size = std::size_t{l.instance_count} * l.instance_size;
    if (!fits(fvar, instances_at, instances_size)) {
        return std::unexpected(
            error(fmt::format("fvar instances: {} records of {} bytes at {} beyond {} bytes",
                              l.instance_count, l.instance_size, instances_at, fvar.size())));
    }
    const std::size_t end = instances_at + instances_size;
    // Two bytes of name ID, two of flags, then four per axis: a font with two axes needs 12 bytes.
    const std::size_t coords = 4 + 4 * std::size_t{l.axis_count};
    // A record of at least coords + 2 bytes carries a PostScript name ID after the coordinates.
    const std::size_t with_ps_name = 4 * std::size_t{l.axis_count} + 6;
    for (std::size_t i = 0; i < l.instance_count; ++i) {
        const std::size_t at = instances_at + i * l.instance_size;
        const std::size_t left = end - at;
        if (left < coords) continue;
        if (l.instance_size >= with_ps_name && left < with_ps_name) continue;
        // An instance's index is its position in this list. The font list and the instancing both
        // number from it, so they must keep sharing this function or the names would point at
        // other coordinates.
        l.readable.push_back(at);
    }
    return l;
}

}  // namespace

// Returns nothing when the face or its name table cannot be read. A missing or unreadable fvar
// still returns the style, with no instances.
std::optional<StyleAndInstances> read_style_and_instances(Bytes data, std::uint32_t face_index) {
    auto dir = TableDirectory::face(data, face_index);
    if (!dir) return std::nullopt;
    auto name = dir->table("name");
    if (!name || name->size() < kNameHeaderSize) return std::nullopt;
    StyleAndInstances out;
    out.style = pick_name_record(*name, kNameTypographicSubfamily);
    // Name 2 is consulted only when there is no usable record for name 17, not when that record
    // decodes to empty text.
    if (!out.style) out.style = pick_name_record(*name, kNameSubfamily);
    auto fvar = dir->table("fvar");
    if (!fvar) return out;
    auto l = layout(*fvar);
    if (!l) return out;
    for (std::size_t i = 0; i < l->readable.size(); ++i) {
        // An instance record begins with the ID of its subfamily name.
        auto text = pick_name_record(*name, u16(*fvar, l->readable[i]));
        // An instance without a name is left out but still uses up its number: if the second of
        // three has none, the list holds 0 and 2.
        if (text) out.instances.emplace_back(static_cast<std::uint32_t>(i), std::move(*text));
    }
    return out;
}

// Gives every instance exactly one coordinate per axis, in the order of axis_tags, which is what
// instance_font checks and pairs by.
std::expected<Variations, SfntError> read_variations(Bytes fvar) {
    auto l = layout(fvar);
    if (!l) return std::unexpected(l.error());
    Variations v;
    for (std::size_t i = 0; i < l->axis_count; ++i) {
        const std::size_t at = l->axes_at + i * kAxisRecordSize;
        v.axis_tags.push_back(Tag{fvar[at], fvar[at + 1], fvar[at + 2], fvar[at + 3]});
    }
    for (std::size_t at : l->readable) {
        std::vector<float> coords;
        for (std::size_t a = 0; a < l->axis_count; ++a) {
            // Coordinates are signed 16.16 fixed point, so the cast must come before the division:
            // 0x02BC0000 gives 700, 0x00578000 gives 87.5 and 0xFFF40000 gives -12.
            const auto fixed = static_cast<std::int32_t>(u32(fvar, at + 4 + 4 * a));
            coords.push_back(static_cast<float>(fixed) / 65536.0f);
        }
        v.instances.push_back(std::move(coords));
    }
    return v;
}

}  // namespace tolvarin::util::font
