// ATTRS encoding and decoding, and owner and group names taken from a listing's long name.
#include "corvash/sftp/attributes.hpp"

#include <vector>

namespace corvash::sftp {

void FileAttributes::encode(Bytes& out) const {
    std::uint32_t flags = 0;
    if (size) flags |= kAttrSize;
    if (uid || gid) flags |= kAttrUidGid;
    if (permissions) flags |= kAttrPermissions;
    if (atime || mtime) flags |= kAttrAcModTime;
    put_u32(out, flags);
    if (size) put_u64(out, *size);
    if (uid || gid) {
        put_u32(out, uid.value_or(0));
        put_u32(out, gid.value_or(0));
    }
    if (permissions) put_u32(out, *permissions);
    if (atime || mtime) {
        put_u32(out, atime.value_or(0));
        put_u32(out, mtime.value_or(0));
    }
}

std::expected<FileAttributes, Error> FileAttributes::decode(Cursor& in) {
    FileAttributes a;
    if (in.empty()) return a;
    auto flags = in.u32();
    if (!flags) return std::unexpected(flags.error());
    if (*flags & kAttrSize) {
        auto v = in.u64();
        if (!v) return std::unexpected(v.error());
        a.size = *v;
    }
    if (*flags & kAttrUidGid) {
        auto u = in.u32();
        if (!u) return std::unexpected(u.error());
        auto g = in.u32();
        if (!g) return std::unexpected(g.error());
        a.uid = *u;
        a.gid = *g;
    }
    if (*flags & kAttrPermissions) {
        auto p = in.u32();
        if (!p) return std::unexpected(p.error());
        a.permissions = *p;
    }
    if (*flags & kAttrAcModTime) {
        auto at = in.u32();
        if (!at) return std::unexpected(at.error());
        auto mt = in.u32();
        if (!mt) return std::unexpected(mt.error());
        a.atime = *at;
        a.mtime = *mt;
    }
    if (*flags & kAttrExtended) {
        // Extension pairs are not kept, but they must be consumed: left in place they would
        // be read as the next NAME entry and garble the listing.
        auto count = in.u32();
        if (!count) return std::unexpected(count.error());
        for (std::uint32_t i = 0; i < *count; ++i) {
            auto name = in.raw_string();
            if (!name) return std::unexpected(name.error());
            auto value = in.raw_string();
            if (!value) return std::unexpected(value.error());
        }
    }
    return a;
}

namespace {

// Length of the Unicode White_Space character at s[i], or 0.
std::size_t white_space_at(std::string_view s, std::size_t i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    auto starts = [&](std::string_view seq) { return s.substr(i, seq.size()) == seq; };
    if (starts("\xC2\x85") || starts("\xC2\xA0")) return 2;  // U+0085, U+00A0
    if (starts("\xE1\x9A\x80")) return 3;                    // U+1680
    if (c == 0xE2 && i + 2 < s.size()) {
        auto c1 = static_cast<unsigned char>(s[i + 1]), c2 = static_cast<unsigned char>(s[i + 2]);
        if (c1 == 0x80 && (c2 <= 0x8A || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) return 3;
        if (c1 == 0x81 && c2 == 0x9F) return 3;  // U+205F
    }
    if (starts("\xE3\x80\x80")) return 3;  // U+3000
    return 0;
}

std::vector<std::string_view> split_white_space(std::string_view s, std::size_t max_words) {
    std::vector<std::string_view> words;
    std::size_t i = 0, start = 0;
    bool in_word = false;
    while (i < s.size() && words.size() < max_words) {
        std::size_t w = white_space_at(s, i);
        if (w) {
            if (in_word) words.push_back(s.substr(start, i - start));
            in_word = false;
            i += w;
        } else {
            if (!in_word) start = i;
            in_word = true;
            ++i;
        }
    }
    if (in_word && words.size() < max_words) words.push_back(s.substr(start));
    return words;
}

}  // namespace

void FileAttributes::fill_user_group(std::string_view longname) {
    if (user && group) return;
    auto words = split_white_space(longname, 4);
    if (!user) {
        if (words.size() > 2) {
            user = std::string(words[2]);
        } else if (uid) {
            user = std::to_string(*uid);
        }
    }
    if (!group) {
        if (words.size() > 3) {
            group = std::string(words[3]);
        } else if (gid) {
            group = std::to_string(*gid);
        }
    }
}

}  // namespace corvash::sftp
