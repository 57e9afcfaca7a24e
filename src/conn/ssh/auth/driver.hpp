// Authentication of one hop: "none" first, then the chosen method, asking the user interface
// for a method when none was chosen or the server will not take it, keyboard-interactive
// questions, partial success and the agent. Every request to the server has a 60-second
// limit (the agent's have none); prompts wait without one.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "conn/ssh/auth/auth_method.hpp"
#include "conn/ssh/auth/prompt.hpp"
#include "conn/ssh/engine/session.hpp"

namespace tolvarin::conn::ssh {
class ClientHandler;
}

namespace tolvarin::conn::ssh::auth {

struct AuthContext {
    std::shared_ptr<SshSession> session;
    PromptContext prompt;
    std::string user;
    std::optional<std::string> label;
    // Receives banners; may be null.
    std::shared_ptr<ClientHandler> handler;
    std::chrono::steady_clock::duration step_limit = std::chrono::seconds(60);
};

using AuthResult = std::expected<void, AuthError>;

[[nodiscard]] boost::asio::awaitable<AuthResult> authenticate_hop(std::optional<AuthMethod> method,
                                                                  AuthContext ctx);

// A decoded private key, freed (and so wiped) with its last reference.
using KeyRef = std::shared_ptr<ssh_key_struct>;
// OpenSSH, PEM (PKCS#1, SEC1, PKCS#8) and PuTTY (v2, v3) private-key text. The error is the
// decoder's text.
[[nodiscard]] std::expected<KeyRef, std::string> decode_private_key(
    const std::string& text, const std::optional<core::SecretString>& phrase);
// Attaches the OpenSSH certificate text ("type base64 [comment]") to `key`.
[[nodiscard]] std::expected<void, std::string> attach_certificate(const KeyRef& key,
                                                                  const std::string& cert);

// "["publickey", "password"]"
[[nodiscard]] std::string methods_listing(const std::vector<std::string>& methods);

// The agent's socket: SSH_AUTH_SOCK.
[[nodiscard]] std::optional<std::string> agent_socket_path();
// The number of identities the agent on `path` holds, or the error text.
[[nodiscard]] std::expected<std::size_t, std::string> agent_identity_count(const std::string& path);

}  // namespace tolvarin::conn::ssh::auth
