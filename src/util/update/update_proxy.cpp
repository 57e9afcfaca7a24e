#include "util/update/update_proxy.hpp"

#include "core/log.hpp"
#include "net/proxy/proxy_system.hpp"
#include "pure/url.hpp"
#include "util/proxy/proxy_config.hpp"

namespace tolvarin::util::update {
namespace {

constexpr std::string_view kTarget = "tolvarin_desktop_lib::util::update";
constexpr std::string_view kSchemes[] = {"http", "https", "socks5", "socks5h"};

std::optional<std::string> manual_url(store::Store& store, const proxy::AppProxyConfig& config) {
    if (!config.proxy) return std::nullopt;
    auto url = Url::parse(config.proxy->url);
    if (!url) return std::nullopt;
    bool known = false;
    for (auto s : kSchemes) known = known || url->scheme() == s;
    if (!known) {
        TLOG_WARN(kTarget, "updater: unsupported manual proxy scheme `{}`", url->scheme());
        return std::nullopt;
    }
    if (config.proxy->username && !url->set_username(*config.proxy->username)) return std::nullopt;
    // Read even without a user name: a stored password alone still goes into the URL.
    auto password = proxy::load_proxy_password(store);
    if (password && !url->set_password(password->view())) return std::nullopt;
    return url->href();
}

}  // namespace

std::optional<std::string> updater_proxy_url(store::Store& store) {
    const proxy::AppProxyConfig config = proxy::load_app_proxy_config(store);
    switch (config.mode) {
        case proxy::AppProxyMode::Direct:
            return std::nullopt;
        case proxy::AppProxyMode::Manual:
            return manual_url(store, config);
        case proxy::AppProxyMode::System:
            break;
    }
    auto text = net::proxy::system_proxy_url(net::proxy::read_system_proxy());
    if (!text) return std::nullopt;
    auto url = Url::parse(*text);
    if (!url) return std::nullopt;
    return url->href();
}

std::string without_credentials(std::string_view url) {
    auto copy = Url::parse(url);
    if (!copy) return std::string(url);
    (void)copy->set_password("");
    (void)copy->set_username("");
    return copy->href();
}

}  // namespace tolvarin::util::update
