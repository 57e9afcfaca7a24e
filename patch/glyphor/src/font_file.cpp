// Font files from a path or from bytes, opened and analysed with FreeType.
#include "glyphor/font_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_FONT_FORMATS_H

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "font_file_loader_impl.hpp"
#include "glyphor/lib.hpp"

namespace glyphor {
namespace {

Error unreadable(std::string what) {
    return Error{Error::Kind::Unreadable, std::move(what)};
}

}  // namespace

// Opens a new face on every call, from the path if there is one and otherwise from the stream. The
// caller owns the result and has to hand it to close_face.
std::expected<FT_Face, Error> FontFileRef::open_face(long index) const {
    auto f = factory();
    if (!f) return std::unexpected(f.error());
    FT_Open_Args args{};
    // Declared outside the branch because args.pathname points into this string, which has to live
    // until FT_Open_Face returns.
    std::string path_text;
    if (path_) {
        path_text = path_->string();
        args.flags = FT_OPEN_PATHNAME;
        args.pathname = path_text.data();
    } else {
        args.flags = FT_OPEN_STREAM;
        // Each open gets a stream of its own. FT_Open_Face takes it over and closes it even when
        // the opening fails, so the error return below frees nothing. The factory is checked first
        // because a return between this line and that call would leak the stream.
        args.stream = make_freetype_stream(stream_);
    }
    FT_Face face = nullptr;
    // Set inside the callback and read after it, since with_freetype returns nothing itself.
    FT_Error error = 0;
    (*f)->with_freetype(
        [&](FT_Library library) { error = FT_Open_Face(library, &args, index, &face); });
    if (error != 0) {
        return std::unexpected(
            unreadable(fmt::format("FreeType cannot open face {}: error {}", index, error)));
    }
    return face;
}

// FT_Done_Face changes the library's list of faces, so closing goes through the same lock as
// opening.
void FontFileRef::close_face(FT_Face face) {
    if (face == nullptr) return;
    auto f = factory();
    if (!f) return;  // a face exists, so the factory does
    (*f)->with_freetype([face](FT_Library) { FT_Done_Face(face); });
}

namespace {

// FreeType's reading of the file as a whole: face index -1 counts the faces.
std::expected<FileAnalysis, Error> analyse(const FontFileRef& file) {
    auto face = file.open_face(-1);
    if (!face) return std::unexpected(face.error());
    FileAnalysis analysis;
    analysis.face_count = static_cast<std::uint32_t>((*face)->num_faces);
    // FreeType may answer null here; the name is copied into the analysis before the face is
    // closed.
    const char* format = FT_Get_Font_Format(*face);
    analysis.format = format != nullptr ? format : "";
    // Closed before the count is checked, so that both returns below leave no face open.
    FontFileRef::close_face(*face);
    if (analysis.face_count == 0) return std::unexpected(unreadable("no face in the file"));
    return analysis;
}

}  // namespace

std::expected<FontFileRef, Error> FontFileRef::from_path(std::filesystem::path path) {
    FontFileRef file;
    // The path has to be in place before analyse runs, because open_face picks its source by it.
    file.path_ = std::move(path);
    auto analysis = analyse(file);
    if (!analysis) return std::unexpected(analysis.error());
    file.analysis_ = std::move(*analysis);
    return file;
}

std::expected<FontFileRef, Error> FontFileRef::from_listing(std::filesystem::path path,
                                                            FileAnalysis analysis) {
    // Only readability is tested; FreeType does not open the file and the caller's analysis is
    // stored as given. The path is moved further down because the error text still needs it.
    if (access(path.c_str(), R_OK) != 0) {
        return std::unexpected(
            unreadable(fmt::format("{}: {}", path.string(), std::strerror(errno))));
    }
    FontFileRef file;
    file.path_ = std::move(path);
    file.analysis_ = std::move(analysis);
    return file;
}

std::expected<FontFileRef, Error> register_font_bytes(SharedBytes bytes) {
    FontFileRef file;
    // Registration comes before the analysis, which reads through this stream. Bytes that turn out
    // to be no font therefore still use up a key.
    file.stream_ = BytesFontStream::create(std::move(bytes));
    auto analysis = analyse(file);
    // On failure `file` goes out of scope with the creation reference: the key is unregistered.
    if (!analysis) return std::unexpected(analysis.error());
    file.analysis_ = std::move(*analysis);
    return file;
}

namespace {

// Closes a descriptor and unmaps a mapping when the read is done.
struct MappedFile {
    int fd = -1;
    // mmap reports failure as MAP_FAILED, not null, so that value also stands for "nothing to
    // unmap".
    void* data = MAP_FAILED;
    std::size_t size = 0;
    ~MappedFile() {
        if (data != MAP_FAILED) munmap(data, size);
        if (fd >= 0) close(fd);
    }
};

std::string errno_text(int e) {
    return std::strerror(e);
}

}  // namespace

std::expected<std::vector<std::uint8_t>, Error> file_bytes(const FontFileRef& file) {
    if (file.stream()) {
        auto fragment = file.stream().read_fragment(0, file.stream().file_size());
        if (!fragment) return std::unexpected(fragment.error());
        return std::vector<std::uint8_t>(fragment->begin(), fragment->end());
    }
    // Without a stream the reference must carry a path, as it is dereferenced unchecked.
    const auto& path = *file.path();
    MappedFile m;
    m.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (m.fd < 0) {
        return std::unexpected(
            unreadable(fmt::format("open {}: {}", path.string(), errno_text(errno))));
    }
    struct stat st{};
    if (fstat(m.fd, &st) != 0) {
        return std::unexpected(
            unreadable(fmt::format("stat {}: {}", path.string(), errno_text(errno))));
    }
    m.size = static_cast<std::size_t>(st.st_size);
    // mmap rejects a length of zero, so an empty file is answered here with an empty vector.
    if (m.size == 0) return std::vector<std::uint8_t>();
    m.data = mmap(nullptr, m.size, PROT_READ, MAP_PRIVATE, m.fd, 0);
    if (m.data == MAP_FAILED) {
        return std::unexpected(
            unreadable(fmt::format("map {}: {}", path.string(), errno_text(errno))));
    }
    const auto* begin = static_cast<const std::uint8_t*>(m.data);
    // The bytes are copied out before the destructor of m unmaps them.
    return std::vector<std::uint8_t>(begin, begin + m.size);
}

}  // namespace glyphor
