// Font files: a file on disk, or bytes held in memory and served to FreeType through a stream.
//
// In-memory bytes are registered under a key from a process-wide counter (never reused). The
// registry does not own a stream: each `StreamRef` holds one reference, and the last release
// removes the key, so a key is registered exactly while some holder still has the stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "glyphor/error.hpp"

using FT_Face = struct FT_FaceRec_*;

namespace glyphor {

using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

class BytesFontStream;

// One counted reference to an in-memory stream. Copying adds a reference; destroying releases
// one (the last unregisters the key). Thread-safe as a shared_ptr is: distinct objects freely.
class StreamRef {
  public:
    StreamRef() = default;
    StreamRef(const StreamRef& other);
    StreamRef(StreamRef&& other) noexcept;
    StreamRef& operator=(StreamRef other) noexcept;
    ~StreamRef();

    [[nodiscard]] explicit operator bool() const { return stream_ != nullptr; }
    [[nodiscard]] std::uint64_t key() const;
    // The references the stream has now (for tests).
    [[nodiscard]] std::uint64_t use_count() const;

    // The bytes [offset, offset + size) in place: a view valid while this stream lives. An end
    // beyond the data (computed without overflow) is InvalidArgument; offset == size() with size
    // 0 is a valid empty view at the end.
    [[nodiscard]] std::expected<std::span<const std::uint8_t>, Error> read_fragment(
        std::uint64_t offset, std::uint64_t size) const;
    [[nodiscard]] std::uint64_t file_size() const;
    // Always NotImplemented: bytes in memory have no modification time.
    [[nodiscard]] std::expected<std::uint64_t, Error> last_write_time() const;

  private:
    friend class BytesFontStream;
    explicit StreamRef(BytesFontStream* adopted) : stream_(adopted) {}
    BytesFontStream* stream_ = nullptr;
};

// The stream registered under `key`, with a new reference; UnknownKey when the key was never
// registered or its last reference is gone.
[[nodiscard]] std::expected<StreamRef, Error> stream_from_key(std::uint64_t key);
// The key the next registration will take (for tests of key reuse).
[[nodiscard]] std::uint64_t next_bytes_key();

// What FreeType makes of a file with face index -1.
struct FileAnalysis {
    std::uint32_t face_count = 0;
    std::string format;  // FreeType's font format name: "TrueType", "CFF", ...
};

// A font file that FreeType accepted: a path, or an in-memory stream. Cheap to copy.
class FontFileRef {
  public:
    // A file on disk. Unreadable when FreeType cannot open it or finds no face.
    [[nodiscard]] static std::expected<FontFileRef, Error> from_path(std::filesystem::path path);
    // A file fontconfig has already analysed (its listing gives the faces and the format): only
    // checked to be readable now, not opened with FreeType again. Unreadable when it is gone.
    [[nodiscard]] static std::expected<FontFileRef, Error> from_listing(std::filesystem::path path,
                                                                        FileAnalysis analysis);

    [[nodiscard]] const std::optional<std::filesystem::path>& path() const { return path_; }
    [[nodiscard]] const StreamRef& stream() const { return stream_; }
    // 0 for a file on disk.
    [[nodiscard]] std::uint64_t key() const { return stream_ ? stream_.key() : 0; }
    [[nodiscard]] const FileAnalysis& analysis() const { return analysis_; }

    // Opens face `index` of this file with FreeType; the caller closes it with close_face.
    [[nodiscard]] std::expected<FT_Face, Error> open_face(long index) const;
    static void close_face(FT_Face face);

  private:
    friend std::expected<FontFileRef, Error> register_font_bytes(SharedBytes bytes);
    std::optional<std::filesystem::path> path_;
    StreamRef stream_;
    FileAnalysis analysis_;
};

// A font file over bytes in memory: registers them under the next key and has FreeType analyse
// them. Bytes that are no font give Unreadable, and their key is unregistered before return.
[[nodiscard]] std::expected<FontFileRef, Error> register_font_bytes(SharedBytes bytes);

// A fresh copy of the whole file: one read of the file on disk, or one fragment of the stream.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, Error> file_bytes(const FontFileRef& file);

}  // namespace glyphor
