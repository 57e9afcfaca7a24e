// The page's JSON forms of the transport types, read with the request reader's texts.
#include "conn/ssh/route/command/transport_reader.hpp"

#include <array>

#include <fmt/format.h>

#include "conn/ssh/route/command/auth_reader.hpp"

namespace tolvarin::conn::ssh::transport {

namespace reader = command::reader;
namespace {

using core::StrictJson;
using reader::Field;
using reader::Read;

constexpr std::array<std::string_view, 6> kTransportNames = {
    "HttpProxy", "Socks5Proxy", "ProxyCommand", "ProxyJump", "AppProxy", "SystemProxy"};

Read<void> store_optional_auth(const StrictJson& v, std::optional<auth::AuthMethod>& out) {
    if (v.is_null()) {
        out.reset();
        return {};
    }
    auto m = auth::read_auth_method(v);
    if (!m) return std::unexpected(m.error());
    out = std::move(*m);
    return {};
}

Read<ProxyEndpoint> read_endpoint(const StrictJson* content, std::string_view expected) {
    ProxyEndpoint e;
    const std::array fields = {
        reader::field_into("host", true, e.host),
        reader::field_into("port", true, e.port),
        reader::field_into("user", false, e.user),
        reader::field_into("password", false, e.password),
    };
    auto ok = reader::struct_content(content, fields, expected);
    if (!ok) return std::unexpected(ok.error());
    return e;
}

// The sequence form of a jump hop: host, port, user, auth, then an optional label.
Read<JumpTarget> read_jump_sequence(const StrictJson& value) {
    const auto& items = value.items();
    constexpr std::size_t kRequired = 4;
    constexpr std::size_t kMax = 5;
    if (items.size() < kRequired || items.size() > kMax) {
        return std::unexpected(fmt::format(
            "invalid length {}, expected struct JumpTarget with 4 or 5 elements", items.size()));
    }
    JumpTarget t;
    if (auto r = reader::read_into(items[0], t.host); !r) return std::unexpected(r.error());
    if (auto r = reader::read_into(items[1], t.port); !r) return std::unexpected(r.error());
    if (auto r = reader::read_into(items[2], t.user); !r) return std::unexpected(r.error());
    if (auto r = store_optional_auth(items[3], t.auth); !r) return std::unexpected(r.error());
    if (items.size() == kMax) {
        if (auto r = reader::read_into(items[4], t.label); !r) return std::unexpected(r.error());
    }
    return t;
}

}  // namespace

Read<JumpTarget> read_jump_target(const StrictJson& value) {
    if (value.is_array()) return read_jump_sequence(value);
    JumpTarget t;
    const std::array fields = {
        reader::field_into("host", true, t.host),
        reader::field_into("port", false, t.port),
        reader::field_into("user", true, t.user),
        Field{"auth", false, [&t](const StrictJson& v) { return store_optional_auth(v, t.auth); }},
        reader::field_into("label", false, t.label),
    };
    auto ok = reader::record(value, fields, "struct JumpTarget");
    if (!ok) return std::unexpected(ok.error());
    return t;
}

Read<TransportConfig> read_transport_config(const StrictJson& value) {
    TransportConfig result;
    auto r = reader::tagged(
        value, "TransportConfig", kTransportNames,
        [&result](std::size_t index, const StrictJson* content) -> Read<void> {
            switch (index) {
                case 0:
                case 1: {
                    auto e = read_endpoint(
                        content, index == 0 ? "struct variant TransportConfig::HttpProxy"
                                            : "struct variant TransportConfig::Socks5Proxy");
                    if (!e) return std::unexpected(e.error());
                    if (index == 0) {
                        result = config::HttpProxy{std::move(*e)};
                    } else {
                        result = config::Socks5Proxy{std::move(*e)};
                    }
                    return {};
                }
                case 2: {
                    config::ProxyCommand c;
                    const std::array fields = {reader::field_into("command", true, c.command)};
                    auto ok = reader::struct_content(
                        content, fields, "struct variant TransportConfig::ProxyCommand");
                    if (!ok) return ok;
                    result = std::move(c);
                    return {};
                }
                case 3: {
                    config::ProxyJump j;
                    const std::array fields = {
                        Field{"jumps", true, [&j](const StrictJson& v) -> Read<void> {
                                  if (!v.is_array())
                                      return std::unexpected(reader::invalid_type(v, "a sequence"));
                                  for (const auto& item : v.items()) {
                                      auto hop = read_jump_target(item);
                                      if (!hop) return std::unexpected(hop.error());
                                      j.jumps.push_back(std::move(*hop));
                                  }
                                  return {};
                              }}};
                    auto ok = reader::struct_content(content, fields,
                                                     "struct variant TransportConfig::ProxyJump");
                    if (!ok) return ok;
                    result = std::move(j);
                    return {};
                }
                case 4:
                case 5: {
                    auto ok = reader::unit_content(content);
                    if (!ok) return ok;
                    if (index == 4) {
                        result = config::AppProxy{};
                    } else {
                        result = config::SystemProxy{};
                    }
                    return {};
                }
                default:
                    return std::unexpected(std::string("unreachable variant"));
            }
        });
    if (!r) return std::unexpected(r.error());
    return result;
}

}  // namespace tolvarin::conn::ssh::transport
