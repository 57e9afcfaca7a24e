// Capability sets of the Demand Active and Confirm Active PDUs. Each set type knows its body
// layout (`body_size`, `encode_body`, `decode_body`); CapabilitySet adds the set header
// (capabilitySetType u16, lengthCapability u16 including the header). Fields the activation
// never chooses are fixed by the encoders (see each set).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"
#include "tessel/pdu/gcc/client_blocks.hpp"

namespace tessel::pdu::rdp {

// Gives each capability struct below the same static interface: its wire type, its name and three
// body functions that leave out the 4-byte set header. CapabilitySet then holds one such struct in
// a variant and adds that header, so encoding runs from the set to the body and decoding goes from
// the header to the matching type. Name must be the enclosing struct, because decode_body returns
// it and the comparison takes it. The macro adds no data members, so the structs stay aggregates.
// The last declaration has no semicolon; the line that uses the macro supplies it.
#define TESSEL_CAPSET_MEMBERS(Name, Type)                                                    \
    static constexpr std::uint16_t TYPE = Type;                                              \
    static constexpr std::string_view NAME = #Name;                                          \
    [[nodiscard]] std::size_t body_size() const noexcept;                                    \
    [[nodiscard]] std::expected<void, core::EncodeError> encode_body(core::WriteCursor& dst) \
        const;                                                                               \
    [[nodiscard]] static std::expected<Name, core::DecodeError> decode_body(                 \
        core::ReadCursor& src);                                                              \
    bool operator==(const Name&) const = default

// osMajorType values.
struct MajorPlatformType {
    // Plain u16 constants, not an enum, so major_platform_type can also hold a number that is not
    // listed here.
    static constexpr std::uint16_t UNSPECIFIED = 0;
    static constexpr std::uint16_t WINDOWS = 1;
    static constexpr std::uint16_t OS2 = 2;
    static constexpr std::uint16_t MACINTOSH = 3;
    static constexpr std::uint16_t UNIX = 4;
    static constexpr std::uint16_t IOS = 5;
    static constexpr std::uint16_t OSX = 6;
    static constexpr std::uint16_t ANDROID = 7;
    static constexpr std::uint16_t CHROMEOS = 8;
};

// Single bits to be joined with OR in extra_flags: 0x0001, 0x0004 and 0x0400 together give 0x0405.
struct GeneralExtraFlags {
    static constexpr std::uint16_t FASTPATH_OUTPUT_SUPPORTED = 0x0001;
    static constexpr std::uint16_t LONG_CREDENTIALS_SUPPORTED = 0x0004;
    static constexpr std::uint16_t AUTORECONNECT_SUPPORTED = 0x0008;
    static constexpr std::uint16_t ENC_SALTED_CHECKSUM = 0x0010;
    static constexpr std::uint16_t NO_BITMAP_COMPRESSION_HDR = 0x0400;
};

inline constexpr std::uint16_t CAPABILITY_PROTOCOL_VERSION = 0x0200;

// General: the encoder always writes protocol version 0x0200 and zero compression types,
// update capability, remote unshare and compression level; `protocol_version` is what was read.
struct GeneralCapability {
    std::uint16_t major_platform_type = MajorPlatformType::UNSPECIFIED;
    std::uint16_t minor_platform_type = 0;
    // Takes part in the comparison although the encoder ignores it: a set read with another
    // version no longer equals itself after being encoded and decoded again.
    std::uint16_t protocol_version = CAPABILITY_PROTOCOL_VERSION;
    std::uint16_t extra_flags = 0;
    bool refresh_rect_support = false;
    bool suppress_output_support = false;
    TESSEL_CAPSET_MEMBERS(GeneralCapability, 0x0001);
};

// One-byte masks, matching the u8 drawing_flags of BitmapCapability; the other flag groups in this
// header are 16 or 32 bits wide.
struct BitmapDrawingFlags {
    static constexpr std::uint8_t ALLOW_DYNAMIC_COLOR_FIDELITY = 0x02;
    static constexpr std::uint8_t ALLOW_COLOR_SUBSAMPLING = 0x04;
    static constexpr std::uint8_t ALLOW_SKIP_ALPHA = 0x08;
    static constexpr std::uint8_t UNUSED_FLAG = 0x10;
};

// Bitmap: the encoder writes receive1/4/8BitPerPixel 1, bitmapCompressionFlag 1,
// highColorFlags 0 and multipleRectangleSupport 1.
struct BitmapCapability {
    std::uint16_t pref_bits_per_pix = 32;
    // Width and height start at 0 and have no usable default, so fill them in before encoding a
    // set built by hand.
    std::uint16_t desktop_width = 0;
    std::uint16_t desktop_height = 0;
    bool desktop_resize_flag = false;
    std::uint8_t drawing_flags = 0;
    TESSEL_CAPSET_MEMBERS(BitmapCapability, 0x0002);
};

struct OrderFlags {
    static constexpr std::uint16_t NEGOTIATEORDERSUPPORT = 0x0002;
    static constexpr std::uint16_t ZEROBOUNDSDELTASSUPPORT = 0x0008;
    static constexpr std::uint16_t COLORINDEXSUPPORT = 0x0020;
    static constexpr std::uint16_t SOLIDPATTERNBRUSHONLY = 0x0040;
    // Tells the peer that order_support_ex_flags carries meaning; set this bit in order_flags
    // whenever those extra flags are used.
    static constexpr std::uint16_t ORDERFLAGS_EXTRA_FLAGS = 0x0080;
};

// Order: the encoder writes a zero terminal descriptor, desktopSaveXGranularity 1,
// desktopSaveYGranularity 20, maximumOrderLevel 1, numberFonts 0 and textFlags 0.
struct OrderCapability {
    std::uint16_t order_flags = 0;
    // One byte per drawing order, indexed by the order's negotiation number, so positions must not
    // shift. The zero default announces support for none.
    std::array<std::uint8_t, 32> order_support{};
    std::uint16_t order_support_ex_flags = 0;
    std::uint32_t desktop_save_size = 0;
    std::uint16_t text_ansi_code_page = 0;
    TESSEL_CAPSET_MEMBERS(OrderCapability, 0x0003);
};

// Shared by the bitmap cache set (3 entries) and the glyph cache set (10 entries). Two u16 values
// make 4 bytes each, so those arrays stand for 12 and 40 bytes on the wire.
struct CacheEntry {
    std::uint16_t entries = 0;
    std::uint16_t max_cell_size = 0;
    bool operator==(const CacheEntry&) const = default;
};

struct BitmapCacheCapability {
    // The array index is the cache number, so the order of the entries is part of the meaning.
    std::array<CacheEntry, 3> caches{};
    TESSEL_CAPSET_MEMBERS(BitmapCacheCapability, 0x0004);
};

struct BitmapCacheRev2Capability {
    std::uint16_t cache_flags = 0;
    // Says how many of the cell_info slots count. Its type reaches 255 while the array has five
    // elements, so a loop driven by it must also stop at cell_info.size().
    std::uint8_t num_cell_caches = 0;
    // Each value is kept packed as on the wire: the top bit marks a persistent cache and the lower
    // 31 bits give the number of entries. 0x80000258 is a persistent cache of 600 entries.
    std::array<std::uint32_t, 5> cell_info{};
    TESSEL_CAPSET_MEMBERS(BitmapCacheRev2Capability, 0x0013);
};

// Pointer: colorPointerFlag is written as 1; pointerCacheSize is always written.
struct PointerCapability {
    std::uint16_t color_pointer_cache_size = 0;
    std::uint16_t pointer_cache_size = 0;
    TESSEL_CAPSET_MEMBERS(PointerCapability, 0x0008);
};

struct SoundCapability {
    static constexpr std::uint16_t BEEPS = 0x0001;
    std::uint16_t flags = 0;
    TESSEL_CAPSET_MEMBERS(SoundCapability, 0x000C);
};

// Bits for input_flags, joined with OR: SCANCODES, MOUSEX, UNICODE and FASTPATH_INPUT2 give
// 0x0035. The two fast-path bits are separate, so testing one says nothing about the other.
struct InputFlags {
    static constexpr std::uint16_t SCANCODES = 0x0001;
    static constexpr std::uint16_t MOUSEX = 0x0004;
    static constexpr std::uint16_t FASTPATH_INPUT = 0x0008;
    static constexpr std::uint16_t UNICODE = 0x0010;
    static constexpr std::uint16_t FASTPATH_INPUT2 = 0x0020;
    static constexpr std::uint16_t UNUSED1 = 0x0040;
    static constexpr std::uint16_t MOUSE_RELATIVE = 0x0080;
    static constexpr std::uint16_t MOUSE_HWHEEL = 0x0100;
    static constexpr std::uint16_t QOE_TIMESTAMPS = 0x0200;
};

struct InputCapability {
    std::uint16_t input_flags = 0;
    std::uint32_t keyboard_layout = 0;
    // Uses the enum of the GCC client blocks, which is why this header includes client_blocks.hpp.
    gcc::KeyboardType keyboard_type = gcc::KeyboardType::IbmEnhanced;
    std::uint32_t keyboard_subtype = 0;
    std::uint32_t keyboard_function_key = 0;
    // The 64 bytes are 32 UTF-16 code units, and a character outside the basic plane takes two of
    // them, so the limit is not a count of characters.
    std::string ime_file_name;  // 64-byte UTF-16 field
    TESSEL_CAPSET_MEMBERS(InputCapability, 0x000D);
};

// The levels are successive values, not bits: assign one of them and compare, do not join them
// with OR.
struct BrushCapability {
    static constexpr std::uint32_t BRUSH_DEFAULT = 0;
    static constexpr std::uint32_t BRUSH_COLOR_8X8 = 1;
    static constexpr std::uint32_t BRUSH_COLOR_FULL = 2;
    std::uint32_t support_level = BRUSH_DEFAULT;
    TESSEL_CAPSET_MEMBERS(BrushCapability, 0x000F);
};

struct GlyphCacheCapability {
    std::array<CacheEntry, 10> glyph_cache{};
    // One cache definition packed in a u32, with the entry count in the low half and the cell size
    // in the high half: 0x01000100 means 256 entries of up to 256 bytes.
    std::uint32_t frag_cache = 0;
    std::uint16_t glyph_support_level = 0;
    TESSEL_CAPSET_MEMBERS(GlyphCacheCapability, 0x0010);
};

struct OffscreenBitmapCacheCapability {
    // Nothing in the type ties this to the two sizes, which may be nonzero while it is false; test
    // it before using them.
    bool is_supported = false;
    std::uint16_t cache_size = 0;
    std::uint16_t cache_entries = 0;
    TESSEL_CAPSET_MEMBERS(OffscreenBitmapCacheCapability, 0x0011);
};

// Virtual channel: 8 bytes without a chunk size, 12 with one.
struct VirtualChannelCapability {
    static constexpr std::uint32_t COMPRESSION_SERVER_TO_CLIENT = 0x01;
    static constexpr std::uint32_t COMPRESSION_CLIENT_TO_SERVER_8K = 0x02;
    std::uint32_t flags = 0;
    // Absent and zero differ: a present 0 still takes its 4 bytes. The sizes above include the
    // 4-byte set header, so the body is 4 bytes with flags alone and 8 with a chunk size.
    std::optional<std::uint32_t> chunk_size;
    TESSEL_CAPSET_MEMBERS(VirtualChannelCapability, 0x0014);
};

struct ControlCapability {
    std::uint16_t control_flags = 0;
    std::uint16_t remote_detach_flag = 0;
    // Both interests start at 2 rather than 0, so a default-built set already carries the "never"
    // priority.
    std::uint16_t control_interest = 2;  // CONTROLPRIORITY_NEVER
    std::uint16_t detach_interest = 2;
    TESSEL_CAPSET_MEMBERS(ControlCapability, 0x0005);
};

struct WindowActivationCapability {
    std::uint16_t help_key_flag = 0;
    std::uint16_t help_key_index_flag = 0;
    std::uint16_t help_extended_key_flag = 0;
    std::uint16_t window_manager_key_flag = 0;
    TESSEL_CAPSET_MEMBERS(WindowActivationCapability, 0x0007);
};

struct ShareCapability {
    std::uint16_t node_id = 0;
    TESSEL_CAPSET_MEMBERS(ShareCapability, 0x0009);
};

struct FontCapability {
    static constexpr std::uint16_t FONTSUPPORT_FONTLIST = 0x0001;
    // Starts with the font list bit set, unlike the flag fields of the sound, input and large
    // pointer sets, which start at 0.
    std::uint16_t flags = FONTSUPPORT_FONTLIST;
    TESSEL_CAPSET_MEMBERS(FontCapability, 0x000E);
};

struct BitmapCacheHostSupportCapability {
    std::uint8_t cache_version = 0;  // BITMAPCACHE_REV2 = 1
    TESSEL_CAPSET_MEMBERS(BitmapCacheHostSupportCapability, 0x0012);
};

struct DesktopCompositionCapability {
    std::uint16_t support_level = 0;
    TESSEL_CAPSET_MEMBERS(DesktopCompositionCapability, 0x0019);
};

struct MultifragmentUpdateCapability {
    std::uint32_t max_request_size = 0;
    TESSEL_CAPSET_MEMBERS(MultifragmentUpdateCapability, 0x001A);
};

// The two sizes are independent bits; announcing both gives 0x0003.
struct LargePointerCapability {
    static constexpr std::uint16_t SUPPORT_96X96 = 0x0001;
    static constexpr std::uint16_t SUPPORT_384X384 = 0x0002;
    std::uint16_t flags = 0;
    TESSEL_CAPSET_MEMBERS(LargePointerCapability, 0x001B);
};

// Independent bits in a u32: all three together give 0x52.
struct SurfaceCommandsCapability {
    static constexpr std::uint32_t SET_SURFACE_BITS = 0x02;
    static constexpr std::uint32_t FRAME_MARKER = 0x10;
    static constexpr std::uint32_t STREAM_SURFACE_BITS = 0x40;
    std::uint32_t cmd_flags = 0;
    TESSEL_CAPSET_MEMBERS(SurfaceCommandsCapability, 0x001C);
};

// The first three groups of the printed form are little-endian and the last two keep their order:
// 76772F12-BD72 becomes 12 2F 77 76 72 BD, while AFB3 stays AF B3. Compare these bytes directly
// with received ones, without swapping.
struct Guid {
    std::array<std::uint8_t, 16> bytes{};  // wire order
    bool operator==(const Guid&) const = default;
};
// 76772F12-BD72-4463-AFB3-B73C9C6F7886
inline constexpr Guid GUID_REMOTEFX{{0x12, 0x2F, 0x77, 0x76, 0x72, 0xBD, 0x63, 0x44, 0xAF, 0xB3,
                                     0xB7, 0x3C, 0x9C, 0x6F, 0x78, 0x86}};
// CA8D1BB9-000F-154F-589F-AE2D1A87E2D6
inline constexpr Guid GUID_NSCODEC{{0xB9, 0x1B, 0x8D, 0xCA, 0x0F, 0x00, 0x4F, 0x15, 0x58, 0x9F,
                                    0xAE, 0x2D, 0x1A, 0x87, 0xE2, 0xD6}};
// 2744CCD4-9D8A-4E74-803C-0ECBEEA19C54
inline constexpr Guid GUID_IMAGE_REMOTEFX{{0xD4, 0xCC, 0x44, 0x27, 0x8A, 0x9D, 0x74, 0x4E, 0x80,
                                           0x3C, 0x0E, 0xCB, 0xEE, 0xA1, 0x9C, 0x54}};

// On the wire an entry takes 16 bytes of GUID, 1 of id and 2 of property length, then the
// properties: 19 bytes when they are empty.
struct BitmapCodec {
    Guid guid;
    std::uint8_t id = 0;
    std::vector<std::uint8_t> properties;  // codec-specific, as sent
    bool operator==(const BitmapCodec&) const = default;
};

// The content of the Bitmap Codecs capability set (at most 255 codecs).
struct BitmapCodecs {
    // The count travels in one byte, hence the limit of 255. Large properties can reach the
    // 65,535-byte limit of the whole set well before that.
    std::vector<BitmapCodec> codecs;
    TESSEL_CAPSET_MEMBERS(BitmapCodecs, 0x001D);
};

// The client's bitmap codec list from codec names: "remotefx" (RemoteFX, RLGR1 and RLGR3),
// "nscodec". An empty list gives the default, one RemoteFX entry, and cannot fail; an
// unknown name is UnsupportedValue "codec" (context "client_bitmap_codecs_from_names").
[[nodiscard]] std::expected<BitmapCodecs, core::EncodeError> client_bitmap_codecs_from_names(
    const std::vector<std::string>& names);

struct FrameAcknowledgeCapability {
    std::uint32_t max_unacknowledged_frame_count = 0;
    TESSEL_CAPSET_MEMBERS(FrameAcknowledgeCapability, 0x001E);
};

struct ColorCacheCapability {
    std::uint16_t table_cache_size = 6;
    TESSEL_CAPSET_MEMBERS(ColorCacheCapability, 0x000A);
};

struct DrawNineGridCacheCapability {
    std::uint32_t support_level = 0;
    std::uint16_t cache_size = 0;
    std::uint16_t cache_entries = 0;
    TESSEL_CAPSET_MEMBERS(DrawNineGridCacheCapability, 0x0015);
};

struct DrawGdiPlusCapability {
    std::uint32_t support_level = 0;
    std::uint32_t gdip_version = 0;
    std::uint32_t cache_level = 0;
    // Kept as raw bytes, 10 for the entries, 8 for the chunk sizes and 6 for the image cache, so
    // the u16 values inside are still little-endian.
    std::array<std::uint8_t, 24> cache_properties{};  // entries, chunk sizes, image cache
    TESSEL_CAPSET_MEMBERS(DrawGdiPlusCapability, 0x0016);
};

struct RemoteProgramsCapability {
    std::uint32_t support_level = 0;
    TESSEL_CAPSET_MEMBERS(RemoteProgramsCapability, 0x0017);
};

// The fields take 4 + 1 + 2 = 7 bytes on the wire with no padding, while the struct in memory is
// usually larger, so it must be written field by field and never copied whole.
struct WindowListCapability {
    std::uint32_t support_level = 0;
    std::uint8_t num_icon_caches = 0;
    std::uint16_t num_icon_cache_entries = 0;
    TESSEL_CAPSET_MEMBERS(WindowListCapability, 0x0018);
};

#undef TESSEL_CAPSET_MEMBERS

// A set of a type this client does not know, kept as its body bytes.
struct UnknownCapability {
    // The type is data here, not a static TYPE as in the sets above, so generic code over the
    // variant needs a separate case for this struct.
    std::uint16_t type = 0;
    std::vector<std::uint8_t> body;
    bool operator==(const UnknownCapability&) const = default;
};

struct CapabilitySet {
    // A default-built CapabilitySet holds the first alternative, GeneralCapability, so moving the
    // entries changes that default. Each type must appear only once, or get_if no longer compiles
    // for it. A new set type has to be listed here to be held as itself rather than as
    // UnknownCapability.
    std::variant<
        GeneralCapability, BitmapCapability, OrderCapability, BitmapCacheCapability,
        BitmapCacheRev2Capability, PointerCapability, SoundCapability, InputCapability,
        BrushCapability, GlyphCacheCapability, OffscreenBitmapCacheCapability,
        VirtualChannelCapability, ControlCapability, WindowActivationCapability, ShareCapability,
        FontCapability, BitmapCacheHostSupportCapability, DesktopCompositionCapability,
        MultifragmentUpdateCapability, LargePointerCapability, SurfaceCommandsCapability,
        BitmapCodecs, FrameAcknowledgeCapability, ColorCacheCapability, DrawNineGridCacheCapability,
        DrawGdiPlusCapability, RemoteProgramsCapability, WindowListCapability, UnknownCapability>
        value;

    [[nodiscard]] std::uint16_t type() const noexcept;
    // The same text whatever set is held; use type() or get_if to tell the sets apart.
    [[nodiscard]] std::string_view name() const noexcept { return "CapabilitySet"; }
    // Counts the 4-byte header as well as the body: a window list set is 4 + 7 = 11 bytes.
    [[nodiscard]] std::size_t size() const noexcept;
    // A set longer than 65,535 bytes: InvalidField "lengthCapability".
    [[nodiscard]] std::expected<void, core::EncodeError> encode(core::WriteCursor& dst) const;
    // A length below 4 or beyond the bytes left: InvalidField "lengthCapability" (context
    // "CapabilitySet"); a body shorter than its set needs: NotEnoughBytes naming the set.
    // Bytes after the fields a set knows are ignored.
    [[nodiscard]] static std::expected<CapabilitySet, core::DecodeError> decode(
        core::ReadCursor& src);
    // Equal only when both hold the same alternative with equal fields; an UnknownCapability with
    // type 0x0001 never equals a GeneralCapability.
    bool operator==(const CapabilitySet&) const = default;

    // T must be one of the listed alternatives, otherwise the call does not compile. The result is
    // null when another set is held. It points into this object, so it must not be used after
    // value is reassigned or the object is gone; do not keep it from a call on a temporary.
    template <class T>
    [[nodiscard]] const T* get_if() const noexcept {
        return std::get_if<T>(&value);
    }
};

}  // namespace tessel::pdu::rdp
