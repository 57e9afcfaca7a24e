// File contents request and response bodies (CLIPRDR_FILECONTENTS_REQUEST / _RESPONSE).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"

namespace tessel::cliprdr {

struct FileContentsFlags {
    static constexpr std::uint32_t SIZE = 0x1;
    static constexpr std::uint32_t RANGE = 0x2;

    std::uint32_t bits = 0;
    [[nodiscard]] constexpr bool contains(std::uint32_t flag) const noexcept {
        return (bits & flag) == flag;
    }
    bool operator==(const FileContentsFlags&) const = default;
};

// A SIZE answer is the size as 8 bytes; a SIZE request asks for exactly that many.
inline constexpr std::uint32_t SIZE_REQUEST_BYTES = 8;
// Body without / with clipDataId.
inline constexpr std::size_t FILE_CONTENTS_REQUEST_SIZE = 24;
inline constexpr std::size_t FILE_CONTENTS_REQUEST_WITH_LOCK_SIZE = 28;

struct FileContentsRequest {
    std::uint32_t stream_id = 0;
    std::int32_t index = 0;  // lindex
    FileContentsFlags flags{};
    std::uint64_t position = 0;
    std::uint32_t requested_size = 0;
    std::optional<std::uint32_t> clip_data_id;

    [[nodiscard]] std::size_t size() const noexcept {
        return clip_data_id ? FILE_CONTENTS_REQUEST_WITH_LOCK_SIZE : FILE_CONTENTS_REQUEST_SIZE;
    }
    [[nodiscard]] std::expected<void, core::EncodeError> encode(core::WriteCursor& dst) const;
    // The body is 24 bytes when data_len is at most 24, else 28 (with clipDataId). Checks, in
    // order: lindex negative; SIZE with RANGE, SIZE with cbRequested other than 8, SIZE with a
    // position; neither flag. A RANGE request is not checked further here.
    [[nodiscard]] static std::expected<FileContentsRequest, core::DecodeError> decode(
        core::ReadCursor& src, std::uint32_t data_len);
    bool operator==(const FileContentsRequest&) const = default;
};

struct FileContentsResponse {
    std::uint32_t stream_id = 0;
    std::vector<std::uint8_t> data;  // owned
    bool is_error = false;           // CB_RESPONSE_FAIL

    // A SIZE answer: the size as 8 bytes, little-endian.
    [[nodiscard]] static FileContentsResponse new_size_response(std::uint32_t stream_id,
                                                                std::uint64_t size);
    [[nodiscard]] static FileContentsResponse new_error(std::uint32_t stream_id) {
        return {stream_id, {}, true};
    }

    [[nodiscard]] std::size_t size() const noexcept { return 4 + data.size(); }
    [[nodiscard]] std::expected<void, core::EncodeError> encode(core::WriteCursor& dst) const;
    // data_len covers the stream id and the data; below 4 is invalid field
    // "requestedFileContentsData".
    [[nodiscard]] static std::expected<FileContentsResponse, core::DecodeError> decode(
        core::ReadCursor& src, std::uint32_t data_len, bool is_error);
    bool operator==(const FileContentsResponse&) const = default;
};

}  // namespace tessel::cliprdr
