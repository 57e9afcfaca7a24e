// vek_upload against a loopback HTTPS server that decodes the chunked body: the answers by
// status, the local file's failures, the URL kept out of every record, the proxy table of the
// upload client and uploads through real proxies.
#include "file/vek/vek_upload.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "net/proxy/proxy_system.hpp"
#include "support/command_app.hpp"
#include "support/files.hpp"
#include "support/https_peer.hpp"
#include "support/log_capture.hpp"
#include "support/proxy_fixture.hpp"
#include "support/temp_dir.hpp"
#include "util/proxy/proxy_config.hpp"
#include "util/secret/secret_store.hpp"

namespace tolvarin::util::vek {
namespace {

namespace fs = std::filesystem;
using shell::Json;
using tolvarin::testing::read_file;

// Stands for the signed query of a real upload URL: it must show up nowhere.
constexpr std::string_view kToken = "X-Sig=topsecret42";

std::string sha256_hex(const std::string& bytes) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
    std::string out;
    for (unsigned char c : d) out += fmt::format("{:02x}", c);
    return out;
}

long peak_rss_kib() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    }
    return -1;
}

struct VekFixture : ::testing::Test {
    void SetUp() override {
        ASSERT_TRUE(peer.started());
        ASSERT_TRUE(logs.installed());
        ::setenv("SSL_CERT_FILE", peer.ca_file().c_str(), 1);
        for (const char* v : {"http_proxy", "https_proxy", "all_proxy", "HTTPS_PROXY", "ALL_PROXY",
                              "no_proxy", "NO_PROXY"})
            ::unsetenv(v);
        secret::set_key_store(platform::null_secret_key_store());
        auto s = store::Store::open(dir.path() / "data.bin");
        ASSERT_TRUE(s);
        store = *s;
        ASSERT_TRUE(app.state().manage(store));
    }
    void TearDown() override { net::proxy::set_system_proxy_sources(std::nullopt); }

    std::string upload_url(const tolvarin::testing::HttpsPeer& p, int status) const {
        return p.url(fmt::format("/upload?status={}&{}", status, kToken));
    }
    fs::path file_with(const std::string& bytes) const {
        const fs::path p = dir.path() / fmt::format("file-{}.bin", files++);
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    shell::testing::Answer upload(const std::string& url, const fs::path& path) {
        return app.call("vek_upload", {{"url", url}, {"path", path.string()}}, "main",
                        std::chrono::seconds(120));
    }
    void configure(const Json& config, std::optional<std::string> password = {}) {
        ASSERT_TRUE(app.call("store_set", {{"key", proxy::kProxyConfigKey}, {"value", config}}).ok);
        (void)app.call("secret_delete", {{"key", proxy::kProxyPasswordKey}});
        if (password) {
            ASSERT_TRUE(
                app.call("secret_set", {{"key", proxy::kProxyPasswordKey}, {"value", *password}})
                    .ok);
        }
    }

    tolvarin::testing::HttpsPeer peer;
    tolvarin::testing::LogCapture logs;
    tolvarin::testing::TempDir dir;
    mutable int files = 0;
    std::shared_ptr<store::Store> store;
    tolvarin::testing::CommandApp app;
};

TEST_F(VekFixture, AnswersByStatusAndSendsTheFileChunked) {
    std::string content;
    for (int i = 0; i < 10'000; ++i) content += fmt::format("line {}\n", i);
    struct Case {
        int status;
        std::string want;
    };
    const Case cases[] = {
        {200, "null"},
        {204, "null"},
        {403,
         R"({"code":"internal-error","message":"Unknown error: req failed, status code 403 Forbidden"})"},
        {599,
         R"({"code":"internal-error","message":"Unknown error: req failed, status code 599 <unknown status code>"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        const auto path = file_with(content);
        EXPECT_EQ(upload(upload_url(peer, c.status), path).text, c.want);
        const auto uploads = peer.uploads();
        ASSERT_FALSE(uploads.empty());
        const auto got = Json::parse(uploads.back());
        EXPECT_TRUE(got["chunked"].get<bool>());
        EXPECT_TRUE(got["content_length"].is_null());
        EXPECT_LE(got["max_chunk"].get<int>(), static_cast<int>(kUploadPiece));
        EXPECT_EQ(got["total"].get<std::size_t>(), content.size());
        EXPECT_EQ(got["sha256"].get<std::string>(), sha256_hex(content));
        if (c.want != "null") {
            const auto lines = logs.lines();
            const auto last = std::find_if(lines.rbegin(), lines.rend(), [](const std::string& l) {
                return l.find("vek_upload failed: ") != std::string::npos;
            });
            ASSERT_NE(last, lines.rend());
            EXPECT_TRUE(last->ends_with(fmt::format(", path: \"{}\"", path.string()))) << *last;
        }
    }
    EXPECT_NE(logs.line_with("=>vek_upload, path: \""), "");
    EXPECT_NE(logs.line_with("=>vek_upload").find("tolvarin_desktop_lib::util::vek"),
              std::string::npos);
    EXPECT_EQ(logs.text().find(std::string(kToken)), std::string::npos);
}

TEST_F(VekFixture, EmptyFileSendsAnEmptyBody) {
    EXPECT_EQ(upload(upload_url(peer, 200), file_with("")).text, "null");
    const auto got = Json::parse(peer.uploads().at(0));
    EXPECT_EQ(got["total"], 0);
    EXPECT_EQ(got["chunks"], 0);
}

TEST_F(VekFixture, LocalAndUrlFailuresTouchNoServer) {
    const fs::path missing = dir.path() / "no such file";
    auto answer = upload(upload_url(peer, 200), missing);
    EXPECT_EQ(answer.text,
              Json({{"code", "not-found"},
                    {"message", "Resource not found: [local] file " + missing.string()}})
                  .dump());
    EXPECT_TRUE(logs.line_with("vek_upload failed: Resource not found: [local] file ")
                    .ends_with(fmt::format(", path: \"{}\"", missing.string())));
    // A directory is another kind of opening failure, without the path.
    answer = upload(upload_url(peer, 200), dir.path());
    EXPECT_EQ(answer.json().value("message", ""),
              "Unknown error: [local] open file: is a directory");
    // A bare path as URL is the client's error.
    answer = upload("/tmp/upload-here", file_with("abc"));
    EXPECT_TRUE(answer.json().value("message", "").starts_with("Unknown error: Error: "))
        << answer.text;
    EXPECT_TRUE(peer.requests().empty());
}

TEST_F(VekFixture, ConnectionFailuresDoNotShowTheUrl) {
    const auto port = tolvarin::testing::free_port();
    const std::string url = fmt::format("https://127.0.0.1:{}/upload?{}", port, kToken);
    const auto answer = upload(url, file_with("abc"));
    const auto message = answer.json().value("message", "");
    EXPECT_TRUE(message.starts_with("Unknown error: Error: ")) << message;
    EXPECT_EQ(message.find(std::string(kToken)), std::string::npos) << message;
    EXPECT_EQ(logs.text().find(std::string(kToken)), std::string::npos);
}

TEST_F(VekFixture, ProxiedClientTable) {
    struct Case {
        const char* name;
        Json config;
        std::optional<std::string> password;
        std::optional<http::ProxyRoute> want;
        std::string error;  // the invalid-parameter message, when it fails
    };
    const std::string bypass(net::proxy::DEFAULT_NO_PROXY);
    const Case cases[] = {
        {"direct", {{"mode", "direct"}}, std::nullopt, std::nullopt, ""},
        {"manual without proxy", {{"mode", "manual"}}, std::nullopt, std::nullopt, ""},
        {"no scheme, a name",
         {{"mode", "manual"}, {"proxy", {{"url", "proxy.example:3128"}}}},
         std::nullopt,
         http::ProxyRoute{"http://proxy.example:3128", {}, {}, bypass},
         ""},
        {"no scheme, an address",
         {{"mode", "manual"}, {"proxy", {{"url", "127.0.0.1:3128"}}}},
         std::nullopt,
         http::ProxyRoute{"http://127.0.0.1:3128", {}, {}, bypass},
         ""},
        {"socks without port",
         {{"mode", "manual"}, {"proxy", {{"url", "socks5h://10.0.0.2"}}}},
         std::nullopt,
         http::ProxyRoute{"socks5h://10.0.0.2:1080", {}, {}, bypass},
         ""},
        {"http without port",
         {{"mode", "manual"}, {"proxy", {{"url", "http://p"}}}},
         std::nullopt,
         http::ProxyRoute{"http://p:80", {}, {}, bypass},
         ""},
        {"the user's bypass list",
         {{"mode", "manual"}, {"proxy", {{"url", "http://p:1"}}}, {"noProxy", "*.corp.example"}},
         std::nullopt,
         http::ProxyRoute{"http://p:1", {}, {}, bypass + ",*.corp.example"},
         ""},
        {"a blank bypass list",
         {{"mode", "manual"}, {"proxy", {{"url", "http://p:1"}}}, {"noProxy", "  "}},
         std::nullopt,
         http::ProxyRoute{"http://p:1", {}, {}, bypass},
         ""},
        {"user name without password",
         {{"mode", "manual"}, {"proxy", {{"url", "http://p:1"}, {"username", "u"}}}},
         std::nullopt,
         http::ProxyRoute{"http://p:1", {}, {}, bypass},
         ""},
        {"password without user name",
         {{"mode", "manual"}, {"proxy", {{"url", "http://p:1"}}}},
         "pw",
         http::ProxyRoute{"http://p:1", {}, {}, bypass},
         ""},
        {"both credentials",
         {{"mode", "manual"}, {"proxy", {{"url", "http://p:1"}, {"username", "u"}}}},
         "pw",
         http::ProxyRoute{"http://p:1", "u", "pw", bypass},
         ""},
        {"an unusable scheme",
         {{"mode", "manual"}, {"proxy", {{"url", "ftp://p:21"}}}},
         std::nullopt,
         std::nullopt,
         "Invalid parameter: proxy url: unsupported proxy scheme `ftp`"},
        {"system without proxy", {{"mode", "system"}}, std::nullopt, std::nullopt, ""},
    };
    net::proxy::set_system_proxy_sources(
        platform::SystemProxySources{.environment = std::vector<std::string>{},
                                     .sysconfig_file = dir.path() / "none",
                                     .use_gsettings = false,
                                     .gsettings_keyfile = std::nullopt});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        configure(c.config, c.password);
        auto client = build_proxied_client(*store);
        if (!c.error.empty()) {
            ASSERT_FALSE(client);
            EXPECT_EQ(client.error().to_string(), c.error);
            continue;
        }
        ASSERT_TRUE(client);
        ASSERT_EQ(client->proxy.has_value(), c.want.has_value());
        if (!c.want) continue;
        EXPECT_EQ(client->proxy->url, c.want->url);
        EXPECT_EQ(client->proxy->user, c.want->user);
        EXPECT_EQ(client->proxy->password, c.want->password);
        EXPECT_EQ(client->proxy->no_proxy, c.want->no_proxy);
    }
    // The system's proxy with its own bypass list, and never credentials.
    net::proxy::set_system_proxy_sources(platform::SystemProxySources{
        .environment = std::vector<std::string>{"http_proxy=proxy:8080", "no_proxy=.corp"},
        .sysconfig_file = dir.path() / "none",
        .use_gsettings = false,
        .gsettings_keyfile = std::nullopt});
    configure({{"mode", "system"}}, "pw");
    auto client = build_proxied_client(*store);
    ASSERT_TRUE(client && client->proxy);
    EXPECT_EQ(client->proxy->url, "http://proxy:8080");
    EXPECT_EQ(client->proxy->no_proxy, bypass + ",.corp");
    EXPECT_FALSE(client->proxy->user);
}

TEST_F(VekFixture, UploadsPassThroughProxiesAndBypassedHostsGoDirect) {
    // The server on 127.0.0.2: 127.0.0.1 is on the built-in bypass list.
    tolvarin::testing::HttpsPeer far("127.0.0.2");
    ASSERT_TRUE(far.started());
    ::setenv("SSL_CERT_FILE", far.ca_file().c_str(), 1);
    tolvarin::testing::Tinyproxy tinyproxy(std::pair<std::string, std::string>{"pu", "pp"});
    tolvarin::testing::Microsocks microsocks("su", "sp");
    tolvarin::testing::Dante dante;
    ASSERT_TRUE(tinyproxy.started() && microsocks.started() && dante.started());
    struct Case {
        const char* name;
        Json config;
        std::optional<std::string> password;
        const tolvarin::testing::ProxyPeer* proxy;
    };
    const Case cases[] = {
        {"tinyproxy with Basic authentication",
         {{"mode", "manual"},
          {"proxy",
           {{"url", fmt::format("http://127.0.0.1:{}", tinyproxy.port())}, {"username", "pu"}}}},
         "pp",
         &tinyproxy},
        {"microsocks with both credentials",
         {{"mode", "manual"},
          {"proxy",
           {{"url", fmt::format("socks5h://127.0.0.1:{}", microsocks.port())},
            {"username", "su"}}}},
         "sp",
         &microsocks},
    };
    const std::string content(100'000, 'x');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        configure(c.config, c.password);
        const auto before = read_file(c.proxy->log_file()).size();
        EXPECT_EQ(upload(upload_url(far, 204), file_with(content)).text, "null");
        EXPECT_NE(read_file(c.proxy->log_file()).substr(before).find("127.0.0.2"),
                  std::string::npos);
        EXPECT_EQ(Json::parse(far.uploads().back())["total"], content.size());
        // A host on the bypass list goes direct: the proxy sees nothing of it.
        ::setenv("SSL_CERT_FILE", peer.ca_file().c_str(), 1);
        const auto direct_before = read_file(c.proxy->log_file()).size();
        EXPECT_EQ(upload(upload_url(peer, 204), file_with(content)).text, "null");
        // (dante writes an address and port as "127.0.0.1.PORT", the others with a colon)
        const std::string after = read_file(c.proxy->log_file()).substr(direct_before);
        for (const char sep : {':', '.'})
            EXPECT_EQ(after.find(fmt::format("127.0.0.1{}{}", sep, peer.port())), std::string::npos)
                << after;
        ::setenv("SSL_CERT_FILE", far.ca_file().c_str(), 1);
    }
    // Wrong credentials: the proxy refuses, and the answer is the client's error.
    configure(
        {{"mode", "manual"},
         {"proxy",
          {{"url", fmt::format("socks5h://127.0.0.1:{}", microsocks.port())}, {"username", "su"}}}},
        "wrong");
    const auto refused = upload(upload_url(far, 204), file_with("abc"));
    EXPECT_TRUE(refused.json().value("message", "").starts_with("Unknown error: Error: "))
        << refused.text;
}

TEST_F(VekFixture, LargeSparseFileUploadsWithFlatMemory) {
    const fs::path big = dir.path() / "sparse.bin";
    {
        const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, 1LL << 30), 0);
        ::close(fd);
    }
    const long before = peak_rss_kib();
    EXPECT_EQ(upload(upload_url(peer, 204), big).text, "null");
    const long after = peak_rss_kib();
    const auto got = Json::parse(peer.uploads().back());
    EXPECT_EQ(got["total"].get<std::uint64_t>(), 1ull << 30);
    EXPECT_LE(got["max_chunk"].get<int>(), static_cast<int>(kUploadPiece));
    // Memory does not follow the file's size. AddressSanitizer holds freed blocks back in its
    // quarantine (256 MiB by default), so under it the peak says nothing about our buffers.
#ifndef __SANITIZE_ADDRESS__
    EXPECT_LT(after - before, 32 * 1024) << "peak grew by " << (after - before) << " KiB";
#else
    (void)before;
    (void)after;
#endif
}

}  // namespace
}  // namespace tolvarin::util::vek
