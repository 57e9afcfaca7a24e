// KDC requests over TCP, UDP (Asio) and KDC proxies (libcurl).
#include "tessel/stream/kdc_client.hpp"

#include <curl/curl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <span>
#include <thread>

#include "tessel/stream/io_error.hpp"

namespace tessel::stream {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using connector::ConnectionError;

namespace {

constexpr std::uint32_t SEC_E_NO_AUTHENTICATING_AUTHORITY = 0x80090311;
constexpr std::string_view TCP_CONTEXT = "failed to send KDC request over TCP";
constexpr auto AS_TUPLE = asio::as_tuple(asio::use_awaitable);

// The provider-side error a TCP failure becomes.
struct KdcTransportError {
    std::uint32_t status = SEC_E_NO_AUTHENTICATING_AUTHORITY;
    std::string description;
    [[nodiscard]] std::string to_string() const {
        return "SEC_E_NO_AUTHENTICATING_AUTHORITY: " + description;
    }
};

ConnectionError tcp_failure(const IoError& e) {
    return ConnectionError::custom(TCP_CONTEXT)
        .with_source(KdcTransportError{.description = e.debug_string()});
}

struct HostPort {
    std::string host;
    std::string port;
};

// scheme://host[:port][/path] or host[:port]; IPv6 hosts in brackets.
HostPort split_url(std::string_view url) {
    if (const auto s = url.find("://"); s != std::string_view::npos) url.remove_prefix(s + 3);
    if (const auto slash = url.find('/'); slash != std::string_view::npos)
        url = url.substr(0, slash);
    HostPort out{"", "88"};
    if (!url.empty() && url.front() == '[') {
        const auto close = url.find(']');
        if (close == std::string_view::npos) return {std::string(url), "88"};
        out.host = std::string(url.substr(1, close - 1));
        if (close + 1 < url.size() && url[close + 1] == ':')
            out.port = std::string(url.substr(close + 2));
        return out;
    }
    const auto colon = url.rfind(':');
    if (colon != std::string_view::npos) {
        out.host = std::string(url.substr(0, colon));
        out.port = std::string(url.substr(colon + 1));
    } else {
        out.host = std::string(url);
    }
    if (out.port.empty()) out.port = "88";
    return out;
}

std::vector<std::uint8_t> with_length(std::span<const std::uint8_t> body) {
    const auto n = static_cast<std::uint32_t>(body.size());
    std::vector<std::uint8_t> out = {
        static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
        static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

using Reply = std::expected<std::vector<std::uint8_t>, ConnectionError>;

asio::awaitable<Reply> send_tcp(const KdcRequest& req) {
    auto ex = co_await asio::this_coro::executor;
    const auto hp = split_url(req.url);
    tcp::resolver resolver(ex);
    auto [rerr, endpoints] = co_await resolver.async_resolve(hp.host, hp.port, AS_TUPLE);
    if (rerr) co_return std::unexpected(tcp_failure(IoError::from(rerr)));
    tcp::socket socket(ex);
    auto [cerr, ep] = co_await asio::async_connect(socket, endpoints, AS_TUPLE);
    if (cerr) co_return std::unexpected(tcp_failure(IoError::from(cerr)));
    auto [werr, wn] = co_await asio::async_write(socket, asio::buffer(req.data), AS_TUPLE);
    if (werr) co_return std::unexpected(tcp_failure(IoError::from(werr)));
    std::array<std::uint8_t, 4> len{};
    auto [lerr, ln] = co_await asio::async_read(socket, asio::buffer(len), AS_TUPLE);
    if (lerr) {
        if (lerr == asio::error::eof)
            co_return std::unexpected(
                tcp_failure(IoError(IoKind::UnexpectedEof, "failed to fill whole buffer")));
        co_return std::unexpected(tcp_failure(IoError::from(lerr)));
    }
    auto announced = kdc_tcp_reply_length(len);
    if (!announced) co_return std::unexpected(tcp_failure(announced.error()));
    const std::uint32_t n = *announced;
    std::vector<std::uint8_t> out(len.begin(), len.end());
    out.resize(4 + n);
    auto [berr, bn] = co_await asio::async_read(socket, asio::buffer(out.data() + 4, n), AS_TUPLE);
    if (berr) {
        if (berr == asio::error::eof)
            co_return std::unexpected(
                tcp_failure(IoError(IoKind::UnexpectedEof, "failed to fill whole buffer")));
        co_return std::unexpected(tcp_failure(IoError::from(berr)));
    }
    co_return out;
}

asio::awaitable<Reply> send_udp(const KdcRequest& req) {
    auto ex = co_await asio::this_coro::executor;
    const auto hp = split_url(req.url);
    udp::resolver resolver(ex);
    auto [rerr, results] = co_await resolver.async_resolve(hp.host, hp.port, AS_TUPLE);
    if (rerr)
        co_return std::unexpected(
            ConnectionError::custom("failed to send UDP request").with_source(IoError::from(rerr)));
    if (results.empty()) {
        co_return std::unexpected(
            ConnectionError::custom("failed to send UDP request")
                .with_source(IoError(IoKind::Other, "no addresses to send data to")));
    }
    const udp::endpoint target = results.begin()->endpoint();
    // The socket takes the address's family and is connected to the KDC, so a datagram from
    // any other sender is never taken as the reply.
    udp::socket socket(ex);
    boost::system::error_code ec;
    socket.open(target.protocol(), ec);
    if (!ec) socket.bind(udp::endpoint(target.protocol(), 0), ec);
    if (ec)
        co_return std::unexpected(
            ConnectionError::custom("cannot bind UDP socket").with_source(IoError::from(ec)));
    socket.connect(target, ec);
    if (ec)
        co_return std::unexpected(
            ConnectionError::custom("failed to send UDP request").with_source(IoError::from(ec)));
    auto [serr, sn] = co_await socket.async_send(asio::buffer(req.data), AS_TUPLE);
    if (serr)
        co_return std::unexpected(
            ConnectionError::custom("failed to send UDP request").with_source(IoError::from(serr)));
    std::vector<std::uint8_t> buf(KDC_UDP_BUFFER, 0);
    auto [verr, vn] = co_await socket.async_receive(asio::buffer(buf), AS_TUPLE);
    if (verr)
        co_return std::unexpected(ConnectionError::custom("failed to receive UDP request")
                                      .with_source(IoError::from(verr)));
    co_return with_length({buf.data(), vn});
}

struct HttpError {
    std::string text;
    [[nodiscard]] std::string to_string() const { return text; }
};

}  // namespace

// The HTTP client: one libcurl easy handle, reused across requests (its connection cache
// with it). Transfers run on a thread of their own and hand the result back over a channel.
struct KdcNetworkClient::Http {
    Http() : curl(curl_easy_init()) {}
    ~Http() {
        if (curl) curl_easy_cleanup(curl);
    }
    CURL* curl;
};

namespace {
struct ProxyOutcome {
    int stage = 0;  // 0 ok, 1 send failed, 2 status, 3 body failed
    long status = 0;
    std::string error;
    std::vector<std::uint8_t> body;
};

std::size_t collect(char* p, std::size_t size, std::size_t n, void* user) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(user);
    out->insert(out->end(), p, p + size * n);
    return size * n;
}

ProxyOutcome run_proxy(CURL* curl, const KdcRequest& req) {
    ProxyOutcome o;
    curl_easy_reset(curl);
    curl_easy_setopt(curl, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, reinterpret_cast<const char*>(req.data.data()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(req.data.size()));
    // No headers of ours: the body goes as the provider built it.
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type:");
    headers = curl_slist_append(headers, "Accept:");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &o.body);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // The roots as OpenSSL's default paths would find them: a caller's file or folder (a
    // corporate root, a test CA) in place of the system store, as the rest of the program
    // trusts them; libcurl alone reads only its built-in bundle.
    if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0')
        curl_easy_setopt(curl, CURLOPT_CAINFO, file);
    if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0')
        curl_easy_setopt(curl, CURLOPT_CAPATH, dir);
    const CURLcode rc = curl_easy_perform(curl);
    curl_slist_free_all(headers);
    if (rc == CURLE_WRITE_ERROR || rc == CURLE_RECV_ERROR || rc == CURLE_PARTIAL_FILE) {
        o.stage = 3;
        o.error = curl_easy_strerror(rc);
        return o;
    }
    if (rc != CURLE_OK) {
        o.stage = 1;
        o.error = curl_easy_strerror(rc);
        return o;
    }
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &o.status);
    if (o.status >= 400 && o.status <= 599) {
        o.stage = 2;
        o.error = "HTTP status " + std::to_string(o.status);
    }
    return o;
}
}  // namespace

KdcNetworkClient::KdcNetworkClient() = default;
KdcNetworkClient::~KdcNetworkClient() = default;

asio::awaitable<Reply> KdcNetworkClient::send(KdcRequest request) {
    switch (request.protocol) {
        case KdcProtocol::Tcp:
            co_return co_await send_tcp(request);
        case KdcProtocol::Udp:
            co_return co_await send_udp(request);
        case KdcProtocol::Http:
        case KdcProtocol::Https:
            break;
    }
    if (!http_) http_ = std::make_unique<Http>();
    auto ex = co_await asio::this_coro::executor;
    asio::experimental::channel<void(boost::system::error_code, ProxyOutcome)> done(ex, 1);
    // The transfer blocks; it runs on its own thread and the coroutine waits for its result.
    std::thread worker([&done, curl = http_->curl, &request, ex] {
        auto outcome = run_proxy(curl, request);
        asio::post(ex, [&done, o = std::move(outcome)]() mutable {
            done.try_send(boost::system::error_code{}, std::move(o));
        });
    });
    auto [ec, o] = co_await done.async_receive(AS_TUPLE);
    worker.join();
    if (o.stage == 1)
        co_return std::unexpected(ConnectionError::custom("failed to send KDC request over proxy")
                                      .with_source(HttpError{o.error}));
    if (o.stage == 2)
        co_return std::unexpected(
            ConnectionError::custom("KdcProxy").with_source(HttpError{o.error}));
    if (o.stage == 3)
        co_return std::unexpected(ConnectionError::custom("failed to receive KDC response")
                                      .with_source(HttpError{o.error}));
    co_return std::move(o.body);
}

std::expected<std::uint32_t, IoError> kdc_tcp_reply_length(std::span<const std::uint8_t, 4> h) {
    const std::uint32_t n =
        std::uint32_t{h[0]} << 24 | std::uint32_t{h[1]} << 16 | std::uint32_t{h[2]} << 8 | h[3];
    if (n > MAX_KDC_TCP_REPLY) {
        return std::unexpected(IoError(IoKind::InvalidData, "KDC reply of " + std::to_string(n) +
                                                                " bytes exceeds " +
                                                                std::to_string(MAX_KDC_TCP_REPLY)));
    }
    return n;
}

std::string kdc_address_text(std::string_view url) {
    const auto hp = split_url(url);
    const bool v6 = hp.host.find(':') != std::string::npos;
    return (v6 ? "[" + hp.host + "]" : hp.host) + ":" + hp.port;
}

}  // namespace tessel::stream
