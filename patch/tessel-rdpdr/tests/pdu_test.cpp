// Device-redirection PDUs: exact bytes and sizes, every truncation of a valid message, and the
// decode and encode errors.
#include "tessel/rdpdr/pdu.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "tessel/core/codec.hpp"

namespace tessel::rdpdr {
namespace {

using Vec = std::vector<std::uint8_t>;

// Checks the redirection messages in both directions against bytes written out by hand. The small
// byte helpers build the expected data without the library's own encoders, and most tests loop
// over a table whose row names show up in a failure through SCOPED_TRACE. Replies share device 3
// and completion 9 through io_reply and io, and requests share the ids 3, 5 and 9 through
// io_request and hdr, so both helpers of a pair must change together. Drive requests are decoded
// in two steps on one cursor by decode_drive. The last tests cover the device list and its short
// names.
Vec encode(const RdpdrPdu& pdu) {
    auto out = core::encode_vec(pdu);
    // A non-fatal check, because the fatal ASSERT macros need a function that returns void. The
    // message, and with it the call to error(), is evaluated only on failure.
    EXPECT_TRUE(out) << out.error().to_string();
    // After a failed encode the empty vector makes the caller's comparison fail too, instead of
    // dereferencing a missing value.
    return out ? *out : Vec{};
}

// Joins the parts in order with nothing between them, so an expected message can be laid out field
// by field.
Vec cat(std::initializer_list<Vec> parts) {
    Vec out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// Lowest byte first, independent of the host: 0x3FFF becomes FF 3F 00 00.
Vec u32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}
Vec zeros(std::size_t n) {
    return Vec(n, 0);
}
// Writes the low byte of each unit first and adds no terminator; rows that need one append {0, 0}.
// A character above U+FFFF is already two units in the view and gives 4 bytes.
Vec utf16(std::u16string_view s) {
    Vec out;
    for (char16_t c : s) {
        out.push_back(static_cast<std::uint8_t>(c));
        out.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    return out;
}

// The first four bytes of every completion reply. EmptyResponse starts with them as well.
const Vec IO_COMPLETION = {0x72, 0x44, 0x43, 0x49};
// Device 3, completion 9, status.
Vec io_reply(std::uint32_t status) {
    // 16 bytes: the four fixed ones, device, completion and status. The length or result field of
    // the particular reply follows after them.
    return cat({IO_COMPLETION, u32(3), u32(9), u32(status)});
}
// Must name the same device and completion as io_reply. The status is given separately on both
// sides, as an enumerator here and as a number there.
DeviceIoResponse io(NtStatus s = NtStatus::STATUS_SUCCESS) {
    return {3, 9, s};
}

TEST(RdpdrPdu, EncodesExactBytes) {
    struct Case {
        const char* what;
        RdpdrPdu pdu;
        Vec bytes;
        std::string_view name;
    };
    GeneralCapabilitySet general =
        std::get<GeneralCapabilitySet>(rdpdr_client_capabilities_new().front().capability_data);
    (void)general;
    // The general set followed by the drive set, which is why the expected message has 2 in its
    // count field.
    std::vector<CapabilityMessage> caps = rdpdr_client_capabilities_new();
    caps.push_back(drive_capability());
    // The length 0x2c is 44 and covers the whole set: 8 bytes of type, length and version, then 36
    // bytes of body.
    const Vec general_bytes = cat({{0x01, 0x00, 0x2c, 0x00},
                                   u32(2),
                                   u32(0),
                                   u32(0),
                                   {0x01, 0x00, 0x0c, 0x00},
                                   u32(0x3FFF),
                                   u32(0),
                                   u32(7),
                                   u32(0),
                                   u32(0),
                                   u32(0)});
    // Name lengths count bytes including the NUL: "PC" is 3 units and so 6, an empty name 2.
    // U+1F600 becomes the pair D83D DE00, written 3d d8 00 de, and also gives 6. A DOS name fills
    // 8 bytes of which at most 7 are text, so "ABCDEFGHIJ" ends after G. A directory entry is
    // different, as its name has no terminator: 12 bytes of numbers and 4 for "ab" make 16.
    // Replies without payload still carry a zero length, some with a padding byte behind it.
    const std::vector<Case> cases = {
        {"client announce reply to any server version",
         client_announce_reply(0x2A),
         {0x72, 0x44, 0x43, 0x43, 0x01, 0x00, 0x0c, 0x00, 0x2a, 0x00, 0x00, 0x00},
         "DR_CORE_CLIENT_ANNOUNCE_RSP"},
        {"client name PC", ClientNameRequest{"PC"},
         cat({{0x72, 0x44, 0x4e, 0x43}, u32(1), u32(0), u32(6), {0x50, 0, 0x43, 0, 0, 0}}),
         "DR_CORE_CLIENT_NAME_REQ"},
        {"empty client name", ClientNameRequest{""},
         cat({{0x72, 0x44, 0x4e, 0x43}, u32(1), u32(0), u32(2), {0, 0}}),
         "DR_CORE_CLIENT_NAME_REQ"},
        {"name above U+FFFF counts two units", ClientNameRequest{"\xF0\x9F\x98\x80"},
         cat({{0x72, 0x44, 0x4e, 0x43}, u32(1), u32(0), u32(6), {0x3d, 0xd8, 0x00, 0xde, 0, 0}}),
         "DR_CORE_CLIENT_NAME_REQ"},
        {"client capability response, general and drive sets",
         CoreCapability{caps, CoreCapabilityKind::ClientCoreCapabilityResponse},
         cat({{0x72, 0x44, 0x50, 0x43, 0x02, 0x00, 0x00, 0x00},
              general_bytes,
              {0x04, 0x00, 0x08, 0x00, 0x02, 0x00, 0x00, 0x00}}),
         "DR_CORE_CAPABILITY_RSP"},
        {"no capability sets",
         CoreCapability{},
         {0x72, 0x44, 0x50, 0x43, 0, 0, 0, 0},
         "DR_CORE_CAPABILITY_RSP"},
        {"no devices",
         ClientDeviceListAnnounce{},
         {0x72, 0x44, 0x41, 0x44, 0, 0, 0, 0},
         "DR_CORE_DEVICELIST_ANNOUNCE_REQ"},
        {"drive Data", ClientDeviceListAnnounce{{DeviceAnnounceHeader::drive(7, "Data")}},
         cat({{0x72, 0x44, 0x41, 0x44},
              u32(1),
              u32(8),
              u32(7),
              {'D', 'a', 't', 'a', 0, 0, 0, 0},
              u32(5),
              {0x44, 0x61, 0x74, 0x61, 0x00}}),
         "DR_CORE_DEVICELIST_ANNOUNCE_REQ"},
        {"long DOS name keeps 7 bytes",
         ClientDeviceListAnnounce{{DeviceAnnounceHeader{8, 1, {"ABCDEFGHIJ"}, {}}}},
         cat({{0x72, 0x44, 0x41, 0x44},
              u32(1),
              u32(8),
              u32(1),
              {'A', 'B', 'C', 'D', 'E', 'F', 'G', 0},
              u32(0)}),
         "DR_CORE_DEVICELIST_ANNOUNCE_REQ"},
        {"short DOS name is padded",
         ClientDeviceListAnnounce{{DeviceAnnounceHeader{8, 1, {"C"}, {}}}},
         cat({{0x72, 0x44, 0x41, 0x44},
              u32(1),
              u32(8),
              u32(1),
              {'C', 0, 0, 0, 0, 0, 0, 0},
              u32(0)}),
         "DR_CORE_DEVICELIST_ANNOUNCE_REQ"},
        {"device list remove", ClientDeviceListRemove{{4, 5}},
         cat({{0x72, 0x44, 0x4d, 0x44}, u32(2), u32(4), u32(5)}), "DR_DEVICELIST_REMOVE"},
        {"create response", DeviceCreateResponse{io(), 11, 1}, cat({io_reply(0), u32(11), {1}}),
         "DR_CREATE_RSP"},
        {"close response", DeviceCloseResponse{io()}, cat({io_reply(0), u32(0)}), "DR_CLOSE_RSP"},
        {"read response", DeviceReadResponse{io(), {1, 2, 3}, nullptr},
         cat({io_reply(0), u32(3), {1, 2, 3}}), "DR_READ_RSP"},
        {"write response", DeviceWriteResponse{io(), 1000}, cat({io_reply(0), u32(1000), {0}}),
         "DR_WRITE_RSP"},
        {"control response without output", DeviceControlResponse{io(), nullptr},
         cat({io_reply(0), u32(0)}), "DR_CONTROL_RSP"},
        {"query information without payload",
         ClientDriveQueryInformationResponse{io(NtStatus::STATUS_NOT_SUPPORTED), std::nullopt},
         cat({io_reply(0xC00000BB), u32(0)}), "DR_DRIVE_QUERY_INFORMATION_RSP"},
        {"query information, attribute tag",
         ClientDriveQueryInformationResponse{io(), FileAttributeTagInformation{0x410, 0xA000000C}},
         cat({io_reply(0), u32(8), u32(0x410), u32(0xA000000C)}), "DR_DRIVE_QUERY_INFORMATION_RSP"},
        {"query directory without payload",
         ClientDriveQueryDirectoryResponse{io(NtStatus::STATUS_NO_MORE_FILES), std::nullopt},
         cat({io_reply(0x80000006), u32(0), {0}}), "DR_DRIVE_QUERY_DIRECTORY_RSP"},
        {"query directory, names entry",
         ClientDriveQueryDirectoryResponse{io(), FileNamesInformation{0, 0, "ab"}},
         cat({io_reply(0), u32(16), u32(0), u32(0), u32(4), utf16(u"ab")}),
         "DR_DRIVE_QUERY_DIRECTORY_RSP"},
        {"query volume without payload",
         ClientDriveQueryVolumeInformationResponse{io(NtStatus::STATUS_UNSUCCESSFUL), std::nullopt},
         cat({io_reply(0xC0000001), u32(0)}), "DR_DRIVE_QUERY_VOLUME_INFORMATION_RSP"},
        {"query volume, device",
         ClientDriveQueryVolumeInformationResponse{io(), FileFsDeviceInformation{7, 0x10}},
         cat({io_reply(0), u32(8), u32(7), u32(0x10)}), "DR_DRIVE_QUERY_VOLUME_INFORMATION_RSP"},
        {"set information, no padding", ClientDriveSetInformationResponse{io(), 36},
         cat({io_reply(0), u32(36)}), "DR_DRIVE_SET_INFORMATION_RSP"},
        {"lock answer names the request, 5 padding bytes", ClientDriveLockControlResponse{io()},
         cat({io_reply(0), zeros(5)}), "DR_DRIVE_LOCK_RSP"},
        {"bare completion", DeviceIoCompletion{io(NtStatus::STATUS_NOT_SUPPORTED)},
         cat({io_reply(0xC00000BB), u32(0)}), "DR_DEVICE_IOCOMPLETION"},
        {"empty response", EmptyResponse{}, {0x72, 0x44, 0x43, 0x49, 0, 0, 0, 0}, "EmptyResponse"},
        {"user logged on", UserLoggedon{}, {0x72, 0x44, 0x4c, 0x55}, "UserLoggedon"},
        {"device announce response", ServerDeviceAnnounceResponse{2, 0},
         cat({{0x72, 0x44, 0x72, 0x64}, u32(2), u32(0)}), "DR_CORE_DEVICE_ANNOUNCE_RSP"},
        {"device I/O request", DeviceIoRequest{1, 2, 3, MajorFunction::Read, 0},
         cat({{0x72, 0x44, 0x52, 0x49}, u32(1), u32(2), u32(3), u32(3), u32(0)}),
         "DR_DEVICE_IOREQUEST"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // size() and encode() are checked separately, because a size that differs from what is
        // written would make a caller's buffer too long or too short.
        EXPECT_EQ(c.pdu.size(), c.bytes.size());
        EXPECT_EQ(encode(c.pdu), c.bytes);
        EXPECT_EQ(c.pdu.name(), c.name);
        // One byte short fails with NotEnoughBytes and never writes past the buffer.
        Vec space(c.bytes.size() + 4, 0xEE);
        // The cursor sees all but the last byte of the message, while the vector runs 4 bytes
        // beyond it. The shortest message has 4 bytes, so the subtraction cannot wrap.
        core::WriteCursor dst{core::MutBytes{space.data(), c.bytes.size() - 1}};
        auto r = c.pdu.encode(dst);
        ASSERT_FALSE(r);
        // kind_as gives a null pointer for an error of another kind, so this tells a lack of room
        // from any other failure.
        EXPECT_NE(r.error().kind_as<core::NotEnoughBytes>(), nullptr) << r.error().to_string();
        // Starts at the first byte outside the cursor; for a 12-byte message that is index 11, and
        // 5 marked bytes are examined.
        for (std::size_t i = c.bytes.size() - 1; i < space.size(); ++i) EXPECT_EQ(space[i], 0xEE);
    }
}

// Gives the encoder a buffer of a chosen size and compares the complete error text, so a changed
// context or count shows up here.
TEST(RdpdrPdu, EncodeErrorsNameTheStructure) {
    struct Case {
        const char* what;
        RdpdrPdu pdu;
        // Bytes offered to the encoder. Except in the last row, this is one byte less than the
        // message needs.
        std::size_t room;
        std::string text;
    };
    // The 4-byte header is written first, so the counts refer to what is left after it. The name
    // request "PC" needs 22 bytes; with 21 there are 17 left for a body of 18. The read response
    // with two data bytes gives the same numbers. The last row has 100 bytes of room, so there the
    // class itself causes the error. The words "provided to decode" belong to the shared message
    // and appear for encoding as well.
    const std::vector<Case> cases = {
        {"header", UserLoggedon{}, 3,
         "[tessel_rdpdr::pdu::SharedHeader::encode] not enough bytes provided to decode: "
         "received 3 bytes, expected 4 bytes"},
        {"announce reply", client_announce_reply(1), 11,
         "[DR_CORE_CLIENT_ANNOUNCE_RSP] not enough bytes provided to decode: received 7 bytes, "
         "expected 8 bytes"},
        {"name request", ClientNameRequest{"PC"}, 21,
         "[tessel_rdpdr::pdu::efs::ClientNameRequest::encode] not enough bytes provided to "
         "decode: received 17 bytes, expected 18 bytes"},
        {"read response", DeviceReadResponse{io(), {1, 2}, nullptr}, 21,
         "[tessel_rdpdr::pdu::efs::DeviceReadResponse::encode] not enough bytes provided to "
         "decode: received 17 bytes, expected 18 bytes"},
        {"query directory without payload", ClientDriveQueryDirectoryResponse{io(), std::nullopt},
         20,
         "[tessel_rdpdr::pdu::efs::ClientDriveQueryDirectoryResponse::encode] not enough bytes "
         "provided to decode: received 16 bytes, expected 17 bytes"},
        {"set-only class in a query response",
         ClientDriveQueryInformationResponse{io(), FileRenameInformation{false, "abcde"}}, 100,
         "[FileInformationClass::encode] unsupported FileInformationClass "
         "(FileRenameInformation)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Vec space(c.room);
        core::WriteCursor dst{space};
        auto r = c.pdu.encode(dst);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), c.text);
    }
}

// A read done while encoding: its bytes land right after the Length, and the header tells
// what the read gave, however the read ends; a short buffer is refused before any reading.
TEST(DeviceReadResponse, InPlaceReadsFillTheMessage) {
    // A scripted read: planned is what length() promises, and gives is what happens when the bytes
    // are fetched, either data or a status. The data must not be longer than planned, as it is
    // copied into a span of that size.
    struct Source final : InPlaceRead {
        std::uint32_t planned;
        std::expected<Vec, NtStatus> gives;
        // Counts the reads. It is mutable because read_into is const and the message holds the
        // source as a pointer to const.
        mutable int reads = 0;
        Source(std::uint32_t p, std::expected<Vec, NtStatus> g) : planned(p), gives(std::move(g)) {}
        std::uint32_t length() const noexcept override { return planned; }
        std::expected<std::size_t, NtStatus> read_into(core::MutBytes into) const override {
            ++reads;
            // The encoder has to hand over exactly the planned span, neither the whole rest of the
            // buffer nor less.
            EXPECT_EQ(into.size(), planned);
            // A failed read writes nothing and returns its status, which the encoder has to put
            // into the reply header.
            if (!gives) return std::unexpected(gives.error());
            std::copy(gives->begin(), gives->end(), into.begin());
            // Reports the real count, which may be below the planned one; the Length field has to
            // follow this number.
            return gives->size();
        }
    };
    struct Case {
        const char* what;
        std::uint32_t planned;
        std::expected<Vec, NtStatus> gives;
        Vec bytes;
    };
    // In the second row 3 bytes are planned and 1 arrives, so the message has Length 1 and ends
    // after that byte. In the last row io() says success, yet the expected header has 0xC0000022
    // with Length 0: the outcome of the read replaces the status given at the start.
    const std::vector<Case> cases{
        {"all planned", 3, Vec{7, 8, 9}, cat({io_reply(0), u32(3), {7, 8, 9}})},
        {"the file ended sooner", 3, Vec{7}, cat({io_reply(0), u32(1), {7}})},
        {"nothing left", 3, Vec{}, cat({io_reply(0), u32(0)})},
        {"the read failed", 3, std::unexpected(NtStatus::STATUS_ACCESS_DENIED),
         cat({io_reply(0xC0000022), u32(0)})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The test keeps its own reference, so it can look at the read counter after the message
        // has used the source.
        auto source = std::make_shared<const Source>(c.planned, c.gives);
        const RdpdrPdu pdu{DeviceReadResponse{io(), {}, source}};
        // The size is settled before anything is read, so it counts the planned bytes: 16 for the
        // reply header, 4 for Length, then the data.
        EXPECT_EQ(pdu.size(), 20u + c.planned);
        Vec space(pdu.size(), 0xEE);
        core::WriteCursor dst{space};
        ASSERT_TRUE(pdu.encode(dst));
        // Compares what was written, not the whole buffer. With 3 planned and 1 delivered, size()
        // is 23 but the cursor stops at 21.
        EXPECT_EQ(Vec(space.begin(), space.begin() + static_cast<long>(dst.pos())), c.bytes);

        // One byte below the planned size. For the row that delivers nothing, the 20 bytes of the
        // real reply would fit into these 22, and it must still be refused.
        Vec short_space(pdu.size() - 1);
        core::WriteCursor short_dst{short_space};
        // Taken after the successful encode above, so a further read during the refused one would
        // show as a higher number.
        const int reads = source->reads;
        auto r = pdu.encode(short_dst);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().context(), "tessel_rdpdr::pdu::efs::DeviceReadResponse::encode");
        EXPECT_EQ(source->reads, reads) << "nothing read into a message that cannot hold it";
    }
}

TEST(FileInformation, SizesAndLayouts) {
    // The marker values are chosen so that each field can be recognised by its offset in the
    // encoded bytes.
    FileBothDirectoryInformation both;
    both.file_name = "hello";
    both.short_name_length = 0x11;
    both.short_name.fill(0x22);
    auto b = core::encode_vec(FileInformationClass{both});
    ASSERT_TRUE(b);
    // 93 fixed bytes and 10 for the five UTF-16 units of "hello".
    ASSERT_EQ(b->size(), 103u);
    // The name's length, in bytes and not in characters.
    EXPECT_EQ((*b)[60], 10);
    // The short name's length is one byte, and the 24 bytes of the short name start right behind
    // it at 69 with no padding. They end at 92, and the file name begins at 93.
    EXPECT_EQ((*b)[68], 0x11);
    EXPECT_EQ((*b)[69], 0x22);
    EXPECT_EQ((*b)[92], 0x22);
    EXPECT_EQ((*b)[93], 'h');

    struct Case {
        const char* what;
        FileInformationClass cls;
        std::size_t size;
    };
    // Defaults are enough here, as only size() is compared. "ab" adds 4 bytes to the 68 of a full
    // directory entry. The astral name is two units, so 12 + 4 = 16. The rename counts a
    // terminator: 6 bytes in front and 6 units of 2 bytes make 18, whereas the directory and names
    // entries add no NUL.
    const std::vector<Case> file_cases = {
        {"basic", FileBasicInformation{}, 36},
        {"standard", FileStandardInformation{}, 22},
        {"attribute tag", FileAttributeTagInformation{}, 8},
        {"directory, empty name", FileDirectoryInformation{}, 64},
        {"full directory", FileFullDirectoryInformation{.file_name = "ab"}, 72},
        {"names, astral", FileNamesInformation{.file_name = "\xF0\x9F\x98\x80"}, 16},
        {"rename, 5 units", FileRenameInformation{false, "abcde"}, 18},
        {"disposition", FileDispositionInformation{}, 1},
        {"end of file", FileEndOfFileInformation{}, 8},
        {"allocation", FileAllocationInformation{}, 8},
    };
    for (const auto& c : file_cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.cls.size(), c.size);
    }

    // The 27 is 8 + 4 + 4 + 1 bytes of fixed fields and 10 for the label, since "Data" with its
    // NUL is 5 units. The single zero between the label length and the label is the false flag.
    auto vol = core::encode_vec(RdpdrPdu{ClientDriveQueryVolumeInformationResponse{
        io(), FileFsVolumeInformation{5, 0x12345678, false, "Data"}}});
    ASSERT_TRUE(vol);
    EXPECT_EQ(*vol, cat({io_reply(0),
                         u32(27),
                         {5, 0, 0, 0, 0, 0, 0, 0},
                         u32(0x12345678),
                         u32(10),
                         {0},
                         utf16(u"Data"),
                         {0, 0}}));
    // An empty label still has its terminator: 17 fixed bytes and 2 for the NUL.
    EXPECT_EQ(FileSystemInformationClass{FileFsVolumeInformation{}}.size(), 19u);
    // The name length 10 covers the four units of "NTFS" and the NUL, as with the volume label.
    auto attr =
        core::encode_vec(FileSystemInformationClass{FileFsAttributeInformation{6, 255, "NTFS"}});
    ASSERT_TRUE(attr);
    EXPECT_EQ(*attr, cat({u32(6), u32(255), u32(10), utf16(u"NTFS"), {0, 0}}));
    EXPECT_EQ(FileSystemInformationClass{FileFsSizeInformation{}}.size(), 24u);
    EXPECT_EQ(FileSystemInformationClass{FileFsFullSizeInformation{}}.size(), 32u);

    // A set-only class into too little room fails for the room first.
    Vec small(4);
    // 4 bytes against the 18 this rename needs. Both the room and the class are wrong here, which
    // is what makes the order of the two checks visible.
    core::WriteCursor dst{small};
    auto r = FileInformationClass{FileRenameInformation{false, "abcde"}}.encode(dst);
    ASSERT_FALSE(r);
    // The context tells the two failures apart: the one for an unsupported class is plain
    // "FileInformationClass::encode", without the namespace.
    EXPECT_EQ(r.error().context(), "tessel_rdpdr::pdu::efs::FileInformationClass::encode");
}

TEST(NtStatusNames, NamedAndOthers) {
    EXPECT_EQ(to_string(NtStatus::STATUS_NOT_SUPPORTED), "STATUS_NOT_SUPPORTED");
    EXPECT_EQ(to_string(NtStatus::STATUS_NO_MORE_FILES), "STATUS_NO_MORE_FILES");
    // A number without an enumerator has to come out in upper-case hex and not as an empty or
    // wrong name.
    EXPECT_EQ(to_string(static_cast<NtStatus>(0xC0000999)), "NtStatus(C0000999)");
    EXPECT_EQ(to_string(MajorFunction::LockControl), "LockControl");
    EXPECT_EQ(minor_function_name(2), "IRP_MN_NOTIFY_CHANGE_DIRECTORY");
    // Unnamed minor functions follow the same pattern as statuses: the type's name with the hex
    // value in brackets.
    EXPECT_EQ(minor_function_name(0xAB), "MinorFunction(AB)");
    // The full set 0x3FFF has a name of its own and is not spelled out bit by bit.
    EXPECT_EQ(IoCode1{0x3FFF}.to_string(), "REQUIRED");
    // 0x5 is the bits 1 and 4, printed in ascending order and joined with a bar.
    EXPECT_EQ(ExtendedPdu{0x5}.to_string(), "RDPDR_DEVICE_REMOVE_PDUS | RDPDR_USER_LOGGEDON_PDU");
    // Bit 0x1 has a name and 0x10000 has none, so the rest is shown in hex after the named flags
    // and no bit is lost.
    EXPECT_EQ(IoCode1{0x10001}.to_string(), "RDPDR_IRP_MJ_CREATE | 0x10000");
}

// ---- server messages ----

Vec io_request(std::uint32_t major, std::uint32_t minor, const Vec& body) {
    // A 24-byte header with the ids 3, 5 and 9, then the two function numbers and the body. The
    // major function is a plain number so that rows can also use values the decoder has to refuse.
    return cat({{0x72, 0x44, 0x52, 0x49}, u32(3), u32(5), u32(9), u32(major), u32(minor), body});
}

// Both steps use one cursor: RdpdrPdu::decode consumes the common header and leaves the cursor at
// the body, which the second decode then reads. An error from either step is returned unchanged,
// so tests can compare its text.
std::expected<ServerDriveIoRequest, core::DecodeError> decode_drive(const Vec& bytes) {
    core::ReadCursor src{bytes};
    auto pdu = RdpdrPdu::decode(src);
    if (!pdu) return std::unexpected(pdu.error());
    const auto* io = pdu->get_if<DeviceIoRequest>();
    // Guards the test itself: a message that decodes as something else gives an error and not a
    // null dereference.
    if (!io) return std::unexpected(core::DecodeError::other("test", "not an I/O request"));
    return ServerDriveIoRequest::decode(*io, src);
}

// The ids must equal those written by io_request, as the decoded record is compared together with
// its header.
const DeviceIoRequest HDR{3, 5, 9, MajorFunction::Create, 0};
// Copies the shared header and changes just the function numbers, so the expected ids cannot drift
// between rows.
DeviceIoRequest hdr(MajorFunction m, std::uint32_t minor = 0) {
    auto h = HDR;
    h.major_function = m;
    h.minor_function = minor;
    return h;
}

// Kept at namespace scope because the expected write record holds a span over these bytes, which
// must outlive the table.
const std::uint8_t WRITTEN[] = {0xAA, 0xBB};

TEST(ServerDriveIoRequest, DecodesEveryRecord) {
    struct Case {
        const char* what;
        Vec bytes;
        ServerDriveIoRequest expected;
    };
    // The lengths inside the bodies matter. The create path has PathLength 9: 4 bytes of text, 4
    // of NULs and one odd byte, and only the text survives. The rename buffer is 12 bytes, 2 for
    // the flags, 4 for the name length and 6 for the name with its NUL. A disposition with Length
    // 0 has no buffer at all and is read as true. The volume query's two buffer bytes are skipped,
    // yet they have to be there.
    const std::vector<Case> cases = {
        {"create, trailing NULs removed, odd byte ignored",
         io_request(0, 0,
                    cat({u32(0x80),
                         {1, 0, 0, 0, 0, 0, 0, 0},
                         u32(0x20),
                         u32(7),
                         u32(3),
                         u32(0x40),
                         u32(9),
                         utf16(u"\\a"),
                         {0, 0, 0, 0},
                         {0x41}})),
         DeviceCreateRequest{hdr(MajorFunction::Create), 0x80, 1, 0x20, 7, 3, 0x40, "\\a"}},
        {"close", io_request(2, 0, {}), DeviceCloseRequest{hdr(MajorFunction::Close)}},
        {"read", io_request(3, 0, cat({u32(4096), {8, 0, 0, 0, 0, 0, 0, 0}, zeros(20)})),
         DeviceReadRequest{hdr(MajorFunction::Read), 4096, 8}},
        {"write",
         io_request(4, 0, cat({u32(2), {1, 0, 0, 0, 0, 0, 0, 0}, zeros(20), {0xAA, 0xBB}})),
         DeviceWriteRequest{hdr(MajorFunction::Write), 1, std::span(WRITTEN)}},
        {"query information, class not validated", io_request(5, 0, u32(5)),
         ServerDriveQueryInformationRequest{hdr(MajorFunction::QueryInformation),
                                            FileInformationClassLevel::FileStandardInformation}},
        {"set information, end of file",
         io_request(6, 0, cat({u32(20), u32(8), zeros(24), {0x10, 0, 0, 0, 0, 0, 0, 0}})),
         ServerDriveSetInformationRequest{hdr(MajorFunction::SetInformation),
                                          FileInformationClassLevel::FileEndOfFileInformation, 8,
                                          FileEndOfFileInformation{16}}},
        {"set information, disposition with Length 0 and no buffer",
         io_request(6, 0, cat({u32(13), u32(0), zeros(24)})),
         ServerDriveSetInformationRequest{hdr(MajorFunction::SetInformation),
                                          FileInformationClassLevel::FileDispositionInformation, 0,
                                          FileDispositionInformation{true}}},
        {"set information, rename",
         io_request(6, 0,
                    cat({u32(10), u32(12), zeros(24), {1, 0}, u32(6), utf16(u"\\b"), {0, 0}})),
         ServerDriveSetInformationRequest{hdr(MajorFunction::SetInformation),
                                          FileInformationClassLevel::FileRenameInformation, 12,
                                          FileRenameInformation{true, "\\b"}}},
        {"query volume, buffer skipped",
         io_request(10, 0, cat({u32(7), u32(2), zeros(24), {1, 2}})),
         ServerDriveQueryVolumeInformationRequest{
             hdr(MajorFunction::QueryVolumeInformation),
             FileSystemInformationClassLevel::FileFsFullSizeInformation}},
        {"query directory",
         io_request(12, 1, cat({u32(3), {1}, u32(6), zeros(23), utf16(u"\\*"), {0, 0}})),
         ServerDriveQueryDirectoryRequest{hdr(MajorFunction::DirectoryControl, 1),
                                          FileInformationClassLevel::FileBothDirectoryInformation,
                                          1, "\\*"}},
        {"notify change", io_request(12, 2, cat({{1}, u32(0x17), zeros(27)})),
         ServerDriveNotifyChangeDirectoryRequest{hdr(MajorFunction::DirectoryControl, 2), 1, 0x17}},
        {"device control", io_request(14, 0, cat({u32(4), u32(0), u32(0x90028), zeros(20)})),
         DeviceControlRequest<std::uint32_t>{hdr(MajorFunction::DeviceControl), 4, 0, 0x90028}},
        {"lock control", io_request(17, 0, u32(1)),
         ServerDriveLockControlRequest{hdr(MajorFunction::LockControl)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = decode_drive(c.bytes);
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_TRUE(*r == c.expected);
        // Every truncation fails with an error, never a read past the end.
        for (std::size_t n = 0; n < c.bytes.size(); ++n) {
            // Works because the last byte of every row is covered by a length field or a fixed
            // record size, even where its value is ignored. A row with spare bytes at the end
            // would still decode with them cut off and fail this check.
            Vec cut(c.bytes.begin(), c.bytes.begin() + static_cast<std::ptrdiff_t>(n));
            EXPECT_FALSE(decode_drive(cut)) << "prefix " << n;
        }
    }
}

// The pattern of a listing request is UTF-16 up to its first NUL unit, whatever follows and
// whether or not it is ASCII; text that is not UTF-16 is refused.
TEST(ServerDriveIoRequest, ListingPatternsDecodeAsText) {
    // The path is given as raw bytes; the expected side is either the decoded UTF-8 text or the
    // complete error text.
    struct Case {
        const char* what;
        Vec path;
        std::expected<std::string, std::string> text;
    };
    // U+0141 has the bytes 41 01, so a decoder that looked at low bytes alone would give "xA" in
    // place of "x\xC5\x81". The pair D83D DE00 has to become one 4-byte UTF-8 character. In the
    // last row D800 is followed by an ordinary "b", so it has no partner and the request fails.
    // The odd-byte row is 5 bytes long, and the fifth cannot form a unit.
    const std::vector<Case> cases = {
        {"ASCII", cat({utf16(u"\\dir\\*.txt"), {0, 0}}), "\\dir\\*.txt"},
        {"no terminator", utf16(u"ab*"), "ab*"},
        {"bytes after the NUL ignored", cat({utf16(u"a"), {0, 0}, utf16(u"\u00e9b")}), "a"},
        {"odd byte ignored", cat({utf16(u"ab"), {0x41}}), "ab"},
        {"nothing", {}, ""},
        {"only a NUL", {0, 0}, ""},
        {"accented after ASCII", cat({utf16(u"ab\u00e9*"), {0, 0}}), "ab\xC3\xA9*"},
        {"a unit whose low byte is ASCII", cat({utf16(u"x\u0141"), {0, 0}}), "x\xC5\x81"},
        {"surrogate pair", cat({utf16(u"\U0001F600"), {0, 0}}), "\xF0\x9F\x98\x80"},
        {"unpaired surrogate", cat({utf16(u"a"), {0x00, 0xD8}, utf16(u"b"), {0, 0}}),
         std::unexpected("[UTF16 decode] invalid `buffer`: Failed to decode UTF16 string")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A directory query with class 3: the path length in bytes comes after the one-byte flag,
        // then 23 bytes of padding, then the path itself. The length is taken from the row, so it
        // matches the data.
        const Vec bytes = io_request(
            12, 1,
            cat({u32(3), {1}, u32(static_cast<std::uint32_t>(c.path.size())), zeros(23), c.path}));
        auto r = decode_drive(bytes);
        // Rows that expect a refusal end here; the checks below need a decoded record.
        if (!c.text) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().to_string(), c.text.error());
            continue;
        }
        ASSERT_TRUE(r) << r.error().to_string();
        const auto* q = std::get_if<ServerDriveQueryDirectoryRequest>(&r->value);
        // Fatal, since the next line reads through the pointer.
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(q->path, *c.text);
    }
}

TEST(ServerDriveIoRequest, ErrorsAreExact) {
    struct Case {
        const char* what;
        Vec bytes;
        std::string text;
    };
    // Bodies are filled up with zeros so that exactly one thing is wrong per row. The class rows
    // hold the full fixed record, so the level is refused and not the size. A write Length of
    // 0xFFFFFFFF with no data behind it is an ordinary shortage, and the expected count must print
    // as 4294967295, not as a negative number. The create row has its 32 fixed bytes and lacks the
    // 100 of the path. The basic information row announces 36 bytes and supplies 35.
    const std::vector<Case> cases = {
        {"unknown major function", io_request(1, 0, {}),
         "[try_from] invalid `MajorFunction`: unsupported value"},
        {"set volume information", io_request(11, 0, zeros(32)),
         "[ServerDriveIoRequest::decode] unsupported MajorFunction (SetVolumeInformation)"},
        {"directory control minor 3", io_request(12, 3, zeros(32)),
         "[ServerDriveIoRequest::decode] invalid `MinorFunction`: invalid value"},
        {"set information class 5", io_request(6, 0, cat({u32(5), u32(0), zeros(24)})),
         "[ServerDriveSetInformationRequest::decode] invalid `file_information_class_level`: "
         "received invalid level"},
        {"query volume class 2", io_request(10, 0, cat({u32(2), u32(0), zeros(24)})),
         "[ServerDriveQueryVolumeInformationRequest::decode] invalid `fs_info_class_lvl`: "
         "received invalid level"},
        {"query directory class 4", io_request(12, 1, cat({u32(4), {0}, u32(0), zeros(23)})),
         "[ServerDriveQueryDirectoryRequest::decode] invalid `file_info_class_lvl`: received "
         "invalid level"},
        {"write data shorter than Length", io_request(4, 0, cat({u32(0xFFFFFFFF), zeros(28)})),
         "[tessel_rdpdr::pdu::efs::DeviceWriteRequest::decode] not enough bytes provided to "
         "decode: received 0 bytes, expected 4294967295 bytes"},
        {"create path shorter than PathLength", io_request(0, 0, cat({zeros(28), u32(100)})),
         "[DeviceCreateRequest] not enough bytes provided to decode: received 0 bytes, expected "
         "100 bytes"},
        {"read record short", io_request(3, 0, zeros(31)),
         "[tessel_rdpdr::pdu::efs::DeviceReadRequest::decode] not enough bytes provided to "
         "decode: received 31 bytes, expected 32 bytes"},
        {"basic information short", io_request(6, 0, cat({u32(4), u32(36), zeros(24), zeros(35)})),
         "[FileBasicInformation] not enough bytes provided to decode: received 35 bytes, "
         "expected 36 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = decode_drive(c.bytes);
        // Fatal, because asking a successful result for its error is not allowed.
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), c.text);
    }
}

TEST(RdpdrPdu, DecodesServerMessages) {
    struct Case {
        const char* what;
        Vec bytes;
        RdpdrPdu expected;
    };
    // 44 bytes in total, as its length field 0x2c says; the last 4 are the field that version 2
    // has beyond version 1.
    const Vec general_v2 = cat({{0x01, 0x00, 0x2c, 0x00},
                                u32(2),
                                zeros(8),
                                {1, 0, 13, 0},
                                u32(0xFFFF),
                                zeros(16),
                                u32(1)});
    // Fields not set here keep their defaults and correspond to the zeros in the bytes above.
    GeneralCapabilitySet g;
    g.protocol_major_version = 1;
    g.protocol_minor_version = 13;
    g.io_code_1 = IoCode1{0xFFFF};
    g.special_type_device_cap = 1;
    // Two rows show that the length field, not the known layout, leads to the next set. The
    // printer set has 16 bytes, 8 of header and 8 of body, and the general set behind it must
    // still be found. The general set of version 1 is 44 bytes long although its last 4 belong to
    // version 2; they are stepped over, and the drive set follows in the right place.
    const std::vector<Case> cases = {
        {"server announce", cat({{0x72, 0x44, 0x6e, 0x49}, {1, 0, 13, 0}, u32(5)}),
         VersionAndIdPdu{1, 13, 5, VersionAndIdPduKind::ServerAnnounceRequest}},
        {"printer component, client id confirm",
         cat({{0x52, 0x50, 0x43, 0x43}, {1, 0, 12, 0}, u32(5)}),
         VersionAndIdPdu{1, 12, 5, VersionAndIdPduKind::ServerClientIdConfirm}},
        {"capability request with no sets",
         {0x72, 0x44, 0x50, 0x53, 0, 0, 0, 0},
         CoreCapability{{}, CoreCapabilityKind::ServerCoreCapabilityRequest}},
        {"printer set with a body is walked by its length, then general v2",
         cat({{0x72, 0x44, 0x50, 0x53, 2, 0, 0, 0},
              {2, 0, 16, 0},
              u32(1),
              {9, 9, 9, 9, 9, 9, 9, 9},
              general_v2}),
         CoreCapability{{CapabilityMessage{{CapabilityType::Printer, 16, 1}, PrinterCapability{}},
                         CapabilityMessage{{CapabilityType::General, 44, 2}, g}},
                        CoreCapabilityKind::ServerCoreCapabilityRequest}},
        {"general v1 with a longer body",
         cat({{0x72, 0x44, 0x50, 0x53, 2, 0, 0, 0},
              {1, 0, 44, 0},
              u32(1),
              zeros(36),
              {4, 0, 8, 0},
              u32(2)}),
         CoreCapability{
             {CapabilityMessage{{CapabilityType::General, 44, 1}, GeneralCapabilitySet{}},
              CapabilityMessage{{CapabilityType::Drive, 8, 2}, DriveCapability{}}},
             CoreCapabilityKind::ServerCoreCapabilityRequest}},
        {"device announce response", cat({{0x72, 0x44, 0x72, 0x64}, u32(1), u32(0xC0000001)}),
         ServerDeviceAnnounceResponse{1, 0xC0000001}},
        {"user logged on", {0x72, 0x44, 0x4c, 0x55}, UserLoggedon{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        core::ReadCursor src{c.bytes};
        auto r = RdpdrPdu::decode(src);
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_TRUE(*r == c.expected);
        for (std::size_t n = 0; n < c.bytes.size(); ++n) {
            // A view of the first n bytes of the same buffer. The count fields still promise the
            // full content, so a cut between two capability sets has to fail as well.
            core::ReadCursor cut{core::Bytes{c.bytes.data(), n}};
            EXPECT_FALSE(RdpdrPdu::decode(cut)) << "prefix " << n;
        }
    }
}

TEST(RdpdrPdu, ServerMessageErrors) {
    struct Case {
        const char* what;
        Vec bytes;
        std::string text;
    };
    // The fields are checked in the order they arrive: component first, then packet id, then the
    // body. The client-only row has a valid id, but one that a server message may not use, so it
    // is "unsupported" and not "invalid". The short general body has 32 of the 36 bytes that
    // version 2 needs; the last number finds 0 of its 4 bytes.
    const std::vector<Case> cases = {
        {"three bytes",
         {0x72, 0x44, 0x6e},
         "[tessel_rdpdr::pdu::SharedHeader::decode] not enough bytes provided to decode: "
         "received 3 bytes, expected 4 bytes"},
        {"component", {0x00, 0x00, 0x6e, 0x49}, "[try_from] invalid `Component`: invalid value"},
        {"packet id", {0x72, 0x44, 0x00, 0x00}, "[try_from] invalid `PacketId`: invalid value"},
        {"client-only packet id",
         {0x72, 0x44, 0x4e, 0x43},
         "[RdpdrPdu] unsupported PacketId (PAKID_CORE_CLIENT_NAME)"},
        {"short announce",
         {0x72, 0x44, 0x6e, 0x49, 1, 0},
         "[DR_CORE_SERVER_ANNOUNCE_REQ] not enough bytes provided to decode: received 2 bytes, "
         "expected 8 bytes"},
        {"short I/O header",
         {0x72, 0x44, 0x52, 0x49, 1, 0},
         "[DR_DEVICE_IOREQUEST] not enough bytes provided to decode: received 2 bytes, expected "
         "20 bytes"},
        {"capability type 6",
         {0x72, 0x44, 0x50, 0x53, 1, 0, 0, 0, 6, 0, 8, 0, 1, 0, 0, 0},
         "[try_from] invalid `CapabilityType`: invalid value"},
        {"general body short",
         cat({{0x72, 0x44, 0x50, 0x53, 1, 0, 0, 0, 1, 0, 44, 0}, u32(2), zeros(32)}),
         "[tessel_rdpdr::pdu::efs::GeneralCapabilitySet::decode] not enough bytes provided to "
         "decode: received 0 bytes, expected 4 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        core::ReadCursor src{c.bytes};
        auto r = RdpdrPdu::decode(src);
        ASSERT_FALSE(r);
        // The comparison covers the whole text, including the context in brackets, so it also
        // shows which layer refused the message.
        EXPECT_EQ(r.error().to_string(), c.text);
    }
}

// A request that is not supported must be answered in the form its requester expects, so name and
// size depend on the major function while the header stays the same.
TEST(NotSupportedResponse, ShapedByMajorFunction) {
    struct Case {
        MajorFunction major;
        std::string_view name;
        std::size_t size;
    };
    // 20 bytes are the 16 of the header and a zero 32-bit field. The create, write and directory
    // replies add one more byte, and the lock reply has 5 bytes of padding, so these four come to
    // 21. The last row uses a number without an enumerator and gets the bare completion.
    const std::vector<Case> cases = {
        {MajorFunction::Create, "DR_CREATE_RSP", 21},
        {MajorFunction::Read, "DR_READ_RSP", 20},
        {MajorFunction::Write, "DR_WRITE_RSP", 21},
        {MajorFunction::QueryInformation, "DR_DRIVE_QUERY_INFORMATION_RSP", 20},
        {MajorFunction::SetInformation, "DR_DRIVE_SET_INFORMATION_RSP", 20},
        {MajorFunction::QueryVolumeInformation, "DR_DRIVE_QUERY_VOLUME_INFORMATION_RSP", 20},
        {MajorFunction::SetVolumeInformation, "DR_DEVICE_IOCOMPLETION", 20},
        {MajorFunction::DirectoryControl, "DR_DRIVE_QUERY_DIRECTORY_RSP", 21},
        {MajorFunction::DeviceControl, "DR_CONTROL_RSP", 20},
        {MajorFunction::LockControl, "DR_DRIVE_LOCK_RSP", 21},
        {static_cast<MajorFunction>(1), "DR_DEVICE_IOCOMPLETION", 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(to_string(c.major));
        // The reply has to carry device 3 and completion 9 from the request; the id 5 does not
        // appear in it.
        const auto pdu = not_supported_response(DeviceIoRequest{3, 5, 9, c.major, 0});
        EXPECT_EQ(pdu.name(), c.name);
        const Vec bytes = encode(pdu);
        ASSERT_EQ(bytes.size(), c.size);
        // Compares the first 16 bytes only; the rest differs by function and is covered by the
        // size.
        EXPECT_EQ(Vec(bytes.begin(), bytes.begin() + 16), io_reply(0xC00000BB));
    }
}

TEST(Devices, TimeNameAndLookups) {
    // 5 March 2024, 09:07:02 in the local zone.
    std::tm t{};
    // Counted from 1900, so 124 stands for 2024. The month on the next line counts from 0, so 2 is
    // March.
    t.tm_year = 124;
    t.tm_mon = 2;
    t.tm_mday = 5;
    t.tm_hour = 9;
    t.tm_min = 7;
    t.tm_sec = 2;
    // A negative value lets mktime work out daylight saving time for that date. The name then
    // shows the same hour in any time zone the test runs in.
    t.tm_isdst = -1;
    EXPECT_EQ(drive_time_name(std::mktime(&t)), "Driver-20240305-090702");
    const auto timed = device_announce_with_time_name(4);
    EXPECT_EQ(timed.device_id, 4u);
    // Just the prefix is compared, as the rest depends on the clock. rfind with position 0 is a
    // starts-with test.
    EXPECT_EQ(timed.display_name().rfind("Driver-", 0), 0u);
    // The device data ends with a NUL, which display_name() does not show.
    EXPECT_EQ(timed.device_data.back(), 0);

    Devices d;
    EXPECT_EQ(d.add_drive(1, "a").preferred_dos_name.text, "a");
    (void)d.add_drive(1, "b");
    // Two drives may have the same id; the lookup returns the one added first.
    EXPECT_EQ(d.find(1)->display_name(), "a");
    auto missing = d.for_device_type(2);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(),
              "[Devices::for_device_type] invalid `device_id`: no device with that ID");
    EXPECT_TRUE(d.remove(1));
    // remove() takes out a single entry, so the second drive with id 1 is now the one found.
    EXPECT_EQ(d.find(1)->display_name(), "b");
}

// Short names: what the name offers of letters, digits, '-' and '_', at most 7; unique in the
// list without regard to case, by a "~N" ending.
TEST(Devices, ShortNamesAreTheNamesOwnAndUnique) {
    // Both lists have the same length: the short name at an index belongs to the full name at that
    // index.
    struct Case {
        std::vector<std::string> names;  // added in order
        std::vector<std::string> short_names;
    };
    // "Photos 2026" loses its space and is cut to 7 characters, "Photos2". "Photos 2025" gives the
    // same, so it is shortened to make room for the ending: "Photo~2" is again 7 long. Names that
    // offer no usable character fall back to DRIVE and are numbered like any other clash. "work"
    // clashes with "Work" but keeps its own case. The literal "donn\xC3\xA9" is split before "es"
    // because a hex escape would otherwise take in the "e".
    const std::vector<Case> cases{
        {{"Work", "Photos 2026"}, {"Work", "Photos2"}},
        {{"Zweit\xC3\xAB",
          "donn\xC3\xA9"
          "es"},
         {"Zweit", "donnes"}},
        {{"ABCDEFGHIJ", "a.b-c_d"}, {"ABCDEFG", "ab-c_d"}},
        {{"\xE6\x97\xA5\xE6\x9C\xAC", "...", ""}, {"DRIVE", "DRIVE~2", "DRIVE~3"}},
        {{"Work", "work", "WORK"}, {"Work", "work~2", "WORK~3"}},
        {{"Photos 2026", "Photos 2025"}, {"Photos2", "Photo~2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.names.front());
        // A new list per row, as uniqueness is judged against the drives already in it.
        Devices d;
        std::uint32_t id = 0;
        for (const auto& name : c.names) (void)d.add_drive(++id, name);
        // Fatal, so that the loop below cannot index past the expected names.
        ASSERT_EQ(d.size(), c.short_names.size());
        for (std::size_t i = 0; i < d.size(); ++i) {
            EXPECT_EQ(d.entries()[i].preferred_dos_name.text, c.short_names[i]);
            // Shortening affects the DOS name alone; the full name stays available, even when it
            // is empty.
            EXPECT_EQ(d.entries()[i].display_name(), c.names[i]) << "device data unchanged";
        }
    }
    // A name that was given up is free again.
    Devices d;
    (void)d.add_drive(1, "Work");
    EXPECT_TRUE(d.remove(1));
    // Without the release the result would be "Work~2", since the name would clash with the first
    // drive.
    EXPECT_EQ(d.add_drive(2, "Work").preferred_dos_name.text, "Work");
}

}  // namespace
}  // namespace tessel::rdpdr
