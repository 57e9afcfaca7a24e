// Host-key verification: decision and actions.
#include "conn/ssh/host_key/host_key.hpp"

#include "core/log.hpp"

namespace tolvarin::conn::ssh::key {
namespace {

constexpr const char* kLogTarget = "tolvarin_desktop_lib::conn::ssh::key";

using config::HostKeyStatus;
using config::StrictHostKeyChecking;

}  // namespace

std::string_view display_text(HostKeyPolicy p) {
    switch (p) {
        case HostKeyPolicy::Accept:
            return "accept";
        case HostKeyPolicy::AcceptSave:
            return "accept-save";
        case HostKeyPolicy::Reject:
            return "reject";
        case HostKeyPolicy::Ask:
            return "ask";
    }
    return "reject";
}

HostKeyPolicy decide(HostKeyStatus status, StrictHostKeyChecking strict) {
    switch (status) {
        case HostKeyStatus::Known:
            return HostKeyPolicy::Accept;
        case HostKeyStatus::Unknown:
            switch (strict) {
                case StrictHostKeyChecking::Ask:
                    return HostKeyPolicy::Ask;
                case StrictHostKeyChecking::Yes:
                    return HostKeyPolicy::Reject;
                case StrictHostKeyChecking::AcceptNew:
                case StrictHostKeyChecking::No:
                    return HostKeyPolicy::AcceptSave;
            }
            break;
        case HostKeyStatus::Mismatch:
            switch (strict) {
                case StrictHostKeyChecking::Ask:
                    return HostKeyPolicy::Ask;
                case StrictHostKeyChecking::Yes:
                case StrictHostKeyChecking::AcceptNew:
                    return HostKeyPolicy::Reject;
                // For this session only; see the header.
                case StrictHostKeyChecking::No:
                    return HostKeyPolicy::Accept;
            }
            break;
        case HostKeyStatus::Revoked:
            return HostKeyPolicy::Reject;
    }
    return HostKeyPolicy::Reject;
}

std::string HostKeyError::to_string() const {
    if (kind_ == Kind::Fingerprint)
        return "Unknown error: host key fingerprint: " + source_.to_string();
    return source_.to_string();
}

boost::asio::awaitable<std::expected<bool, HostKeyError>> verify_host_key(VerifyInput input,
                                                                          PublicKey key) {
    // Awaitables are made in their own statements throughout: g++ 12 mishandles temporaries
    // inside an awaited expression.
    auto status_op = config::host_key_status(input.options, input.host, input.port, key);
    const HostKeyStatus status = co_await std::move(status_op);
    const StrictHostKeyChecking strict = input.options.strict_host_key_checking;
    const HostKeyPolicy policy = decide(status, strict);
    TLOG_INFO(kLogTarget, "host key ({}:{}) {}: HostKeyStatus={}, StrictHostKeyChecking={}",
              input.host, input.port, display_text(policy), config::variant_name(status),
              config::variant_name(strict));

    switch (policy) {
        case HostKeyPolicy::Accept:
            co_return true;
        case HostKeyPolicy::AcceptSave: {
            auto append =
                config::known_hosts::append_entry(input.options, input.host, input.port, key);
            co_await std::move(append);
            co_return true;
        }
        case HostKeyPolicy::Reject: {
            if (!input.prompt) co_return false;
            auto fingerprint = key.fingerprint_sha256();
            HostKeyRejection notice{key.type_name(),
                                    fingerprint ? *fingerprint : std::string("SHA256:"), strict,
                                    status};
            if (auto sent = input.prompt->notify_host_key_rejected(notice); !sent) {
                TLOG_WARN(kLogTarget, "host key reject event send failed: {}", sent.error());
            }
            co_return false;
        }
        case HostKeyPolicy::Ask:
            break;
    }

    if (!input.prompt) co_return false;
    auto fingerprint = key.fingerprint_sha256();
    if (!fingerprint) {
        co_return std::unexpected(
            HostKeyError::fingerprint(core::ErrorSource(fingerprint.error())));
    }
    auto ask = input.prompt->ask_host_key(
        HostKeyQuestion{key.type_name(), std::move(*fingerprint), status});
    auto answer = co_await std::move(ask);
    if (!answer) co_return std::unexpected(HostKeyError::ask_failed(std::move(answer.error())));
    switch (*answer) {
        case HostKeyAnswer::AcceptOnce:
            co_return true;
        case HostKeyAnswer::AcceptAlways: {
            auto append =
                config::known_hosts::append_entry(input.options, input.host, input.port, key);
            co_await std::move(append);
            co_return true;
        }
        case HostKeyAnswer::Cancel:
            input.prompt->mark_cancelled();
            co_return false;
        case HostKeyAnswer::Reject:
        case HostKeyAnswer::Unrelated:
            co_return false;
    }
    co_return false;
}

}  // namespace tolvarin::conn::ssh::key
