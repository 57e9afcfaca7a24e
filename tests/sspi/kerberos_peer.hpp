// Kerberos peers for the provider's tests, all on 127.0.0.1: an MIT KDC in a temporary realm
// (its own krb5.conf, kdc.conf and database; the machine's configuration is not read), and a
// CredSSP acceptor of our own: TLS by OpenSSL, SPNEGO and krb5 by MIT's GSS-API acceptor,
// the Early User Authorization Result it is told to send.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/peer_process.hpp"
#include "support/temp_dir.hpp"

namespace tessel::sspi::testing {

inline constexpr const char* REALM = "TOLVARIN.TEST";
inline constexpr const char* USER = "alice";
inline constexpr const char* PASSWORD = "Krb-pw-1";
inline constexpr const char* SERVICE_HOST = "localhost";
inline constexpr const char* SERVICE_ADDRESS = "127.0.0.1";

// The KDC answers UDP on udp_port() and TCP on tcp_port() only (unless told to share one), so a
// working exchange shows which transport carried it. Sets KRB5_CONFIG (the client's view) and
// KRB5_KTNAME (the acceptor's keytab) for this process; restores neither (one realm per test
// program).
struct KdcOptions {
    bool shared_port = false;                 // UDP and TCP on one port
    std::optional<int> max_datagram_reply{};  // larger UDP replies become RESPONSE_TOO_BIG
};

class KdcFixture {
  public:
    explicit KdcFixture(KdcOptions options = {});
    ~KdcFixture();
    [[nodiscard]] const std::string& error() const { return error_; }
    [[nodiscard]] std::uint16_t udp_port() const { return udp_; }
    [[nodiscard]] std::uint16_t tcp_port() const { return tcp_; }
    // Points KRB5_CONFIG at a krb5.conf whose realm entry is `kdc_line` ("kdc = ..."), or
    // that lists no KDC for the realm when it is empty.
    void use_client_config(const std::string& kdc_line);
    [[nodiscard]] std::string log_tail() const;

  private:
    tolvarin::testing::TempDir dir_;
    std::uint16_t udp_ = 0, tcp_ = 0;
    std::unique_ptr<tolvarin::testing::PeerProcess> kdc_;
    std::string error_;
    int configs_ = 0;
};

// python3-kdcproxy (MS-KKDCP) under /usr/bin/python3's WSGI server on 127.0.0.1, forwarding
// the realm to the KDC's TCP port.
class KdcProxyFixture {
  public:
    explicit KdcProxyFixture(const KdcFixture& kdc);
    ~KdcProxyFixture();
    [[nodiscard]] const std::string& error() const { return error_; }
    [[nodiscard]] std::string url() const;
    [[nodiscard]] std::uint16_t port() const { return port_; }
    [[nodiscard]] std::string log() const;

  private:
    tolvarin::testing::TempDir dir_;
    std::uint16_t port_ = 0;
    std::unique_ptr<tolvarin::testing::PeerProcess> proxy_;
    std::string error_;
};

struct AcceptorOutcome {
    std::string error;             // empty when the exchange ran to its end
    std::string credentials_user;  // the user name the TSCredentials carried
    std::string credentials_password;
    bool client_sent_mic = false;
    bool client_mic_verified = false;
};

// What the acceptor adds to MIT's SPNEGO answer: nothing, its own mechListMIC (then it waits
// for the client's), or a corrupted one.
enum class ServerMic { None, Valid, Corrupt };

// One connection: X.224 confirm selecting `protocol` (0x2 HYBRID, 0x8 HYBRID_EX), TLS, the
// CredSSP exchange, then `early_result` when HYBRID_EX was selected.
class CredsspAcceptor {
  public:
    CredsspAcceptor(std::uint32_t protocol, std::uint32_t early_result,
                    ServerMic mic = ServerMic::None);
    ~CredsspAcceptor();
    [[nodiscard]] std::uint16_t port() const { return port_; }
    // Waits (bounded) for the connection to end.
    AcceptorOutcome outcome();

  private:
    void run(std::uint32_t protocol, std::uint32_t early_result, ServerMic mic);
    int listener_ = -1;
    std::uint16_t port_ = 0;
    AcceptorOutcome outcome_;
    std::thread thread_;
};

}  // namespace tessel::sspi::testing
