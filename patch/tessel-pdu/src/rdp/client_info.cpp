// Client Info PDU.
#include "tessel/pdu/rdp/client_info.hpp"

#include <array>
#include <cstdio>

#include "tessel/core/try.hpp"
#include "tessel/pdu/utils.hpp"

namespace tessel::pdu::rdp {

namespace {

constexpr std::string_view CTX = "ClientInfoPdu";
constexpr std::string_view TZ_CTX = "TimezoneInfo";
constexpr std::size_t TZ_NAME_SIZE = 64;
constexpr std::size_t FIXED_INFO_SIZE = 4 + 4 + 5 * 2;  // code page, flags, five cb fields

utils::CharacterSet charset(std::uint32_t flags) {
    return (flags & ClientInfoFlags::UNICODE) ? utils::CharacterSet::Unicode
                                              : utils::CharacterSet::Ansi;
}
std::size_t nul_size(utils::CharacterSet set) {
    return set == utils::CharacterSet::Unicode ? 2 : 1;
}

// A view of the domain, or an empty one: never a view of a temporary.
std::string_view domain_of(const Credentials& c) {
    return c.domain ? std::string_view(*c.domain) : std::string_view{};
}

std::size_t optional_count(const ExtendedClientOptionalInfo& o) {
    if (o.reconnect_cookie) return 4;
    if (o.performance_flags) return 3;
    if (o.session_id) return 2;
    if (o.timezone) return 1;
    return 0;
}
constexpr std::array<std::size_t, 4> OPTIONAL_SIZES{TimezoneInfo::SIZE, 4, 4,
                                                    2 + AUTO_RECONNECT_COOKIE_SIZE};

void write_system_time(core::WriteCursor& dst, const SystemTime& t) {
    for (std::uint16_t v :
         {t.year, t.month, t.day_of_week, t.day, t.hour, t.minute, t.second, t.milliseconds})
        dst.write_u16(v);
}
SystemTime read_system_time(core::ReadCursor& src) {
    SystemTime t;
    t.year = src.read_u16();
    t.month = src.read_u16();
    t.day_of_week = src.read_u16();
    t.day = src.read_u16();
    t.hour = src.read_u16();
    t.minute = src.read_u16();
    t.second = src.read_u16();
    t.milliseconds = src.read_u16();
    return t;
}

// Field length (without terminator) as u16, or InvalidField naming the field.
std::expected<std::uint16_t, core::EncodeError> cb(std::string_view field, std::string_view text,
                                                   utils::CharacterSet set, bool with_nul) {
    const std::size_t n = utils::encoded_str_len(text, set, with_nul);
    if (n > 0xFFFF)
        return std::unexpected(core::EncodeError::invalid_field(CTX, field, "too many elements"));
    return static_cast<std::uint16_t>(n);
}

std::expected<std::string, core::DecodeError> read_text(core::ReadCursor& src, std::size_t cb_len,
                                                        utils::CharacterSet set) {
    TESSEL_TRY_ASSIGN(auto slice, src.try_read_slice(CTX, cb_len));
    core::ReadCursor sub{slice};
    return utils::decode_string(sub, set, false);
}

}  // namespace

// Basic security header -------------------------------------------------------------------

std::expected<void, core::EncodeError> BasicSecurityHeader::encode(core::WriteCursor& dst) const {
    TESSEL_TRY(dst.ensure("BasicSecurityHeader", SIZE));
    dst.write_u16(flags);
    dst.write_u16(flags_hi);
    return {};
}

std::expected<BasicSecurityHeader, core::DecodeError> BasicSecurityHeader::decode(
    core::ReadCursor& src) {
    TESSEL_TRY(src.ensure("BasicSecurityHeader", SIZE));
    BasicSecurityHeader h;
    h.flags = src.read_u16();
    h.flags_hi = src.read_u16();
    return h;
}

// Time zone --------------------------------------------------------------------------------

std::expected<void, core::EncodeError> TimezoneInfo::encode(core::WriteCursor& dst) const {
    TESSEL_TRY(dst.ensure(TZ_CTX, SIZE));
    dst.write_i32(bias);
    utils::write_fixed_utf16(dst, standard_name, TZ_NAME_SIZE);
    write_system_time(dst, standard_date);
    dst.write_i32(standard_bias);
    utils::write_fixed_utf16(dst, daylight_name, TZ_NAME_SIZE);
    write_system_time(dst, daylight_date);
    dst.write_i32(daylight_bias);
    return {};
}

std::expected<TimezoneInfo, core::DecodeError> TimezoneInfo::decode(core::ReadCursor& src) {
    TESSEL_TRY(src.ensure(TZ_CTX, SIZE));
    TimezoneInfo t;
    t.bias = src.read_i32();
    t.standard_name = utils::read_fixed_utf16(src, TZ_NAME_SIZE);
    t.standard_date = read_system_time(src);
    t.standard_bias = src.read_i32();
    t.daylight_name = utils::read_fixed_utf16(src, TZ_NAME_SIZE);
    t.daylight_date = read_system_time(src);
    t.daylight_bias = src.read_i32();
    return t;
}

// Client Info -------------------------------------------------------------------------------

std::uint32_t ClientInfo::wire_flags() const noexcept {
    std::uint32_t f = flags & ~ClientInfoFlags::COMPRESSION_TYPE_MASK;
    if (compression_type) {
        f |= ClientInfoFlags::COMPRESSION;
        f |= (static_cast<std::uint32_t>(*compression_type)
              << ClientInfoFlags::COMPRESSION_TYPE_SHIFT) &
             ClientInfoFlags::COMPRESSION_TYPE_MASK;
    }
    return f;
}

std::size_t ClientInfoPdu::size() const noexcept {
    const auto& ci = client_info;
    const auto set = charset(ci.wire_flags());
    std::size_t n = BasicSecurityHeader::SIZE + FIXED_INFO_SIZE;
    const std::string_view domain = domain_of(ci.credentials);
    for (std::string_view s :
         {domain, std::string_view(ci.credentials.username), ci.credentials.password.expose(),
          std::string_view(ci.alternate_shell), std::string_view(ci.work_dir)})
        n += utils::encoded_str_len(s, set, true);
    // Extended info: family, cbClientAddress, address, cbClientDir, dir (both always UTF-16).
    n += 2 + 2 + utils::encoded_str_len(ci.extra_info.address, utils::CharacterSet::Unicode, true);
    n += 2 + utils::encoded_str_len(ci.extra_info.dir, utils::CharacterSet::Unicode, true);
    const std::size_t count = optional_count(ci.extra_info.optional_data);
    for (std::size_t i = 0; i < count; ++i) n += OPTIONAL_SIZES[i];
    return n;
}

std::expected<void, core::EncodeError> ClientInfoPdu::encode(core::WriteCursor& dst) const {
    const auto& ci = client_info;
    const std::uint32_t flags = ci.wire_flags();
    const auto set = charset(flags);
    const std::string_view domain = domain_of(ci.credentials);
    const std::string_view password = ci.credentials.password.expose();
    const auto& cookie = ci.extra_info.optional_data.reconnect_cookie;
    if (cookie && cookie->size() != AUTO_RECONNECT_COOKIE_SIZE)
        return std::unexpected(
            core::EncodeError::invalid_field(CTX, "autoReconnectCookie", "must be 28 bytes"));
    TESSEL_TRY_ASSIGN(const auto cb_domain, cb("cbDomain", domain, set, false));
    TESSEL_TRY_ASSIGN(const auto cb_user, cb("cbUserName", ci.credentials.username, set, false));
    TESSEL_TRY_ASSIGN(const auto cb_password, cb("cbPassword", password, set, false));
    TESSEL_TRY_ASSIGN(const auto cb_shell, cb("cbAlternateShell", ci.alternate_shell, set, false));
    TESSEL_TRY_ASSIGN(const auto cb_dir, cb("cbWorkingDir", ci.work_dir, set, false));
    TESSEL_TRY_ASSIGN(const auto cb_address, cb("cbClientAddress", ci.extra_info.address,
                                                utils::CharacterSet::Unicode, true));
    TESSEL_TRY_ASSIGN(const auto cb_client_dir,
                      cb("cbClientDir", ci.extra_info.dir, utils::CharacterSet::Unicode, true));
    TESSEL_TRY(dst.ensure(CTX, size()));

    TESSEL_TRY(security_header.encode(dst));
    dst.write_u32(ci.code_page);
    dst.write_u32(flags);
    for (std::uint16_t v : {cb_domain, cb_user, cb_password, cb_shell, cb_dir}) dst.write_u16(v);
    for (std::string_view s : {domain, std::string_view(ci.credentials.username), password,
                               std::string_view(ci.alternate_shell), std::string_view(ci.work_dir)})
        TESSEL_TRY(utils::encode_string(dst, s, set, true));

    dst.write_u16(static_cast<std::uint16_t>(ci.extra_info.address_family));
    dst.write_u16(cb_address);
    TESSEL_TRY(
        utils::encode_string(dst, ci.extra_info.address, utils::CharacterSet::Unicode, true));
    dst.write_u16(cb_client_dir);
    TESSEL_TRY(utils::encode_string(dst, ci.extra_info.dir, utils::CharacterSet::Unicode, true));

    const auto& o = ci.extra_info.optional_data;
    const std::size_t count = optional_count(o);
    if (count >= 1) TESSEL_TRY(o.timezone.value_or(TimezoneInfo{}).encode(dst));
    if (count >= 2) dst.write_u32(o.session_id.value_or(0));
    if (count >= 3) dst.write_u32(o.performance_flags.value_or(PerformanceFlags{}).bits);
    if (count >= 4) {
        dst.write_u16(static_cast<std::uint16_t>(AUTO_RECONNECT_COOKIE_SIZE));
        dst.write_slice(*cookie);
    }
    return {};
}

std::expected<ClientInfoPdu, core::DecodeError> ClientInfoPdu::decode(core::ReadCursor& src) {
    ClientInfoPdu pdu;
    TESSEL_TRY_ASSIGN(pdu.security_header, BasicSecurityHeader::decode(src));
    TESSEL_TRY(src.ensure(CTX, FIXED_INFO_SIZE));
    auto& ci = pdu.client_info;
    ci.code_page = src.read_u32();
    const std::uint32_t flags = src.read_u32();
    if (flags & ClientInfoFlags::COMPRESSION) {
        const auto type = (flags & ClientInfoFlags::COMPRESSION_TYPE_MASK) >>
                          ClientInfoFlags::COMPRESSION_TYPE_SHIFT;
        if (type > static_cast<std::uint32_t>(CompressionType::Rdp61))
            return std::unexpected(
                core::DecodeError::invalid_field(CTX, "flags", "invalid compression type"));
        ci.compression_type = static_cast<CompressionType>(type);
    }
    ci.flags = flags & ~(ClientInfoFlags::COMPRESSION | ClientInfoFlags::COMPRESSION_TYPE_MASK);
    const auto set = charset(flags);
    std::array<std::uint16_t, 5> lens{};
    for (auto& l : lens) l = src.read_u16();
    std::array<std::string, 5> texts;
    for (std::size_t i = 0; i < lens.size(); ++i) {
        TESSEL_TRY_ASSIGN(texts[i], read_text(src, std::size_t{lens[i]} + nul_size(set), set));
    }
    if (!texts[0].empty()) ci.credentials.domain = texts[0];
    ci.credentials.username = texts[1];
    ci.credentials.password = core::SecretString{std::move(texts[2])};
    ci.alternate_shell = texts[3];
    ci.work_dir = texts[4];

    TESSEL_TRY(src.ensure(CTX, 4));
    ci.extra_info.address_family = static_cast<AddressFamily>(src.read_u16());
    const std::uint16_t cb_address = src.read_u16();
    TESSEL_TRY_ASSIGN(ci.extra_info.address,
                      read_text(src, cb_address, utils::CharacterSet::Unicode));
    TESSEL_TRY_ASSIGN(const std::uint16_t cb_dir, src.try_read_u16(CTX));
    TESSEL_TRY_ASSIGN(ci.extra_info.dir, read_text(src, cb_dir, utils::CharacterSet::Unicode));
    auto& o = ci.extra_info.optional_data;
    if (src.len() >= TimezoneInfo::SIZE) {
        TESSEL_TRY_ASSIGN(o.timezone, TimezoneInfo::decode(src));
    }
    if (src.len() >= 4) o.session_id = src.read_u32();
    if (src.len() >= 4) o.performance_flags = PerformanceFlags{src.read_u32()};
    if (src.len() >= 2) {
        const std::uint16_t n = src.read_u16();
        if (n != AUTO_RECONNECT_COOKIE_SIZE && n != 0)
            return std::unexpected(
                core::DecodeError::invalid_field(CTX, "cbAutoReconnectCookie", "must be 0 or 28"));
        TESSEL_TRY_ASSIGN(auto bytes, src.try_read_slice(CTX, n));
        if (n) o.reconnect_cookie = std::vector<std::uint8_t>(bytes.begin(), bytes.end());
    }
    return pdu;
}

std::string ClientInfoPdu::to_string() const {
    const auto& ci = client_info;
    char flags[64];
    std::snprintf(flags, sizeof flags, "0x%08x", ci.wire_flags());
    std::string out = "ClientInfoPdu { code_page: " + std::to_string(ci.code_page) +
                      ", flags: " + flags + ", domain: \"" + ci.credentials.domain.value_or("") +
                      "\", username: \"" + ci.credentials.username +
                      "\", password: " + std::string(core::SecretString::PLACEHOLDER) +
                      ", alternate_shell: \"" + ci.alternate_shell + "\", work_dir: \"" +
                      ci.work_dir + "\", client_address: \"" + ci.extra_info.address +
                      "\", client_dir: \"" + ci.extra_info.dir + "\" }";
    return out;
}

}  // namespace tessel::pdu::rdp
