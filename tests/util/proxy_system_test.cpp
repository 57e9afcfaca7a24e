// The system proxy: address texts, the three sources (environment, /etc/sysconfig/proxy,
// GSettings through a keyfile written by the gsettings tool), resolution, the one-URL form
// and system_proxy_get through the dispatcher.
#include "net/proxy/proxy_system.hpp"

#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/log.hpp"
#include "shell/testing/test_app.hpp"
#include "support/command_app.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tolvarin::net::proxy {
namespace {

namespace fs = std::filesystem;
using Opt = std::optional<std::string>;

TEST(ProxySystem, ParseProxyUrlTable) {
    struct Case {
        const char* text;
        const char* scheme;
        std::optional<HostPort> want;
    };
    const Case cases[] = {
        {"proxy:8080", "http", HostPort{"proxy", 8080}},
        {"http://p:3128/path?x", "http", HostPort{"p", 3128}},
        {"https://p", "http", HostPort{"p", 443}},
        {" https://p ", "http", HostPort{"p", 443}},
        {"p", "https", HostPort{"p", 443}},
        {"c", "socks5h", HostPort{"c", 1080}},
        {"socks://c", "http", HostPort{"c", 1080}},
        {"socks5://c:0", "http", HostPort{"c", 0}},
        {"p:00080", "http", HostPort{"p", 80}},
        {"[::1]:3128", "http", HostPort{"::1", 3128}},
        {"[::1]", "http", HostPort{"::1", 80}},
        {"user:pw@p:1", "http", HostPort{"user:pw@p", 1}},  // credentials are not recognised
        {"p:http", "http", HostPort{"p:http", 80}},
        {"[]:80", "http", std::nullopt},
        {"[]", "http", std::nullopt},
        {":80", "http", std::nullopt},
        {"http://p:99999", "http", std::nullopt},
        {"HTTP://p", "http", std::nullopt},
        {"ftp://c", "socks5h", std::nullopt},
        {"", "http", std::nullopt},
        {" \t", "http", std::nullopt},
        {"p", "ftp", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_proxy_url(c.text, c.scheme), c.want) << c.text;
}

// Names match in any letter case, as the "Socks5_Proxy" row shows, but a lower-case name beats its
// upper-case twin whichever comes first in the list; two rows differ in nothing but that order.
// When both are given, all_proxy beats socks_proxy.
TEST(ProxySystem, EnvironmentVariables) {
    struct Case {
        std::vector<std::string> env;
        std::optional<SystemProxySettings> want;  // nothing: no configuration from the environment
    };
    // ftp_proxy fills no field, yet it counts as a configuration: with it the bypass list "x" is
    // reported, whereas NO_PROXY alone gives nothing. An empty value such as "http_proxy=" counts
    // as unset. Bypass entries are trimmed and empty ones dropped, so " a , ,b" becomes "a,b".
    const Case cases[] = {
        {{"PATH=/bin"}, std::nullopt},
        {{"NO_PROXY=a,b"}, std::nullopt},  // a bypass list alone is no configuration
        {{"http_proxy="}, std::nullopt},
        {{"HTTP_PROXY=p:1", "HTTPS_PROXY=q:2", "NO_PROXY= a , ,b"},
         SystemProxySettings{"p:1", "q:2", Opt(), "a,b"}},
        {{"HTTP_PROXY=upper:1", "http_proxy=lower:1"},
         SystemProxySettings{"lower:1", Opt(), Opt(), Opt()}},
        {{"http_proxy=lower:1", "HTTP_PROXY=upper:1"},
         SystemProxySettings{"lower:1", Opt(), Opt(), Opt()}},
        {{"ALL_PROXY=http://p:3128"}, SystemProxySettings{Opt(), Opt(), "http://p:3128", Opt()}},
        {{"socks_proxy=s:1", "all_proxy=a:1"}, SystemProxySettings{Opt(), Opt(), "a:1", Opt()}},
        {{"Socks5_Proxy=s5:1"}, SystemProxySettings{Opt(), Opt(), "s5:1", Opt()}},
        {{"ftp_proxy=f:1", "no_proxy=x"}, SystemProxySettings{Opt(), Opt(), Opt(), "x"}},
    };
    for (const auto& c : cases) {
        auto report = platform::system_proxy_from_environment(c.env);
        // Presence is asserted first, so that *c.want below is read only when the row really holds
        // settings.
        ASSERT_EQ(report.has_value(), c.want.has_value())
            << fmt::format("{}", fmt::join(c.env, " "));
        if (report) {
            EXPECT_EQ(settings_from_report(*report), *c.want)
                << fmt::format("{}", fmt::join(c.env, " "));
        }
    }
}

TEST(ProxySystem, SysconfigFileAndSourceOrder) {
    testing::TempDir dir;
    const auto file = dir.path() / "proxy";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before anything reads it. The content mixes double quotes, single quotes and an "export"
    // prefix, none of which may show up in the values.
    std::ofstream(file) << "# comment\nPROXY_ENABLED=\"yes\"\nHTTP_PROXY=\"http://s:3128\"\n"
                           "export HTTPS_PROXY='https://t:3129'\nNO_PROXY=\"localhost, .lan\"\n";
    platform::SystemProxySources sources;
    // A list given here stands in for the process environment. It names no proxy variable, so the
    // lookup moves on to the file.
    sources.environment = std::vector<std::string>{"PATH=/bin"};
    sources.sysconfig_file = file;
    // Keeps the desktop settings of the machine running the test out of the result.
    sources.use_gsettings = false;
    EXPECT_EQ(read_system_proxy(sources),
              (SystemProxySettings{"http://s:3128", "https://t:3129", Opt(), "localhost,.lan"}));
    // The environment comes first.
    sources.environment = std::vector<std::string>{"https_proxy=e:1"};
    // Sources are not merged: the file still names an http proxy and a bypass list, but once the
    // environment supplies https_proxy the other fields stay empty.
    EXPECT_EQ(read_system_proxy(sources), (SystemProxySettings{Opt(), "e:1", Opt(), Opt()}));
    // A disabled file yields nothing.
    std::ofstream(file) << "PROXY_ENABLED=\"no\"\nHTTP_PROXY=\"http://s:3128\"\n";
    // An empty list, not an empty optional: the optional without a value would bring in the real
    // process environment.
    sources.environment = std::vector<std::string>{};
    EXPECT_EQ(read_system_proxy(sources), SystemProxySettings{});
}

// The steps build on one keyfile, so their order matters: the host and port written first stay in
// place while the mode changes from its default to manual and then to auto.
TEST(ProxySystem, GnomeSettingsThroughAKeyfile) {
    ASSERT_EQ(std::system("command -v gsettings >/dev/null"), 0)
        << "gsettings missing: apt-get install libglib2.0-bin";
    testing::TempDir dir;
    // The gsettings tool writes the keyfile exactly as the GNOME settings would hold it.
    auto gset = [&](const std::string& args) {
        // The keyfile backend and a config home inside the temporary directory keep these writes
        // away from the user's own settings.
        const auto cmd =
            fmt::format("env GSETTINGS_BACKEND=keyfile XDG_CONFIG_HOME={} gsettings set {} 2>&1",
                        dir.path().string(), args);
        // A fatal assertion leaves just this lambda, not the test body, so a failed write is
        // reported with its command and the later expectations still run.
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    };
    // The place where the keyfile backend stores its data below XDG_CONFIG_HOME. It must agree
    // with the directory passed to the tool above.
    const auto keyfile = dir.path() / "glib-2.0" / "settings" / "keyfile";
    platform::SystemProxySources sources;
    sources.environment = std::vector<std::string>{};
    // A path that does not exist, so that nothing but the keyfile can supply settings.
    sources.sysconfig_file = dir.path() / "absent";
    sources.gsettings_keyfile = keyfile;

    gset("org.gnome.system.proxy.http host 'gp.example'");
    gset("org.gnome.system.proxy.http port 3128");
    EXPECT_EQ(read_system_proxy(sources), SystemProxySettings{}) << "mode none: no proxy";
    gset("org.gnome.system.proxy mode 'manual'");
    gset("org.gnome.system.proxy.socks host '::1'");
    gset("org.gnome.system.proxy.socks port 1081");
    gset("org.gnome.system.proxy ignore-hosts \"['<local>', '*.corp.example', '10.0.0.0/8']\"");
    // The '<local>' entry does not reach the bypass list; the other two are joined with a comma.
    // The IPv6 host gains brackets so that its port can be told apart: "::1" and 1081 give
    // "[::1]:1081". No https host was set, so that field stays empty.
    EXPECT_EQ(
        read_system_proxy(sources),
        (SystemProxySettings{"gp.example:3128", Opt(), "[::1]:1081", "*.corp.example,10.0.0.0/8"}));
    gset("org.gnome.system.proxy mode 'auto'");
    EXPECT_EQ(read_system_proxy(sources), SystemProxySettings{});
}

TEST(ProxySystem, ResolutionTable) {
    using R = ResolvedProxy;
    struct Case {
        SystemProxySettings s;
        const char* host;
        std::optional<R> want;
    };
    const Case cases[] = {
        {{}, "example.com", std::nullopt},
        {{"proxy:8080", Opt(), Opt(), Opt()},
         "example.com",
         R::http(false, 8080, {}, {}, "proxy", true)},
        {{"proxy:8080", Opt(), Opt(), Opt()}, "localhost", std::nullopt},
        {{"a:3128", "b:3129", "c:1081", Opt()}, "x", R::socks5(true, 1081, {}, {}, "c", true)},
        {{"a:3128", Opt(), "c", Opt()}, "x", R::socks5(true, 1080, {}, {}, "c", true)},
        {{"a:3128", Opt(), "ftp://c", Opt()},
         "x",
         R::http(false, 3128, {}, {}, "a", true)},  // socks falls through
        {{"https://p", Opt(), Opt(), Opt()}, "x", R::http(true, 443, {}, {}, "p", true)},
        {{" https://p", Opt(), Opt(), Opt()}, "x", R::http(false, 443, {}, {}, "p", true)},
        {{Opt(), "p:8443", Opt(), Opt()}, "x", R::http(true, 8443, {}, {}, "p", true)},
        {{"http://p:99999", Opt(), Opt(), Opt()}, "x", std::nullopt},
        {{"http://p:3128/path?x", Opt(), Opt(), Opt()},
         "x",
         R::http(false, 3128, {}, {}, "p", true)},
        {{Opt(), Opt(), "http://p:3128", Opt()}, "x", R::socks5(true, 3128, {}, {}, "p", true)},
        {{"p:1", Opt(), Opt(), "*.corp.example"}, "a.corp.example", std::nullopt},
        {{"p:1", Opt(), Opt(), "*.corp.example"}, "127.0.0.1", std::nullopt},
        {{"p:1", Opt(), Opt(), "*.corp.example"},
         "corp.example.org",
         R::http(false, 1, {}, {}, "p", true)},
    };
    for (const auto& c : cases) {
        auto got = resolve_system_proxy(c.host, c.s);
        EXPECT_EQ(got, c.want) << c.host << " " << (got ? got->describe() : "direct");
    }
}

TEST(ProxySystem, OneUrlTable) {
    const std::pair<SystemProxySettings, std::optional<std::string>> cases[] = {
        {{}, std::nullopt},
        {{"proxy:8080", Opt(), Opt(), Opt()}, "http://proxy:8080"},
        {{"a:3128", "b:3129", "c:1081", Opt()}, "socks5h://c:1081"},
        {{"a:3128", Opt(), "ftp://c", Opt()}, std::nullopt},  // the other fields are not tried
        {{" https://p", Opt(), Opt(), Opt()}, "https://p:443"},
        {{Opt(), "p:8443", Opt(), Opt()}, "https://p:8443"},
        {{"[::1]:3128", Opt(), Opt(), Opt()}, "http://[::1]:3128"},
    };
    for (const auto& [s, want] : cases)
        EXPECT_EQ(system_proxy_url(s), want) << s.http.value_or("-");
}

using tolvarin::testing::read_file;

TEST(ProxySystem, UnreadableHttpTextWarnsOnce) {
    // The capture has to exist before the calls below, since it is their log lines that are
    // examined.
    testing::LogCapture logs;
    ASSERT_TRUE(logs.installed());
    EXPECT_FALSE(resolve_system_proxy("x", {"http://p:99999", Opt(), Opt(), Opt()}));
    // The unreadable socks text is passed over and the readable "a" is used, so this call does
    // return a proxy.
    EXPECT_FALSE(resolve_system_proxy("x", {"a", Opt(), "ftp://c", Opt()}) == std::nullopt);
    const auto text = logs.text();
    EXPECT_NE(text.find("WARN tolvarin_desktop_lib::util::proxy:"), std::string::npos) << text;
    // Equal first and last positions mean the message does not appear a second time, so the socks
    // text passed over in the second call adds no such warning.
    EXPECT_EQ(text.find("system-proxy parse failed, fallback direct"),
              text.rfind("system-proxy parse failed, fallback direct"));
}

TEST(ProxySystem, SystemProxyGetCommand) {
    platform::SystemProxySources sources;
    sources.use_gsettings = false;
    sources.sysconfig_file = "/nonexistent/sysconfig";
    sources.environment = std::vector<std::string>{};
    // The sources are shared by the whole process. The command looks them up on each call, which
    // is why the same app sees the later changes without being rebuilt.
    set_system_proxy_sources(sources);
    tolvarin::testing::CommandApp app;
    auto a = app.call("system_proxy_get", shell::Json::object());
    ASSERT_TRUE(a.ok) << a.text;
    // The exact text is compared, so this also fixes the order of the keys and that a missing
    // value is written as null rather than left out.
    EXPECT_EQ(a.text, R"({"http":null,"https":null,"socks":null,"noProxy":null})");
    sources.environment =
        std::vector<std::string>{"HTTPS_PROXY=s:1", "http_proxy=h:2", "no_proxy=a,b"};
    set_system_proxy_sources(sources);
    a = app.call("system_proxy_get", shell::Json::object());
    EXPECT_EQ(a.text, R"({"http":"h:2","https":"s:1","socks":null,"noProxy":"a,b"})");
    // The process environment itself, in both letter cases.
    sources.environment.reset();
    set_system_proxy_sources(sources);
    // Both spellings of each name are cleared, because one left over from the machine running the
    // test would change the answer.
    const char* names[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                           "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
    // An empty optional records a variable that was unset, so that restoring removes it instead of
    // leaving it set to an empty string.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    for (const char* n : names) {
        const char* v = std::getenv(n);
        // The value is copied before unsetenv, which may invalidate the pointer that getenv
        // returned.
        saved.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
        ::unsetenv(n);
    }
    ::setenv("ALL_PROXY", "socks5://s:1080", 1);
    ::setenv("no_proxy", "x.lan", 1);
    a = app.call("system_proxy_get", shell::Json::object());
    // A non-fatal check on purpose of order: the test must go on to restore the environment below
    // even when the answer differs.
    EXPECT_EQ(a.text, R"({"http":null,"https":null,"socks":"socks5://s:1080","noProxy":"x.lan"})");
    for (const auto& [n, v] : saved) {
        if (v) {
            ::setenv(n.c_str(), v->c_str(), 1);
        } else {
            ::unsetenv(n.c_str());
        }
    }
    // Drops the override, so that tests running later in this process do not inherit these
    // sources.
    set_system_proxy_sources(std::nullopt);
}

}  // namespace
}  // namespace tolvarin::net::proxy
