// Application proxy settings as the page stores them (store_set, secret_set) and the
// resolution for one target host, with the records that bad settings leave.
#include "util/proxy/proxy_config.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "net/proxy/proxy_system.hpp"
#include "shell/testing/test_app.hpp"
#include "support/command_app.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "util/secret/secret_store.hpp"

namespace tolvarin::util::proxy {
namespace {

namespace fs = std::filesystem;
using shell::Json;
using R = net::proxy::ResolvedProxy;
using Opt = std::optional<std::string>;

using tolvarin::testing::read_file;

// Counts overlapping matches too, as the search moves on by one character: "aa" is found twice in
// "aaa".
std::size_t count(const std::string& text, std::string_view needle) {
    std::size_t n = 0;
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
        ++n;
    return n;
}

// Gives each test its own store and log directory. Settings go in through the page's commands,
// while resolve_app_proxy reads the store directly; both work on the one store that SetUp hands to
// the app state.
struct ProxyConfigFixture : ::testing::Test {
    void SetUp() override {
        secret::set_key_store(platform::null_secret_key_store());
        auto s = store::Store::open(dir.path() / "data.bin");
        ASSERT_TRUE(s);
        store = *s;
        ASSERT_TRUE(app.state().manage(store));
        ASSERT_TRUE(log::install_for_testing(logs.path()));
    }
    // Replaces the whole settings entry, so nothing of an earlier configuration remains. A failed
    // ASSERT in this helper leaves only the helper: the test is marked as failed but goes on.
    void configure(const Json& config) {
        ASSERT_TRUE(app.call("store_set", {{"key", kProxyConfigKey}, {"value", config}}).ok);
    }
    void password(std::string_view pw) {
        ASSERT_TRUE(app.call("secret_set", {{"key", kProxyPasswordKey}, {"value", pw}}).ok);
    }
    std::string log_text() {
        // Records may still be waiting to be written, so they are flushed before the file is read.
        // The text covers everything since SetUp, not just the last call.
        log::flush(std::chrono::milliseconds(2000));
        return read_file(logs.path() / "tolvarin.log");
    }

    // The directories are declared before the store and the app because members are destroyed in
    // reverse order: the users of the files go first.
    testing::TempDir dir;
    testing::TempDir logs;
    std::shared_ptr<store::Store> store;
    tolvarin::testing::CommandApp app;
};

TEST_F(ProxyConfigFixture, DecodingTable) {
    struct Case {
        Json value;
        std::optional<AppProxyConfig> want;  // nothing: invalid
    };
    // Null counts as absent for the proxy, its username and noProxy, and unknown keys are ignored.
    // Mode names are case-sensitive. A field of the wrong type makes the whole entry invalid, even
    // noProxy in direct mode, and a proxy object needs a url.
    const Case cases[] = {
        {{{"mode", "direct"}}, AppProxyConfig{AppProxyMode::Direct, {}, {}}},
        {{{"mode", "system"}, {"extra", 1}}, AppProxyConfig{AppProxyMode::System, {}, {}}},
        {{{"mode", "manual"},
          {"proxy", {{"url", "http://p"}, {"username", nullptr}}},
          {"noProxy", "a"}},
         AppProxyConfig{AppProxyMode::Manual, ProxyAddr{"http://p", {}}, "a"}},
        {{{"mode", "manual"}, {"proxy", nullptr}, {"noProxy", nullptr}},
         AppProxyConfig{AppProxyMode::Manual, {}, {}}},
        {{{"mode", "Manual"}}, std::nullopt},
        {{{"noProxy", "a"}}, std::nullopt},
        {{{"mode", "direct"}, {"noProxy", 5}}, std::nullopt},
        {{{"mode", "manual"}, {"proxy", {{"username", "u"}}}}, std::nullopt},
        {{{"mode", "manual"}, {"proxy", "http://p"}}, std::nullopt},
        {{{"mode", "manual"}, {"proxy", {{"url", "http://p"}, {"username", 1}}}}, std::nullopt},
        {"direct", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = decode_app_proxy_config(c.value);
        EXPECT_EQ(got.has_value(), c.want.has_value()) << c.value.dump();
        // Compares presence first, so a wrongly accepted or refused value is reported before the
        // contents are looked at.
        if (got && c.want) {
            EXPECT_EQ(*got, *c.want) << c.value.dump();
        }
        if (!got) {
            EXPECT_FALSE(got.error().empty());
        }
    }
}

TEST_F(ProxyConfigFixture, ManualModeTable) {
    struct Case {
        const char* url;
        Opt username;
        Opt stored_password;
        const char* host;
        std::optional<R> want;
    };
    // Without a port, SOCKS gets 1080 and plain HTTP 80. The settings' username replaces the one
    // in the URL and the stored password replaces the URL's, each on its own: bob:pw with username
    // alice gives alice and pw. Percent escapes in the URL's password are kept as written.
    // Loopback hosts go direct, whatever their case.
    const Case cases[] = {
        {"socks5h://10.0.0.2",
         {},
         {},
         "example.com",
         R::socks5(true, 1080, {}, {}, "10.0.0.2", true)},
        {"socks5://10.0.0.2:9050",
         {},
         "pw",
         "example.com",
         R::socks5(false, 9050, {}, "pw", "10.0.0.2", true)},
        {"https://p:8443", {}, {}, "example.com", R::http(true, 8443, {}, {}, "p", true)},
        {"HTTP://Proxy.Example",
         {},
         {},
         "example.com",
         R::http(false, 80, {}, {}, "proxy.example", true)},
        {"http://bob:pw@p",
         "alice",
         {},
         "example.com",
         R::http(false, 80, "alice", "pw", "p", true)},
        {"http://bob:pw@p", "alice", "stored", "example.com",
         R::http(false, 80, "alice", "stored", "p", true)},
        {"http://bob:p%20w@p",
         {},
         {},
         "example.com",
         R::http(false, 80, "bob", "p%20w", "p", true)},
        {"http://p", "", "", "example.com",
         R::http(false, 80, "", "", "p", true)},  // empty counts as given
        {"http://[::1]:3128", {}, {}, "example.com", R::http(false, 3128, {}, {}, "[::1]", true)},
        {"http://p", {}, {}, "LOCALHOST", std::nullopt},
        {"http://p", {}, {}, "[::1]", std::nullopt},
        {"socks://p", {}, {}, "example.com", std::nullopt},
        {"socks4://p", {}, {}, "example.com", std::nullopt},
        {"proxy:8080", {}, {}, "example.com", std::nullopt},     // a scheme "proxy", no host
        {"10.0.0.1:8080", {}, {}, "example.com", std::nullopt},  // does not parse
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        Json proxy = {{"url", c.url}};
        // The key is left out when the case has no username, because an empty username is a
        // different case with its own row.
        if (c.username) proxy["username"] = *c.username;
        configure({{"mode", "manual"}, {"proxy", proxy}});
        // The store lives through the whole table, so a password from an earlier row would leak
        // into the next one unless it is deleted. The answer is ignored, as there may be nothing
        // to delete.
        if (c.stored_password) {
            password(*c.stored_password);
        } else {
            (void)app.call("secret_delete", {{"key", kProxyPasswordKey}});
        }
        auto got = resolve_app_proxy(*store, c.host);
        EXPECT_EQ(got, c.want) << (got ? got->describe() : "direct");
    }
}

TEST_F(ProxyConfigFixture, RecordsOfBadSettings) {
    // No entry at all: direct, silently.
    EXPECT_FALSE(resolve_app_proxy(*store, "example.com"));
    // This has to run before the first configure call, since the log is never cleared within a
    // test.
    EXPECT_EQ(log_text().find("proxy"), std::string::npos);

    // The command stores the unknown mode without complaint; the error is recorded only when the
    // settings are resolved.
    configure({{"mode", "Manual"}});
    EXPECT_FALSE(resolve_app_proxy(*store, "example.com"));
    configure({{"mode", "manual"}});
    EXPECT_FALSE(resolve_app_proxy(*store, "example.com"));
    configure({{"mode", "manual"}, {"proxy", {{"url", "socks4://p"}}}});
    EXPECT_FALSE(resolve_app_proxy(*store, "example.com"));
    configure({{"mode", "manual"}, {"proxy", {{"url", "http://p"}}}});
    // Stored only now, so the earlier resolutions run without a password. The record about the
    // missing one, checked below, depends on this order.
    password("s3cr3t-pw");
    auto with_password = resolve_app_proxy(*store, "example.com");
    ASSERT_TRUE(with_password);
    EXPECT_EQ(with_password->password, "s3cr3t-pw");
    // The caller gets the password in its field, but the printable description must not contain
    // it.
    EXPECT_EQ(with_password->describe().find("s3cr3t-pw"), std::string::npos);

    // Read once after all the resolutions, so the counts below are totals for the whole sequence.
    const auto text = log_text();
    EXPECT_EQ(count(text, "ERROR tolvarin_desktop_lib::util::proxy:"), 1U) << text;
    EXPECT_NE(text.find("proxy config parse failed: unknown variant `Manual`"), std::string::npos)
        << text;
    // Two of the resolutions above end in this record, so one that is lost or written twice
    // changes the total.
    EXPECT_EQ(count(text, "app-proxy: manual mode but no proxy configured, fallback direct"), 2U)
        << text;
    EXPECT_EQ(count(text, "unsupported proxy scheme `socks4`, ignoring proxy configuration"), 1U)
        << text;
    EXPECT_NE(
        text.find(
            "proxy password decrypt failed, treating as no password: Resource not found: store key "
            "secret:proxy_password"),
        std::string::npos)
        << text;
    EXPECT_EQ(text.find("s3cr3t-pw"), std::string::npos) << "the proxy password reached the log";
}

TEST_F(ProxyConfigFixture, SystemAndDirectModes) {
    platform::SystemProxySources sources;
    // With gsettings off and a file path that does not exist, the injected variables are the
    // source left, and the result does not depend on the desktop the test runs on.
    sources.use_gsettings = false;
    sources.sysconfig_file = "/nonexistent";
    sources.environment = std::vector<std::string>{"http_proxy=sys:3128", "no_proxy=.lan"};
    net::proxy::set_system_proxy_sources(sources);
    // The settings' own proxy and list play no part in system mode.
    configure(
        {{"mode", "system"}, {"proxy", {{"url", "http://manual"}}}, {"noProxy", "example.com"}});
    // The host is on the settings' own noProxy list and still goes through sys:3128, which shows
    // that the system's list is the one applied.
    EXPECT_EQ(resolve_app_proxy(*store, "example.com"), R::http(false, 3128, {}, {}, "sys", true));
    // The entry .lan in no_proxy covers host.lan, so this host goes direct.
    EXPECT_FALSE(resolve_app_proxy(*store, "host.lan"));
    // Direct mode wins over a proxy that is still present in the settings.
    configure({{"mode", "direct"}, {"proxy", {{"url", "http://manual"}}}});
    EXPECT_FALSE(resolve_app_proxy(*store, "example.com"));
    // The sources are set for the process, not for this fixture, so they must be reset for later
    // tests. The EXPECT checks above do not leave the test when they fail, so this line is still
    // reached.
    net::proxy::set_system_proxy_sources(std::nullopt);
}

}  // namespace
}  // namespace tolvarin::util::proxy
