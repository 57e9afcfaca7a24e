// Questions and notices to the user while a connection is made, sent as JSON on the channel of
// ssh_connect, and the wait for the answer that ssh_reply brings.
#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "conn/ssh/auth/auth_error.hpp"
#include "conn/ssh/auth/auth_method.hpp"
#include "core/oneshot.hpp"
#include "registry/soft_map.hpp"
#include "shell/shell.hpp"

namespace tolvarin::conn {

// A prompt waiting for the user's answer, under its id.
using ReplySender = core::OneShot<ssh::auth::AuthResponse>::Sender;
using Waiters = registry::ValueMap<ReplySender>;

}  // namespace tolvarin::conn

namespace tolvarin::conn::ssh::auth {

// What one hop lends to everything that asks the user for it.
struct PromptContext {
    // The connection id for the target hop; "{id}.hop{n}" for jump hop n (from 0).
    std::string id;
    shell::Channel channel;
    std::shared_ptr<Waiters> waiters;
    // Set when the user cancels a host-key question; read after a failed handshake.
    std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
};

[[nodiscard]] std::string jump_hop_prompt_id(std::string_view connection_id, std::size_t hop);

namespace prompt {
struct HostKeyConfirm {
    std::string id, key_type, fingerprint, host_key_status;
};
struct HostKeyRejected {
    std::string id, key_type, fingerprint, strict_host_key_checking, host_key_status;
};
struct Banner {
    std::string id, message;
};
struct KeyboardQuestion {
    std::string text;
    bool echo = false;
};
struct KeyboardInteractive {
    std::string id, name, instructions;
    std::vector<KeyboardQuestion> prompts;
    std::optional<std::string> label;
};
struct AuthMethodRequired {
    std::string id;
    std::vector<std::string> remaining_methods;
};
}  // namespace prompt

using AuthPrompt = std::variant<prompt::HostKeyConfirm, prompt::HostKeyRejected, prompt::Banner,
                                prompt::KeyboardInteractive, prompt::AuthMethodRequired>;

// The prompt's JSON: {"type": name, "data": {fields in order}}, compact.
[[nodiscard]] shell::OrderedJson prompt_json(const AuthPrompt& p);

// Sends the prompt as one message without waiting. Fails when the page is gone.
[[nodiscard]] std::expected<void, std::string> serialize_prompt(const shell::Channel& channel,
                                                                const AuthPrompt& p);

// Registers a waiter under the context's id, sends the prompt and waits without limit for
// the answer. The registration is made before sending, so no answer can come too early, and
// it is removed whenever the wait ends or is abandoned. Build `p` in a named variable before
// the co_await: g++ 12 destroys temporaries of a co_await expression twice. Errors: Waiters
// (the id already waits; nothing sent), Internal "send auth request: ..." (page gone),
// Cancelled (the reply slot closed without an answer).
[[nodiscard]] boost::asio::awaitable<std::expected<AuthResponse, AuthError>> send_prompt(
    AuthPrompt p, PromptContext context);

// Hands `response` to the prompt waiting under `id`. Errors: Waiters (none waits under the id),
// Internal "peer closed: the value is None" when the waiting side is closing.
[[nodiscard]] std::expected<void, AuthError> deliver_reply(Waiters& waiters, std::string_view id,
                                                           AuthResponse response);

}  // namespace tolvarin::conn::ssh::auth
