// What the host-key check and the client handler need from the user interface for one hop:
// a host-key question with its answer, and two notices (a rejected key, the server's banner).
//
// HopPrompter is an interface so that verification does not depend on how prompts travel;
// conn/ssh/auth/hop_prompter.hpp gives the real one over a hop's prompt context (JSON on the
// channel of ssh_connect, answered through ssh_reply). One object serves one hop; its calls come
// one at a time from that hop's session task.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "conn/ssh/config/host_options.hpp"
#include "conn/ssh/config/known_hosts.hpp"
#include "core/error.hpp"

namespace tolvarin::conn::ssh::key {

// What the user is asked about: only Unknown or Mismatch keys are asked about.
struct HostKeyQuestion {
    std::string key_type;
    std::string fingerprint;
    config::HostKeyStatus status = config::HostKeyStatus::Unknown;
};

// The answer, reduced to what verification acts on.
enum class HostKeyAnswer {
    AcceptOnce,    // accept for this connection, record nothing
    AcceptAlways,  // accept and append to known_hosts
    Reject,        // reject without a further notice
    Cancel,        // the user gave up the whole connection
    Unrelated,     // an answer meant for another kind of question
};

struct HostKeyRejection {
    std::string key_type;
    std::string fingerprint;
    config::StrictHostKeyChecking strict = config::StrictHostKeyChecking::Ask;
    config::HostKeyStatus status = config::HostKeyStatus::Unknown;
};

class HopPrompter {
  public:
    virtual ~HopPrompter() = default;

    // The hop's prompt id (for log records).
    [[nodiscard]] virtual const std::string& prompt_id() const = 0;

    // Asks and waits, without a time limit, for the answer. Errors, as the prompt's own error:
    // another question with the same id waits, the page refused the question, or the reply
    // slot closed unanswered.
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<HostKeyAnswer, core::ErrorSource>>
    ask_host_key(HostKeyQuestion question) = 0;

    // Notices; nothing waits for an answer. The error is the channel's text.
    [[nodiscard]] virtual std::expected<void, std::string> notify_host_key_rejected(
        const HostKeyRejection& rejection) = 0;
    [[nodiscard]] virtual std::expected<void, std::string> notify_banner(
        std::string_view message) = 0;

    // Marks the connection attempt as cancelled by the user (read after the handshake failed).
    virtual void mark_cancelled() = 0;
};

}  // namespace tolvarin::conn::ssh::key
