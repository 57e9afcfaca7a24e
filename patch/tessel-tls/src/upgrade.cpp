// TLS over an AsyncStream through OpenSSL memory BIOs: OpenSSL never touches a socket; the
// bytes it wants to send are moved to the inner stream, and the bytes read from the inner
// stream are fed to it.
#include "tessel/tls/upgrade.hpp"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>

#include "tessel/tls/known_hosts.hpp"

namespace tessel::tls {

namespace {

using stream::IoError;
using stream::IoKind;
using stream::IoResult;

// Bytes moved from the inner stream to OpenSSL per read: one TLS record and its overhead.
constexpr std::size_t READ_CHUNK = 16 * 1024 + 512;

struct SslCtxFree {
    void operator()(SSL_CTX* c) const noexcept { SSL_CTX_free(c); }
};
struct SslFree {
    void operator()(SSL* s) const noexcept { SSL_free(s); }
};
struct X509Free {
    void operator()(X509* x) const noexcept { X509_free(x); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// The queued OpenSSL errors as one text, the queue emptied.
std::string openssl_errors() {
    std::string out;
    while (const unsigned long e = ERR_get_error()) {
        std::array<char, 256> buf{};
        ERR_error_string_n(e, buf.data(), buf.size());
        if (!out.empty()) out += "; ";
        out += buf.data();
    }
    return out.empty() ? "TLS failure" : out;
}

IoError tls_error(std::string_view what) {
    return IoError(IoKind::InvalidData, std::string(what) + ": " + openssl_errors());
}

class TlsStream final : public stream::AsyncStream {
  public:
    TlsStream(std::unique_ptr<stream::AsyncStream> inner, SslCtxPtr ctx, SslPtr ssl)
        : inner_(std::move(inner)), ctx_(std::move(ctx)), ssl_(std::move(ssl)) {}

    SSL* ssl() noexcept { return ssl_.get(); }

    boost::asio::awaitable<IoResult<void>> handshake() {
        for (;;) {
            ERR_clear_error();
            const int r = SSL_do_handshake(ssl_.get());
            if (auto w = co_await push(); !w) co_return std::unexpected(std::move(w).error());
            if (r == 1) co_return IoResult<void>{};
            const int err = SSL_get_error(ssl_.get(), r);
            if (err != SSL_ERROR_WANT_READ) co_return std::unexpected(tls_error("TLS handshake"));
            auto n = co_await pull();
            if (!n) co_return std::unexpected(std::move(n).error());
            if (*n == 0) {
                co_return std::unexpected(
                    IoError(IoKind::UnexpectedEof, "connection closed during the TLS handshake"));
            }
        }
    }

    boost::asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> into) override {
        if (into.empty()) co_return std::size_t{0};
        for (;;) {
            if (failed_) co_return std::unexpected(failed_error());
            ERR_clear_error();
            std::size_t got = 0;
            if (SSL_read_ex(ssl_.get(), into.data(), into.size(), &got) == 1) co_return got;
            const int err = SSL_get_error(ssl_.get(), 0);
            if (err == SSL_ERROR_ZERO_RETURN) co_return std::size_t{0};
            if (err != SSL_ERROR_WANT_READ) {
                failed_ = true;
                failed_text_ = "TLS read: " + openssl_errors();
                co_return std::unexpected(failed_error());
            }
            auto n = co_await pull();
            if (!n) co_return std::unexpected(std::move(n).error());
            if (*n == 0) co_return std::size_t{0};
        }
    }

    boost::asio::awaitable<IoResult<std::size_t>> write_some(
        std::span<const std::uint8_t> bytes) override {
        if (failed_) co_return std::unexpected(failed_error());
        if (bytes.empty()) co_return std::size_t{0};
        ERR_clear_error();
        std::size_t put = 0;
        // The memory BIO takes everything, so one call encrypts the whole span.
        if (SSL_write_ex(ssl_.get(), bytes.data(), bytes.size(), &put) != 1) {
            failed_ = true;
            failed_text_ = "TLS write: " + openssl_errors();
            co_return std::unexpected(failed_error());
        }
        if (auto w = co_await push(); !w) co_return std::unexpected(std::move(w).error());
        co_return put;
    }

    boost::asio::awaitable<IoResult<void>> flush() override {
        if (failed_) co_return std::unexpected(failed_error());
        if (auto w = co_await push(); !w) co_return std::unexpected(std::move(w).error());
        co_return co_await inner_->flush();
    }

    boost::asio::awaitable<IoResult<void>> shutdown() override {
        ERR_clear_error();
        SSL_shutdown(ssl_.get());
        if (auto w = co_await push(); !w) co_return std::unexpected(std::move(w).error());
        co_return co_await inner_->shutdown();
    }

    boost::asio::any_io_executor get_executor() override { return inner_->get_executor(); }

  private:
    IoError failed_error() const { return IoError(IoKind::InvalidData, failed_text_); }

    // Everything OpenSSL has queued for the peer, to the inner stream.
    boost::asio::awaitable<IoResult<void>> push() {
        BIO* wbio = SSL_get_wbio(ssl_.get());
        std::array<std::uint8_t, READ_CHUNK> buf;
        while (BIO_ctrl_pending(wbio) > 0) {
            const int n = BIO_read(wbio, buf.data(), static_cast<int>(buf.size()));
            if (n <= 0) break;
            auto w = co_await stream::write_all(*inner_, {buf.data(), static_cast<std::size_t>(n)});
            if (!w) co_return std::unexpected(std::move(w).error());
        }
        co_return IoResult<void>{};
    }

    // One read of the inner stream, fed to OpenSSL; 0 at its end.
    boost::asio::awaitable<IoResult<std::size_t>> pull() {
        auto n = co_await inner_->read_some(in_);
        if (!n) co_return std::unexpected(std::move(n).error());
        if (*n > 0) BIO_write(SSL_get_rbio(ssl_.get()), in_.data(), static_cast<int>(*n));
        co_return *n;
    }

    std::unique_ptr<stream::AsyncStream> inner_;
    SslCtxPtr ctx_;
    SslPtr ssl_;
    std::array<std::uint8_t, READ_CHUNK> in_{};
    bool failed_ = false;
    std::string failed_text_;
};

bool is_ip(const std::string& host) {
    std::array<unsigned char, 16> buf{};
    return ::inet_pton(AF_INET, host.c_str(), buf.data()) == 1 ||
           ::inet_pton(AF_INET6, host.c_str(), buf.data()) == 1;
}

std::vector<std::uint8_t> spki_der(X509* cert) {
    const int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), nullptr);
    if (len <= 0) return {};
    std::vector<std::uint8_t> out(static_cast<std::size_t>(len));
    unsigned char* p = out.data();
    i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &p);
    return out;
}

}  // namespace

std::string KeyChanged::to_string() const {
    return "server key for " + host + ":" + std::to_string(port) + " changed (known " + known +
           ", presented " + presented + "); remove its line in " + file +
           " if the change is expected";
}

std::string to_string(const UpgradeError& e) {
    if (const auto* io = std::get_if<stream::IoError>(&e)) return io->to_string();
    return std::get<KeyChanged>(e).to_string();
}

boost::asio::awaitable<std::expected<Upgraded, UpgradeError>> upgrade(
    std::unique_ptr<stream::AsyncStream> inner, UpgradeOptions options) {
    using Result = std::expected<Upgraded, UpgradeError>;
    SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) co_return Result(std::unexpect, tls_error("TLS context"));
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    // The chain is checked after the handshake, so that an unknown certificate can still be
    // pinned; the handshake itself never stops at verification.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_default_verify_paths(ctx.get());
    // RDP servers close the TCP connection without a close_notify.
    SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    SslPtr ssl(SSL_new(ctx.get()));
    if (!ssl) co_return Result(std::unexpect, tls_error("TLS session"));
    SSL_set_connect_state(ssl.get());
    SSL_set_bio(ssl.get(), BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
    // The name to verify against; no server name indication is sent (none is set).
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
    if (is_ip(options.host)) {
        X509_VERIFY_PARAM_set1_ip_asc(param, options.host.c_str());
    } else {
        X509_VERIFY_PARAM_set1_host(param, options.host.c_str(), 0);
    }

    auto tls = std::make_unique<TlsStream>(std::move(inner), std::move(ctx), std::move(ssl));
    if (auto h = co_await tls->handshake(); !h)
        co_return Result(std::unexpect, std::move(h).error());
    if (auto f = co_await tls->flush(); !f) co_return Result(std::unexpect, std::move(f).error());

    X509Ptr cert(SSL_get1_peer_certificate(tls->ssl()));
    if (!cert)
        co_return Result(std::unexpect,
                         IoError(IoKind::InvalidData, "peer certificate is missing"));
    const int der_len = i2d_X509(cert.get(), nullptr);
    if (der_len <= 0) co_return Result(std::unexpect, tls_error("peer certificate"));
    std::vector<std::uint8_t> der(static_cast<std::size_t>(der_len));
    unsigned char* p = der.data();
    i2d_X509(cert.get(), &p);

    Trust trust = Trust::SystemStore;
    if (SSL_get_verify_result(tls->ssl()) != X509_V_OK) {
        const KnownHosts known(options.known_hosts);
        const auto name = known_host_name(options.host, options.port);
        const auto presented = key_fingerprint(spki_der(cert.get()));
        auto pinned = known.lookup(name);
        if (!pinned) co_return Result(std::unexpect, IoError(IoKind::Other, pinned.error()));
        if (!*pinned) {
            if (auto w = known.pin(name, presented); !w) {
                co_return Result(std::unexpect, IoError(IoKind::Other, w.error()));
            }
            trust = Trust::FirstUse;
        } else if (**pinned != presented) {
            co_return Result(std::unexpect, KeyChanged{options.host, options.port, **pinned,
                                                       presented, options.known_hosts.string()});
        } else {
            trust = Trust::Pinned;
        }
    }
    co_return Upgraded{std::move(tls), std::move(der), trust};
}

std::optional<std::vector<std::uint8_t>> server_public_key(
    std::span<const std::uint8_t> certificate_der) {
    const unsigned char* p = certificate_der.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(certificate_der.size())));
    if (!cert) return std::nullopt;
    const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(cert.get());
    if (!bits) return std::nullopt;
    // Unused trailing bits mean the key is not a whole number of bytes.
    if ((bits->flags & ASN1_STRING_FLAG_BITS_LEFT) && (bits->flags & 0x07) != 0) {
        return std::nullopt;
    }
    return std::vector<std::uint8_t>(bits->data, bits->data + bits->length);
}

}  // namespace tessel::tls
