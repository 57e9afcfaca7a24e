// CredSSP start: identity conversion and the client state (see the header).
#include "tessel/connector/credssp.hpp"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>

namespace tessel::connector::credssp {

namespace {

// Why the identity refused a user name (the source of the "invalid username" error).
struct UsernameError {
    std::string_view reason;
    [[nodiscard]] std::string to_string() const { return std::string(reason); }
};

bool parses_as_certificate(const std::vector<std::uint8_t>& der) {
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    const bool ok = x != nullptr && p == der.data() + der.size();
    X509_free(x);
    return ok;
}

bool parses_as_rsa_key(const std::vector<std::uint8_t>& der) {
    const unsigned char* p = der.data();
    EVP_PKEY* key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()));
    const bool ok = key != nullptr;
    EVP_PKEY_free(key);
    return ok;
}

}  // namespace

std::expected<ClientState, ConnectionError> start_sequence(
    const Credentials& credentials, const std::optional<std::string>& domain,
    std::uint32_t selected_protocol, std::string_view server_name,
    std::vector<std::uint8_t> server_public_key, std::optional<KerberosConfig> kerberos) {
    ClientState state;
    if (const auto* up = credentials.username_password()) {
        if (up->username.empty()) {
            return std::unexpected(ConnectionError::custom("invalid username")
                                       .with_source(UsernameError{"empty user name"}));
        }
        if (std::any_of(up->username.begin(), up->username.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; })) {
            return std::unexpected(
                ConnectionError::custom("invalid username")
                    .with_source(UsernameError{"control character in user name"}));
        }
        std::optional<std::string> d;
        if (domain && !domain->empty()) d = *domain;
        state.identity = PasswordIdentity{up->username, std::move(d), up->password.clone()};
    } else {
        const auto* sc = credentials.smart_card();
        if (!sc->config)
            return std::unexpected(ConnectionError::general("smart card configuration missing"));
        if (!parses_as_certificate(sc->config->certificate)) {
            return std::unexpected(ConnectionError::general("can't parse certificate"));
        }
        if (!parses_as_rsa_key(sc->config->private_key.expose())) {
            return std::unexpected(ConnectionError::general("can't parse private key"));
        }
        state.identity = SmartCardLogon{sc->config->certificate, sc->config->private_key.clone(),
                                        sc->config->reader_name, sc->config->container_name,
                                        sc->config->csp_name,    sc->pin.clone()};
    }
    state.service_principal_name = "TERMSRV/" + std::string(server_name);
    state.server_public_key = std::move(server_public_key);
    state.kerberos = std::move(kerberos);
    state.selected_protocol = selected_protocol;
    return state;
}

std::string ClientState::debug_string() const {
    const std::string placeholder{core::SecretString::PLACEHOLDER};
    std::string id;
    if (const auto* p = std::get_if<PasswordIdentity>(&identity)) {
        id = "PasswordIdentity { username: \"" + p->username +
             "\", domain: " + (p->domain ? "Some(\"" + *p->domain + "\")" : std::string("None")) +
             ", password: " + placeholder + " }";
    } else {
        const auto& s = std::get<SmartCardLogon>(identity);
        id = "SmartCardLogon { certificate: " + std::to_string(s.certificate.size()) +
             " bytes, private_key: " + placeholder + ", reader_name: \"" + s.reader_name +
             "\", pin: " + placeholder + " }";
    }
    return "ClientState { identity: " + id + ", service_principal_name: \"" +
           service_principal_name + "\", selected_protocol: " + std::to_string(selected_protocol) +
           ", progress: " + (progress == Progress::Ongoing ? "Ongoing" : "Finished") + " }";
}

}  // namespace tessel::connector::credssp
