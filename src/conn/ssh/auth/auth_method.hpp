// How one hop authenticates, and the user's answers to prompts. The page writes them as
// adjacently tagged JSON, read where the commands are read
// (conn/ssh/route/command/auth_reader.hpp).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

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

}  // namespace tolvarin::conn::ssh::auth
