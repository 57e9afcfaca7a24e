// How one hop authenticates, and the user's answers to prompts, as the user interface writes
// them: adjacently tagged JSON ({"type": name, "data": content}, or [name, content]).
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "command/request_reader.hpp"
#include "core/secret_string.hpp"

namespace tolvarin::conn::ssh::auth {

namespace method {
struct Password {
    core::SecretString password;
};
struct PrivateKey {
    std::string key;  // the key file's text, never a path
    std::optional<core::SecretString> phrase;
};
struct Certificate {
    std::string cert;  // the certificate file's text, never a path
    std::string key;
    std::optional<core::SecretString> phrase;
};
struct KeyboardInteractive {};
struct Agent {};
}  // namespace method

using AuthMethod = std::variant<method::Password, method::PrivateKey, method::Certificate,
                                method::KeyboardInteractive, method::Agent>;

// The method's kind name, the only form in which a method may appear in logs.
[[nodiscard]] std::string_view kind_name(const AuthMethod& m);

enum class HostKeyAction { Reject, AcceptOnce, AcceptAlways };

namespace response {
struct HostKeyAccept {
    HostKeyAction action;
};
struct KeyboardInteractive {
    std::vector<core::SecretString> responses;  // often a password or a one-time code
};
struct AuthMethod {
    auth::AuthMethod method;
};
struct Cancel {};
}  // namespace response

using AuthResponse = std::variant<response::HostKeyAccept, response::KeyboardInteractive,
                                  response::AuthMethod, response::Cancel>;

[[nodiscard]] command::reader::Read<AuthMethod> read_auth_method(const core::StrictJson& value);
[[nodiscard]] command::reader::Read<HostKeyAction> read_host_key_action(
    const core::StrictJson& value);
[[nodiscard]] command::reader::Read<AuthResponse> read_auth_response(const core::StrictJson& value);

}  // namespace tolvarin::conn::ssh::auth
