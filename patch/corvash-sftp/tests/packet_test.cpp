// Encoding and decoding of every packet: byte fixtures, round trips, failures, and the
// handling of handles, extended attributes and unknown status codes.
#include "corvash/sftp/packet.hpp"

#include <gtest/gtest.h>

#include "support/hex.hpp"

namespace corvash::sftp {
namespace {

using namespace packet;
using testing::hex;
using testing::to_hex;

// Drops the four-byte length prefix, because decode_packet takes the body from the type byte on.
// The frame "00 00 00 05 01 00 00 00 03" gives "01 00 00 00 03". The argument must hold at least
// four bytes, or begin() + 4 points past its end.
Bytes body_of(const Bytes& frame) {
    return Bytes(frame.begin() + 4, frame.end());
}

// Exact frames; each must encode to these bytes and decode back to the same packet.
struct Fixture {
    const char* name;
    Packet packet;
    // Hex text of the whole frame, with the length prefix that the encoder writes and that body_of
    // strips before decoding.
    const char* frame;
};

// Size is the one field set, so this encodes as flag word 00 00 00 01 and then 5 in eight bytes.
// Fields left unset take no room on the wire.
FileAttributes size5() {
    FileAttributes a;
    a.size = 5;
    return a;
}

// Octal 0755 is 0x1ED, so the rows that use this end in flag word 00 00 00 04 and then 00 00 01
// ED.
FileAttributes perm755() {
    FileAttributes a;
    a.permissions = 0755;
    return a;
}

const std::vector<Fixture>& fixtures() {
    // The first four bytes of a row count what follows them. For "close" that is 1 type byte, 4
    // for the id, 4 for the string length and 2 for "h1": 11, or 0B. The handle in "handle
    // non-utf8" is built with an explicit length of 4, since a string made from the bare literal
    // would stop at its first zero byte. A row added here is picked up by the test below without
    // further changes.
    static const std::vector<Fixture> rows = {
        {"init", Init{3, {}}, "00 00 00 05 01 00 00 00 03"},
        {"version with pair", Version{3, {{"a", "1"}}},
         "00 00 00 0F 02 00 00 00 03 00 00 00 01 61 00 00 00 01 31"},
        {"close", Close{7, "h1"}, "00 00 00 0B 04 00 00 00 07 00 00 00 02 68 31"},
        {"limits request", Extended{1, "limits@openssh.com", {}},
         "00 00 00 1B C8 00 00 00 01 00 00 00 12 6C 69 6D 69 74 73 40 6F 70 65 6E 73 73 68 2E "
         "63 6F 6D"},
        {"open", Open{2, "f", kOpenWrite | kOpenCreate | kOpenTruncate, size5()},
         "00 00 00 1A 03 00 00 00 02 00 00 00 01 66 00 00 00 1A 00 00 00 01 00 00 00 00 00 00 "
         "00 05"},
        {"read", Read{3, "h", 0x100, 0x8000},
         "00 00 00 16 05 00 00 00 03 00 00 00 01 68 00 00 00 00 00 00 01 00 00 00 80 00"},
        {"write", Write{4, "h", 2, {0xAA, 0xBB}},
         "00 00 00 18 06 00 00 00 04 00 00 00 01 68 00 00 00 00 00 00 00 02 00 00 00 02 AA BB"},
        {"status", Status{9, SftpStatusCode::NoSuchFile, "gone", "en"},
         "00 00 00 17 65 00 00 00 09 00 00 00 02 00 00 00 04 67 6F 6E 65 00 00 00 02 65 6E"},
        {"handle non-utf8", HandleReply{5, std::string("\x00\x00\x00\x80", 4)},
         "00 00 00 0D 66 00 00 00 05 00 00 00 04 00 00 00 80"},
        {"data", Data{6, {1, 2, 3}}, "00 00 00 0C 67 00 00 00 06 00 00 00 03 01 02 03"},
        {"name empty", Name{7, {}}, "00 00 00 09 68 00 00 00 07 00 00 00 00"},
        {"attrs", Attrs{8, size5()},
         "00 00 00 11 69 00 00 00 08 00 00 00 01 00 00 00 00 00 00 00 05"},
        {"extended reply", ExtendedReply{9, {0xDE, 0xAD}}, "00 00 00 07 C9 00 00 00 09 DE AD"},
        {"lstat", Lstat{10, "/l"}, "00 00 00 0B 07 00 00 00 0A 00 00 00 02 2F 6C"},
        {"fstat", Fstat{11, "h"}, "00 00 00 0A 08 00 00 00 0B 00 00 00 01 68"},
        {"setstat", SetStat{12, "/s", perm755()},
         "00 00 00 13 09 00 00 00 0C 00 00 00 02 2F 73 00 00 00 04 00 00 01 ED"},
        {"fsetstat", FSetStat{13, "h", perm755()},
         "00 00 00 12 0A 00 00 00 0D 00 00 00 01 68 00 00 00 04 00 00 01 ED"},
        {"opendir", OpenDir{14, "/d"}, "00 00 00 0B 0B 00 00 00 0E 00 00 00 02 2F 64"},
        {"readdir", ReadDir{15, "h"}, "00 00 00 0A 0C 00 00 00 0F 00 00 00 01 68"},
        {"remove", Remove{16, "/r"}, "00 00 00 0B 0D 00 00 00 10 00 00 00 02 2F 72"},
        {"mkdir", MkDir{17, "/m", perm755()},
         "00 00 00 13 0E 00 00 00 11 00 00 00 02 2F 6D 00 00 00 04 00 00 01 ED"},
        {"rmdir", RmDir{18, "/m"}, "00 00 00 0B 0F 00 00 00 12 00 00 00 02 2F 6D"},
        {"realpath", RealPath{19, "."}, "00 00 00 0A 10 00 00 00 13 00 00 00 01 2E"},
        {"stat", Stat{20, "/s"}, "00 00 00 0B 11 00 00 00 14 00 00 00 02 2F 73"},
        {"rename", Rename{21, "/a", "/b"},
         "00 00 00 11 12 00 00 00 15 00 00 00 02 2F 61 00 00 00 02 2F 62"},
        {"readlink", ReadLink{22, "/l"}, "00 00 00 0B 13 00 00 00 16 00 00 00 02 2F 6C"},
        {"symlink", Symlink{23, "/link", "/t"},
         "00 00 00 14 14 00 00 00 17 00 00 00 05 2F 6C 69 6E 6B 00 00 00 02 2F 74"},
        {"name", Name{24, {File{"a", "la", perm755()}}},
         "00 00 00 1C 68 00 00 00 18 00 00 00 01 00 00 00 01 61 00 00 00 02 6C 61 00 00 00 04 "
         "00 00 01 ED"},
    };
    return rows;
}

TEST(PacketCodec, FixturesEncodeExactlyAndDecodeBack) {
    for (const auto& f : fixtures()) {
        SCOPED_TRACE(f.name);
        auto frame = encode_packet(f.packet);
        // The frame is dereferenced next, so a failed encode has to stop the test here.
        ASSERT_TRUE(frame);
        // Both sides pass through to_hex, so the spacing of the fixture text does not matter and a
        // mismatch prints as readable hex.
        EXPECT_EQ(to_hex(*frame), to_hex(hex(f.frame)));
        // Decoding starts from the fixture text, not from the frame just encoded. A mistake made
        // the same way in the encoder and the decoder would otherwise cancel out and pass.
        auto decoded = decode_packet(body_of(hex(f.frame)));
        ASSERT_TRUE(decoded) << to_string(decoded.error());
        EXPECT_EQ(*decoded, f.packet);
    }
}

// One value of every packet type, with fields that differ from their defaults.
std::vector<Packet> one_of_each() {
    FileAttributes full;
    // This size needs more than 32 bits. Cut to 32 bits it would come back as 0 and fail the
    // comparison.
    full.size = 1ULL << 40;
    full.uid = 1000;
    full.gid = 20;
    // Octal 0100644 is a regular file with mode 0644, so the file type bits above the permission
    // bits must survive the round trip too.
    full.permissions = 0100644;
    full.atime = 1700000000;
    full.mtime = 1700000001;
    return {
        Init{3, {{"x@y", "1"}}},
        Version{3, {{"limits@openssh.com", "1"}, {"fsync@openssh.com", "1"}}},
        Open{1, "/tmp/a", kOpenRead, full},
        Close{2, "h"},
        Read{3, "h", 9, 10},
        Write{4, "h", 11, {1, 2}},
        Lstat{5, "/l"},
        Fstat{6, "h"},
        SetStat{7, "/s", full},
        FSetStat{8, "h", full},
        OpenDir{9, "/d"},
        ReadDir{10, "h"},
        Remove{11, "/r"},
        MkDir{12, "/m", full},
        RmDir{13, "/m"},
        RealPath{14, "."},
        Stat{15, "/s"},
        Rename{16, "/a", "/b"},
        ReadLink{17, "/l"},
        Symlink{18, "/link", "/target"},
        Status{19, SftpStatusCode::Eof, "end", ""},
        HandleReply{20, std::string("\xFF\x00", 2)},
        Data{21, Bytes(300, 7)},
        Name{22, {File{"a", "-rw-r--r-- 1 u g 1 Jan 1 00:00 a", full}, File{"b", "", {}}}},
        Attrs{23, full},
        Extended{24, "fsync@openssh.com", {0, 0, 0, 1, 0x68}},
        ExtendedReply{25, Bytes(32, 0)},
    };
}

TEST(PacketCodec, EveryTypeRoundTripsWithItsTypeNumber) {
    auto packets = one_of_each();
    // Ties the samples to the variant: a new alternative in Packet without a sample stops the test
    // here. The types array must grow with them, since the loop reads it with the same index.
    ASSERT_EQ(packets.size(), std::variant_size_v<Packet>);
    const std::uint8_t types[] = {1,  2,  3,  4,  5,  6,  7,   8,   9,   10,  11,  12,  13, 14,
                                  15, 16, 17, 18, 19, 20, 101, 102, 103, 104, 105, 200, 201};
    for (std::size_t i = 0; i < packets.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(packet_type(packets[i]), types[i]);
        auto frame = encode_packet(packets[i]);
        ASSERT_TRUE(frame);
        // Reads the prefix as a big-endian number: 00 00 01 2C is 1 * 256 + 44 = 300. The first
        // byte is widened before its shift, because a value of 0x80 or more moved up 24 bits does
        // not fit a signed int.
        std::uint32_t len = (std::uint32_t{(*frame)[0]} << 24) | ((*frame)[1] << 16) |
                            ((*frame)[2] << 8) | (*frame)[3];
        // The prefix does not count its own four bytes.
        EXPECT_EQ(len, frame->size() - 4);
        EXPECT_EQ((*frame)[4], types[i]);
        auto back = decode_packet(body_of(*frame));
        ASSERT_TRUE(back) << to_string(back.error());
        EXPECT_EQ(*back, packets[i]);
        // Trailing bytes after the last field are ignored, except where the last field is
        // "the rest of the frame" by definition.
        Bytes longer = body_of(*frame);
        longer.push_back(0x5A);
        auto with_tail = decode_packet(longer);
        std::uint8_t t = types[i];
        // For these four types the extra byte belongs to the last field: more extension pairs for
        // 1 and 2, more data for 200 and 201. Nothing is asserted about how they decode.
        if (t != 1 && t != 2 && t != 200 && t != 201) {
            ASSERT_TRUE(with_tail);
            EXPECT_EQ(*with_tail, packets[i]);
        }
    }
}

TEST(PacketCodec, RequestIdsAndReplyKinds) {
    auto packets = one_of_each();
    for (std::size_t i = 0; i < packets.size(); ++i) {
        auto id = request_id(packets[i]);
        // Indexes 0 and 1 are Init and Version, which carry no request id.
        if (i < 2) {
            EXPECT_FALSE(id);
        } else {
            // Open sits at index 2 with id 1, and the rest follow in step. Reordering one_of_each
            // breaks this line.
            EXPECT_EQ(id, static_cast<std::uint32_t>(i - 1));
        }
    }
    // Default-constructed packets are enough here, because the answer depends on the kind of
    // packet and not on its fields.
    EXPECT_TRUE(is_reply(Version{}));
    EXPECT_TRUE(is_reply(Status{}));
    EXPECT_TRUE(is_reply(ExtendedReply{}));
    EXPECT_FALSE(is_reply(Init{}));
    EXPECT_FALSE(is_reply(Extended{}));
    EXPECT_FALSE(is_reply(Open{}));
}

TEST(PacketCodec, MalformedBodiesFailWithTheirReason) {
    struct Row {
        // The one-byte bodies sit on the edges of the gaps between known types: 0x15 is 21, just
        // after 20; 0x64 and 0x6A are 100 and 106, on either side of 101 to 105; 0xC7 and 0xCA are
        // 199 and 202, on either side of 200 and 201.
        const char* body;
        // Compared as exact text, and the wording tells which read failed. A cut number gives
        // "only N bytes remaining", a missing string length gives "Not enough bytes remaining in
        // buffer", and a handle length larger than what is left gives "no remaining for vec".
        const char* error;
    } rows[] = {
        {"", "Bad message: only 0 bytes remaining, but 1 requested"},
        {"00", "Bad message: unknown type"},
        {"15", "Bad message: unknown type"},
        {"64", "Bad message: unknown type"},
        {"6A", "Bad message: unknown type"},
        {"C7", "Bad message: unknown type"},
        {"CA", "Bad message: unknown type"},
        {"FF", "Bad message: unknown type"},
        {"02 00 00 00 03 00 00 00 01 61",
         "Unexpected behavior: Not enough bytes remaining in buffer to read value (requested 4 "
         "but only 0 available)"},
        {"04 00 00 00 07 00 00 00 05 68", "Bad message: no remaining for vec"},
        {"65 00 00 00 01 00 00", "Bad message: only 2 bytes remaining, but 4 requested"},
        {"05 00 00 00 01 00 00 00 01 68 00 00 00 00",
         "Bad message: only 4 bytes remaining, but 8 requested"},
        // A NAME that promises two entries and holds one.
        {"68 00 00 00 01 00 00 00 02 00 00 00 01 61 00 00 00 00 00 00 00 00",
         "Unexpected behavior: Not enough bytes remaining in buffer to read value (requested 4 "
         "but only 0 available)"},
        // A huge count in a short frame fails without reserving room for the count.
        {"68 00 00 00 01 FF FF FF FF",
         "Unexpected behavior: Not enough bytes remaining in buffer to read value (requested 4 "
         "but only 0 available)"},
        {"69 00 00 00 01 00 00 00", "Bad message: only 3 bytes remaining, but 4 requested"},
    };
    for (const auto& row : rows) {
        auto r = decode_packet(hex(row.body));
        ASSERT_FALSE(r) << row.body;
        EXPECT_EQ(to_string(r.error()), row.error) << row.body;
    }
}

TEST(PacketCodec, EdgeBodiesThatDecode) {
    // The body ends right after the version number, which means no extensions and is not an error.
    auto v = decode_packet(hex("02 00 00 00 03"));
    ASSERT_TRUE(v);
    EXPECT_EQ(std::get<Version>(*v), (Version{3, {}}));

    auto empty_status = decode_packet(hex("65 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 00"));
    ASSERT_TRUE(empty_status);
    EXPECT_EQ(std::get<Status>(*empty_status), (Status{1, SftpStatusCode::Ok, "", ""}));

    // With the flag word missing altogether the attributes decode as empty. A flag word that is
    // cut short is an error: the last row of the table above has three of its four bytes and
    // fails.
    auto attrs_only_id = decode_packet(hex("69 00 00 00 04"));
    ASSERT_TRUE(attrs_only_id);
    EXPECT_EQ(std::get<Attrs>(*attrs_only_id), (Attrs{4, {}}));

    // A later extension pair with the same name replaces the earlier value.
    auto dup =
        decode_packet(hex("02 00 00 00 03 00 00 00 01 61 00 00 00 01 31 00 00 00 01 61 "
                          "00 00 00 01 32"));
    ASSERT_TRUE(dup);
    EXPECT_EQ(std::get<Version>(*dup).extensions.at("a"), "2");
}

TEST(PacketCodec, UnknownStatusCodeIsKeptNotRefused) {
    // 0 and 8 are the lowest and highest status codes of SFTP version 3, 9 is the first one above
    // them, and the last value is far outside.
    for (std::uint32_t code : {0u, 8u, 9u, 0x7FFFFFFFu}) {
        Bytes body = hex("65 00 00 00 03");
        put_u32(body, code);
        put_string(body, std::string_view("m"));
        put_string(body, std::string_view(""));
        auto r = decode_packet(body);
        ASSERT_TRUE(r) << code;
        // Compared as a number, since the enum need not have a name for the code.
        EXPECT_EQ(static_cast<std::uint32_t>(std::get<Status>(*r).status_code), code);
    }
}

TEST(PacketCodec, HandlesStayOpaqueBytesEndToEnd) {
    // A handle that is not UTF-8 (OpenSSH's server hands these out past 128 open handles)
    // must come back byte for byte in the next request.
    auto reply = decode_packet(hex("66 00 00 00 05 00 00 00 04 00 00 00 80"));
    ASSERT_TRUE(reply);
    // Refers into reply, which therefore has to outlive the encode call below.
    const Handle& h = std::get<HandleReply>(*reply).handle;
    // The explicit length matters: the literal starts with a zero byte, so without it the expected
    // string would be empty.
    EXPECT_EQ(h, std::string("\x00\x00\x00\x80", 4));
    auto close = encode_packet(Close{6, h});
    ASSERT_TRUE(close);
    EXPECT_EQ(to_hex(*close), "00 00 00 0D 04 00 00 00 06 00 00 00 04 00 00 00 80");

    // Texts, unlike handles, are converted: an invalid byte becomes U+FFFD.
    auto stat = decode_packet(hex("11 00 00 00 01 00 00 00 02 61 FF"));
    ASSERT_TRUE(stat);
    // The two bytes 61 FF become four, so a path with invalid bytes does not keep the bytes the
    // server sent.
    EXPECT_EQ(std::get<Stat>(*stat).path, "a\xEF\xBF\xBD");
}

TEST(PacketCodec, ExtendedAttributesAreSkippedSoTheNextEntryReadsRight) {
    // NAME with two entries; the first carries one extension pair in its attributes.
    Bytes body = hex("68 00 00 00 01 00 00 00 02");
    put_string(body, std::string_view("a"));
    put_string(body, std::string_view("la"));
    // The flag word announces a size and extension pairs, and the fields follow in that order: the
    // size, the number of pairs, then the name and value of the pair. If the decoder left the pair
    // unread, "ext@x" would be taken as the filename of the second entry.
    put_u32(body, kAttrExtended | kAttrSize);
    put_u64(body, 42);
    put_u32(body, 1);
    put_string(body, std::string_view("ext@x"));
    put_string(body, std::string_view("v"));
    put_string(body, std::string_view("b"));
    put_string(body, std::string_view("lb"));
    put_u32(body, kAttrPermissions);
    // Octal 040755 is a directory with mode 0755. It is the last field of the body, so a decoder
    // that lost its place earlier would not arrive at this value.
    put_u32(body, 040755);
    auto r = decode_packet(body);
    ASSERT_TRUE(r) << to_string(r.error());
    const auto& files = std::get<Name>(*r).files;
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].filename, "a");
    EXPECT_EQ(files[0].attrs.size, 42u);
    EXPECT_EQ(files[1].filename, "b");
    EXPECT_EQ(files[1].longname, "lb");
    EXPECT_EQ(files[1].attrs.permissions, 040755u);
}

TEST(PacketCodec, WriteFastPathMatchesTheGeneralEncoder) {
    Bytes data(1000, 0x33);
    // Holds a zero byte and a byte that is not valid UTF-8, so an encoder that treated the handle
    // as text would give a different frame.
    std::string handle("\x00\x01\xFE", 3);
    auto general = encode_packet(Write{77, handle, 123456789, data});
    ASSERT_TRUE(general);
    // encode_write takes the handle as a view of bytes and returns the frame itself, with no error
    // to test for. The general encoder returns a result that has to be checked first.
    auto fast = encode_write(77, std::span(reinterpret_cast<const std::uint8_t*>(handle.data()), 3),
                             123456789, data);
    EXPECT_EQ(fast, *general);
    // The overhead is what a WRITE frame holds besides the handle and the data: 4 for the length,
    // 1 for the type, 4 for the id, 4 for the handle length, 8 for the offset and 4 for the data
    // length, 25 in total. The "write" fixture agrees: 28 bytes with a handle of 1 and data of 2.
    EXPECT_EQ(fast.size(), kWriteFrameOverhead + handle.size() + data.size());
}

TEST(PacketCodec, TruncatedAndBitFlippedFramesFailCleanly) {
    // Every prefix of a fixed-layout body is an error; every bit flip either decodes or
    // fails with an error: never a crash (the sanitizer builds watch for that).
    for (const auto& p : one_of_each()) {
        Bytes body = body_of(*encode_packet(p));
        std::uint8_t t = body[0];
        // A shorter body of these types can still be a valid packet. 1, 2, 200 and 201 read to the
        // end of the frame, and the others end in attributes, which may be missing. The ATTRS
        // sample cut after its id, at n = 5, decodes as a packet with empty attributes.
        bool prefix_may_decode = t == 1 || t == 2 || t == 200 || t == 201 || t == 3 || t == 9 ||
                                 t == 10 || t == 14 || t == 105 || t == 104;
        // Starts with the empty body and stops one byte short of the full one, which is known to
        // decode.
        for (std::size_t n = 0; n < body.size(); ++n) {
            auto r = decode_packet(std::span(body).first(n));
            if (!prefix_may_decode) {
                EXPECT_FALSE(r) << "type " << int(t) << " cut at " << n;
            }
        }
        for (std::size_t i = 0; i < body.size(); ++i) {
            for (int bit = 0; bit < 8; ++bit) {
                // A fresh copy for each flip, so exactly one bit differs from the valid body. In a
                // length field that can turn 1 into 0x80000001, which the decoder has to refuse
                // without trying to read that much.
                Bytes flipped = body;
                flipped[i] ^= static_cast<std::uint8_t>(1 << bit);
                (void)decode_packet(flipped);
            }
        }
    }
}

}  // namespace
}  // namespace corvash::sftp
