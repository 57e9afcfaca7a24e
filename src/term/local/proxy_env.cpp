#include "term/local/proxy_env.hpp"

namespace tolvarin::term::local {

std::string without_userinfo(std::string_view url) {
    const auto scheme_end = url.find("://");
    const std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
    const auto authority_end = url.find_first_of("/?#", start);
    const std::string_view authority =
        url.substr(start, authority_end == std::string_view::npos ? std::string_view::npos
                                                                  : authority_end - start);
    const auto at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    std::string out(url.substr(0, start));
    out += url.substr(start + at + 1);
    return out;
}

ProxySource proxy_source(const util::proxy::AppProxyConfig& config,
                         const net::proxy::SystemProxySettings& system) {
    using util::proxy::AppProxyMode;
    switch (config.mode) {
        case AppProxyMode::System:
            return {net::proxy::system_proxy_url(system), system.no_proxy};
        case AppProxyMode::Manual:
            if (!config.proxy) return {std::nullopt, config.no_proxy};
            return {without_userinfo(config.proxy->url), config.no_proxy};
        case AppProxyMode::Direct:
            break;
    }
    return {};
}

void add_proxy_variables(std::map<std::string, std::string>& env, const ProxySource& source) {
    if (!source.url) return;
    std::string no_proxy(kDefaultNoProxy);
    if (source.no_proxy && source.no_proxy->find_first_not_of(" \t\r\n\f\v") != std::string::npos) {
        no_proxy += ',';
        no_proxy += *source.no_proxy;
    }
    for (const char* name :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        env.try_emplace(name, *source.url);
    }
    env.try_emplace("no_proxy", no_proxy);
    env.try_emplace("NO_PROXY", no_proxy);
}

}  // namespace tolvarin::term::local
