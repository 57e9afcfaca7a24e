// The page's JSON forms of the authentication types, read with the request reader's texts.
#include "conn/ssh/route/command/auth_reader.hpp"

#include <array>

namespace tolvarin::conn::ssh::auth {

namespace reader = command::reader;
namespace {

using core::StrictJson;
using reader::Field;
using reader::Read;

constexpr std::array<std::string_view, 5> kMethodNames = {"Password", "PrivateKey", "Certificate",
                                                          "KeyboardInteractive", "Agent"};
constexpr std::array<std::string_view, 3> kActionNames = {"reject", "accept-once", "accept-always"};
constexpr std::array<std::string_view, 4> kResponseNames = {"HostKeyAccept", "KeyboardInteractive",
                                                            "AuthMethod", "Cancel"};

}  // namespace

Read<AuthMethod> read_auth_method(const StrictJson& value) {
    AuthMethod result;
    auto r = reader::tagged(
        value, "AuthMethod", kMethodNames,
        [&result](std::size_t index, const StrictJson* content) -> Read<void> {
            switch (index) {
                case 0: {
                    method::Password p;
                    const std::array fields = {reader::field_into("password", true, p.password)};
                    auto ok = reader::struct_content(content, fields,
                                                     "struct variant AuthMethod::Password");
                    if (!ok) return ok;
                    result = std::move(p);
                    return {};
                }
                case 1: {
                    method::PrivateKey k;
                    const std::array fields = {reader::field_into("key", true, k.key),
                                               reader::field_into("phrase", false, k.phrase)};
                    auto ok = reader::struct_content(content, fields,
                                                     "struct variant AuthMethod::PrivateKey");
                    if (!ok) return ok;
                    result = std::move(k);
                    return {};
                }
                case 2: {
                    method::Certificate c;
                    const std::array fields = {reader::field_into("cert", true, c.cert),
                                               reader::field_into("key", true, c.key),
                                               reader::field_into("phrase", false, c.phrase)};
                    auto ok = reader::struct_content(content, fields,
                                                     "struct variant AuthMethod::Certificate");
                    if (!ok) return ok;
                    result = std::move(c);
                    return {};
                }
                case 3: {
                    auto ok = reader::unit_content(content);
                    if (!ok) return ok;
                    result = method::KeyboardInteractive{};
                    return {};
                }
                default: {
                    auto ok = reader::unit_content(content);
                    if (!ok) return ok;
                    result = method::Agent{};
                    return {};
                }
            }
        });
    if (!r) return std::unexpected(r.error());
    return result;
}

Read<HostKeyAction> read_host_key_action(const StrictJson& value) {
    auto idx = reader::enum_name(value, kActionNames, "HostKeyAction");
    if (!idx) return std::unexpected(idx.error());
    return static_cast<HostKeyAction>(*idx);
}

Read<AuthResponse> read_auth_response(const StrictJson& value) {
    AuthResponse result;
    auto r = reader::tagged(
        value, "AuthResponse", kResponseNames,
        [&result](std::size_t index, const StrictJson* content) -> Read<void> {
            switch (index) {
                case 0: {
                    response::HostKeyAccept a{HostKeyAction::Reject};
                    const std::array fields = {
                        Field{"action", true, [&a](const StrictJson& v) -> Read<void> {
                                  auto act = read_host_key_action(v);
                                  if (!act) return std::unexpected(act.error());
                                  a.action = *act;
                                  return {};
                              }}};
                    auto ok = reader::struct_content(content, fields,
                                                     "struct variant AuthResponse::HostKeyAccept");
                    if (!ok) return ok;
                    result = a;
                    return {};
                }
                case 1: {
                    response::KeyboardInteractive k;
                    const std::array fields = {
                        Field{"responses", true, [&k](const StrictJson& v) -> Read<void> {
                                  if (!v.is_array())
                                      return std::unexpected(reader::invalid_type(v, "a sequence"));
                                  for (const auto& item : v.items()) {
                                      auto t = reader::text(item);
                                      if (!t) return std::unexpected(t.error());
                                      k.responses.push_back(std::move(*t));
                                  }
                                  return {};
                              }}};
                    auto ok = reader::struct_content(
                        content, fields, "struct variant AuthResponse::KeyboardInteractive");
                    if (!ok) return ok;
                    result = std::move(k);
                    return {};
                }
                case 2: {
                    std::optional<AuthMethod> m;
                    const std::array fields = {
                        Field{"method", true, [&m](const StrictJson& v) -> Read<void> {
                                  auto read = read_auth_method(v);
                                  if (!read) return std::unexpected(read.error());
                                  m = std::move(*read);
                                  return {};
                              }}};
                    auto ok = reader::struct_content(content, fields,
                                                     "struct variant AuthResponse::AuthMethod");
                    if (!ok) return ok;
                    result = response::AuthMethod{std::move(*m)};
                    return {};
                }
                default: {
                    auto ok = reader::unit_content(content);
                    if (!ok) return ok;
                    result = response::Cancel{};
                    return {};
                }
            }
        });
    if (!r) return std::unexpected(r.error());
    return result;
}

}  // namespace tolvarin::conn::ssh::auth
