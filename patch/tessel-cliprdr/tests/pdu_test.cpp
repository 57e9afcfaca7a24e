// Clipboard PDUs: exact bytes, sizes, and every decode and encode error.
#include "tessel/cliprdr/pdu.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessel/core/codec.hpp"

namespace tessel::cliprdr {
namespace {

using Vec = std::vector<std::uint8_t>;

Vec encode(const ClipboardPdu& pdu) {
    auto out = core::encode_vec(pdu);
    EXPECT_TRUE(out) << out.error().to_string();
    if (!out) return {};
    EXPECT_EQ(out->size(), pdu.size());
    return *out;
}

std::expected<ClipboardPdu, core::DecodeError> decode(const Vec& bytes) {
    core::ReadCursor src{bytes};
    return ClipboardPdu::decode(src);
}

Vec utf16(std::u16string_view s) {
    Vec out;
    for (char16_t c : s) {
        out.push_back(static_cast<std::uint8_t>(c));
        out.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    return out;
}

// Messages and their exact wire bytes (the capability, lock, format data request and file
// contents layouts of MS-RDPECLIP's examples).
TEST(ClipboardPdu, EncodesExactBytesAndDecodesThemBack) {
    struct Case {
        const char* what;
        ClipboardPdu pdu;
        Vec bytes;
    };
    const std::vector<Case> cases = {
        {"monitor ready", MonitorReady{}, {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {"format list response ok",
         FormatListResponse::Ok,
         {0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {"format list response fail",
         FormatListResponse::Fail,
         {0x03, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {"client capabilities",
         cliprdr_client_capabilities(),
         {0x07, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
          0x01, 0x00, 0x0c, 0x00, 0x02, 0x00, 0x00, 0x00, 0x1e, 0x00, 0x00, 0x00}},
        {"format data request",
         FormatDataRequest{13},
         {0x04, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x0d, 0x00, 0x00, 0x00}},
        {"format data response",
         FormatDataResponse{{0x61, 0x00, 0x00, 0x00}, false},
         {0x05, 0x00, 0x01, 0x00, 0x04, 0x00, 0x00, 0x00, 0x61, 0x00, 0x00, 0x00}},
        {"format data failure",
         FormatDataResponse::new_error(),
         {0x05, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {"lock",
         LockData{{0x08}},
         {0x0a, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00}},
        {"unlock",
         UnlockData{{0x08}},
         {0x0b, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00}},
        {"size request",
         FileContentsRequest{2, 0, {FileContentsFlags::SIZE}, 0, 8, std::nullopt},
         {0x08, 0x00, 0x00, 0x00, 0x18, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00,
          0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00}},
        {"range request with lock",
         FileContentsRequest{3, 1, {FileContentsFlags::RANGE}, 0x100000002ULL, 0x20000, 7},
         {0x08, 0x00, 0x00, 0x00, 0x1c, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00,
          0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00,
          0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x07, 0x00, 0x00, 0x00}},
        {"size answer",
         FileContentsResponse::new_size_response(2, 0x1234),
         {0x09, 0x00, 0x01, 0x00, 0x0c, 0x00, 0x00, 0x00, 0x02, 0x00,
          0x00, 0x00, 0x34, 0x12, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {"contents failure",
         FileContentsResponse::new_error(5),
         {0x09, 0x00, 0x02, 0x00, 0x04, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00}},
        {"empty format list", FormatList{}, {0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(encode(c.pdu), c.bytes);
        auto back = decode(c.bytes);
        ASSERT_TRUE(back) << back.error().to_string();
        EXPECT_EQ(*back, c.pdu);
    }
}

TEST(ClipboardPdu, TemporaryDirectoryIsA520ByteField) {
    auto dir = ClientTemporaryDirectory::from_path("/tmp/rdp-clipboard");
    ASSERT_TRUE(dir);
    const Vec bytes = encode(ClipboardPdu{*dir});
    ASSERT_EQ(bytes.size(), 8U + 520U);
    EXPECT_EQ(bytes[4], 0x08);  // dataLen 520
    EXPECT_EQ(bytes[5], 0x02);
    EXPECT_EQ(Vec(bytes.begin() + 8, bytes.begin() + 12), (Vec{'/', 0, 't', 0}));
    auto back = decode(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->get_if<ClientTemporaryDirectory>()->path(), "/tmp/rdp-clipboard");

    // 259 units and the NUL fill the field; 260 do not fit.
    EXPECT_TRUE(ClientTemporaryDirectory::from_path(std::string(259, 'a')));
    auto too_long = ClientTemporaryDirectory::from_path(std::string(260, 'a'));
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().to_string(),
              "[Encode string (UTF-16)] not enough bytes provided to decode: received 520 bytes, "
              "expected 522 bytes");
}

TEST(ClipboardPdu, DecodeErrorsNameTheFieldAndTheCounts) {
    struct Case {
        const char* what;
        Vec bytes;
        std::string text;
    };
    const std::string pdu_ctx =
        "[<tessel_cliprdr::pdu::ClipboardPdu<'_> as tessel_core::decode::Decode<'_>>::decode] ";
    const std::string req_ctx =
        "[<tessel_cliprdr::pdu::file_contents::FileContentsRequest as "
        "tessel_core::decode::Decode<'_>>::decode] ";
    const std::string req_closure_ctx =
        "[<tessel_cliprdr::pdu::file_contents::FileContentsRequest as "
        "tessel_core::decode::Decode<'_>>::decode::{{closure}}] ";
    auto request = [](std::uint32_t flags, std::int32_t index, std::uint32_t pos_low,
                      std::uint32_t requested) {
        Vec b = {0x08, 0, 0, 0, 24, 0, 0, 0, 1, 0, 0, 0};
        for (std::uint32_t v : {static_cast<std::uint32_t>(index), flags, pos_low, 0U, requested}) {
            for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        }
        return b;
    };
    const std::vector<Case> cases = {
        {"empty",
         {},
         pdu_ctx + "not enough bytes provided to decode: received 0 bytes, expected 2 bytes"},
        {"unknown type 12",
         {0x0c, 0, 0, 0, 0, 0, 0, 0},
         pdu_ctx + "invalid `msgType`: unknown clipboard PDU type"},
        {"type 0",
         {0x00, 0, 0, 0, 0, 0, 0, 0},
         pdu_ctx + "invalid `msgType`: unknown clipboard PDU type"},
        {"short header",
         {0x01, 0, 0, 0},
         "[<tessel_cliprdr::pdu::PartialHeader as tessel_core::decode::Decode<'_>>::decode] not "
         "enough bytes provided to decode: received 2 bytes, expected 6 bytes"},
        {"format list response flags 3",
         {0x03, 0, 3, 0, 0, 0, 0, 0},
         pdu_ctx + "invalid `msgFlags`: invalid format list message flags"},
        {"lock cut to 9 bytes",
         {0x0a, 0, 0, 0, 4, 0, 0, 0, 8},
         "[<tessel_cliprdr::pdu::lock::LockDataId as tessel_core::decode::Decode<'_>>::decode] not "
         "enough bytes provided to decode: received 1 bytes, expected 4 bytes"},
        {"format list shorter than dataLen",
         {0x02, 0, 0, 0, 10, 0, 0, 0, 1, 2, 3},
         "[<tessel_cliprdr::pdu::format_list::FormatList<'_> as "
         "tessel_core::decode::Decode<'_>>::decode] not enough bytes provided to decode: received "
         "3 bytes, expected 10 bytes"},
        {"contents response dataLen 3",
         {0x09, 0, 1, 0, 3, 0, 0, 0, 1, 0, 0},
         "[<tessel_cliprdr::pdu::file_contents::FileContentsResponse<'_> as "
         "tessel_core::decode::Decode<'_>>::decode] invalid `requestedFileContentsData`: invalid "
         "data size"},
        {"capability set of another type",
         {0x07, 0, 0, 0, 16, 0, 0, 0, 1, 0, 0, 0, 2, 0, 12, 0, 2, 0, 0, 0, 0, 0, 0, 0},
         "[<tessel_cliprdr::pdu::capabilities::CapabilitySet as "
         "tessel_core::decode::Decode<'_>>::decode] invalid `capabilitySetType`: invalid "
         "clipboard capability set type"},
        {"temporary directory short",
         {0x06, 0, 0, 0, 8, 2, 0, 0, 0, 0},
         "[<tessel_cliprdr::pdu::client_temporary_directory::ClientTemporaryDirectory<'_> as "
         "tessel_core::decode::Decode<'_>>::decode] not enough bytes provided to decode: received "
         "2 bytes, expected 520 bytes"},
        {"negative lindex", request(FileContentsFlags::RANGE, -1, 0, 10),
         req_ctx + "invalid `lindex`: file index must be non-negative per MS-RDPECLIP 2.2.5.3"},
        {"size and range", request(3, 0, 0, 8),
         req_closure_ctx +
             "invalid `dwFlags`: SIZE and RANGE flags are mutually exclusive per MS-RDPECLIP "
             "2.2.5.3"},
        {"size with cbRequested 16 and a position", request(1, 0, 4096, 16),
         req_ctx + "invalid `cbRequested`: SIZE request must have cbRequested=8 per MS-RDPECLIP "
                   "2.2.5.3"},
        {"size with position 4096", request(1, 0, 4096, 8),
         req_ctx + "invalid `position`: SIZE request must have position=0 per MS-RDPECLIP 2.2.5.3"},
        {"no flag", request(0, 0, 0, 8),
         req_closure_ctx + "invalid `dwFlags`: exactly one of SIZE or RANGE must be set"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = decode(c.bytes);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), c.text);
    }
}

TEST(ClipboardPdu, FileContentsBodiesFollowDataLen) {
    // dataLen 24: no clip data id; 28: one; a 28-byte body under dataLen 24 leaves 4 bytes.
    Vec base = {0x08, 0, 0, 0, 24, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0,
                0,    0, 0, 0, 0,  0, 0, 0, 0, 0, 5, 0, 0, 0, 9, 0, 0, 0};
    core::ReadCursor src{base};
    auto without = ClipboardPdu::decode(src);
    ASSERT_TRUE(without);
    EXPECT_FALSE(without->get_if<FileContentsRequest>()->clip_data_id);
    EXPECT_EQ(src.len(), 4U);

    base[4] = 28;
    auto with = decode(base);
    ASSERT_TRUE(with);
    EXPECT_EQ(with->get_if<FileContentsRequest>()->clip_data_id, 9U);

    // A response with dataLen 4 has empty data; its failure bit is kept.
    auto empty = decode({0x09, 0, 2, 0, 4, 0, 0, 0, 7, 0, 0, 0});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->get_if<FileContentsResponse>()->data.empty());
    EXPECT_TRUE(empty->get_if<FileContentsResponse>()->is_error);
}

TEST(ClipboardPdu, EncodeChecksTheRoomAndTheLengthField) {
    const ClipboardPdu pdu = LockData{{1}};
    struct Case {
        std::size_t room;
        std::string text;
    };
    const std::string ctx =
        "[<tessel_cliprdr::pdu::ClipboardPdu<'_> as tessel_core::encode::Encode>::encode] ";
    for (const Case& c : {Case{1, ctx + "not enough bytes provided to decode: received 1 bytes, "
                                        "expected 2 bytes"},
                          Case{5, ctx + "not enough bytes provided to decode: received 3 bytes, "
                                        "expected 6 bytes"},
                          Case{11, ctx + "not enough bytes provided to decode: received 3 bytes, "
                                         "expected 4 bytes"}}) {
        SCOPED_TRACE(c.room);
        Vec buf(c.room);
        core::WriteCursor dst{buf};
        auto r = pdu.encode(dst);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), c.text);
    }
}

TEST(ClipboardPdu, CountsThatDoNotFitTheirField) {
    Capabilities caps;
    caps.capabilities.resize(65'536);
    auto r = core::encode_vec(ClipboardPdu{caps});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "[CLIPRDR_CAPS] invalid `cCapabilitiesSets`: too many elements");
    EXPECT_NE(r.error().source_as<core::IntConversionError>(), nullptr);
    caps.capabilities.resize(65'535);
    EXPECT_TRUE(core::encode_vec(ClipboardPdu{caps}));
}

TEST(FormatList, LongNamesRoundTripAndStrayBytesAreIgnored) {
    const std::vector<ClipboardFormat> formats = {
        {13, std::nullopt}, {49350, "FileGroupDescriptorW"}, {49351, "héllo 𝄞"}};
    auto list = FormatList::from_formats(formats, true);
    ASSERT_TRUE(list);
    Vec expected = {13, 0, 0, 0, 0, 0, 0xC6, 0xC0, 0, 0};
    const Vec fgd = utf16(u"FileGroupDescriptorW");
    expected.insert(expected.end(), fgd.begin(), fgd.end());
    expected.insert(expected.end(), {0, 0});
    EXPECT_EQ(
        Vec(list->entries.begin(), list->entries.begin() + static_cast<long>(expected.size())),
        expected);
    auto back = list->get_formats(true);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, formats);

    FormatList stray = *list;
    stray.entries.insert(stray.entries.end(), {1, 2, 3, 4});
    auto trimmed = stray.get_formats(true);
    ASSERT_TRUE(trimmed);
    EXPECT_EQ(*trimmed, formats);
}

TEST(FormatList, ShortNamesUseTheirOwn32ByteField) {
    // 15 units and the NUL fill the field exactly; 16 do not fit.
    const std::string fifteen(15, 'x');
    auto ok = FormatList::from_formats(std::vector<ClipboardFormat>{{1, fifteen}}, false);
    ASSERT_TRUE(ok);
    ASSERT_EQ(ok->entries.size(), 36U);
    EXPECT_EQ(ok->entries[34], 0);
    EXPECT_EQ(ok->entries[35], 0);
    auto back = ok->get_formats(false);
    ASSERT_TRUE(back);
    EXPECT_EQ((*back)[0].name, fifteen);

    auto too_long =
        FormatList::from_formats(std::vector<ClipboardFormat>{{1, std::string(16, 'x')}}, false);
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().context(), "Encode string (UTF-16)");
    ASSERT_TRUE(too_long.error().kind_as<core::NotEnoughBytes>());

    // A 40-byte short list holds one entry; a nameless format leaves its field zero.
    FormatList forty{false, Vec(40)};
    forty.entries[0] = 8;
    auto one = forty.get_formats(false);
    ASSERT_TRUE(one);
    EXPECT_EQ(*one, (std::vector<ClipboardFormat>{{8, std::nullopt}}));
}

TEST(FormatList, AsciiNamesAndBadNames) {
    FormatList ascii{true, {0x0d, 0, 0, 0, 'P', 'N', 'G', 0}};
    auto formats = ascii.get_formats(true);
    ASSERT_TRUE(formats);
    EXPECT_EQ(*formats, (std::vector<ClipboardFormat>{{13, "PNG"}}));

    // An unpaired high surrogate followed by the NUL.
    FormatList bad{false, {0x0d, 0, 0, 0, 0x00, 0xD8, 0x41, 0x00, 0, 0}};
    auto r = bad.get_formats(true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "[tessel_cliprdr::pdu::format_list::FormatList<'_>::get_formats::{{closure}}] decode "
              "error");
    EXPECT_NE(r.error().source(), nullptr);
}

}  // namespace
}  // namespace tessel::cliprdr
