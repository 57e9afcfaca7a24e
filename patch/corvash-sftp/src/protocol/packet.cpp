// Frame encoder and frame-body decoder of every protocol version 3 packet.
#include "corvash/sftp/packet.hpp"

#include <algorithm>

namespace corvash::sftp {

namespace {

using namespace packet;

// Type numbers by variant index.
constexpr std::uint8_t kTypes[] = {1,  2,  3,  4,  5,  6,  7,   8,   9,   10,  11,  12,  13, 14,
                                   15, 16, 17, 18, 19, 20, 101, 102, 103, 104, 105, 200, 201};
static_assert(std::size(kTypes) == std::variant_size_v<Packet>);

// Room reserved up front for NAME entries, whatever the count says: a large count in a short
// frame must not cost a large allocation.
constexpr std::size_t kNameReserveBytes = 1024 * 1024;

// Frame header: the length and the type byte.
constexpr std::size_t kHeaderSize = 5;

void put_handle(Bytes& out, const Handle& h) {
    put_string(out, std::string_view(h));
}

void put_extensions(Bytes& out, const Extensions& ext) {
    for (const auto& [name, value] : ext) {
        put_string(out, std::string_view(name));
        put_string(out, std::string_view(value));
    }
}

struct PayloadWriter {
    Bytes& out;
    void operator()(const Init& p) {
        put_u32(out, p.version);
        put_extensions(out, p.extensions);
    }
    void operator()(const Version& p) {
        put_u32(out, p.version);
        put_extensions(out, p.extensions);
    }
    void operator()(const Open& p) {
        put_u32(out, p.id);
        put_string(out, std::string_view(p.filename));
        put_u32(out, p.pflags);
        p.attrs.encode(out);
    }
    void operator()(const Close& p) {
        put_u32(out, p.id);
        put_handle(out, p.handle);
    }
    void operator()(const Read& p) {
        put_u32(out, p.id);
        put_handle(out, p.handle);
        put_u64(out, p.offset);
        put_u32(out, p.len);
    }
    void operator()(const Write& p) {
        put_u32(out, p.id);
        put_handle(out, p.handle);
        put_u64(out, p.offset);
        put_string(out, std::span<const std::uint8_t>(p.data));
    }
    void operator()(const Lstat& p) {
        put_u32(out, p.id);
        put_string(out, std::string_view(p.path));
    }
    void operator()(const Fstat& p) {
        put_u32(out, p.id);
        put_handle(out, p.handle);
    }
    void operator()(const SetStat& p) {
        put_u32(out, p.id);
        put_string(out, std::string_view(p.path));
        p.attrs.encode(out);
    }
    void operator()(const FSetStat& p) {
        put_u32(out, p.id);
        put_handle(out, p.handle);
        p.attrs.encode(out);
    }
    void operator()(const OpenDir& p) {
        put_u32(out, p.id);
        put_string(out, std::string_view(p.path));
    }
    void operator()(const ReadDir& p) {
        put_u32(out, p.id);
        put_handle(out, p.handle);
    }
    void operator()(const Remove& p) {
        put_u32(out, p.id);
        put_string(out, std::string_view(p.filename));
    }
    void operator()(const MkDir& p) {
        put_u32(out, p.id);
        put_string(out, std::string_view(p.path));
        p.attrs.encode(out);
    }
    void operator()(const RmDir& p) {
        put_u32(out, p.id);
        put_string(out, std::string_view(p.path));
    }
    void operator()(const RealPath& p) {
        put_u32(out, p.id);
        put_string(out, std::string_view(p.path));
    }
    void operator()(const Stat& p) {
        put_u32(out, p.id);
        put_string(out, std::string_view(p.path));
    }
    void operator()(const Rename& p) {
        put_u32(out, p.id);
        put_string(out, std::string_view(p.oldpath));
        put_string(out, std::string_view(p.newpath));
    }
    void operator()(const ReadLink& p) {
        put_u32(out, p.id);
        put_string(out, std::string_view(p.path));
    }
    void operator()(const Symlink& p) {
        put_u32(out, p.id);
        put_string(out, std::string_view(p.linkpath));
        put_string(out, std::string_view(p.targetpath));
    }
    void operator()(const Status& p) {
        put_u32(out, p.id);
        put_u32(out, static_cast<std::uint32_t>(p.status_code));
        put_string(out, std::string_view(p.error_message));
        put_string(out, std::string_view(p.language_tag));
    }
    void operator()(const HandleReply& p) {
        put_u32(out, p.id);
        put_handle(out, p.handle);
    }
    void operator()(const Data& p) {
        put_u32(out, p.id);
        put_string(out, std::span<const std::uint8_t>(p.data));
    }
    void operator()(const Name& p) {
        put_u32(out, p.id);
        put_u32(out, static_cast<std::uint32_t>(p.files.size()));
        for (const auto& f : p.files) {
            put_string(out, std::string_view(f.filename));
            put_string(out, std::string_view(f.longname));
            f.attrs.encode(out);
        }
    }
    void operator()(const Attrs& p) {
        put_u32(out, p.id);
        p.attrs.encode(out);
    }
    void operator()(const Extended& p) {
        put_u32(out, p.id);
        put_string(out, std::string_view(p.request));
        out.insert(out.end(), p.data.begin(), p.data.end());
    }
    void operator()(const ExtendedReply& p) {
        put_u32(out, p.id);
        out.insert(out.end(), p.data.begin(), p.data.end());
    }
};

// Early-return helpers keep each decoder a flat list of fields in wire order.
#define TRY_FIELD(var, expr)                                          \
    auto var##_r = (expr);                                            \
    if (!var##_r) return std::unexpected(std::move(var##_r.error())); \
    auto var = std::move(*var##_r)

std::expected<Extensions, Error> read_extensions(Cursor& in) {
    Extensions ext;
    while (!in.empty()) {
        TRY_FIELD(name, in.text());
        TRY_FIELD(value, in.text());
        ext.insert_or_assign(std::move(name), std::move(value));
    }
    return ext;
}

std::expected<Packet, Error> decode_body(std::uint8_t type, Cursor& in) {
    switch (type) {
        case 1:
        case 2: {
            TRY_FIELD(version, in.u32());
            TRY_FIELD(ext, read_extensions(in));
            if (type == 1) return Init{version, std::move(ext)};
            return Version{version, std::move(ext)};
        }
        case 3: {
            TRY_FIELD(id, in.u32());
            TRY_FIELD(name, in.text());
            TRY_FIELD(flags, in.u32());
            TRY_FIELD(attrs, FileAttributes::decode(in));
            return Open{id, std::move(name), flags, std::move(attrs)};
        }
        case 4: {
            TRY_FIELD(id, in.u32());
            TRY_FIELD(h, in.raw_string());
            return Close{id, std::move(h)};
        }
        case 5: {
            TRY_FIELD(id, in.u32());
            TRY_FIELD(h, in.raw_string());
            TRY_FIELD(off, in.u64());
            TRY_FIELD(len, in.u32());
            return Read{id, std::move(h), off, len};
        }
        case 6: {
            TRY_FIELD(id, in.u32());
            TRY_FIELD(h, in.raw_string());
            TRY_FIELD(off, in.u64());
            TRY_FIELD(data, in.byte_string());
            return Write{id, std::move(h), off, std::move(data)};
        }
        case 7: {
            TRY_FIELD(id, in.u32());
            TRY_FIELD(p, in.text());
            return Lstat{id, std::move(p)};
        }
        case 8: {
            TRY_FIELD(id, in.u32());
            TRY_FIELD(h, in.raw_string());
            return Fstat{id, std::move(h)};
        }
        case 9: {
            TRY_FIELD(id, in.u32());
            TRY_FIELD(p, in.text());
            TRY_FIELD(a, FileAttributes::decode(in));
            return SetStat{id, std::move(p), std::move(a)};
        }
        case 10: {
            TRY_FIELD(id, in.u32());
            TRY_FIELD(h, in.raw_string());
            TRY_FIELD(a, FileAttributes::decode(in));
            return FSetStat{id, std::move(h), std::move(a)};
        }
        case 11: {
            TRY_FIELD(id, in.u32());
            TRY_FIELD(p, in.text());
            return OpenDir{id, std::move(p)};
        }
        case 12: {
            TRY_FIELD(id, in.u32());
            TRY_FIELD(h, in.raw_string());
            return ReadDir{id, std::move(h)};
        }
        case 13: {
            TRY_FIELD(id, in.u32());
            TRY_FIELD(p, in.text());
            return Remove{id, std::move(p)};
        }
        case 14: {
            TRY_FIELD(id, in.u32());
            TRY_FIELD(p, in.text());
            TRY_FIELD(a, FileAttributes::decode(in));
            return MkDir{id, std::move(p), std::move(a)};
        }
        case 15: {
            TRY_FIELD(id, in.u32());
            TRY_FIELD(p, in.text());
            return RmDir{id, std::move(p)};
        }
        case 16: {
            TRY_FIELD(id, in.u32());
            TRY_FIELD(p, in.text());
            return RealPath{id, std::move(p)};
        }
        case 17: {
            TRY_FIELD(id, in.u32());
            TRY_FIELD(p, in.text());
            return Stat{id, std::move(p)};
        }
        case 18: {
            TRY_FIELD(id, in.u32());
            TRY_FIELD(a, in.text());
            TRY_FIELD(b, in.text());
            return Rename{id, std::move(a), std::move(b)};
        }
        case 19: {
            TRY_FIELD(id, in.u32());
            TRY_FIELD(p, in.text());
            return ReadLink{id, std::move(p)};
        }
        case 20: {
            TRY_FIELD(id, in.u32());
            TRY_FIELD(a, in.text());
            TRY_FIELD(b, in.text());
            return Symlink{id, std::move(a), std::move(b)};
        }
        case 101: {
            // Any code is kept, the nine named ones and others alike: an unknown code must
            // still fail its request at once rather than leave it waiting for a timeout.
            TRY_FIELD(id, in.u32());
            TRY_FIELD(code, in.u32());
            TRY_FIELD(msg, in.text());
            TRY_FIELD(lang, in.text());
            return Status{id, static_cast<SftpStatusCode>(code), std::move(msg), std::move(lang)};
        }
        case 102: {
            TRY_FIELD(id, in.u32());
            TRY_FIELD(h, in.raw_string());
            return HandleReply{id, std::move(h)};
        }
        case 103: {
            TRY_FIELD(id, in.u32());
            TRY_FIELD(d, in.byte_string());
            return Data{id, std::move(d)};
        }
        case 104: {
            TRY_FIELD(id, in.u32());
            TRY_FIELD(count, in.u32());
            Name name{id, {}};
            name.files.reserve(std::min<std::size_t>(count, kNameReserveBytes / sizeof(File)));
            for (std::uint32_t i = 0; i < count; ++i) {
                TRY_FIELD(fname, in.text());
                TRY_FIELD(lname, in.text());
                TRY_FIELD(a, FileAttributes::decode(in));
                name.files.push_back(File{std::move(fname), std::move(lname), std::move(a)});
            }
            return name;
        }
        case 105: {
            TRY_FIELD(id, in.u32());
            TRY_FIELD(a, FileAttributes::decode(in));
            return Attrs{id, std::move(a)};
        }
        case 200: {
            TRY_FIELD(id, in.u32());
            TRY_FIELD(req, in.text());
            return Extended{id, std::move(req), in.rest()};
        }
        case 201: {
            TRY_FIELD(id, in.u32());
            return ExtendedReply{id, in.rest()};
        }
        default:
            return std::unexpected(Error::bad_message("unknown type"));
    }
}

#undef TRY_FIELD

}  // namespace

std::uint8_t packet_type(const Packet& p) {
    return kTypes[p.index()];
}

std::optional<std::uint32_t> request_id(const Packet& p) {
    return std::visit(
        [](const auto& v) -> std::optional<std::uint32_t> {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, Init> || std::is_same_v<T, Version>) {
                return std::nullopt;
            } else {
                return v.id;
            }
        },
        p);
}

bool is_reply(const Packet& p) {
    std::uint8_t t = packet_type(p);
    return t == 2 || (t >= 101 && t <= 105) || t == 201;
}

std::expected<Bytes, Error> encode_packet(const Packet& p) {
    // The header is reserved first and its length filled in at the end, so the payload is
    // written once, straight into the frame.
    Bytes frame(kHeaderSize, 0);
    frame[4] = packet_type(p);
    std::visit(PayloadWriter{frame}, p);
    poke_u32(frame, 0, static_cast<std::uint32_t>(frame.size() - 4));
    return frame;
}

Bytes encode_write(std::uint32_t id, std::span<const std::uint8_t> handle, std::uint64_t offset,
                   std::span<const std::uint8_t> data) {
    Bytes frame;
    encode_write_into(frame, id, handle, offset, data);
    return frame;
}

void encode_write_into(Bytes& frame, std::uint32_t id, std::span<const std::uint8_t> handle,
                       std::uint64_t offset, std::span<const std::uint8_t> data) {
    frame.clear();
    frame.reserve(kWriteFrameOverhead + handle.size() + data.size());
    put_u32(frame,
            static_cast<std::uint32_t>(kWriteFrameOverhead - 4 + handle.size() + data.size()));
    put_u8(frame, 6);
    put_u32(frame, id);
    put_string(frame, handle);
    put_u64(frame, offset);
    put_string(frame, data);
}

std::expected<Packet, Error> decode_packet(std::span<const std::uint8_t> body) {
    Cursor in(body);
    auto type = in.u8();
    if (!type) return std::unexpected(std::move(type.error()));
    return decode_body(*type, in);
}

}  // namespace corvash::sftp
