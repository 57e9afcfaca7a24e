// The updater against a loopback HTTPS server: the check's query and answers, the pending
// slot, the signed download with its progress messages, what a bad package leaves behind,
// the proxy choice and the restart.
#include "util/update/update_commands.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "net/proxy/proxy_system.hpp"
#include "pure/base64.hpp"
#include "support/child_process.hpp"
#include "support/command_app.hpp"
#include "support/files.hpp"
#include "support/https_peer.hpp"
#include "support/log_capture.hpp"
#include "support/proxy_fixture.hpp"
#include "support/temp_dir.hpp"
#include "util/http/http_client.hpp"
#include "util/proxy/proxy_config.hpp"
#include "util/secret/secret_store.hpp"
#include "util/update/update_proxy.hpp"
#include "util/zip/zip.hpp"

namespace tolvarin::util::update {
namespace {

namespace fs = std::filesystem;
using shell::Json;
using tolvarin::testing::read_file;

constexpr std::string_view kEndpointPath =
    "/cgi/api?action=CheckDesktopUpdateManifest&target={{target}}&arch={{arch}}&current_version="
    "{{current_version}}&variant=standard";

std::string package_name(const std::string& version) {
    return "tolvarin-" + version + "-linux-x86_64.zip";
}

struct UpdateFixture : ::testing::Test {
    void SetUp() override {
        ASSERT_TRUE(peer.started());
        ASSERT_TRUE(key.made());
        ASSERT_TRUE(logs.installed());
        ::setenv("SSL_CERT_FILE", peer.ca_file().c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (home.path() / "cache").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
        for (const char* v : {"http_proxy", "https_proxy", "all_proxy", "HTTPS_PROXY", "ALL_PROXY",
                              "no_proxy", "NO_PROXY"})
            ::unsetenv(v);
        secret::set_key_store(platform::null_secret_key_store());
        auto s = store::Store::open(home.path() / "data.bin");
        ASSERT_TRUE(s);
        store = *s;
        ASSERT_TRUE(app.state().manage(store));
        ASSERT_TRUE(app.state().manage(std::make_shared<PendingUpdateSlot>(config(key))));
        slot = app.try_state<PendingUpdateSlot>();
    }
    void TearDown() override {
        http::set_default_limits({});
        net::proxy::set_system_proxy_sources(std::nullopt);
    }

    UpdaterConfig config(const tolvarin::testing::MinisignKey& k) const {
        return {peer.url(std::string(kEndpointPath)), k.public_key_base64(), "1.6.13", "linux",
                "x86_64"};
    }
    fs::path app_data() const { return home.path() / "data" / "com.tolvarin-desktop.app"; }
    fs::path downloads() const {
        return home.path() / "cache" / "com.tolvarin-desktop.app/updates";
    }

    // A package of `version` in the server's folder under `name`; its path.
    fs::path make_package(const std::string& version, const std::string& name) const {
        tolvarin::testing::TempDir src;
        fs::create_directories(src.path() / "tree");
        std::ofstream(src.path() / "tree" / "tolvarin") << "#!/bin/sh\necho " << version << "\n";
        std::ofstream(src.path() / "tree" / "README") << "ships beside it\n";
        const fs::path out = peer.files_dir() / name;
        fs::remove(out);
        auto made = zip::zip_blocking((src.path() / "tree").string(), out.string(), "tolvarin");
        EXPECT_TRUE(made) << (made ? "" : made.error().to_string());
        return out;
    }
    void offer(const std::string& version, const std::string& signature,
               std::optional<std::string> notes = "Fixes", std::string query = "") const {
        Json m = {{"version", version},
                  {"url", peer.url("/files/" + package_name(version) + query)},
                  {"signature", signature}};
        if (notes) m["notes"] = *notes;
        peer.set_manifest(m.dump());
    }
    // A signed package offered as `version`; the check's answer.
    shell::testing::Answer offer_signed(const std::string& version, bool legacy = false,
                                        std::string query = "") {
        const auto pkg = make_package(version, package_name(version));
        offer(version, key.sign(pkg, legacy), "Fixes", query);
        return app.call("update_check", Json::object());
    }
    std::vector<std::string> messages(std::uint32_t ch) const {
        std::vector<std::string> out;
        for (const auto& m : app.messages(ch))
            out.push_back(std::get<shell::JsonText>(m.message).text);
        return out;
    }
    shell::testing::Answer install(std::uint32_t ch) {
        return app.call("update_install", {{"ch", app.channel_ref(ch)}}, "main",
                        std::chrono::seconds(60));
    }
    void configure_proxy(const Json& config, std::optional<std::string> password = {}) {
        ASSERT_TRUE(app.call("store_set", {{"key", proxy::kProxyConfigKey}, {"value", config}}).ok);
        if (password) {
            ASSERT_TRUE(
                app.call("secret_set", {{"key", proxy::kProxyPasswordKey}, {"value", *password}})
                    .ok);
        }
    }

    tolvarin::testing::HttpsPeer peer;
    tolvarin::testing::MinisignKey key;
    tolvarin::testing::LogCapture logs;
    tolvarin::testing::TempDir home;
    std::shared_ptr<store::Store> store;
    std::shared_ptr<PendingUpdateSlot> slot;
    tolvarin::testing::CommandApp app;
};

TEST_F(UpdateFixture, CheckSendsTheQueryAndDescribesTheOffer) {
    const auto answer = offer_signed("1.7.0");
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(answer.text, R"({"current":"1.6.13","target":"1.7.0","description":"Fixes"})");
    EXPECT_TRUE(slot->holds());
    const auto queries = peer.queries();
    ASSERT_EQ(queries.size(), 1u);
    EXPECT_EQ(Json::parse(queries[0]), Json({{"action", "CheckDesktopUpdateManifest"},
                                             {"target", "linux"},
                                             {"arch", "x86_64"},
                                             {"current_version", "1.6.13"},
                                             {"variant", "standard"}}));
    EXPECT_NE(logs.line_with("=>update_check"), "");
    EXPECT_NE(logs.line_with("need update, current: 1.6.13, target: 1.7.0"), "");
    EXPECT_NE(logs.line_with("need update").find("tolvarin_desktop_lib::util::update"),
              std::string::npos);
    EXPECT_EQ(logs.line_with("update proxy"), "");  // direct: no record
}

TEST_F(UpdateFixture, CheckAnswers) {
    struct Case {
        const char* name;
        std::optional<std::string> manifest;  // nothing: status 204
        int status;
        std::string want;  // the answer's text
        bool ok;
    };
    const std::string good_url = peer.url("/files/" + package_name("1.7.0"));
    const Case cases[] = {
        {"no notes", Json({{"version", "1.7.0"}, {"url", good_url}, {"signature", "x"}}).dump(),
         200, R"({"current":"1.6.13","target":"1.7.0","description":""})", true},
        {"null notes",
         Json({{"version", "1.7.0"}, {"url", good_url}, {"signature", "x"}, {"notes", nullptr}})
             .dump(),
         200, R"({"current":"1.6.13","target":"1.7.0","description":""})", true},
        {"no update", std::nullopt, 204, "null", true},
        {"the same version",
         Json({{"version", "1.6.13"}, {"url", good_url}, {"signature", "x"}}).dump(), 200, "null",
         true},
        {"an older version (no downgrade)",
         Json({{"version", "1.6.2"}, {"url", good_url}, {"signature", "x"}}).dump(), 200, "null",
         true},
        {"a pre-release of the running version",
         Json({{"version", "1.6.13-rc.1"}, {"url", good_url}, {"signature", "x"}}).dump(), 200,
         "null", true},
        {"not JSON", "<html>", 200,
         R"({"code":"internal-error","message":"Unknown error: check update: bad manifest: not a JSON object"})",
         false},
        {"no version", Json({{"url", good_url}, {"signature", "x"}}).dump(), 200,
         R"({"code":"internal-error","message":"Unknown error: check update: bad manifest: `version` must be a string"})",
         false},
        {"a file name without the version",
         Json({{"version", "1.7.0"}, {"url", peer.url("/files/latest.zip")}, {"signature", "x"}})
             .dump(),
         200,
         R"({"code":"internal-error","message":"Unknown error: check update: bad manifest: the package's file name does not carry its version"})",
         false},
        {"server error", std::nullopt, 500,
         R"({"code":"internal-error","message":"Unknown error: check update: the update server answered 500 Internal Server Error"})",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a held update, to see what the answer does to the slot.
        offer_signed("1.7.0");
        ASSERT_TRUE(slot->holds());
        if (c.manifest) {
            peer.set_manifest(*c.manifest);
        } else {
            peer.set_manifest_status(c.status);
        }
        const auto answer = app.call("update_check", Json::object());
        EXPECT_EQ(answer.ok, c.ok);
        EXPECT_EQ(answer.text, c.want);
        // A failed check keeps the slot; "null" empties it; an offer replaces it.
        EXPECT_EQ(slot->holds(), !c.ok || c.want != "null");
    }
    EXPECT_NE(logs.line_with("no available update"), "");
    EXPECT_NE(logs.line_with("update_check failed: Unknown error: check update: "), "");
}

TEST_F(UpdateFixture, InstallWithoutAnOfferIsNotFound) {
    const auto ch = app.new_channel_id();
    auto first = install(ch);
    EXPECT_EQ(first.text,
              R"({"code":"not-found","message":"Resource not found: no available update"})");
    // A check that finds nothing after one that found an update empties the slot.
    offer_signed("1.7.0");
    peer.set_manifest_status(204);
    ASSERT_EQ(app.call("update_check", Json::object()).text, "null");
    EXPECT_EQ(install(ch).text, first.text);
    EXPECT_TRUE(app.messages(ch).empty());
    EXPECT_NE(logs.line_with("update_install failed: Resource not found: no available update"), "");
}

TEST_F(UpdateFixture, InstallVerifiesUnpacksAndSwitchesCurrent) {
    // minisign 0.11's default (BLAKE2b prehashed) and the legacy form.
    for (const bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy Ed" : "prehashed ED");
        const std::string version = legacy ? "1.8.0" : "1.7.0";
        ASSERT_TRUE(offer_signed(version, legacy).ok);
        const auto size = fs::file_size(peer.files_dir() / package_name(version));
        const auto ch = app.new_channel_id();
        const auto answer = install(ch);
        ASSERT_EQ(answer.text, "null");
        const auto m = messages(ch);
        ASSERT_GE(m.size(), 3u);
        EXPECT_EQ(m.front(), fmt::format(R"({{"event":"Started","data":{{"total":{}}}}})", size));
        EXPECT_EQ(m[m.size() - 2],
                  fmt::format(R"({{"event":"Progress","data":{{"current":{}}}}})", size));
        EXPECT_EQ(m.back(), R"({"event":"Finished"})");
        const fs::path exe = app_data() / "versions" / version / "tolvarin";
        EXPECT_EQ(read_file(exe), "#!/bin/sh\necho " + version + "\n");
        EXPECT_EQ(read_file(exe.parent_path() / "README"), "ships beside it\n");
        EXPECT_EQ(fs::status(exe).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
        EXPECT_EQ(fs::read_symlink(app_data() / "current"), fs::path("versions") / version);
        EXPECT_EQ(installed_executable(), exe);
        EXPECT_EQ(restart_executable(), exe);
        // The private download is gone, and its folder is the user's alone.
        EXPECT_TRUE(fs::is_empty(downloads()));
        EXPECT_FALSE(slot->holds());
        // The slot is empty for good: a second install needs a new check.
        EXPECT_EQ(install(ch).text,
                  R"({"code":"not-found","message":"Resource not found: no available update"})");
    }
    EXPECT_NE(logs.line_with("start download update package, content len: Some("), "");
    EXPECT_NE(logs.line_with("update package download finished"), "");
}

TEST_F(UpdateFixture, DownloadWithoutLengthStartsWithNullTotal) {
    ASSERT_TRUE(offer_signed("1.7.0", false, "?nolength").ok);
    const auto ch = app.new_channel_id();
    ASSERT_EQ(install(ch).text, "null");
    const auto m = messages(ch);
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(m.front(), R"({"event":"Started","data":{"total":null}})");
    EXPECT_TRUE(logs.line_with("start download update package").ends_with("content len: None"));
}

TEST_F(UpdateFixture, BadPackagesFailAfterFinishedAndLeaveNothing) {
    tolvarin::testing::MinisignKey other;
    ASSERT_TRUE(other.made());
    // `current` points at the running version before each case.
    fs::create_directories(app_data() / "versions" / "1.6.13");
    fs::create_symlink("versions/1.6.13", app_data() / "current");

    struct Case {
        const char* name;
        std::function<std::string(const fs::path&)> sign;  // the package -> the signature
        std::string want;
    };
    const auto altered_comment = [&](const fs::path& pkg) {
        auto bytes = base64_decode(key.sign(pkg));
        std::string text(bytes->begin(), bytes->end());
        // The line after the signature, not the "untrusted comment: " one.
        const auto at = text.find("\ntrusted comment: ") + 18;
        text.insert(at, "x");
        return base64_encode(text);
    };
    const Case cases[] = {
        {"one byte changed",
         [&](const fs::path& pkg) {
             const auto sig = key.sign(pkg);
             std::fstream f(pkg, std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(40);
             f.put('\x7f');
             return sig;
         },
         "the signature does not verify"},
        {"another key", [&](const fs::path& pkg) { return other.sign(pkg); },
         "the signature was made by another key"},
        {"altered trusted comment", altered_comment, "the trusted comment does not verify"},
        {"signed under another file name",
         [&](const fs::path& pkg) {
             const fs::path old = pkg.parent_path() / package_name("1.6.0");
             fs::copy_file(pkg, old, fs::copy_options::overwrite_existing);
             return key.sign(old);
         },
         "the signature is for another file than " + package_name("1.7.0")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto pkg = make_package("1.7.0", package_name("1.7.0"));
        offer("1.7.0", c.sign(pkg));
        ASSERT_TRUE(app.call("update_check", Json::object()).ok);
        const auto ch = app.new_channel_id();
        const auto answer = install(ch);
        EXPECT_EQ(answer.text, Json({{"code", "internal-error"},
                                     {"message", "Unknown error: download and install: " + c.want}})
                                   .dump());
        const auto m = messages(ch);
        ASSERT_FALSE(m.empty());
        EXPECT_EQ(m.back(), R"({"event":"Finished"})");
        EXPECT_FALSE(fs::exists(app_data() / "versions" / "1.7.0"));
        EXPECT_EQ(fs::read_symlink(app_data() / "current"), fs::path("versions/1.6.13"));
        EXPECT_TRUE(fs::is_empty(downloads()));
        fs::remove(pkg);
    }
    EXPECT_NE(logs.line_with("update_install failed: Unknown error: download and install: "), "");
}

TEST_F(UpdateFixture, UnsafePackagesAreRefusedAtUnpack) {
    // Signed packages whose entries leave the versions folder, are absolute, or are links,
    // written by Python's zipfile, which stores names as given.
    struct Case {
        const char* name;
        const char* script;  // argv[1]: the archive
    };
    const Case cases[] = {
        {"a .. entry",
         "import zipfile,sys\nz=zipfile.ZipFile(sys.argv[1],'w')\n"
         "z.writestr('tolvarin/tolvarin','x')\nz.writestr('tolvarin/../../evil','x')\nz.close()"},
        {"an absolute entry",
         "import zipfile,sys\nz=zipfile.ZipFile(sys.argv[1],'w')\n"
         "z.writestr('tolvarin/tolvarin','x')\nz.writestr('/tmp/evil','x')\nz.close()"},
        {"a link entry",
         "import zipfile,sys\nz=zipfile.ZipFile(sys.argv[1],'w')\n"
         "z.writestr('tolvarin/tolvarin','x')\ni=zipfile.ZipInfo('tolvarin/link')\n"
         "i.create_system=3\ni.external_attr=0o120777<<16\nz.writestr(i,'/etc/passwd')\nz.close()"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path pkg = peer.files_dir() / package_name("1.7.0");
        fs::remove(pkg);
        ASSERT_EQ(tolvarin::testing::run_program({"/usr/bin/python3", "-c", c.script, pkg.string()},
                                                 home.path() / "zip.log"),
                  0);
        offer("1.7.0", key.sign(pkg));
        ASSERT_TRUE(app.call("update_check", Json::object()).ok);
        const auto answer = install(app.new_channel_id());
        EXPECT_TRUE(answer.json()
                        .value("message", "")
                        .starts_with("Unknown error: download and install: unpack: "))
            << answer.text;
        EXPECT_FALSE(fs::exists(app_data() / "versions" / "1.7.0"));
        EXPECT_FALSE(fs::exists(app_data() / "evil"));
        EXPECT_FALSE(fs::exists(app_data() / "current"));
    }
}

TEST_F(UpdateFixture, DownloadFailures) {
    struct Case {
        const char* name;
        std::string query;
        std::string want_prefix;
    };
    const Case cases[] = {
        {"status 404", "?status=404", "Download request failed with status: 404 Not Found"},
        {"closed half-way", "?close", ""},
        {"stalled", "?stall", ""},
    };
    // A short stall limit stands in for the 60 s one.
    http::set_default_limits({std::chrono::seconds(30), 1, std::chrono::seconds(2)});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(offer_signed("1.7.0", false, c.query).ok);
        const auto ch = app.new_channel_id();
        const auto answer = install(ch);
        EXPECT_FALSE(answer.ok);
        EXPECT_FALSE(answer.timed_out);
        const auto message = answer.json().value("message", "");
        EXPECT_TRUE(message.starts_with("Unknown error: download and install: " + c.want_prefix))
            << message;
        // Finished only when every piece arrived; a refused status sends nothing at all.
        for (const auto& m : messages(ch)) EXPECT_NE(m, R"({"event":"Finished"})");
        if (c.query == "?status=404") {
            EXPECT_TRUE(app.messages(ch).empty());
        }
        EXPECT_FALSE(fs::exists(app_data() / "versions" / "1.7.0"));
    }
}

TEST_F(UpdateFixture, WithoutAKeyNothingIsDownloaded) {
    tolvarin::testing::CommandApp keyless;
    ASSERT_TRUE(keyless.state().manage(store));
    UpdaterConfig c = config(key);
    c.public_key.clear();
    ASSERT_TRUE(keyless.state().manage(std::make_shared<PendingUpdateSlot>(c)));
    const auto pkg = make_package("1.7.0", package_name("1.7.0"));
    offer("1.7.0", key.sign(pkg));
    ASSERT_TRUE(keyless.call("update_check", Json::object()).ok);
    const auto ch = keyless.new_channel_id();
    const auto answer = keyless.call("update_install", {{"ch", keyless.channel_ref(ch)}});
    EXPECT_EQ(answer.json().value("message", ""),
              "Unknown error: download and install: no update public key is built into this "
              "program");
    for (const auto& r : peer.requests()) EXPECT_EQ(r.find("/files/"), std::string::npos) << r;
    EXPECT_TRUE(keyless.messages(ch).empty());
}

TEST_F(UpdateFixture, ProxyChoice) {
    struct Case {
        const char* name;
        Json config;
        std::optional<std::string> password;
        std::optional<std::string> want;
        std::string record;  // a line the log must hold ("" for none)
    };
    const Case cases[] = {
        {"direct", {{"mode", "direct"}}, std::nullopt, std::nullopt, ""},
        {"manual without proxy", {{"mode", "manual"}}, std::nullopt, std::nullopt, ""},
        {"socks5h with both credentials",
         {{"mode", "manual"}, {"proxy", {{"url", "socks5h://127.0.0.1:1080"}, {"username", "u"}}}},
         "p@ss",
         "socks5h://u:p%40ss@127.0.0.1:1080",
         ""},
        {"user name percent-encoded",
         {{"mode", "manual"}, {"proxy", {{"url", "http://127.0.0.1:3128"}, {"username", "a b@c"}}}},
         std::nullopt,
         "http://a%20b%40c@127.0.0.1:3128/",
         ""},
        {"ftp",
         {{"mode", "manual"}, {"proxy", {{"url", "ftp://p:21"}}}},
         std::nullopt,
         std::nullopt,
         "updater: unsupported manual proxy scheme `ftp`"},
        {"proxy:8080 reads with the scheme proxy",
         {{"mode", "manual"}, {"proxy", {{"url", "proxy:8080"}}}},
         std::nullopt,
         std::nullopt,
         "updater: unsupported manual proxy scheme `proxy`"},
        {"127.0.0.1:8080 does not parse",
         {{"mode", "manual"}, {"proxy", {{"url", "127.0.0.1:8080"}}}},
         std::nullopt,
         std::nullopt,
         ""},
        {"system proxy:8080", {{"mode", "system"}}, std::nullopt, "http://proxy:8080/", ""},
    };
    net::proxy::set_system_proxy_sources(platform::SystemProxySources{
        .environment = std::vector<std::string>{"http_proxy=proxy:8080"},
        .sysconfig_file = home.path() / "none",
        .use_gsettings = false,
        .gsettings_keyfile = std::nullopt});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        (void)app.call("secret_delete", {{"key", proxy::kProxyPasswordKey}});
        configure_proxy(c.config, c.password);
        EXPECT_EQ(updater_proxy_url(*store), c.want);
        if (!c.record.empty()) {
            EXPECT_NE(logs.line_with(c.record), "");
        }
    }
    EXPECT_EQ(logs.line_with("127.0.0.1:8080"), "");
    EXPECT_EQ(without_credentials("socks5h://u:p%40ss@127.0.0.1:1080"), "socks5h://127.0.0.1:1080");
}

TEST_F(UpdateFixture, TheProxyRecordHidesCredentials) {
    // A SOCKS proxy that is not there: the check fails, after its record.
    const auto port = tolvarin::testing::free_port();
    configure_proxy(
        {{"mode", "manual"},
         {"proxy", {{"url", fmt::format("socks5h://127.0.0.1:{}", port)}, {"username", "u"}}}},
        "s3cret");
    const auto answer = app.call("update_check", Json::object());
    EXPECT_FALSE(answer.ok);
    EXPECT_TRUE(logs.line_with("update proxy: ")
                    .ends_with(fmt::format("update proxy: socks5h://127.0.0.1:{}", port)));
    EXPECT_EQ(logs.text().find("s3cret"), std::string::npos);
}

TEST_F(UpdateFixture, CheckAndDownloadPassThroughProxies) {
    tolvarin::testing::Tinyproxy tinyproxy(std::pair<std::string, std::string>{"pu", "pp"});
    tolvarin::testing::Microsocks microsocks("su", "sp");
    tolvarin::testing::Dante dante;
    ASSERT_TRUE(tinyproxy.started() && microsocks.started() && dante.started());
    struct Case {
        const char* name;
        Json config;
        std::optional<std::string> password;
        const tolvarin::testing::ProxyPeer* peer;
        std::string log_needle;
    };
    const std::string target = fmt::format("127.0.0.1:{}", peer.port());
    const Case cases[] = {
        {"tinyproxy with Basic authentication",
         {{"mode", "manual"},
          {"proxy",
           {{"url", fmt::format("http://127.0.0.1:{}", tinyproxy.port())}, {"username", "pu"}}}},
         "pp",
         &tinyproxy,
         "CONNECT"},
        {"microsocks with credentials",
         {{"mode", "manual"},
          {"proxy",
           {{"url", fmt::format("socks5h://127.0.0.1:{}", microsocks.port())},
            {"username", "su"}}}},
         "sp",
         &microsocks,
         "127.0.0.1"},
        {"dante",
         {{"mode", "manual"},
          {"proxy", {{"url", fmt::format("socks5://127.0.0.1:{}", dante.port())}}}},
         std::nullopt,
         &dante,
         std::to_string(peer.port())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        (void)app.call("secret_delete", {{"key", proxy::kProxyPasswordKey}});
        configure_proxy(c.config, c.password);
        const auto before = read_file(c.peer->log_file()).size();
        const std::string version = fmt::format("1.7.{}", &c - cases);
        ASSERT_TRUE(offer_signed(version).ok);
        const auto ch = app.new_channel_id();
        EXPECT_EQ(install(ch).text, "null");
        const std::string log = read_file(c.peer->log_file()).substr(before);
        std::size_t seen = 0;
        for (auto p = log.find(c.log_needle); p != std::string::npos;
             p = log.find(c.log_needle, p + 1))
            ++seen;
        // The check and the download each went through it.
        EXPECT_GE(seen, 2u) << log;
    }
}

TEST_F(UpdateFixture, RestartRunsTheExitPathAndStartsTheRightExecutable) {
    struct Launch {
        fs::path exe;
        std::vector<std::string> args;
    };
    std::vector<Launch> launches;
    bool released = false;
    set_restart_launcher([&](const fs::path& exe, const std::vector<std::string>& args) {
        launches.push_back({exe, args});
    });
    set_restart_release([&] { released = true; });
    const auto first = app.call("update_restart", Json::object());
    EXPECT_EQ(app.exit_code(), 0);
    EXPECT_TRUE(released);
    ASSERT_EQ(launches.size(), 1u);
    // What this process installed last, else its own executable; with its own arguments.
    EXPECT_EQ(launches[0].exe, restart_executable());
    EXPECT_EQ(launches[0].exe, installed_executable().value_or(fs::read_symlink("/proc/self/exe")));
    ASSERT_FALSE(launches[0].args.empty());
    EXPECT_EQ(fs::path(launches[0].args[0]).filename(),
              fs::read_symlink("/proc/self/exe").filename());
    EXPECT_NE(logs.line_with("=>update_restart"), "");
    set_restart_launcher({});
    set_restart_release({});
    (void)first;
}

}  // namespace
}  // namespace tolvarin::util::update
