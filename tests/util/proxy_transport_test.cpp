// RdpTransport and the proxy endpoint object: what is accepted, what is an argument error,
// and the route each variant gives.
#include "util/proxy/proxy_transport.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "core/runtime.hpp"
#include "net/proxy/proxy_system.hpp"
#include "shell/testing/test_app.hpp"
#include "support/command_app.hpp"
#include "support/temp_dir.hpp"
#include "util/proxy/proxy_config.hpp"
#include "util/secret/secret_store.hpp"

namespace tolvarin::util::proxy {
namespace {

using shell::Json;
using R = net::proxy::ResolvedProxy;

// Decoding has three outcomes: an error, success with a transport, and success holding nothing,
// which is what null or a missing argument gives. Keys may come in either order and unknown ones
// are ignored.
TEST(ProxyTransport, DecodingTable) {
    struct Case {
        const char* text;
        bool ok;
        std::optional<RdpTransport> want;
    };
    using K = RdpTransport::Kind;
    // The two explicit kinds need a data object with a host and a port. AppProxy and SystemProxy
    // take no data: leaving it out or passing null is accepted, but even an empty object is
    // refused. A port has to be a whole JSON number that fits 16 bits, so 65536, -1, 80.5 and "80"
    // all fail. Type names are case-sensitive.
    const Case cases[] = {
        {"null", true, std::nullopt},
        {R"({"type":"HttpProxy","data":{"host":"p","port":8080}})", true,
         RdpTransport{K::HttpProxy, ProxyEndpoint{"p", 8080, {}, {}}}},
        {R"({"data":{"host":"p","port":8080,"x":1},"type":"HttpProxy"})", true,
         RdpTransport{K::HttpProxy, ProxyEndpoint{"p", 8080, {}, {}}}},
        {R"({"type":"Socks5Proxy","data":{"host":"p","port":1080,"user":null,"password":"pw"}})",
         true, RdpTransport{K::Socks5Proxy, ProxyEndpoint{"p", 1080, {}, "pw"}}},
        {R"({"type":"AppProxy"})", true, RdpTransport{K::AppProxy, {}}},
        {R"({"type":"AppProxy","data":null})", true, RdpTransport{K::AppProxy, {}}},
        {R"({"type":"SystemProxy","other":[]})", true, RdpTransport{K::SystemProxy, {}}},
        {R"({"type":"AppProxy","data":{}})", false, {}},
        {R"({"type":"Direct"})", false, {}},
        {R"({"type":"httpproxy","data":{"host":"p","port":1}})", false, {}},
        {R"({"data":{"host":"p","port":1}})", false, {}},
        {R"({"type":"HttpProxy"})", false, {}},
        {R"({"type":"HttpProxy","data":{"host":"p","port":65536}})", false, {}},
        {R"({"type":"HttpProxy","data":{"host":"p","port":-1}})", false, {}},
        {R"({"type":"HttpProxy","data":{"host":"p","port":80.5}})", false, {}},
        {R"({"type":"HttpProxy","data":{"host":"p","port":"80"}})", false, {}},
        {R"({"type":"HttpProxy","data":{"port":80}})", false, {}},
        {R"({"type":"HttpProxy","data":{"host":"p","port":80,"user":5}})", false, {}},
        {R"("AppProxy")", false, {}},
    };
    for (const auto& c : cases) {
        const Json value = Json::parse(c.text);
        auto got = decode_rdp_transport(&value);
        // The error text is added just for a failed result, because error() may not be called on
        // one that holds a value.
        ASSERT_EQ(got.has_value(), c.ok) << c.text << (got ? "" : " : " + got.error());
        if (got) {
            EXPECT_EQ(*got, c.want) << c.text;
        }
    }
    // A null pointer stands for an argument that was not passed. The two checks below look at
    // different layers: the first that decoding succeeded, the second that no transport came out.
    auto absent = decode_rdp_transport(nullptr);
    ASSERT_TRUE(absent);
    EXPECT_FALSE(absent->has_value());
}

// The host is checked before the port: the row with host " " and port 0 reports the host. A text
// of blanks counts as empty, for the user as well.
TEST(ProxyTransport, ExplicitEndpointsAreValidatedAndNeverFallBack) {
    using K = RdpTransport::Kind;
    struct Case {
        K kind;
        ProxyEndpoint e;
        std::string error;  // empty: valid
    };
    const Case cases[] = {
        {K::HttpProxy, {"p", 0, {}, {}}, "Invalid parameter: proxy port must not be 0"},
        {K::HttpProxy, {" ", 0, {}, {}}, "Invalid parameter: proxy host must not be empty"},
        {K::HttpProxy, {"p", 8080, " ", {}}, "Invalid parameter: proxy user must not be empty"},
        {K::HttpProxy, {"p", 8080, {}, {}}, ""},
        {K::Socks5Proxy, {"p", 1080, "u", "pw"}, ""},
    };
    for (const auto& c : cases) {
        auto route = explicit_proxy_route(c.kind, c.e);
        if (!c.error.empty()) {
            ASSERT_FALSE(route) << c.e.host;
            EXPECT_EQ(route.error().code(), "invalid-parameter");
            EXPECT_EQ(route.error().to_string(), c.error);
            continue;
        }
        ASSERT_TRUE(route);
        // A proxy named explicitly must not be bypassed by a silent direct connection, in contrast
        // to the settings variants tested below, whose routes carry true.
        EXPECT_FALSE(route->fallback_direct);
        // The expected route is chosen by kind alone and repeats the values of the two valid rows,
        // so another valid row with different values needs its own expectation.
        const R want = c.kind == K::HttpProxy ? R::http(false, 8080, {}, {}, "p", false)
                                              : R::socks5(true, 1080, "u", "pw", "p", false);
        EXPECT_EQ(*route, want);
    }
}

TEST(ProxyTransport, SettingsVariantsResolveTheSettings) {
    // Keeps the test from contacting a real keyring.
    secret::set_key_store(platform::null_secret_key_store());
    testing::TempDir dir;
    auto store = *store::Store::open(dir.path() / "data.bin");
    tolvarin::testing::CommandApp app;
    // The route function receives the app but no store, so the store has to be registered before
    // the first route is asked for.
    ASSERT_TRUE(app.state().manage(store));
    store->set(std::string(kProxyConfigKey),
               Json{{"mode", "manual"}, {"proxy", {{"url", "socks5h://app:1"}}}});
    platform::SystemProxySources sources;
    sources.use_gsettings = false;
    sources.sysconfig_file = "/nonexistent";
    sources.environment = std::vector<std::string>{"https_proxy=sys:2"};
    net::proxy::set_system_proxy_sources(sources);

    // Runs the coroutine on the runtime's own threads and blocks the test thread on the future
    // until the route is there.
    auto route = [&](RdpTransport t) {
        return boost::asio::co_spawn(boost::asio::make_strand(runtime::io()),
                                     rdp_transport_route(app, std::move(t), "target.example"),
                                     boost::asio::use_future)
            .get();
    };
    EXPECT_EQ(route({RdpTransport::Kind::AppProxy, {}}), R::socks5(true, 1, {}, {}, "app", true));
    EXPECT_EQ(route({RdpTransport::Kind::SystemProxy, {}}), R::http(true, 2, {}, {}, "sys", true));
    auto bad = route({RdpTransport::Kind::HttpProxy, ProxyEndpoint{"", 1, {}, {}}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code(), "invalid-parameter");
    net::proxy::set_system_proxy_sources(std::nullopt);
}

}  // namespace
}  // namespace tolvarin::util::proxy
