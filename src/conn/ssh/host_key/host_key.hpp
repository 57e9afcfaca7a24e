// Host-key verification of one hop: what the known_hosts files say about the offered key,
// the decision over StrictHostKeyChecking, and acting on it (accept, record, reject with a
// notice, or ask the user).
//
//   status \ strictness   Ask     Yes     AcceptNew    No
//   Known                 accept  accept  accept       accept
//   Unknown               ask     reject  accept-save  accept-save
//   Mismatch              ask     reject  reject       accept
//   Revoked               reject  reject  reject       reject
//
// A changed key under "No" is accepted for this connection only: recording it would make the
// new, unverified key trusted on every later connection, so it is not appended.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "conn/ssh/config/host_options.hpp"
#include "conn/ssh/config/known_hosts.hpp"
#include "conn/ssh/host_key/hop_prompter.hpp"
#include "conn/ssh/keys/public_key.hpp"
#include "core/error.hpp"

namespace tolvarin::conn::ssh::key {

enum class HostKeyPolicy : std::uint8_t { Accept, AcceptSave, Reject, Ask };

// "accept", "accept-save", "reject", "ask".
[[nodiscard]] std::string_view display_text(HostKeyPolicy p);

// The decision table above.
[[nodiscard]] HostKeyPolicy decide(config::HostKeyStatus status,
                                   config::StrictHostKeyChecking strict);

// Why a hop's host key could not be verified. The handshake logs it and fails.
class HostKeyError {
  public:
    enum class Kind : std::uint8_t {
        // Asking the user failed (the question could not be sent, another one waits under the
        // same id, or the reply slot closed): the source is the prompt's error.
        AskFailed,
        // The offered key gave no fingerprint to show the user: the source says why.
        Fingerprint,
    };

    [[nodiscard]] static HostKeyError ask_failed(core::ErrorSource source) {
        return {Kind::AskFailed, std::move(source)};
    }
    [[nodiscard]] static HostKeyError fingerprint(core::ErrorSource source) {
        return {Kind::Fingerprint, std::move(source)};
    }

    [[nodiscard]] Kind kind() const { return kind_; }
    [[nodiscard]] const core::ErrorSource& source() const { return source_; }
    // The prompt's text for AskFailed; "Unknown error: host key fingerprint: <source>" for
    // Fingerprint, as the boundary error would say it.
    [[nodiscard]] std::string to_string() const;

  private:
    HostKeyError(Kind kind, core::ErrorSource source) : kind_(kind), source_(std::move(source)) {}

    Kind kind_;
    core::ErrorSource source_;
};

// What one hop's verification works from.
struct VerifyInput {
    std::string host;  // as the hop stored it (lower case), shown in logs even with an alias
    std::uint16_t port = 22;
    config::HostOptions options;
    // Absent for a direct login: nobody can be asked or told, so "ask" becomes a rejection.
    std::shared_ptr<HopPrompter> prompt;
};

// True when the key is accepted. An error only when asking the user failed (the question
// could not be sent, another one waits under the same id, or the reply slot closed). Waits
// for file reads, an append and the user's answer; no time limit of its own.
[[nodiscard]] boost::asio::awaitable<std::expected<bool, HostKeyError>> verify_host_key(
    VerifyInput input, PublicKey key);

}  // namespace tolvarin::conn::ssh::key
