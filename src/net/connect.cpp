#include "net/connect.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <mutex>

#include <fmt/format.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/secret_string.hpp"
#include "pure/base64.hpp"
#include "pure/blake3.hpp"
#include "pure/secret_bytes.hpp"

namespace tolvarin::net {

namespace asio = boost::asio;
using boost::system::error_code;
using Kind = ConnectError::Kind;

namespace {

constexpr std::string_view kTarget = "tolvarin_desktop_lib::conn::ssh::transport";
constexpr auto kProxyConnectLimit = std::chrono::seconds(10);
constexpr auto kAttemptLimit = std::chrono::seconds(10);

asio::awaitable<std::size_t> read_some(TransportStream& s, asio::mutable_buffer b, error_code& ec) {
    if (auto* t = std::get_if<tcp::socket>(&s)) {
        co_return co_await t->async_read_some(b, asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return co_await std::get<1>(s)->async_read_some(
        b, asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> write_all(TransportStream& s, asio::const_buffer b, error_code& ec) {
    if (auto* t = std::get_if<tcp::socket>(&s)) {
        co_await asio::async_write(*t, b, asio::redirect_error(asio::use_awaitable, ec));
    } else {
        co_await asio::async_write(*std::get<1>(s), b,
                                   asio::redirect_error(asio::use_awaitable, ec));
    }
}

std::string io_text(std::string_view context, const error_code& ec) {
    if (ec == asio::error::eof) return fmt::format("{}: early eof", context);
    return fmt::format("{}: {}", context, ec.message());
}

// One byte per read: nothing after the answer is taken from the stream.
asio::awaitable<std::expected<char, std::string>> read_byte(TransportStream& s,
                                                            std::string_view context) {
    char c = 0;
    error_code ec;
    std::size_t n = co_await read_some(s, asio::buffer(&c, 1), ec);
    if (ec) co_return std::unexpected(io_text(context, ec));
    if (n == 0) co_return std::unexpected(io_text(context, asio::error::eof));
    co_return c;
}

asio::awaitable<std::expected<void, std::string>> discard(TransportStream& s, std::uint64_t n,
                                                          std::string_view context) {
    char buf[4096];
    while (n > 0) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n, sizeof buf));
        error_code ec;
        std::size_t got = co_await read_some(s, asio::buffer(buf, want), ec);
        if (ec) co_return std::unexpected(io_text(context, ec));
        if (got == 0) co_return std::unexpected(io_text(context, asio::error::eof));
        n -= got;
    }
    co_return std::expected<void, std::string>{};
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

template <class T>
std::optional<T> parse_unsigned(std::string_view s, int base = 10) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    T v{};
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

bool is_ipv6(std::string_view host) {
    error_code ec;
    auto a = asio::ip::make_address(std::string(host), ec);
    return !ec && a.is_v6();
}

std::string strip_brackets(std::string_view h) {
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']')
        return std::string(h.substr(1, h.size() - 2));
    return std::string(h);
}

std::shared_ptr<asio::ssl::context> tls_client_config() {
    static std::mutex mutex;
    static std::shared_ptr<asio::ssl::context> config;
    std::lock_guard lock(mutex);
    if (!config) {
        auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
        // SSL_CERT_FILE and SSL_CERT_DIR are honoured by OpenSSL's default paths.
        error_code ec;
        ctx->set_default_verify_paths(ec);
        if (ec) return nullptr;
        ctx->set_verify_mode(asio::ssl::verify_peer);
        config = std::move(ctx);
    }
    return config;
}

bool valid_dns_name(std::string_view h) {
    if (h.empty() || h.size() > 253) return false;
    std::size_t label = 0;
    for (char c : h) {
        if (c == '.') {
            if (label == 0) return false;
            label = 0;
            continue;
        }
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
        if (++label > 63) return false;
    }
    return true;
}

asio::awaitable<std::expected<TransportStream, ConnectError>> tls_to_proxy(
    tcp::socket socket, const ResolvedProxy& proxy, std::string display) {
    auto ctx = tls_client_config();
    if (!ctx) {
        co_return std::unexpected(ConnectError::make(
            Kind::Proxy,
            "failed to load system root certificates (1 error(s), first: default verify paths)"));
    }
    const std::string host = strip_brackets(proxy.host);
    error_code ec;
    auto ip = asio::ip::make_address(host, ec);
    const bool is_ip = !ec;
    if (!is_ip && !valid_dns_name(host)) {
        co_return std::unexpected(
            ConnectError::make(Kind::Proxy, fmt::format("invalid proxy hostname: {}", host)));
    }
    auto tls = std::make_unique<TlsStream>(std::move(socket), *ctx);
    if (!is_ip) SSL_set_tlsext_host_name(tls->native_handle(), host.c_str());
    tls->set_verify_callback(asio::ssl::host_name_verification(host));
    error_code hs;
    co_await tls->async_handshake(asio::ssl::stream_base::client,
                                  asio::redirect_error(asio::use_awaitable, hs));
    if (hs) {
        co_return std::unexpected(ConnectError::caused(
            Kind::Proxy, fmt::format("tls to proxy {}", display), core::ErrorSource(hs.message())));
    }
    (void)ip;
    co_return TransportStream(std::move(tls));
}

asio::awaitable<std::expected<ConnectedTransport, ConnectError>> proxy_route(
    const ResolvedProxy& proxy, ConnectTarget target) {
    ConnectTarget addr{proxy.host, proxy.port};
    const std::string display = addr.display();
    auto connect_op = connect_nodelay(addr);
    auto attempt = co_await runtime::with_timeout(std::move(connect_op), kProxyConnectLimit);
    std::optional<ConnectError> failure;
    if (!attempt) {
        TLOG_WARN(kTarget, "proxy {} connect timed out after {}s", display, 10);
        failure = ConnectError::make(Kind::Proxy, fmt::format("proxy {} connect timeout", display));
    } else if (!*attempt) {
        failure = ConnectError::caused(Kind::Proxy, fmt::format("proxy {}", display),
                                       core::ErrorSource(attempt->error().message()));
    }
    if (failure) {
        TLOG_WARN(kTarget, "proxy {} unreachable (no fallback): {}", display, failure->to_string());
        co_return std::unexpected(std::move(*failure));
    }
    tcp::socket socket = std::move(**attempt);
    error_code ec;
    auto local = socket.local_endpoint(ec);
    if (ec) co_return std::unexpected(io_context("get local addr", ec));
    TransportStream stream(std::move(socket));
    if (proxy.kind == ResolvedProxy::Kind::Http && proxy.tls) {
        auto tls = co_await tls_to_proxy(std::move(std::get<tcp::socket>(stream)), proxy, display);
        if (!tls) co_return core::fail(std::move(tls));
        stream = std::move(*tls);
    }
    auto via = co_await connect_via_proxy(stream, target, proxy);
    if (!via) co_return core::fail(std::move(via));
    co_return ConnectedTransport{std::move(stream), local};
}

asio::awaitable<std::expected<ConnectedTransport, ConnectError>> connect_route(
    const ResolvedProxy* proxy, ConnectTarget target) {
    if (!proxy) {
        auto s = co_await connect_nodelay(target);
        if (!s) co_return std::unexpected(connect_error(s.error(), "tcp connect"));
        error_code ec;
        auto local = s->local_endpoint(ec);
        if (ec) co_return std::unexpected(io_context("get local addr", ec));
        co_return ConnectedTransport{TransportStream(std::move(*s)), local};
    }
    co_return co_await proxy_route(*proxy, std::move(target));
}

// Bridges a TLS stream to a local socket until either side ends.
asio::awaitable<void> copy_tls_to_local(TlsStream& tls,
                                        asio::local::stream_protocol::socket& local) {
    std::vector<char> buf(32768);
    for (;;) {
        error_code ec;
        std::size_t n = co_await tls.async_read_some(asio::buffer(buf),
                                                     asio::redirect_error(asio::use_awaitable, ec));
        if (ec || n == 0) break;
        co_await asio::async_write(local, asio::buffer(buf.data(), n),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
    }
    error_code ignored;
    local.shutdown(asio::socket_base::shutdown_send, ignored);
}

asio::awaitable<void> copy_local_to_tls(asio::local::stream_protocol::socket& local,
                                        TlsStream& tls) {
    std::vector<char> buf(32768);
    for (;;) {
        error_code ec;
        std::size_t n = co_await local.async_read_some(
            asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        if (ec || n == 0) break;
        co_await asio::async_write(tls, asio::buffer(buf.data(), n),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
    }
}

asio::awaitable<void> tls_bridge(std::unique_ptr<TlsStream> tls,
                                 asio::local::stream_protocol::socket local) {
    using namespace asio::experimental::awaitable_operators;
    co_await (copy_tls_to_local(*tls, local) || copy_local_to_tls(local, *tls));
}

}  // namespace

std::string ConnectTarget::display() const {
    return fmt::format("{}:{}", host, port);
}

asio::awaitable<std::expected<tcp::socket, error_code>> connect_nodelay(ConnectTarget target) {
    auto ex = co_await asio::this_coro::executor;
    tcp::resolver resolver(ex);
    error_code ec;
    const std::string service = std::to_string(target.port);
    auto results = co_await resolver.async_resolve(target.host, service,
                                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(ec);
    if (results.empty()) co_return std::unexpected(asio::error::host_not_found);
    tcp::socket socket(ex);
    co_await asio::async_connect(socket, results, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(ec);
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    co_return std::move(socket);
}

asio::awaitable<std::expected<ConnectedTransport, ConnectError>> tcp_connect(
    const ResolvedProxy* proxy, ConnectTarget target, bool& direct_fallback_flag,
    bool allow_direct_fallback) {
    (void)direct_fallback_flag;
    (void)allow_direct_fallback;  // there is no direct fallback
    if (proxy && proxy->kind == ResolvedProxy::Kind::Socks5 && !proxy->remote_dns) {
        error_code ec;
        (void)asio::ip::make_address(target.host, ec);
        if (ec) {
            tcp::resolver resolver(co_await asio::this_coro::executor);
            error_code rec;
            const std::string service = std::to_string(target.port);
            auto results = co_await resolver.async_resolve(
                target.host, service, asio::redirect_error(asio::use_awaitable, rec));
            if (rec) {
                co_return std::unexpected(ConnectError::caused(
                    Kind::Connect, fmt::format("local resolve `{}` failed", target.host),
                    core::ErrorSource(rec.message())));
            }
            if (results.empty()) {
                co_return std::unexpected(ConnectError::make(
                    Kind::Connect,
                    fmt::format("local resolve `{}` returned no addresses", target.host)));
            }
            std::optional<ConnectError> last;
            for (const auto& entry : results) {
                const std::string ip = entry.endpoint().address().to_string();
                ConnectTarget one{ip, target.port};
                auto route_op = connect_route(proxy, one);
                auto r = co_await runtime::with_timeout(std::move(route_op), kAttemptLimit);
                if (!r) {
                    std::string text = fmt::format("ip {} attempt timed out after {}s", ip, 10);
                    TLOG_WARN(kTarget, "socks5 local-dns: {}", text);
                    last = ConnectError::make(Kind::ConnectTimeout, std::move(text));
                    continue;
                }
                if (*r) co_return std::move(**r);
                TLOG_WARN(kTarget, "socks5 local-dns: ip {} attempt failed: {}", ip,
                          r->error().to_string());
                last = std::move(r->error());
            }
            co_return std::unexpected(std::move(*last));
        }
    }
    co_return co_await connect_route(proxy, std::move(target));
}

asio::awaitable<std::expected<void, std::string>> http_connect(TransportStream& stream,
                                                               const ConnectTarget& target,
                                                               const ResolvedProxy& proxy) {
    using R = std::expected<void, std::string>;
    const std::string authority =
        is_ipv6(target.host) ? fmt::format("[{}]:{}", target.host, target.port) : target.display();
    // Every text that holds the password is sized before it is filled and wiped when dropped.
    core::SecretString credentials;
    if (proxy.user) {
        const std::string_view password =
            proxy.password ? proxy.password->view() : std::string_view();
        std::string pair;
        pair.reserve(proxy.user->size() + 1 + password.size());
        pair.append(*proxy.user).append(":").append(password);
        const core::SecretString user_pass(std::move(pair));
        const core::SecretString encoded(util::base64_encode(user_pass.view()));
        constexpr std::string_view kHeader = "Proxy-Authorization: Basic ";
        std::string line;
        line.reserve(kHeader.size() + encoded.size() + 2);
        line.append(kHeader).append(encoded.view()).append("\r\n");
        credentials = core::SecretString(std::move(line));
    }
    const core::SecretString request(fmt::format("CONNECT {} HTTP/1.1\r\nHost: {}\r\n{}\r\n",
                                                 authority, authority, credentials.view()));
    error_code ec;
    co_await write_all(stream, asio::buffer(request.data(), request.size()), ec);
    if (ec) co_return std::unexpected(io_text("write CONNECT request", ec));

    std::string head;
    head.reserve(256);
    for (;;) {
        auto c = co_await read_byte(stream, "read CONNECT response");
        if (!c) co_return std::unexpected(c.error());
        head.push_back(*c);
        if (head.ends_with("\r\n\r\n")) break;
        if (head.size() > 65536)
            co_return std::unexpected(std::string("CONNECT response header too large"));
    }
    std::string_view text(head);
    std::string_view status_line = text.substr(0, text.find('\n'));
    if (status_line.ends_with('\r')) status_line.remove_suffix(1);
    {
        std::string_view rest = trim(status_line);
        auto sp = rest.find_first_of(" \t");
        std::optional<std::uint16_t> code;
        if (!rest.empty() && sp != std::string_view::npos) {
            std::string_view after = trim(rest.substr(sp));
            auto field = after.substr(0, after.find_first_of(" \t"));
            code = parse_unsigned<std::uint16_t>(field);
        }
        if (!code || *code < 200 || *code > 299) {
            co_return std::unexpected(fmt::format("CONNECT failed: {}", status_line));
        }
    }
    // A 2xx answer to CONNECT has no body (RFC 9110, 9.3.6: Content-Length and
    // Transfer-Encoding of a successful answer are ignored): the tunnel starts right after
    // the header, and any byte there is already the server's.
    co_return R{};
}

asio::awaitable<std::expected<void, std::string>> socks5_connect(TransportStream& stream,
                                                                 const ConnectTarget& target,
                                                                 const ResolvedProxy& proxy) {
    using R = std::expected<void, std::string>;
    auto fail_hs = [](std::string t) {
        return R(std::unexpected(fmt::format("socks5 handshake: {}", t)));
    };
    auto fail_cn = [](std::string t) {
        return R(std::unexpected(fmt::format("socks5 connect: {}", t)));
    };
    error_code ec;
    std::vector<std::uint8_t> hello = {0x05, 0x01, 0x00};
    if (proxy.user) hello = {0x05, 0x02, 0x00, 0x02};
    co_await write_all(stream, asio::buffer(hello), ec);
    if (ec) co_return fail_hs(ec.message());
    std::uint8_t choice[2];
    for (auto& b : choice) {
        auto c = co_await read_byte(stream, "read");
        if (!c) co_return fail_hs(c.error());
        b = static_cast<std::uint8_t>(*c);
    }
    if (choice[0] != 0x05) co_return fail_hs("invalid response version");
    if (choice[1] == 0x02 && proxy.user) {
        const std::string& u = *proxy.user;
        const std::string_view p = proxy.password ? proxy.password->view() : std::string_view();
        if (u.size() > 255 || p.size() > 255)
            co_return fail_hs("user or password longer than 255 bytes");
        // Version, user length, user, password length, password (RFC 1929).
        pure::SecretBytes auth(3 + u.size() + p.size());
        std::uint8_t* out = auth.data();
        *out++ = 0x01;
        *out++ = static_cast<std::uint8_t>(u.size());
        out = std::copy(u.begin(), u.end(), out);
        *out++ = static_cast<std::uint8_t>(p.size());
        std::copy(p.begin(), p.end(), out);
        co_await write_all(stream, asio::buffer(auth.data(), auth.size()), ec);
        if (ec) co_return fail_hs(ec.message());
        std::uint8_t answer[2];
        for (auto& b : answer) {
            auto c = co_await read_byte(stream, "read");
            if (!c) co_return fail_hs(c.error());
            b = static_cast<std::uint8_t>(*c);
        }
        if (answer[1] != 0x00) co_return fail_hs("password authentication failed");
    } else if (choice[1] != 0x00) {
        co_return fail_hs("no acceptable auth methods");
    }
    std::vector<std::uint8_t> req = {0x05, 0x01, 0x00};
    const std::string host = strip_brackets(target.host);
    error_code aec;
    auto addr = asio::ip::make_address(host, aec);
    if (!aec && addr.is_v4()) {
        req.push_back(0x01);
        auto b = addr.to_v4().to_bytes();
        req.insert(req.end(), b.begin(), b.end());
    } else if (!aec && addr.is_v6()) {
        req.push_back(0x04);
        auto b = addr.to_v6().to_bytes();
        req.insert(req.end(), b.begin(), b.end());
    } else {
        if (host.size() > 255) co_return fail_cn("domain name longer than 255 bytes");
        req.push_back(0x03);
        req.push_back(static_cast<std::uint8_t>(host.size()));
        req.insert(req.end(), host.begin(), host.end());
    }
    req.push_back(static_cast<std::uint8_t>(target.port >> 8));
    req.push_back(static_cast<std::uint8_t>(target.port & 0xff));
    co_await write_all(stream, asio::buffer(req), ec);
    if (ec) co_return fail_cn(ec.message());
    std::uint8_t head[4];
    for (auto& b : head) {
        auto c = co_await read_byte(stream, "read");
        if (!c) co_return fail_cn(c.error());
        b = static_cast<std::uint8_t>(*c);
    }
    if (head[1] != 0x00) {
        static constexpr const char* kReplies[] = {"succeeded",
                                                   "general SOCKS server failure",
                                                   "connection not allowed by ruleset",
                                                   "network unreachable",
                                                   "host unreachable",
                                                   "connection refused",
                                                   "TTL expired",
                                                   "command not supported",
                                                   "address type not supported"};
        co_return fail_cn(head[1] < 9 ? kReplies[head[1]]
                                      : fmt::format("unknown reply {}", head[1]));
    }
    std::size_t rest = 0;
    if (head[3] == 0x01)
        rest = 4;
    else if (head[3] == 0x04)
        rest = 16;
    else if (head[3] == 0x03) {
        auto c = co_await read_byte(stream, "read");
        if (!c) co_return fail_cn(c.error());
        rest = static_cast<std::uint8_t>(*c);
    } else
        co_return fail_cn("invalid address type in reply");
    auto skipped = co_await discard(stream, rest + 2, "read");
    if (!skipped) co_return fail_cn(skipped.error());
    co_return R{};
}

asio::awaitable<std::expected<void, ConnectError>> connect_via_proxy(TransportStream& stream,
                                                                     const ConnectTarget& target,
                                                                     const ResolvedProxy& proxy) {
    const std::string display = ConnectTarget{proxy.host, proxy.port}.display();
    if (proxy.kind == ResolvedProxy::Kind::Http) {
        auto r = co_await http_connect(stream, target, proxy);
        if (!r) {
            co_return std::unexpected(ConnectError::caused(
                Kind::Proxy, fmt::format("http proxy {}", display), core::ErrorSource(r.error())));
        }
        co_return std::expected<void, ConnectError>{};
    }
    auto r = co_await socks5_connect(stream, target, proxy);
    if (!r) {
        // The handshake's own error is kept whole (with its kind's text) as the source.
        const auto inner = ConnectError::make(Kind::Proxy, std::move(r.error()));
        co_return std::unexpected(ConnectError::caused(
            Kind::Proxy, fmt::format("socks5 proxy {}", display), core::ErrorSource(inner)));
    }
    co_return std::expected<void, ConnectError>{};
}

std::string proxy_route_key(const ResolvedProxy& proxy) {
    std::string_view scheme = proxy.kind == ResolvedProxy::Kind::Http
                                  ? (proxy.tls ? "https" : "http")
                                  : (proxy.remote_dns ? "socks5h" : "socks5");
    if (proxy.user && !proxy.user->empty()) {
        return fmt::format("{}://{}@{}:{}", scheme, *proxy.user, proxy.host, proxy.port);
    }
    return fmt::format("{}://{}:{}", scheme, proxy.host, proxy.port);
}

std::string proxy_command_route_key(std::string_view command) {
    util::Blake3 h;
    h.update(command);
    auto d = h.finalize();
    std::string out = "cmd:";
    for (auto b : d) out += fmt::format("{:02x}", b);
    return out;
}

platform::StreamFds into_fds(TransportStream stream) {
    if (auto* t = std::get_if<tcp::socket>(&stream)) {
        return {platform::OwnedFd(t->release()), {}};
    }
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) < 0) return {};
    auto& tls = std::get<1>(stream);
    asio::local::stream_protocol::socket local(tls->get_executor(), asio::local::stream_protocol(),
                                               sv[0]);
    runtime::spawn(tls_bridge(std::move(tls), std::move(local)));
    return {platform::OwnedFd(sv[1]), {}};
}

}  // namespace tolvarin::net
