// The faces of given files, and the system collection from fontconfig's list.
#include "glyphor/font_collection.hpp"

#include <fontconfig/fontconfig.h>
// fcfreetype.h needs fontconfig.h first.
#include <fontconfig/fcfreetype.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <set>

namespace glyphor {

bool FileListEnumerator::move_next() {
    const auto count = static_cast<std::int64_t>(files_.size());
    if (index_ < count) ++index_;
    return static_cast<std::uint64_t>(index_) < files_.size();
}

std::expected<FontFileRef, Error> FileListEnumerator::current_file() const {
    if (index_ < 0 || static_cast<std::uint64_t>(index_) >= files_.size()) {
        return std::unexpected(Error{Error::Kind::InvalidArgument, "no current font file"});
    }
    return files_[static_cast<std::size_t>(index_)];
}

std::vector<FontInfo> collection_from_files(std::vector<FontFileRef> files) {
    std::vector<FontInfo> faces;
    FileListEnumerator files_left(std::move(files));
    while (files_left.move_next()) {
        auto file = files_left.current_file();
        if (!file) break;
        const std::string path = file->path() ? file->path()->string() : std::string();
        for (std::uint32_t i = 0; i < file->analysis().face_count; ++i) {
            auto face = file->open_face(static_cast<long>(i));
            if (!face) continue;
            FcPattern* pattern = FcFreeTypeQueryFace(
                *face, reinterpret_cast<const FcChar8*>(path.c_str()), i, nullptr);
            FontFileRef::close_face(*face);
            if (pattern == nullptr) continue;
            FontInfo info = info_from_pattern(pattern);
            FcPatternDestroy(pattern);
            info.face_index = i;
            if (!file->path()) info.file.reset();
            faces.push_back(std::move(info));
        }
    }
    return faces;
}

std::expected<std::shared_ptr<const SystemCollection>, Error> SystemCollection::list(
    std::shared_ptr<const Config> config) {
    FcPattern* pattern = FcPatternCreate();
    FcObjectSet* objects =
        FcObjectSetBuild(FC_FAMILY, FC_FAMILYLANG, FC_FULLNAME, FC_FULLNAMELANG, FC_STYLE,
                         FC_STYLELANG, FC_POSTSCRIPT_NAME, FC_FILE, FC_INDEX, FC_VARIABLE, nullptr);
    FcFontSet* set = FcFontList(config->get(), pattern, objects);
    FcObjectSetDestroy(objects);
    FcPatternDestroy(pattern);
    if (set == nullptr) return std::unexpected(Error{Error::Kind::Library, "FcFontList failed"});
    auto collection = std::make_shared<SystemCollection>();
    collection->generation_ = config->generation();
    for (int i = 0; i < set->nfont; ++i) {
        FcPattern* p = set->fonts[i];
        int index = 0;
        FcBool variable = FcFalse;
        FcPatternGetInteger(p, FC_INDEX, 0, &index);
        FcPatternGetBool(p, FC_VARIABLE, 0, &variable);
        // fontconfig lists each named instance (index bits above 16) and the whole variable face
        // as patterns of their own; only the face itself is a font here.
        if ((index >> 16) != 0 || variable == FcTrue) continue;
        FontInfo info = info_from_pattern(p);
        if (!info.file) continue;
        collection->fonts_.push_back(std::move(info));
    }
    FcFontSetDestroy(set);
    // fontconfig's list order follows its hash of the patterns; fix it by file and index so
    // every run (and every thread) walks the same order.
    std::stable_sort(collection->fonts_.begin(), collection->fonts_.end(),
                     [](const FontInfo& a, const FontInfo& b) {
                         if (*a.file != *b.file) return *a.file < *b.file;
                         return a.face_index < b.face_index;
                     });
    for (std::size_t i = 0; i < collection->fonts_.size(); ++i) {
        const auto& font = collection->fonts_[i];
        collection->by_file_.emplace(std::make_pair(*font.file, font.face_index), i);
        auto& faces = collection->face_counts_[*font.file];
        faces = std::max(faces, font.face_index + 1);
    }
    return collection;
}

std::expected<std::shared_ptr<SourceFont>, Error> SystemCollection::load_font(
    const FontHandle& handle) const {
    const auto* path = std::get_if<FontHandle::Path>(&handle.where);
    if (path == nullptr) return glyphor::load_font(handle);
    auto found = by_file_.find({path->path, handle.face_index});
    if (found == by_file_.end()) return glyphor::load_font(handle);
    // fontconfig read the file when it built its cache; FreeType need not parse it again (a
    // Type 1 font costs a whole decryption per open).
    auto file =
        FontFileRef::from_listing(path->path, FileAnalysis{face_counts_.at(path->path), {}});
    if (!file) return std::unexpected(Error{Error::Kind::Unreadable, "parse error"});
    if (handle.face_index >= file->analysis().face_count) {
        return std::unexpected(Error{Error::Kind::NotFound, "no such font in the collection"});
    }
    return std::make_shared<SourceFont>(fonts_[found->second], std::move(*file));
}

std::vector<std::string> SystemCollection::family_names() const {
    std::vector<std::string> names;
    std::set<std::string> seen;
    for (const auto& font : fonts_) {
        auto family = font.family();
        if (!family) continue;
        if (seen.insert(*family).second) names.push_back(std::move(*family));
    }
    return names;
}

std::expected<std::vector<FontHandle>, Error> SystemCollection::fonts_of_family(
    std::string_view family) const {
    std::vector<FontHandle> handles;
    for (const auto& font : fonts_) {
        if (font.family() != family) continue;
        handles.push_back(FontHandle{FontHandle::Path{*font.file}, font.face_index});
    }
    if (handles.empty()) return std::unexpected(Error{Error::Kind::NotFound, "no font found"});
    return handles;
}

std::expected<FontHandle, Error> SystemCollection::font_by_postscript_name(
    std::string_view name) const {
    for (const auto& family : family_names()) {
        for (const auto& font : fonts_) {
            if (font.family() != family || font.postscript_name != name) continue;
            return FontHandle{FontHandle::Path{*font.file}, font.face_index};
        }
    }
    return std::unexpected(Error{Error::Kind::NotFound, "no font found"});
}

}  // namespace glyphor
