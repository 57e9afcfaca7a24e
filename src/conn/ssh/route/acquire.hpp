// Session acquisition for terminals, SFTP and command execution: the channel ssh_connect
// parked under the caller's id, else a new channel on the connection that an earlier direct
// login made for the same user and address, else a new direct login (plain TCP, no prompts,
// key file, key text or password).
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "conn/ssh/route/connection.hpp"
#include "conn/ssh/route/route_error.hpp"
#include "conn/ssh/route/ssh_manager.hpp"

namespace tolvarin::conn::ssh {

struct LoginParams {
    std::optional<std::string> addr = std::nullopt;  // "host:port", an IPv6 host in brackets
    std::optional<std::string> user = std::nullopt;
    std::optional<core::SecretString> password = std::nullopt;  // also the key's pass phrase
    // The key's path and text are wiped with the parameters, as the password is.
    std::optional<core::SecretString> keypath = std::nullopt;
    std::optional<core::SecretString> keycontent = std::nullopt;
    // Not part of any request: the wait for the server's answer to the login (tests shorten it).
    std::chrono::steady_clock::duration auth_limit = std::chrono::seconds(60);
};

// The connection with an open session channel; the caller owns both.
[[nodiscard]] boost::asio::awaitable<std::expected<ParkedSession, RouteError>> acquire_session(
    std::shared_ptr<SshManager> manager, std::string id, LoginParams login);

// A one-hop login; stores a weak reference to the new connection in `slot`. The transport,
// first-byte and per-request limits are those of ssh_connect, so one silent server cannot
// hold the per-key lock for ever.
[[nodiscard]] boost::asio::awaitable<std::expected<std::shared_ptr<SshConnection>, RouteError>>
direct_connect(std::weak_ptr<SshConnection>* slot, std::string login_key, LoginParams login);

// "host:port" split at the last colon, brackets of an IPv6 host removed; none without a port.
[[nodiscard]] std::optional<std::pair<std::string, std::uint16_t>> split_address(
    std::string_view addr);

}  // namespace tolvarin::conn::ssh
