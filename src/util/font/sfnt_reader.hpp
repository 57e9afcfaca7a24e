// A reader of the few OpenType tables the font commands need: the table directory of a single
// font or of one face of a collection, the `name` table's strings and the `fvar` table's axes and
// named instances. It reads the bytes in place and never trusts a count or an offset: every
// field is checked against the data before it is read.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace tolvarin::util::font {

using Bytes = std::span<const std::uint8_t>;
using Tag = std::array<std::uint8_t, 4>;

// What the reader could not read; the text says which structure and where.
struct SfntError {
    std::string text;
    [[nodiscard]] const std::string& to_string() const { return text; }
};

// A table directory: where each table of one font lies in the data.
class TableDirectory {
  public:
    // The directory of a single font (sfnt version 00 01 00 00, "OTTO" or "true"); a collection
    // is refused.
    [[nodiscard]] static std::expected<TableDirectory, SfntError> single(Bytes data);
    // The directory of face `face_index`: a single font (index 0 only) or a face of a "ttcf"
    // collection.
    [[nodiscard]] static std::expected<TableDirectory, SfntError> face(Bytes data,
                                                                       std::uint32_t face_index);

    // The table's bytes: a view into the data. A missing table, or one whose extent lies outside
    // the data, is an error.
    [[nodiscard]] std::expected<Bytes, SfntError> table(const char (&tag)[5]) const;

  private:
    Bytes data_;
    std::size_t directory_ = 0;  // offset of the offset table
    std::uint16_t count_ = 0;
};

// The string of name ID `name_id` in a `name` table, by the rank of its platform and language
// (Windows English first, then other Windows, Unicode, Macintosh English, others). None when no
// record has that ID, when the table cannot hold its own records, or when only records whose
// strings lie outside the string storage have it.
[[nodiscard]] std::optional<std::string> pick_name_record(Bytes name_table, std::uint16_t name_id);

// The style (name ID 17, else 2) and the named instances (their index among the readable
// instance records, and their name) of face `face_index` of `data`. Nothing when the data has no
// readable table directory for that face or no usable `name` table.
struct StyleAndInstances {
    std::optional<std::string> style;
    std::vector<std::pair<std::uint32_t, std::string>> instances;
};
[[nodiscard]] std::optional<StyleAndInstances> read_style_and_instances(Bytes data,
                                                                        std::uint32_t face_index);

// The variation axes and readable named instances of an `fvar` table.
struct Variations {
    std::vector<Tag> axis_tags;
    // Per readable instance record, in table order: its coordinates in user space.
    std::vector<std::vector<float>> instances;
};
// Errors: "fvar axes: ..." or "fvar instances: ..." when the arrays lie outside the table.
[[nodiscard]] std::expected<Variations, SfntError> read_variations(Bytes fvar);

}  // namespace tolvarin::util::font
