// The start of network-level authentication: the connector's credentials turned into the
// identity a CredSSP security package takes, the service principal name, and the client
// state that the RDP client sessions then drive with the server's TSRequest messages (the
// exchange itself is theirs; frames are cut with CredsspTsRequestHint).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tessel/connector/config.hpp"
#include "tessel/connector/error.hpp"

namespace tessel::connector::credssp {

struct KerberosConfig {
    std::optional<std::string> kdc_url;  // key distribution centre address
    std::optional<std::string> client_computer_name;
};

// User name and password: `username` as given (it may carry its own domain part, which the
// package splits) and the domain when one was configured.
struct PasswordIdentity {
    std::string username;
    std::optional<std::string> domain;
    core::SecretString password;
};

// A smart card: the parsed certificate and key stay DER (checked to parse), with the PIN.
struct SmartCardLogon {
    std::vector<std::uint8_t> certificate;
    SecretBytes private_key;
    std::string reader_name;
    std::string container_name;
    std::string csp_name;
    core::SecretString pin;
};

using Identity = std::variant<PasswordIdentity, SmartCardLogon>;

enum class Progress { Ongoing, Finished };

// The CredSSP client state the sessions drive. Debug text never shows a secret.
struct ClientState {
    Identity identity;
    std::string service_principal_name;  // "TERMSRV/" + server name
    std::vector<std::uint8_t> server_public_key;
    std::optional<KerberosConfig> kerberos;
    std::uint32_t selected_protocol = 0;
    Progress progress = Progress::Ongoing;

    [[nodiscard]] std::string debug_string() const;
};

// Errors: a user name the identity cannot carry (empty, or with a control character) is
// Custom "invalid username"; a smart card without configuration General "smart card
// configuration missing"; certificate / key bytes that do not parse General "can't parse
// certificate" / "can't parse private key" (the certificate is checked first). An empty
// domain counts as none.
[[nodiscard]] std::expected<ClientState, ConnectionError> start_sequence(
    const Credentials& credentials, const std::optional<std::string>& domain,
    std::uint32_t selected_protocol, std::string_view server_name,
    std::vector<std::uint8_t> server_public_key, std::optional<KerberosConfig> kerberos);

}  // namespace tessel::connector::credssp
