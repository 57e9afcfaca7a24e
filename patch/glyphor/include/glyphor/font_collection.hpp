// Collections: the faces of given files (walked by a file enumerator), and the system
// collection listed from fontconfig.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "glyphor/error.hpp"
#include "glyphor/font.hpp"
#include "glyphor/font_file.hpp"

namespace glyphor {

class Config;

// Walks a list of files. The position starts before the first file (-1); move_next advances it
// while it is below the count and then says whether a file is current, so after the end it
// stays at the count and keeps answering false. Not thread-safe.
class FileListEnumerator {
  public:
    explicit FileListEnumerator(std::vector<FontFileRef> files) : files_(std::move(files)) {}
    [[nodiscard]] bool move_next();
    // The file at the position; InvalidArgument before the first move_next or after the end.
    [[nodiscard]] std::expected<FontFileRef, Error> current_file() const;
    [[nodiscard]] std::int64_t position() const { return index_; }

  private:
    std::vector<FontFileRef> files_;
    std::int64_t index_ = -1;
};

// The faces of the given files, in file order and, within a file, in face order (fontconfig's
// reading of each face: FcFreeTypeQueryFace). Named instances of variable faces are not faces
// of their own. A file whose faces cannot be read is passed over.
[[nodiscard]] std::vector<FontInfo> collection_from_files(std::vector<FontFileRef> files);

// One snapshot of the installed fonts (FcFontList on one configuration). Immutable, so it may be
// shared between threads.
class SystemCollection {
  public:
    // Lists the fonts of `config`: family, full name, PostScript name, style, file, index and
    // the variable flag, keeping only whole faces (FC_INDEX >> 16 == 0, FC_VARIABLE false).
    [[nodiscard]] static std::expected<std::shared_ptr<const SystemCollection>, Error> list(
        std::shared_ptr<const Config> config);

    [[nodiscard]] std::uint64_t generation() const { return generation_; }
    // Every distinct family name, in collection order (not sorted). A font without a family name
    // is left out.
    [[nodiscard]] std::vector<std::string> family_names() const;
    // The handles of the fonts whose family name is exactly `family`, in collection order;
    // NotFound ("no font found") when there is none.
    [[nodiscard]] std::expected<std::vector<FontHandle>, Error> fonts_of_family(
        std::string_view family) const;
    // The first font, family by family, whose PostScript name equals `name` (case-sensitive);
    // NotFound ("no font found") when none does.
    [[nodiscard]] std::expected<FontHandle, Error> font_by_postscript_name(
        std::string_view name) const;
    [[nodiscard]] const std::vector<FontInfo>& fonts() const { return fonts_; }

    // load_font for a handle of this collection, from what fontconfig listed (read from its
    // cache): the face's names, and the file's faces; the file is only checked to be readable.
    // Other handles go to glyphor::load_font.
    [[nodiscard]] std::expected<std::shared_ptr<SourceFont>, Error> load_font(
        const FontHandle& handle) const;

  private:
    std::vector<FontInfo> fonts_;
    std::map<std::pair<std::filesystem::path, std::uint32_t>, std::size_t> by_file_;
    std::map<std::filesystem::path, std::uint32_t> face_counts_;
    std::uint64_t generation_ = 0;
};

}  // namespace glyphor
