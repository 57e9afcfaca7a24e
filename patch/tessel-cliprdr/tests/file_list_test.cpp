// Packed file lists: the descriptor layout, the name field's limits and the count limit.
#include "tessel/cliprdr/file_list.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessel/core/codec.hpp"
#include "tessel/pdu/utils.hpp"

namespace tessel::cliprdr {
namespace {

using Vec = std::vector<std::uint8_t>;

Vec list_bytes(std::uint32_t count, std::size_t descriptors) {
    Vec out(4 + FILE_DESCRIPTOR_SIZE * descriptors);
    for (int i = 0; i < 4; ++i)
        out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(count >> (8 * i));
    for (std::size_t d = 0; d < descriptors; ++d) {
        out[4 + FILE_DESCRIPTOR_SIZE * d + 72] = 'f';  // name "f"
    }
    return out;
}

// A descriptor is always 592 bytes; its encoder is used on its own here.
std::expected<Vec, core::EncodeError> encode_descriptor(const FileDescriptor& d) {
    Vec out(d.size());
    core::WriteCursor dst{out};
    if (auto r = d.encode(dst); !r) return std::unexpected(std::move(r).error());
    EXPECT_EQ(dst.pos(), out.size());
    return out;
}

TEST(FileDescriptor, LayoutOfEveryField) {
    const FileDescriptor d{ClipboardFileAttributes{ClipboardFileAttributes::ARCHIVE},
                           0x01D9'0000'0000'0001ULL, 0x1'0000'0002ULL, "report.txt", "docs\\2024"};
    auto bytes = encode_descriptor(d);
    ASSERT_TRUE(bytes) << bytes.error().to_string();
    ASSERT_EQ(bytes->size(), 592U);
    const Vec& b = *bytes;
    EXPECT_EQ(b[0], FD_ATTRIBUTES | FD_WRITESTIME | FD_FILESIZE);
    EXPECT_EQ(b[36], 0x20);
    EXPECT_EQ(b[56], 0x01);
    EXPECT_EQ(b[63], 0x01);
    EXPECT_EQ(b[62], 0xD9);
    EXPECT_EQ(b[64], 0x01);  // fileSizeHigh
    EXPECT_EQ(b[68], 0x02);  // fileSizeLow
    core::ReadCursor name{core::Bytes{b}.subspan(72, 520)};
    auto wire = pdu::utils::decode_string(name, pdu::utils::CharacterSet::Unicode, true);
    ASSERT_TRUE(wire);
    EXPECT_EQ(*wire, "docs\\2024\\report.txt");

    // Decoding keeps the fields but never a relative path; the name is the wire name.
    core::ReadCursor src{b};
    auto back = FileDescriptor::decode(src);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->name, "docs\\2024\\report.txt");
    EXPECT_FALSE(back->relative_path);
    EXPECT_EQ(back->file_size, d.file_size);
    EXPECT_EQ(back->last_write_time, d.last_write_time);
    EXPECT_EQ(back->attributes, d.attributes);

    // Without the flag bits the optional fields stay absent whatever the bytes say.
    Vec no_flags = b;
    no_flags[0] = 0x80;  // outside 0x7F
    core::ReadCursor src2{no_flags};
    auto bare = FileDescriptor::decode(src2);
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->attributes);
    EXPECT_FALSE(bare->file_size);
    EXPECT_FALSE(bare->last_write_time);
}

TEST(FileDescriptor, WireNameOf259UnitsFitsAnd260DoNot) {
    struct Case {
        const char* what;
        std::string name;
        std::optional<std::string> path;
        bool fits;
    };
    const std::string surrogate_pair = "𝄞";  // two UTF-16 units
    std::string pairs;
    for (int i = 0; i < 129; ++i) pairs += surrogate_pair;
    const std::vector<Case> cases = {
        {"259 units", std::string(259, 'a'), std::nullopt, true},
        {"260 units", std::string(260, 'a'), std::nullopt, false},
        {"path, backslash and name make 259", std::string(200, 'a'), std::string(58, 'p'), true},
        {"path, backslash and name make 260", std::string(200, 'a'), std::string(59, 'p'), false},
        {"an empty path adds nothing", std::string(259, 'a'), std::string(), true},
        {"129 surrogate pairs and one unit", pairs + "a", std::nullopt, true},
        {"130 surrogate pairs", pairs + surrogate_pair, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const FileDescriptor d{std::nullopt, std::nullopt, std::nullopt, c.name, c.path};
        auto bytes = encode_descriptor(d);
        if (!c.fits) {
            ASSERT_FALSE(bytes);
            EXPECT_EQ(bytes.error().to_string(),
                      "[<tessel_cliprdr::pdu::format_data::file_list::FileDescriptor as "
                      "tessel_core::encode::Encode>::encode] invalid `cFileName`: encoded wire "
                      "name exceeds NAME_LENGTH (520 bytes)");
            continue;
        }
        ASSERT_TRUE(bytes);
        EXPECT_EQ((*bytes)[590], 0);  // the last unit of the field is the NUL or padding
        EXPECT_EQ((*bytes)[591], 0);
        core::ReadCursor src{core::Bytes{*bytes}};
        auto back = FileDescriptor::decode(src);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->name, d.wire_name());
    }
}

TEST(PackedFileList, CountLimitIsCheckedBeforeAnyDescriptor) {
    // 100,001 announced with no descriptor behind it: refused on the count.
    const Vec over = list_bytes(100'001, 0);
    core::ReadCursor src{over};
    auto r = PackedFileList::decode(src);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "[<tessel_cliprdr::pdu::format_data::file_list::PackedFileList as "
              "tessel_core::decode::Decode<'_>>::decode] invalid `cItems`: file count exceeds "
              "maximum of 100000");

    // 100,000 is accepted: the list decodes them all and encodes back to the same bytes.
    const Vec full = list_bytes(100'000, 100'000);
    core::ReadCursor src2{full};
    auto list = PackedFileList::decode(src2);
    ASSERT_TRUE(list) << list.error().to_string();
    EXPECT_EQ(list->files.size(), 100'000U);
    EXPECT_EQ(list->size(), full.size());
    auto again = core::encode_vec(*list);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, full);
}

TEST(PackedFileList, ShortInputNamesTheDescriptor) {
    const Vec cut = [] {
        Vec v = list_bytes(2, 2);
        v.resize(4 + 592 + 100);
        return v;
    }();
    core::ReadCursor src{cut};
    auto r = PackedFileList::decode(src);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "[<tessel_cliprdr::pdu::format_data::file_list::FileDescriptor as "
              "tessel_core::decode::Decode<'_>>::decode] not enough bytes provided to decode: "
              "received 100 bytes, expected 592 bytes");

    core::ReadCursor empty{core::Bytes{}};
    auto none = PackedFileList::decode(empty);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind_as<core::NotEnoughBytes>()->expected, 4U);
}

}  // namespace
}  // namespace tessel::cliprdr
