// A scripted server end of the device-redirection channel: crafted drive requests go through
// the real processor into a real DriveBackend on a temporary folder, and the encoded answers
// come back as bytes, read field by field.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rdp/drive/backend.hpp"
#include "rdp/drive/registry.hpp"
#include "support/temp_dir.hpp"
#include "tessel/pdu/utils.hpp"
#include "tessel/rdpdr/capabilities.hpp"
#include "tessel/rdpdr/pdu.hpp"
#include "tessel/rdpdr/rdpdr.hpp"

namespace tolvarin::rdp::drive::testing {

using Bytes = std::vector<std::uint8_t>;

inline void put_u8(Bytes& b, std::uint8_t v) {
    b.push_back(v);
}
// Least significant byte first, the byte order of the device-redirection channel: 0x01020304 is
// appended as 04 03 02 01.
inline void put_u32(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void put_u64(Bytes& b, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void put_zeros(Bytes& b, std::size_t n) {
    b.insert(b.end(), n, 0);
}
// The two zero bytes are the UTF-16 terminator. Callers that write name.size() as a length
// therefore count bytes, not characters, with the terminator included.
inline Bytes utf16z(const std::string& text) {
    Bytes out = tessel::pdu::utils::str_to_utf16_bytes(text);
    out.push_back(0);
    out.push_back(0);
    return out;
}
// at() makes a reply that is too short throw std::out_of_range, so the test fails instead of
// reading past the end. Each byte is widened before the shift, because a plain byte would promote
// to signed int and a top byte of 0x80 or more would not fit after shifting by 24.
inline std::uint32_t get_u32(const Bytes& b, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(b.at(at + i)) << (8 * i);
    return v;
}
// The low half comes first. The high half is widened to 64 bits before shifting, since shifting a
// 32-bit value by 32 is undefined.
inline std::uint64_t get_u64(const Bytes& b, std::size_t at) {
    return get_u32(b, at) | (static_cast<std::uint64_t>(get_u32(b, at + 4)) << 32);
}

// Create dispositions and options.
inline constexpr std::uint32_t SUPERSEDE = 0, OPEN = 1, CREATE = 2, OPEN_IF = 3, OVERWRITE = 4,
                               OVERWRITE_IF = 5;
// These are bits and may be combined with |, unlike the dispositions above, of which a request
// carries exactly one.
inline constexpr std::uint32_t DIRECTORY_FILE = 0x1, NON_DIRECTORY_FILE = 0x40,
                               DELETE_ON_CLOSE = 0x1000;

// DesiredAccess bits.
inline constexpr std::uint32_t READ_DATA = 0x1, WRITE_DATA = 0x2, APPEND_DATA = 0x4,
                               READ_ATTRIBUTES = 0x80, MAXIMUM_ALLOWED = 0x02000000,
                               GENERIC_WRITE = 0x40000000, GENERIC_READ = 0x80000000;

// S_NO_MORE_FILES has the warning prefix 0x8 rather than the error prefix 0xC: it is the normal
// end of a listing, and list() relies on it.
inline constexpr std::uint32_t S_SUCCESS = 0, S_NO_MORE_FILES = 0x80000006,
                               S_UNSUCCESSFUL = 0xC0000001, S_NO_SUCH_FILE = 0xC000000F,
                               S_ACCESS_DENIED = 0xC0000022, S_COLLISION = 0xC0000035,
                               S_NOT_SUPPORTED = 0xC00000BB, S_NOT_EMPTY = 0xC0000101,
                               S_NOT_A_DIRECTORY = 0xC0000103;

// One completion as the server reads it.
struct Reply {
    // The whole encoded message, header included. The accessors below read it at fixed offsets and
    // the message is not validated first.
    Bytes bytes;
    [[nodiscard]] std::uint16_t packet_id() const {
        return static_cast<std::uint16_t>(bytes.at(2) | (bytes.at(3) << 8));
    }
    [[nodiscard]] std::uint32_t device_id() const { return get_u32(bytes, 4); }
    [[nodiscard]] std::uint32_t completion_id() const { return get_u32(bytes, 8); }
    [[nodiscard]] std::uint32_t status() const { return get_u32(bytes, 12); }
    // Fields after the 16-byte header and DeviceIoResponse.
    [[nodiscard]] std::uint32_t u32(std::size_t at) const { return get_u32(bytes, 16 + at); }
    [[nodiscard]] std::uint64_t u64(std::size_t at) const { return get_u64(bytes, 16 + at); }
    // Iterator arithmetic is not bounds-checked here, so 16 + at must not exceed bytes.size().
    // Reading an earlier field with u32() first establishes that: u32(12) needs 32 bytes, exactly
    // where tail(16) starts.
    [[nodiscard]] Bytes tail(std::size_t at) const {
        return Bytes(bytes.begin() + static_cast<long>(16 + at), bytes.end());
    }
};

class DrivePeer {
  public:
    // Without a folder the peer shares a "share" subfolder of its own temporary directory, which
    // leaves room for outside() next to it. With a caller's folder, outside() still points into
    // the temporary directory and is no longer a neighbour of the root.
    explicit DrivePeer(std::optional<std::filesystem::path> folder = std::nullopt) {
        root_ = folder ? *folder : share_dir_.path() / "share";
        std::filesystem::create_directories(root_);
        auto [registry, cleanup] = DriveRegistry::make();
        registry_ = registry;
        cleanup_.emplace(std::move(cleanup));
        // The registry assigns the id, and the same id goes to with_drives() below. The two must
        // agree, because the backend finds a request's folder through the registry.
        device_ = registry_->announce_drive(root_).device_id;
        auto backend = std::make_unique<DriveBackend>("s1", registry_);
        // The raw pointer is taken before ownership moves into the processor. It stays valid only
        // as long as rdpdr_ holds the backend.
        backend_ = backend.get();
        rdpdr_ = std::make_unique<tessel::rdpdr::Rdpdr>(
            "PC", tessel::rdpdr::rdpdr_client_capabilities_new(), std::move(backend));
        std::vector<tessel::rdpdr::DriveAnnouncement> drives{{device_, "share"}};
        rdpdr_->with_drives(drives);
    }

    [[nodiscard]] const std::filesystem::path& root() const { return root_; }
    // A folder beside the shared one, which no request may reach.
    [[nodiscard]] std::filesystem::path outside() const { return share_dir_.path() / "outside"; }
    [[nodiscard]] std::uint32_t device() const { return device_; }
    [[nodiscard]] DriveRegistry& registry() { return *registry_; }
    [[nodiscard]] DriveBackend& backend() { return *backend_; }
    [[nodiscard]] tessel::rdpdr::Rdpdr& rdpdr() { return *rdpdr_; }
    [[nodiscard]] CleanupReceiver& cleanup() { return *cleanup_; }

    // Every message the client sends back for one channel message.
    [[nodiscard]] std::vector<Bytes> send(const Bytes& message) {
        auto out = rdpdr_->process(message);
        EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().to_string());
        std::vector<Bytes> encoded;
        // EXPECT_TRUE records the failure but does not stop the function, so it must return before
        // *out is used.
        if (!out) return encoded;
        for (const auto& m : *out) {
            Bytes b(m.pdu().size());
            tessel::core::WriteCursor dst(b);
            auto r = m.pdu().encode(dst);
            EXPECT_TRUE(r.has_value());
            b.resize(dst.pos());  // a read done in place may yield less than it planned
            encoded.push_back(std::move(b));
        }
        return encoded;
    }

    // A device I/O request as the server frames it, under the next completion id.
    Bytes message(std::uint32_t major, std::uint32_t minor, std::uint32_t file_id,
                  const Bytes& body, std::optional<std::uint32_t> device = std::nullopt) {
        // Four header bytes and five 32-bit fields make 24 bytes before the body.
        Bytes m{0x72, 0x44, 0x52, 0x49};
        put_u32(m, device.value_or(device_));
        put_u32(m, file_id);
        // Incremented before use, so the first request carries 1 and completion_ keeps the id of
        // the latest message built, which request() compares with the answer.
        put_u32(m, ++completion_);
        put_u32(m, major);
        put_u32(m, minor);
        m.insert(m.end(), body.begin(), body.end());
        return m;
    }
    // A device I/O request; the one answer expected.
    Reply request(std::uint32_t major, std::uint32_t minor, std::uint32_t file_id,
                  const Bytes& body, std::optional<std::uint32_t> device = std::nullopt) {
        auto out = send(message(major, minor, file_id, body, device));
        EXPECT_EQ(out.size(), 1u);
        if (out.size() != 1) return Reply{Bytes(16, 0xFF)};
        Reply r{std::move(out.front())};
        EXPECT_EQ(r.completion_id(), completion_);
        return r;
    }

    // File id 0 is sent because nothing is open yet; the new id comes back as the first field
    // after the header. The fixed part is 32 bytes (4 + 8 + 5 * 4), followed by the path.
    Reply create(const std::string& path, std::uint32_t disposition, std::uint32_t options = 0,
                 std::uint32_t access = 0) {
        Bytes b;
        put_u32(b, access);  // DesiredAccess
        put_u64(b, 0);       // AllocationSize
        put_u32(b, 0);       // FileAttributes
        put_u32(b, 7);       // SharedAccess
        put_u32(b, disposition);
        put_u32(b, options);
        const Bytes name = utf16z(path);
        put_u32(b, static_cast<std::uint32_t>(name.size()));
        b.insert(b.end(), name.begin(), name.end());
        return request(0, 0, 0, b);
    }
    // The file id of a successful create, failing the test otherwise.
    std::uint32_t open(const std::string& path, std::uint32_t disposition,
                       std::uint32_t options = 0, std::uint32_t access = 0) {
        // The status check does not stop the function, so after a failed create the returned
        // number is not a usable file id.
        auto r = create(path, disposition, options, access);
        EXPECT_EQ(r.status(), S_SUCCESS) << path;
        return r.u32(0);
    }
    Reply close(std::uint32_t file_id) { return request(2, 0, file_id, Bytes(32, 0)); }
    // The fixed part is 32 bytes: 4 for the length, 8 for the offset and 20 of padding. It needs
    // no peer state, so a test can also frame a read with message() and pass it to send() itself.
    static Bytes read_body(std::uint32_t length, std::uint64_t offset) {
        Bytes b;
        put_u32(b, length);
        put_u64(b, offset);
        put_zeros(b, 20);
        return b;
    }
    Reply read(std::uint32_t file_id, std::uint32_t length, std::uint64_t offset) {
        return request(3, 0, file_id, read_body(length, offset));
    }
    // Same 32-byte fixed part as a read, with the data directly after it; the length field must
    // match the number of bytes appended.
    Reply write(std::uint32_t file_id, std::uint64_t offset, const Bytes& data) {
        Bytes b;
        put_u32(b, static_cast<std::uint32_t>(data.size()));
        put_u64(b, offset);
        put_zeros(b, 20);
        b.insert(b.end(), data.begin(), data.end());
        return request(4, 0, file_id, b);
    }
    Reply query_information(std::uint32_t file_id, std::uint32_t level) {
        Bytes b;
        put_u32(b, level);
        put_u32(b, 0);
        put_zeros(b, 24);
        return request(5, 0, file_id, b);
    }
    Reply set_information(std::uint32_t file_id, std::uint32_t level, const Bytes& buffer) {
        Bytes b;
        put_u32(b, level);
        put_u32(b, static_cast<std::uint32_t>(buffer.size()));
        put_zeros(b, 24);
        b.insert(b.end(), buffer.begin(), buffer.end());
        return request(6, 0, file_id, b);
    }
    // The name starts at offset 6 of the buffer: the replace flag, a zero byte, then the 32-bit
    // byte length of the name.
    Reply rename(std::uint32_t file_id, const std::string& to, bool replace) {
        const Bytes name = utf16z(to);
        Bytes buf{static_cast<std::uint8_t>(replace ? 1 : 0), 0};
        put_u32(buf, static_cast<std::uint32_t>(name.size()));
        buf.insert(buf.end(), name.begin(), name.end());
        return set_information(file_id, 10, buf);
    }
    Reply query_volume(std::uint32_t file_id, std::uint32_t level) {
        Bytes b;
        put_u32(b, level);
        put_u32(b, 0);
        put_zeros(b, 24);
        return request(10, 0, file_id, b);
    }
    // Only the initial query carries the search path. Later ones send length 0 and continue the
    // listing kept under the same file id, so the calls must use one id and start with initial =
    // true.
    Reply query_directory(std::uint32_t file_id, std::uint32_t level, bool initial,
                          const std::string& path) {
        Bytes b;
        put_u32(b, level);
        put_u8(b, initial ? 1 : 0);
        const Bytes name = initial ? utf16z(path) : Bytes{};
        put_u32(b, static_cast<std::uint32_t>(name.size()));
        put_zeros(b, 23);
        b.insert(b.end(), name.begin(), name.end());
        return request(12, 1, file_id, b);
    }
    // The names of a whole listing (FileNamesInformation), in the order given.
    std::vector<std::string> list(const std::string& dir, const std::string& pattern = "*") {
        const auto id = open(dir, OPEN, DIRECTORY_FILE);
        std::vector<std::string> names;
        bool initial = true;
        // Each answer yields one name. The bound ends the loop even if the backend never reports
        // the end of the listing.
        for (int guard = 0; guard < 100000; ++guard) {
            // The pattern is sent as a path below the directory: "docs" and "*" become docs\*, and
            // the root "" becomes \*.
            auto r = query_directory(id, 12, initial, dir + "\\" + pattern);
            initial = false;
            if (r.status() != S_SUCCESS) {
                EXPECT_EQ(r.status(), S_NO_MORE_FILES);
                break;
            }
            // Length, NextEntryOffset, FileIndex, FileNameLength, FileName.
            const auto length = r.u32(12);
            // The stated length may be larger than what arrived, so the span is cut to the bytes
            // present.
            const Bytes name = r.tail(16);
            names.push_back(tessel::pdu::utils::utf16_bytes_to_string(
                std::span(name.data(), std::min<std::size_t>(length, name.size()))));
        }
        (void)close(id);
        return names;
    }

  private:
    // Members are destroyed in reverse order, so the processor and its backend go before the
    // registry, and the temporary directory goes last.
    tolvarin::testing::TempDir share_dir_;
    std::filesystem::path root_;
    std::shared_ptr<DriveRegistry> registry_;
    std::optional<CleanupReceiver> cleanup_;
    // Not owned: it points at the backend inside rdpdr_.
    DriveBackend* backend_ = nullptr;
    std::unique_ptr<tessel::rdpdr::Rdpdr> rdpdr_;
    std::uint32_t device_ = 0;
    std::uint32_t completion_ = 0;
};

}  // namespace tolvarin::rdp::drive::testing
