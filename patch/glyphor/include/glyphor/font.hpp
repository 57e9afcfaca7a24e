// Fonts: where a font lives (FontHandle), what fontconfig reads of it (FontInfo), and a loaded
// font with its file's bytes read once (SourceFont).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "glyphor/error.hpp"
#include "glyphor/font_file.hpp"
#include "glyphor/lib.hpp"

using FcPattern = struct _FcPattern;

namespace glyphor {

struct FontHandle {
    struct Path {
        std::filesystem::path path;
    };
    struct Bytes {
        SharedBytes bytes;
    };
    std::variant<Path, Bytes> where;
    std::uint32_t face_index = 0;
};

// fontconfig's reading of one face; each name keeps all its localized forms.
struct FontInfo {
    std::vector<LocalizedString> families;
    std::vector<LocalizedString> full_names;
    std::vector<LocalizedString> styles;
    std::optional<std::string> postscript_name;
    std::optional<std::filesystem::path> file;
    std::uint32_t face_index = 0;
    bool variable = false;

    // The family, full name and style by pick_localized for the user's locale.
    [[nodiscard]] std::optional<std::string> family() const;
    [[nodiscard]] std::optional<std::string> full_name() const;
    [[nodiscard]] std::optional<std::string> style() const;
};

// Reads a pattern's names, file, index and variable flag.
[[nodiscard]] FontInfo info_from_pattern(const FcPattern* pattern);

// A loaded font: what fontconfig reads of the face, its file, and a slot for the file's bytes.
// Thread-safe: font_bytes may be called from several threads.
class SourceFont {
  public:
    SourceFont(FontInfo info, FontFileRef file) : info_(std::move(info)), file_(std::move(file)) {}

    [[nodiscard]] const FontInfo& info() const { return info_; }
    [[nodiscard]] const FontFileRef& file() const { return file_; }
    // The whole file's bytes (for a face of a collection file, the whole collection), read once
    // and then copied from the slot.
    [[nodiscard]] std::expected<std::vector<std::uint8_t>, Error> font_bytes() const;

  private:
    FontInfo info_;
    FontFileRef file_;
    mutable std::mutex mutex_;
    mutable std::optional<std::vector<std::uint8_t>> bytes_;
};

// Loads the font at `handle`: its file (Unreadable, "parse error", when FreeType refuses it),
// then the face at the handle's index among the file's faces (NotFound, "no such font in the
// collection"). Every FreeType face opened here is closed before return.
[[nodiscard]] std::expected<std::shared_ptr<SourceFont>, Error> load_font(const FontHandle& handle);

}  // namespace glyphor
