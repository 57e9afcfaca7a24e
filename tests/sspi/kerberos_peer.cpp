// The MIT KDC fixture and our CredSSP acceptor over MIT's GSS-API.
#include "sspi/kerberos_peer.hpp"

#include <arpa/inet.h>
#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "support/child_process.hpp"
#include "support/files.hpp"
#include "support/loopback.hpp"
#include "tessel/sspi/der.hpp"
#include "tessel/sspi/spnego.hpp"
#include "tessel/sspi/ts_request.hpp"

namespace tessel::sspi::testing {

namespace fs = std::filesystem;
using tolvarin::testing::ChildOptions;
using tolvarin::testing::ChildProcess;
using tolvarin::testing::read_file;

namespace {

// Runs the server side of a Kerberos login on loopback: a temporary MIT realm, an HTTP proxy that
// can stand in front of its KDC, and an acceptor that takes one connection through X.224, TLS and
// CredSSP. The realm's constructor leaves the client configuration and the service keytab in this
// process's environment, where the acceptor's GSS-API calls find them, so a realm has to be up
// before an acceptor receives a token. Set-up failures do not throw; they end as text that the
// owner must check before going on. The acceptor works on its own thread and shares its result
// only through a join.
void write_file(const fs::path& p, const std::string& text) {
    // The temporary stream is closed at the end of this statement, so a child process started next
    // reads the whole text.
    std::ofstream(p) << text;
}

// Searches fixed directories rather than PATH, because the sbin directories that hold the KDC
// tools are often absent from an ordinary user's PATH. The first hit wins.
std::optional<fs::path> find_program(const std::string& name) {
    for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
        const fs::path p = fs::path(dir) / name;
        if (fs::exists(p)) return p;
    }
    return std::nullopt;
}

}  // namespace

// The steps build on each other: programs, ports, configuration files, database, principals,
// keytab, KDC, and last the environment of this process. A failing step sets error_ and returns,
// so the later members keep their defaults and kdc_ may stay null.
KdcFixture::KdcFixture(KdcOptions options) {
    const auto kdb5_util = find_program("kdb5_util");
    const auto kadmin = find_program("kadmin.local");
    const auto krb5kdc = find_program("krb5kdc");
    if (!krb5kdc || !kdb5_util) {
        error_ = "krb5kdc or kdb5_util not found: install the Debian package krb5-kdc";
        return;
    }
    if (!kadmin) {
        error_ = "kadmin.local not found: install the Debian package krb5-admin-server";
        return;
    }
    const auto& d = dir_.path();
    udp_ = tolvarin::testing::free_port();
    // Starting from tcp_ == udp_ makes the shared case fall straight through. Otherwise ports are
    // drawn until they differ, since nothing is bound to the first one yet and the same number
    // could come back.
    tcp_ = udp_;
    while (!options.shared_port && tcp_ == udp_) tcp_ = tolvarin::testing::free_port();
    const std::string realm = REALM;
    // Without a limit the line is left out and krb5kdc keeps its own default. With 64 it reads
    // "kdc_max_dgram_reply_size = 64".
    const std::string dgram =
        options.max_datagram_reply
            ? " kdc_max_dgram_reply_size = " + std::to_string(*options.max_datagram_reply) + "\n"
            : "";
    // This has to exist before the database is created: the enctype list and the +preauth flag
    // take effect when a principal is added. With preauthentication required, the KDC itself
    // refuses a wrong password.
    write_file(
        d / "kdc.conf",
        "[kdcdefaults]\n" + dgram + " kdc_listen = 127.0.0.1:" + std::to_string(udp_) + "\n" +
            " kdc_tcp_listen = 127.0.0.1:" + std::to_string(tcp_) + "\n" + "[realms]\n " + realm +
            " = {\n" + "  database_name = " + (d / "principal").string() + "\n" +
            "  key_stash_file = " + (d / "stash").string() + "\n" + "  acl_file = " +
            (d / "kadm5.acl").string() + "\n" + "  kdc_listen = 127.0.0.1:" + std::to_string(udp_) +
            "\n" + "  kdc_tcp_listen = 127.0.0.1:" + std::to_string(tcp_) + "\n" +
            "  supported_enctypes = aes256-cts-hmac-sha1-96:normal\n"
            "  default_principal_flags = +preauth\n"
            " }\n"
            "[logging]\n kdc = FILE:" +
            (d / "kdc.log").string() + "\n");
    write_file(d / "kadm5.acl", "");
    // The KDC and its tools get a configuration of their own, so the files that
    // use_client_config() writes later change only the client's view.
    write_file(d / "krb5-kdc.conf", "[libdefaults]\n default_realm = " + realm +
                                        "\n dns_lookup_kdc = false\n dns_lookup_realm = false\n");
    // These go to the child processes alone; this process's environment stays untouched until the
    // KDC listens.
    const std::vector<std::string> env = {"KRB5_CONFIG=" + (d / "krb5-kdc.conf").string(),
                                          "KRB5_KDC_PROFILE=" + (d / "kdc.conf").string()};
    // True only for a child that exits with status 0 within 60 seconds; a timeout leaves rc empty
    // and counts as failure. Output is appended, so setup.log holds all steps up to the failing
    // one.
    auto run = [&](std::vector<std::string> argv) {
        ChildProcess p(ChildOptions{.argv = std::move(argv),
                                    .env_overrides = env,
                                    .output = d / "setup.log",
                                    .append = true});
        const auto rc = p.wait_exit(std::chrono::seconds(60));
        return rc && *rc == 0;
    };
    const std::string keytab = (d / "service.keytab").string();
    const std::string service = std::string("TERMSRV/") + SERVICE_HOST;
    // rdp_start names the service by the address it connects to.
    const std::string address_service = std::string("TERMSRV/") + SERVICE_ADDRESS;
    // The || chain stops at the first failure and keeps the order the tools need: the database
    // before the principals, both services before ktadd exports their keys. The -s option stashes
    // the master key, which lets krb5kdc start without asking for it. The user's key comes from
    // the password, the services' keys are random.
    if (!run({kdb5_util->string(), "create", "-s", "-r", realm, "-P", "master-pw-test"}) ||
        !run({kadmin->string(), "-r", realm, "-q",
              std::string("addprinc -pw ") + PASSWORD + " " + USER}) ||
        !run({kadmin->string(), "-r", realm, "-q", "addprinc -randkey " + service}) ||
        !run({kadmin->string(), "-r", realm, "-q", "addprinc -randkey " + address_service}) ||
        !run({kadmin->string(), "-r", realm, "-q",
              "ktadd -k " + keytab + " " + service + " " + address_service})) {
        error_ = "realm set-up failed: " + read_file(d / "setup.log");
        return;
    }
    // The -n option keeps krb5kdc in the foreground. Without it the daemon would detach and the
    // process held here would no longer be the KDC.
    kdc_ = std::make_unique<tolvarin::testing::PeerProcess>(
        std::vector<std::string>{krb5kdc->string(), "-n", "-r", realm}, d / "krb5kdc.out", env);
    if (!tolvarin::testing::wait_port(tcp_, std::chrono::seconds(20))) {
        error_ = "krb5kdc did not listen: " + log_tail();
        return;
    }
    ::setenv("KRB5_KTNAME", keytab.c_str(), 1);
    ::setenv("KRB5RCACHETYPE", "none", 1);
    // The client starts out with no KDC for the realm; a test that wants one from krb5.conf calls
    // this again with its own line.
    use_client_config("");
}

// kdc_ is null when the constructor gave up early. Stopping the process in the body, before any
// member is destroyed, means it ends while its directory still exists.
KdcFixture::~KdcFixture() {
    if (kdc_) kdc_->stop();
}

// Call this while no acceptor thread is running: setenv changes the environment of the whole
// process, and the GSS-API calls on that thread may read it.
void KdcFixture::use_client_config(const std::string& kdc_line) {
    // A new file each time: krb5 keeps a parsed profile per file name.
    const auto p = dir_.path() / ("krb5-" + std::to_string(++configs_) + ".conf");
    // With the DNS lookups off, a KDC can come only from this file or from the caller. Turning off
    // rdns and canonicalization keeps a service name as given, so "localhost" still matches the
    // TERMSRV/localhost key in the keytab.
    std::string text =
        "[libdefaults]\n dns_lookup_kdc = false\n dns_lookup_realm = false\n rdns = false\n"
        " dns_canonicalize_hostname = false\n";
    if (!kdc_line.empty())
        text += "[realms]\n " + std::string(REALM) + " = {\n  " + kdc_line + "\n }\n";
    write_file(p, text);
    ::setenv("KRB5_CONFIG", p.c_str(), 1);
}

// Cuts from the front of the joined text. As krb5kdc.out comes second, its end survives, and
// kdc.log gets what is left of the 3000 bytes.
std::string KdcFixture::log_tail() const {
    auto s = read_file(dir_.path() / "kdc.log") + read_file(dir_.path() / "krb5kdc.out");
    return s.size() > 3000 ? s.substr(s.size() - 3000) : s;
}

// Takes only the TCP port from the KDC, and only here, so that fixture must have come up without
// an error first; its port is still 0 if a program was not found.
KdcProxyFixture::KdcProxyFixture(const KdcFixture& kdc) {
    const auto& d = dir_.path();
    {
        // Importing the module in a process of its own turns a missing package into a clear
        // message at once, instead of a port that never opens.
        ChildProcess probe(ChildOptions{.argv = {"/usr/bin/python3", "-c", "import kdcproxy"}});
        const auto rc = probe.wait_exit(std::chrono::seconds(30));
        if (!rc || *rc != 0) {
            error_ = "kdcproxy not importable: install the Debian package python3-kdcproxy";
            return;
        }
    }
    port_ = tolvarin::testing::free_port();
    // The section name must be the realm, as kdcproxy picks the target by the realm in the
    // request. The kerberos+tcp scheme makes the last hop TCP.
    write_file(d / "kdcproxy.conf", "[global]\nuse_dns = false\n\n[" + std::string(REALM) +
                                        "]\nkerberos = kerberos+tcp://127.0.0.1:" +
                                        std::to_string(kdc.tcp_port()) + "\n");
    // Per-request logging is silenced, which leaves proxy.log to start-up errors and tracebacks.
    // The port arrives as the first argument.
    write_file(d / "serve.py",
               "import sys\n"
               "from wsgiref.simple_server import make_server, WSGIRequestHandler\n"
               "import kdcproxy\n"
               "class Quiet(WSGIRequestHandler):\n"
               "    def log_message(self, *args): pass\n"
               "make_server('127.0.0.1', int(sys.argv[1]), kdcproxy.Application(),\n"
               "            handler_class=Quiet).serve_forever()\n");
    proxy_ = std::make_unique<tolvarin::testing::PeerProcess>(
        std::vector<std::string>{"/usr/bin/python3", (d / "serve.py").string(),
                                 std::to_string(port_)},
        d / "proxy.log",
        std::vector<std::string>{"KDCPROXY_CONFIG=" + (d / "kdcproxy.conf").string()});
    if (!tolvarin::testing::wait_port(port_, std::chrono::seconds(20)))
        error_ = "kdcproxy did not listen: " + read_file(d / "proxy.log");
}

KdcProxyFixture::~KdcProxyFixture() {
    if (proxy_) proxy_->stop();
}

std::string KdcProxyFixture::log() const {
    return read_file(dir_.path() / "proxy.log");
}

std::string KdcProxyFixture::url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/KdcProxy";
}

namespace {

// SSL_read may return less than asked, for instance at a record boundary, so the loop goes on
// until n bytes are in. A result of zero or less covers a close, an error and the socket's receive
// timeout alike.
bool read_exact_ssl(SSL* ssl, std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const int r = SSL_read(ssl, p, static_cast<int>(n));
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// Used before TLS starts. It takes exactly n bytes from the socket, so a ClientHello that follows
// closely stays there for OpenSSL.
bool read_exact_fd(int fd, std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const auto r = ::recv(fd, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// Returns one complete DER element, header included, because decode_ts_request is handed the whole
// frame. The tag is not looked at here.
std::optional<std::vector<std::uint8_t>> read_der(SSL* ssl) {
    std::uint8_t head[2];
    if (!read_exact_ssl(ssl, head, 2)) return std::nullopt;
    std::vector<std::uint8_t> frame(head, head + 2);
    std::size_t len = head[1];
    // In the long form the low seven bits count the length bytes. For 30 82 01 0A, n is 2 and len
    // becomes 0x010A = 266, giving a frame of 4 + 266 = 270 bytes. A count of 0 would be the
    // indefinite form, which DER does not have; at most three bytes keeps the body below 16 MiB.
    if (head[1] & 0x80) {
        const std::size_t n = head[1] & 0x7f;
        if (n == 0 || n > 3) return std::nullopt;
        std::uint8_t l[3];
        if (!read_exact_ssl(ssl, l, n)) return std::nullopt;
        frame.insert(frame.end(), l, l + n);
        len = 0;
        for (std::size_t i = 0; i < n; ++i) len = (len << 8) | l[i];
    }
    // The offset is kept rather than a pointer, since resize may move the storage.
    const auto at = frame.size();
    frame.resize(at + len);
    if (!read_exact_ssl(ssl, frame.data() + at, len)) return std::nullopt;
    return frame;
}

// On this blocking socket, and without partial writes enabled, SSL_write sends the whole buffer or
// fails, so one comparison is enough.
bool write_ssl(SSL* ssl, const std::vector<std::uint8_t>& b) {
    return SSL_write(ssl, b.data(), static_cast<int>(b.size())) == static_cast<int>(b.size());
}

// Makes a copy, so the result stays valid after the GSS buffer is released or the storage behind
// it goes away.
std::vector<std::uint8_t> to_bytes(const gss_buffer_desc& b) {
    const auto* p = static_cast<const std::uint8_t*>(b.value);
    return std::vector<std::uint8_t>(p, p + b.length);
}

// SHA-256 over the text, a zero byte, the nonce and the public key. The zero byte is the text's
// terminator, which the CredSSP hash includes and a string_view does not. For the client's text
// that is 37 + 1 + 32 = 70 bytes before the key.
std::array<std::uint8_t, 32> binding(std::string_view text, const std::array<std::uint8_t, 32>& n,
                                     const std::vector<std::uint8_t>& key) {
    std::vector<std::uint8_t> data(text.begin(), text.end());
    data.push_back(0);
    data.insert(data.end(), n.begin(), n.end());
    data.insert(data.end(), key.begin(), key.end());
    std::array<std::uint8_t, 32> out{};
    SHA256(data.data(), data.size(), out.data());
    return out;
}

// MIT's NegTokenResp again, now asking for the client's MIC (accept-incomplete) and carrying
// the server's over the client's mechanism list.
std::vector<std::uint8_t> with_server_mic(const std::vector<std::uint8_t>& token, gss_ctx_id_t ctx,
                                          ServerMic mode) {
    // A token that does not parse, or a MIC that cannot be made, sends MIT's own token on
    // unchanged.
    auto resp = spnego::read_neg_token_resp(token);
    if (!resp) return token;
    // The MIC covers the encoded mechanism list, so these bytes must equal the list in the
    // client's first token; otherwise even the valid MIC would not verify there.
    auto types = spnego::krb5_mech_types();
    OM_uint32 minor = 0;
    gss_buffer_desc msg{types.size(), types.data()};
    gss_buffer_desc m{};
    if (GSS_ERROR(gss_get_mic(&minor, ctx, GSS_C_QOP_DEFAULT, &msg, &m))) return token;
    auto mic = to_bytes(m);
    gss_release_buffer(&minor, &m);
    // Flipping one bit leaves the length and the framing intact, so nothing but the verification
    // can fail.
    if (mode == ServerMic::Corrupt) mic.back() ^= 0x01;
    const std::vector<std::uint8_t> state = {0x01};
    // The fields are appended in tag order, A0 to A3, as the SEQUENCE requires. The mechanism and
    // the response token are carried over only if MIT's answer had them.
    std::vector<std::uint8_t> fields = der::tlv(0xA0, der::tlv(0x0A, state));
    auto add = [&](const std::vector<std::uint8_t>& f) {
        fields.insert(fields.end(), f.begin(), f.end());
    };
    if (resp->supported_mech) add(der::tlv(0xA1, der::tlv(0x06, *resp->supported_mech)));
    if (resp->response_token) add(der::tlv(0xA2, der::octets(*resp->response_token)));
    add(der::tlv(0xA3, der::octets(mic)));
    return der::tlv(0xA1, der::tlv(0x30, fields));
}

}  // namespace

// Listens before the thread starts, so port() is valid on return and a client that connects before
// accept() waits in the backlog. If listening fails, no thread is started and outcome() returns
// the error at once.
CredsspAcceptor::CredsspAcceptor(std::uint32_t protocol, std::uint32_t early_result,
                                 ServerMic mic) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Port 0 lets the kernel choose a free port, and getsockname writes that choice back into the
    // same structure.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        outcome_.error = "acceptor cannot listen";
        return;
    }
    port_ = ntohs(a.sin_port);
    // The thread uses this object's members, so it starts once they are set, and the destructor
    // joins it before they go.
    thread_ =
        std::thread([this, protocol, early_result, mic] { run(protocol, early_result, mic); });
}

CredsspAcceptor::~CredsspAcceptor() {
    // Shutting the listener down wakes a poll that no client has answered, so the join need not
    // last its full 30 seconds. The descriptor is closed only after the join, because the thread
    // may still be using it.
    if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
}

// The join makes the thread's writes visible, so outcome_ needs no lock. A second call finds
// nothing to join and returns the same result.
AcceptorOutcome CredsspAcceptor::outcome() {
    if (thread_.joinable()) thread_.join();
    return outcome_;
}

// Plays the server for one connection, in protocol order. Each failure writes its reason and
// returns, and the local guards then release whatever exists by that point.
void CredsspAcceptor::run(std::uint32_t protocol, std::uint32_t early_result, ServerMic mic) {
    auto& out = outcome_;
    pollfd pfd{listener_, POLLIN, 0};
    if (::poll(&pfd, 1, 30'000) != 1) {
        out.error = "no connection";
        return;
    }
    const int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) {
        out.error = "accept failed";
        return;
    }
    // Every single receive or send gives up after 30 seconds, so a silent client cannot hold up
    // the join for good.
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // Declared ahead of the TLS and GSS guards and therefore destroyed after them. SSL_free does
    // not close a descriptor given through SSL_set_fd, so this is its one close.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    // X.224 Connection Request in, Connection Confirm with the negotiation response out.
    std::uint8_t tpkt[4];
    if (!read_exact_fd(fd, tpkt, 4)) {
        out.error = "no connection request";
        return;
    }
    // The TPKT length is big-endian and counts its own four bytes: 00 2B is 43, which leaves 39 to
    // read.
    std::vector<std::uint8_t> rest(static_cast<std::size_t>(((tpkt[2] << 8) | tpkt[3]) - 4));
    if (!read_exact_fd(fd, rest.data(), rest.size())) {
        out.error = "short connection request";
        return;
    }
    std::vector<std::uint8_t> cc = {0x03, 0x00, 0x00, 0x13, 0x0e, 0xd0, 0x00, 0x00,
                                    0x12, 0x34, 0x00, 0x02, 0x00, 0x08, 0x00};
    // The selected protocol is little-endian, so 0x8 becomes 08 00 00 00. These four bytes bring
    // the 15 above to the 19 (0x13) announced in the header.
    for (int i = 0; i < 4; ++i) cc.push_back(static_cast<std::uint8_t>(protocol >> (8 * i)));
    if (::send(fd, cc.data(), cc.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(cc.size())) {
        out.error = "cannot confirm";
        return;
    }

    // TLS with a fresh self-signed certificate.
    EVP_PKEY* pkey = EVP_RSA_gen(2048);
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Starting the validity a minute in the past leaves room for rounding between the two ends.
    // The signature covers every field, so signing has to come last.
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, pkey);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(SERVICE_HOST), -1, -1, 0);
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    X509_sign(cert, pkey, EVP_sha256());
    unsigned char* keyder = nullptr;
    // This yields the bare RSA key structure without the algorithm identifier around it, the form
    // both binding hashes use. A negative length from a failed encoding becomes an empty key.
    const int keylen = i2d_PublicKey(pkey, &keyder);
    const std::vector<std::uint8_t> public_key(keyder, keyder + std::max(keylen, 0));
    OPENSSL_free(keyder);
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx, cert);
    SSL_CTX_use_PrivateKey(ctx, pkey);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    struct SslFree {
        SSL* ssl;
        SSL_CTX* ctx;
        X509* cert;
        EVP_PKEY* pkey;
        ~SslFree() {
            SSL_free(ssl);
            SSL_CTX_free(ctx);
            X509_free(cert);
            EVP_PKEY_free(pkey);
        }
    } ssl_free{ssl, ctx, cert, pkey};
    if (SSL_accept(ssl) != 1) {
        out.error = "TLS accept failed";
        return;
    }

    OM_uint32 minor = 0;
    gss_ctx_id_t gctx = GSS_C_NO_CONTEXT;
    // Holds the address of the handle, not its value, because gss_accept_sec_context fills it in
    // later.
    struct GssFree {
        gss_ctx_id_t* c;
        ~GssFree() {
            OM_uint32 m = 0;
            if (*c != GSS_C_NO_CONTEXT) gss_delete_sec_context(&m, c, nullptr);
        }
    } gss_free{&gctx};
    // Two flags gate the exchange: complete means the GSS context is established and can verify or
    // unseal, and proved means the client's key proof matched, which credentials need.
    bool complete = false;
    std::array<std::uint8_t, 32> nonce{};
    bool proved = false;
    // Each round reads one TSRequest and answers it. With a context that completes on the first
    // token, a login takes a token, a key proof and the credentials; the limit ends an exchange
    // that never gets there.
    for (int round = 0; round < 8; ++round) {
        auto frame = read_der(ssl);
        if (!frame) {
            out.error = "client closed the exchange";
            return;
        }
        auto req = decode_ts_request(*frame);
        if (!req) {
            out.error = "bad TSRequest: " + req.error().to_string();
            return;
        }
        tessel::async::TsRequest reply;
        reply.version = 6;
        if (req->nego_token) {
            // Once the context is established, a further token is not fed to
            // gss_accept_sec_context again; it is read as the client's closing SPNEGO message, and
            // its MIC is checked over the same mechanism list.
            if (complete) {
                out.client_sent_mic = true;
                auto resp = spnego::read_neg_token_resp(*req->nego_token);
                if (resp && resp->mech_list_mic) {
                    auto types = spnego::krb5_mech_types();
                    gss_buffer_desc msg{types.size(), types.data()};
                    gss_buffer_desc m{resp->mech_list_mic->size(), resp->mech_list_mic->data()};
                    out.client_mic_verified =
                        !GSS_ERROR(gss_verify_mic(&minor, gctx, &msg, &m, nullptr));
                }
            } else {
                gss_buffer_desc in{req->nego_token->size(), req->nego_token->data()};
                gss_buffer_desc token{};
                // With no credential named, MIT takes the acceptor's keys from the keytab in
                // KRB5_KTNAME, so a ticket for either TERMSRV name works.
                const auto major = gss_accept_sec_context(
                    &minor, &gctx, GSS_C_NO_CREDENTIAL, &in, GSS_C_NO_CHANNEL_BINDINGS, nullptr,
                    nullptr, &token, nullptr, nullptr, nullptr);
                // Copied before the release and before the error check, so a token produced along
                // with a failure still travels with the error code.
                if (token.length) reply.nego_token = to_bytes(token);
                gss_release_buffer(&minor, &token);
                if (GSS_ERROR(major)) {
                    out.error =
                        "accept failed: " + std::to_string(major) + "/" + std::to_string(minor);
                    // As a Windows server does: the failure goes back in errorCode.
                    reply.error_code = 0x8009030C;
                    (void)write_ssl(ssl, encode_ts_request(reply));
                    return;
                }
                complete = major == GSS_S_COMPLETE;
                // Replacing the answer waits for completion, as the MIC needs the context's keys.
                // The new token asks for one more message, which arrives in the branch above.
                if (complete && mic != ServerMic::None && reply.nego_token)
                    reply.nego_token = with_server_mic(*reply.nego_token, gctx, mic);
            }
        }
        // Checked after the token is handled, so a proof in the same TSRequest as the client's
        // last token is accepted too.
        if (req->pub_key_auth && complete && !proved) {
            std::vector<std::uint8_t> sealed = *req->pub_key_auth;
            // The STREAM buffer is the entire sealed message. It is decrypted in place and the
            // DATA buffer then points into it, so sealed has to be a writable copy that lives
            // until the plaintext is copied out.
            gss_iov_buffer_desc iov[2]{};
            iov[0].type = GSS_IOV_BUFFER_TYPE_STREAM;
            iov[0].buffer = {sealed.size(), sealed.data()};
            iov[1].type = GSS_IOV_BUFFER_TYPE_DATA;
            if (GSS_ERROR(gss_unwrap_iov(&minor, gctx, nullptr, nullptr, iov, 2))) {
                out.error = "client proof does not unseal";
                return;
            }
            const auto got = to_bytes(iov[1].buffer);
            if (!req->client_nonce) {
                out.error = "no client nonce";
                return;
            }
            nonce = *req->client_nonce;
            // The hashes agree only if the client used the nonce it sent and the public key of
            // this very certificate, which ties the Kerberos login to this TLS session.
            const auto want = binding("CredSSP Client-To-Server Binding Hash", nonce, public_key);
            if (got != std::vector<std::uint8_t>(want.begin(), want.end())) {
                out.error = "client proof is wrong";
                return;
            }
            auto answer = binding("CredSSP Server-To-Client Binding Hash", nonce, public_key);
            // The library allocates the header and padding and encrypts answer in place. The array
            // order is the order on the wire, so joining the three buffers gives a message the
            // other side can unwrap as one stream.
            gss_iov_buffer_desc w[3]{};
            w[0].type = GSS_IOV_BUFFER_TYPE_HEADER | GSS_IOV_BUFFER_FLAG_ALLOCATE;
            w[1].type = GSS_IOV_BUFFER_TYPE_DATA;
            w[1].buffer = {answer.size(), answer.data()};
            w[2].type = GSS_IOV_BUFFER_TYPE_PADDING | GSS_IOV_BUFFER_FLAG_ALLOCATE;
            if (GSS_ERROR(gss_wrap_iov(&minor, gctx, 1, GSS_C_QOP_DEFAULT, nullptr, w, 3))) {
                out.error = "cannot seal the answer";
                return;
            }
            std::vector<std::uint8_t> body;
            for (const auto& b : w) {
                const auto bytes = to_bytes(b.buffer);
                body.insert(body.end(), bytes.begin(), bytes.end());
            }
            // Frees only what the library allocated, not answer, and must follow the copy into
            // body.
            gss_release_iov_buffer(&minor, w, 3);
            reply.pub_key_auth = std::move(body);
            proved = true;
        } else if (req->auth_info) {
            if (!proved) {
                out.error = "credentials before the key proof";
                return;
            }
            std::vector<std::uint8_t> sealed = *req->auth_info;
            gss_iov_buffer_desc iov[2]{};
            iov[0].type = GSS_IOV_BUFFER_TYPE_STREAM;
            iov[0].buffer = {sealed.size(), sealed.data()};
            iov[1].type = GSS_IOV_BUFFER_TYPE_DATA;
            if (GSS_ERROR(gss_unwrap_iov(&minor, gctx, nullptr, nullptr, iov, 2))) {
                out.error = "credentials do not unseal";
                return;
            }
            // TSPasswordCreds holds UTF-16LE texts; the test looks for them.
            const auto creds = to_bytes(iov[1].buffer);
            // Searches the plaintext instead of parsing it. Each ASCII character becomes itself
            // and a zero byte, so "al" is looked for as 61 00 6C 00. A text that is not found
            // leaves its outcome field empty.
            auto holds = [&](std::string_view text) {
                std::vector<std::uint8_t> u;
                for (char ch : text) u.insert(u.end(), {static_cast<std::uint8_t>(ch), 0});
                return std::search(creds.begin(), creds.end(), u.begin(), u.end()) != creds.end();
            };
            out.credentials_user = holds(USER) ? USER : "";
            out.credentials_password = holds(PASSWORD) ? PASSWORD : "";
            // The early result goes out as four bare little-endian bytes, not inside a TSRequest:
            // 5 is sent as 05 00 00 00. With plain HYBRID nothing follows the credentials.
            if (protocol & 0x8) {
                std::vector<std::uint8_t> r;
                for (int i = 0; i < 4; ++i)
                    r.push_back(static_cast<std::uint8_t>(early_result >> (8 * i)));
                (void)write_ssl(ssl, r);
            }
            // The credentials get no TSRequest in reply. Returning here with error still empty is
            // what marks the exchange as finished.
            SSL_shutdown(ssl);
            return;
        }
        if (!write_ssl(ssl, encode_ts_request(reply))) {
            out.error = "cannot answer";
            return;
        }
    }
    out.error = "too many rounds";
}

}  // namespace tessel::sspi::testing
