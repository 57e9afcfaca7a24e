// g++ 12 reports asio's coroutine frame allocator as mismatched when frames are inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "file/vek/vek_upload.hpp"

#include <sys/stat.h>

#include <span>

#include <fmt/format.h>

#include "core/runtime.hpp"
#include "file/core/file_ops.hpp"
#include "net/proxy/proxy_system.hpp"
#include "platform/fd_io.hpp"
#include "pure/url.hpp"
#include "util/proxy/proxy_config.hpp"

namespace tolvarin::util::vek {
namespace {

using command::CommandCall;
using command::CommandError;
using command::CommandResult;

constexpr std::uint16_t kSocksDefaultPort = 1080;
constexpr std::string_view kSchemes[] = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};

bool is_socks(std::string_view scheme) {
    return scheme.starts_with("socks");
}

std::optional<http::ProxyRoute> system_route() {
    const auto settings = net::proxy::read_system_proxy();
    auto text = net::proxy::system_proxy_url(settings);
    if (!text) return std::nullopt;
    auto url = proxy_url_for_client(*text);
    if (!url) return std::nullopt;
    return http::ProxyRoute{*url, std::nullopt, std::nullopt,
                            net::proxy::effective_no_proxy(settings.no_proxy)};
}

struct Body {
    const platform::OwnedFd& file;
    bool read_failed = false;
};

size_t read_piece(char* buffer, size_t size, size_t count, void* user) {
    auto* body = static_cast<Body*>(user);
    const size_t want = std::min(size * count, kUploadPiece);
    auto n = platform::read_some(body->file.get(), std::span(buffer, want));
    if (n) return *n;
    body->read_failed = true;
    return CURL_READFUNC_ABORT;
}

size_t discard(char*, size_t size, size_t count, void*) {
    return size * count;
}

struct Outcome {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string failure;
};

Outcome put_file(const std::string& url, const platform::OwnedFd& file,
                 const ProxiedClient& client) {
    Outcome out;
    char errbuf[CURL_ERROR_SIZE];
    auto easy = http::new_easy(url, errbuf);
    if (!easy) {
        out.code = CURLE_FAILED_INIT;
        out.failure = "cannot make an HTTP request";
        return out;
    }
    http::apply_proxy(easy.get(), client.proxy);
    Body body{file};
    // No announced length: over HTTP/1.1 libcurl sends the body chunked.
    curl_easy_setopt(easy.get(), CURLOPT_UPLOAD, 1L);
    // The buffer a piece is read into (its default size, named here because the piece size
    // depends on it).
    curl_easy_setopt(easy.get(), CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(kUploadPiece));
    curl_easy_setopt(easy.get(), CURLOPT_READFUNCTION, &read_piece);
    curl_easy_setopt(easy.get(), CURLOPT_READDATA, &body);
    curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, &discard);
    out.code = curl_easy_perform(easy.get());
    if (out.code != CURLE_OK) {
        out.failure = http::describe_failure(out.code, errbuf, url);
        return out;
    }
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &out.status);
    return out;
}

boost::asio::awaitable<CommandResult> vek_upload(std::shared_ptr<CommandCall> call, std::string url,
                                                 std::string path) {
    // The file first: a missing file fails before anything touches the network.
    auto opened = co_await file::read_local_file(platform::fs::OpenSwitches{.read = true},
                                                 std::filesystem::path(path));
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    // Here a directory opens for reading (it does not where the Windows share modes apply); it
    // is refused as an opening failure, before the network.
    if (struct stat st{}; ::fstat(opened->get(), &st) == 0 && S_ISDIR(st.st_mode))
        co_return std::unexpected(
            CommandError::internal_error("[local] open file: is a directory"));
    auto store = call->try_state<store::Store>();
    auto job1 = runtime::run_blocking([store]() -> std::expected<ProxiedClient, CommandError> {
        if (!store) return ProxiedClient{};
        return build_proxied_client(*store);
    });
    auto client = co_await std::move(job1);
    if (!client) co_return std::unexpected(std::move(client.error()));
    // A URL that is not absolute with a host is the client's failure; the file stays unread.
    auto parsed = Url::parse(url);
    if (!parsed || !parsed->host() || parsed->host()->empty() ||
        (parsed->scheme() != "http" && parsed->scheme() != "https"))
        co_return std::unexpected(CommandError::internal_error(
            "Error: builder error: the URL is not an absolute http or https URL with a host"));
    auto fd = std::make_shared<platform::OwnedFd>(std::move(*opened));
    auto job2 =
        runtime::run_blocking([url, fd, c = std::move(*client)] { return put_file(url, *fd, c); });
    const Outcome out = co_await std::move(job2);
    if (out.code != CURLE_OK)
        co_return std::unexpected(CommandError::internal_error("Error: " + out.failure));
    if (out.status < 200 || out.status > 299)
        co_return std::unexpected(CommandError::internal_error("req failed, status code " +
                                                               http::status_text(out.status)));
    co_return shell::OrderedJson(nullptr);
}

}  // namespace

std::expected<std::string, std::string> proxy_url_for_client(std::string_view text) {
    auto first = Url::parse(text);
    auto url = first;
    if (!first || !first->host() || first->host()->empty()) {
        auto second = Url::parse("http://" + std::string(text));
        if (second && second->host() && !second->host()->empty()) {
            url = std::move(second);
        } else if (!first) {
            return std::unexpected(first.error().to_string());
        } else {
            return std::unexpected(std::string("the proxy URL has no host"));
        }
    }
    bool known = false;
    for (auto s : kSchemes) known = known || url->scheme() == s;
    if (!known) return std::unexpected(fmt::format("unsupported proxy scheme `{}`", url->scheme()));
    // libcurl's default proxy port is 1080 whatever the scheme: always name the port.
    std::uint16_t port = kSocksDefaultPort;
    if (url->port()) {
        port = *url->port();
    } else if (!is_socks(url->scheme())) {
        port = url_default_port(url->scheme()).value_or(kSocksDefaultPort);
    }
    std::string userinfo;
    if (!url->username().empty() || !url->password().empty()) {
        userinfo = url->username();
        if (!url->password().empty()) userinfo += ":" + url->password();
        userinfo += "@";
    }
    return fmt::format("{}://{}{}:{}", url->scheme(), userinfo, *url->host(), port);
}

std::expected<ProxiedClient, CommandError> build_proxied_client(store::Store& store) {
    const proxy::AppProxyConfig config = proxy::load_app_proxy_config(store);
    ProxiedClient client;
    switch (config.mode) {
        case proxy::AppProxyMode::Direct:
            return client;
        case proxy::AppProxyMode::System:
            client.proxy = system_route();
            return client;
        case proxy::AppProxyMode::Manual:
            break;
    }
    if (!config.proxy) return client;
    std::string bypass = net::proxy::effective_no_proxy(config.no_proxy);
    auto password = proxy::load_proxy_password(store);
    auto url = proxy_url_for_client(config.proxy->url);
    if (!url) return std::unexpected(CommandError::invalid_parameter("proxy url: " + url.error()));
    http::ProxyRoute route{*url, std::nullopt, std::nullopt, std::move(bypass)};
    if (config.proxy->username && password) {
        route.user = *config.proxy->username;
        route.password = std::string(password->view());
    }
    client.proxy = std::move(route);
    return client;
}

void declare_commands(command::Registry& r) {
    r.add(command::task("vek_upload", command::logged("tolvarin_desktop_lib::util::vek"),
                        &vek_upload, command::value<std::string>("url"),
                        command::shown(command::value<std::string>("path"))));
}

}  // namespace tolvarin::util::vek
