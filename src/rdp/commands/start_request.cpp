#include "rdp/commands/start_request.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include <fmt/format.h>

namespace tolvarin::rdp {

namespace {

using core::StrictJson;
using util::proxy::ProxyEndpoint;
using util::proxy::RdpTransport;
using Failed = std::unexpected<std::string>;

std::string invalid_type(const StrictJson& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", value.describe(), expected);
}

// Refuses an object that names one key twice; the text names the key.
std::expected<void, std::string> no_duplicates(const StrictJson& object) {
    std::set<std::string_view> seen;
    for (const auto& [key, value] : object.members()) {
        if (!seen.insert(key).second) return Failed(fmt::format("duplicate field `{}`", key));
    }
    return {};
}

std::expected<std::uint16_t, std::string> read_u16(const StrictJson& value) {
    switch (value.kind()) {
        case StrictJson::Kind::Unsigned:
            if (value.unsigned_value() <= 65535)
                return static_cast<std::uint16_t>(value.unsigned_value());
            return Failed(
                fmt::format("invalid value: integer `{}`, expected u16", value.unsigned_value()));
        case StrictJson::Kind::Integer:
            if (value.integer() >= 0 && value.integer() <= 65535)
                return static_cast<std::uint16_t>(value.integer());
            return Failed(
                fmt::format("invalid value: integer `{}`, expected u16", value.integer()));
        default:
            return Failed(invalid_type(value, "u16"));
    }
}

std::expected<std::optional<std::string>, std::string> read_optional_string(
    const StrictJson* value) {
    if (!value || value->is_null()) return std::optional<std::string>();
    if (!value->is_string()) return Failed(invalid_type(*value, "a string"));
    return std::optional<std::string>(value->string());
}

std::expected<ProxyEndpoint, std::string> read_endpoint(const StrictJson& data,
                                                        std::string_view variant) {
    if (!data.is_object()) {
        return Failed(invalid_type(data, fmt::format("struct variant RdpTransport::{}", variant)));
    }
    if (auto unique = no_duplicates(data); !unique) return Failed(unique.error());
    ProxyEndpoint endpoint;
    const StrictJson* host = data.find_last("host");
    if (!host) return Failed("missing field `host`");
    if (!host->is_string()) return Failed(invalid_type(*host, "a string"));
    endpoint.host = host->string();
    const StrictJson* port = data.find_last("port");
    if (!port) return Failed("missing field `port`");
    auto port_value = read_u16(*port);
    if (!port_value) return Failed(port_value.error());
    endpoint.port = *port_value;
    auto user = read_optional_string(data.find_last("user"));
    if (!user) return Failed(user.error());
    endpoint.user = std::move(*user);
    if (const StrictJson* password = data.find_last("password"); password && !password->is_null()) {
        // The value of a password of the wrong type is not repeated in the text.
        if (!password->is_string()) return Failed("invalid type for `password`, expected a string");
        endpoint.password = core::SecretString(std::string_view(password->string()));
    }
    return endpoint;
}

// Unicode White_Space, as a trim of the host sees it.
bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Decodes one UTF-8 sequence at `i`; a malformed byte counts as one non-space character.
char32_t decode_at(std::string_view s, std::size_t& i) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80           ? 1
                      : (b >> 5) == 0x6  ? 2
                      : (b >> 4) == 0xE  ? 3
                      : (b >> 3) == 0x1E ? 4
                                         : 1;
    if (i + len > s.size()) len = 1;
    char32_t c = len == 1 ? b : (b & (0x7F >> len));
    for (std::size_t k = 1; k < len; ++k)
        c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += len;
    return len == 1 && b >= 0x80 ? 0xFFFD : c;
}

}  // namespace

std::expected<RdpTransport, std::string> read_rdp_transport(const StrictJson& value) {
    if (!value.is_object())
        return Failed(invalid_type(value, "adjacently tagged enum RdpTransport"));
    if (auto unique = no_duplicates(value); !unique) return Failed(unique.error());
    const StrictJson* tag = value.find_last("type");
    if (!tag) return Failed("missing field `type`");
    if (!tag->is_string()) return Failed(invalid_type(*tag, "variant identifier"));
    const std::string& name = tag->string();
    const StrictJson* data = value.find_last("data");
    RdpTransport transport;
    if (name == "HttpProxy" || name == "Socks5Proxy") {
        transport.kind =
            name == "HttpProxy" ? RdpTransport::Kind::HttpProxy : RdpTransport::Kind::Socks5Proxy;
        if (!data) return Failed("missing field `data`");
        auto endpoint = read_endpoint(*data, name);
        if (!endpoint) return Failed(endpoint.error());
        transport.endpoint = std::move(*endpoint);
        return transport;
    }
    if (name == "AppProxy" || name == "SystemProxy") {
        transport.kind =
            name == "AppProxy" ? RdpTransport::Kind::AppProxy : RdpTransport::Kind::SystemProxy;
        if (data && !data->is_null()) return Failed(invalid_type(*data, "unit variant"));
        return transport;
    }
    return Failed(
        fmt::format("unknown variant `{}`, expected one of `HttpProxy`, `Socks5Proxy`, `AppProxy`, "
                    "`SystemProxy`",
                    name));
}

std::expected<std::vector<std::string>, std::string> read_drive_list(const StrictJson& value) {
    if (!value.is_array()) return Failed(invalid_type(value, "a sequence"));
    std::vector<std::string> drives;
    drives.reserve(value.items().size());
    for (const auto& item : value.items()) {
        if (!item.is_string()) return Failed(invalid_type(item, "a string"));
        drives.push_back(item.string());
    }
    return drives;
}

std::expected<void, command::CommandError> check_host(std::string_view host) {
    bool blank = true;
    for (std::size_t i = 0; i < host.size() && blank;) blank = is_unicode_space(decode_at(host, i));
    if (blank)
        return std::unexpected(command::CommandError::invalid_parameter("host must not be empty"));
    for (const char ch : host) {
        const auto b = static_cast<unsigned char>(ch);
        if (b < 0x20 || b == 0x7F) {
            return std::unexpected(command::CommandError::invalid_parameter(
                "host must not contain control characters"));
        }
    }
    return {};
}

std::string shortest_decimal(double value) {
    return fmt::format("{}", value);
}

}  // namespace tolvarin::rdp
