// What fontconfig reads of a face, loading a font from a handle, and a font's file bytes.
#include "glyphor/font.hpp"

#include <fontconfig/fontconfig.h>
// fcfreetype.h needs fontconfig.h first.
#include <fontconfig/fcfreetype.h>

#include "glyphor/font_collection.hpp"

namespace glyphor {
namespace {

std::vector<LocalizedString> localized(const FcPattern* pattern, const char* object,
                                       const char* lang_object) {
    std::vector<LocalizedString> out;
    auto* p = const_cast<FcPattern*>(pattern);
    FcChar8* text = nullptr;
    for (int i = 0; FcPatternGetString(p, object, i, &text) == FcResultMatch; ++i) {
        FcChar8* lang = nullptr;
        LocalizedString s{reinterpret_cast<const char*>(text), ""};
        if (FcPatternGetString(p, lang_object, i, &lang) == FcResultMatch) {
            s.lang = reinterpret_cast<const char*>(lang);
        }
        out.push_back(std::move(s));
    }
    return out;
}

}  // namespace

FontInfo info_from_pattern(const FcPattern* pattern) {
    auto* p = const_cast<FcPattern*>(pattern);
    FontInfo info;
    info.families = localized(pattern, FC_FAMILY, FC_FAMILYLANG);
    info.full_names = localized(pattern, FC_FULLNAME, FC_FULLNAMELANG);
    info.styles = localized(pattern, FC_STYLE, FC_STYLELANG);
    FcChar8* text = nullptr;
    if (FcPatternGetString(p, FC_POSTSCRIPT_NAME, 0, &text) == FcResultMatch) {
        info.postscript_name = reinterpret_cast<const char*>(text);
    }
    if (FcPatternGetString(p, FC_FILE, 0, &text) == FcResultMatch && *text != '\0') {
        info.file = std::filesystem::path(reinterpret_cast<const char*>(text));
    }
    int index = 0;
    if (FcPatternGetInteger(p, FC_INDEX, 0, &index) == FcResultMatch) {
        info.face_index = static_cast<std::uint32_t>(index);
    }
    FcBool variable = FcFalse;
    if (FcPatternGetBool(p, FC_VARIABLE, 0, &variable) == FcResultMatch) {
        info.variable = variable == FcTrue;
    }
    return info;
}

std::optional<std::string> FontInfo::family() const {
    return pick_localized(families);
}
std::optional<std::string> FontInfo::full_name() const {
    return pick_localized(full_names);
}
std::optional<std::string> FontInfo::style() const {
    return pick_localized(styles);
}

std::expected<std::vector<std::uint8_t>, Error> SourceFont::font_bytes() const {
    std::lock_guard lock(mutex_);
    if (!bytes_) {
        auto read = file_bytes(file_);
        if (!read) return std::unexpected(read.error());
        bytes_ = std::move(*read);
    }
    return *bytes_;
}

std::expected<std::shared_ptr<SourceFont>, Error> load_font(const FontHandle& handle) {
    std::expected<FontFileRef, Error> file =
        std::holds_alternative<FontHandle::Path>(handle.where)
            ? FontFileRef::from_path(std::get<FontHandle::Path>(handle.where).path)
            : register_font_bytes(std::get<FontHandle::Bytes>(handle.where).bytes);
    if (!file) return std::unexpected(Error{Error::Kind::Unreadable, "parse error"});
    auto faces = collection_from_files({*file});
    if (handle.face_index >= faces.size()) {
        return std::unexpected(Error{Error::Kind::NotFound, "no such font in the collection"});
    }
    return std::make_shared<SourceFont>(std::move(faces[handle.face_index]), std::move(*file));
}

}  // namespace glyphor
