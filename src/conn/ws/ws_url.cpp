#include "conn/ws/ws_url.hpp"

#include "pure/url.hpp"

namespace tolvarin::conn::ws {

std::optional<WsUrl> parse_ws_url(std::string_view text) {
    auto url = util::Url::parse(text);
    if (!url) return std::nullopt;
    WsUrl out;
    if (url->scheme() == "wss") {
        out.tls = true;
    } else if (url->scheme() != "ws") {
        return std::nullopt;
    }
    if (!url->host() || url->host()->empty()) return std::nullopt;
    const std::string& host = *url->host();
    out.host = host.size() > 2 && host.front() == '[' && host.back() == ']'
                   ? host.substr(1, host.size() - 2)
                   : host;
    const auto port = url->port();
    out.port = port ? *port : (out.tls ? 443 : 80);
    out.host_header = port ? host + ":" + std::to_string(*port) : host;
    // The target as the normalised URL writes it: after the authority, before "#".
    const std::string href = url->href();
    const auto authority = href.find("//");
    const auto path = href.find_first_of("/?#", authority == std::string::npos ? 0 : authority + 2);
    std::string rest = path == std::string::npos ? std::string() : href.substr(path);
    if (const auto hash = rest.find('#'); hash != std::string::npos) rest.resize(hash);
    if (rest.empty() || rest.front() != '/') rest.insert(rest.begin(), '/');
    out.target = std::move(rest);
    return out;
}

}  // namespace tolvarin::conn::ws
