// The proxy variables of a local shell: which settings give which variables, what the caller's
// own variables block, and that no credential reaches the shell.
#include "term/local/proxy_env.hpp"

#include <gtest/gtest.h>

namespace tolvarin::term::local {
namespace {

using net::proxy::SystemProxySettings;
using util::proxy::AppProxyConfig;
using util::proxy::AppProxyMode;
using util::proxy::ProxyAddr;
using Env = std::map<std::string, std::string>;

TEST(ProxyEnv, SettingsGiveTheEightVariablesOrNone) {
    const std::string url = "http://127.0.0.1:3128";
    const std::string def(kDefaultNoProxy);
    struct Case {
        const char* name;
        AppProxyConfig config;
        SystemProxySettings system;
        Env envs;
        Env expect;
    };
    auto all = [&](const std::string& u, const std::string& n) {
        return Env{{"http_proxy", u}, {"HTTP_PROXY", u}, {"https_proxy", u}, {"HTTPS_PROXY", u},
                   {"all_proxy", u},  {"ALL_PROXY", u},  {"no_proxy", n},    {"NO_PROXY", n}};
    };
    Env blocked = all(url, def);
    blocked["http_proxy"] = "mine";
    blocked["Http_Proxy"] = "other";
    const Case cases[] = {
        {"direct", {AppProxyMode::Direct, ProxyAddr{url, {}}, "x"}, {}, {}, {}},
        {"manual without address", {AppProxyMode::Manual, {}, "x"}, {}, {}, {}},
        {"manual", {AppProxyMode::Manual, ProxyAddr{url, {}}, {}}, {}, {}, all(url, def)},
        {"blank list", {AppProxyMode::Manual, ProxyAddr{url, {}}, "  \t"}, {}, {}, all(url, def)},
        {"list",
         {AppProxyMode::Manual, ProxyAddr{url, {}}, "10.0.0.0/8"},
         {},
         {},
         all(url, def + ",10.0.0.0/8")},
        {"credentials removed",
         {AppProxyMode::Manual, ProxyAddr{"http://u:p@127.0.0.1:3128", "u"}, {}},
         {},
         {},
         all(url, def)},
        {"exact names block",
         {AppProxyMode::Manual, ProxyAddr{url, {}}, {}},
         {},
         {{"http_proxy", "mine"}, {"Http_Proxy", "other"}},
         blocked},
        {"system socks first",
         {AppProxyMode::System, {}, {}},
         {.http = "proxy:8080", .https = {}, .socks = "sox:1080", .no_proxy = "a,b"},
         {},
         all("socks5h://sox:1080", def + ",a,b")},
        {"system unset", {AppProxyMode::System, {}, {}}, {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Env env = c.envs;
        add_proxy_variables(env, proxy_source(c.config, c.system));
        EXPECT_EQ(env, c.expect);
    }
}

TEST(ProxyEnv, UserInfoIsCutFromTheAuthorityOnly) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://u:p@h:1", "http://h:1"},
        {"http://u@h:1/a@b", "http://h:1/a@b"},
        {"http://h:1/x@y", "http://h:1/x@y"},
        {"socks5h://a:b:c@h", "socks5h://h"},
        {"u:p@h:1", "h:1"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(without_userinfo(in), out) << in;
}

}  // namespace
}  // namespace tolvarin::term::local
