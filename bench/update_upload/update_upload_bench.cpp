// update_install and vek_upload driven through the dispatcher, as a page calls them, beside
// curl in the same run against the same loopback HTTPS server (tls_server.hpp) and through the
// same proxies: none, tinyproxy (HTTP CONNECT), dante (SOCKS5) and microsocks (SOCKS5 with a
// password). Runs interleave ours and curl's; the best run of each counts.
//
// Download: a signed package of random bytes, timed until update_install answers (the download
// with its progress messages and hashing, the verification, and the unpack, which fails at once
// since the bytes are no zip). Upload: a sparse file, so the disk does not count; besides plain
// `curl -T` (which announces the length) it runs `curl -T` with chunked coding, the coding ours
// must use. The peak memory is this process's growth during our uploads.
//
// Usage: update_upload_bench [download MiB, default 256] [upload MiB, default 1024] [runs, 3]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/command_app.hpp"
#include "support/files.hpp"
#include "support/https_peer.hpp"
#include "support/proxy_fixture.hpp"
#include "support/temp_dir.hpp"
#include "tls_server.hpp"
#include "util/proxy/proxy_config.hpp"
#include "util/secret/secret_store.hpp"
#include "util/update/update_commands.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tolvarin::shell::Json;
using namespace tolvarin;

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

long peak_rss_kib() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    }
    return -1;
}

bool make_random(const fs::path& path, std::size_t bytes) {
    std::ofstream out(path, std::ios::binary);
    std::mt19937_64 rng(7);
    std::vector<std::uint64_t> block(1 << 17);
    for (std::size_t done = 0; done < bytes;) {
        for (auto& v : block) v = rng();
        const std::size_t n = std::min(bytes - done, block.size() * sizeof(block[0]));
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        done += n;
    }
    return static_cast<bool>(out);
}

double run_curl(const std::vector<std::string>& argv, const fs::path& log) {
    const auto t = Clock::now();
    std::vector<std::string> full = argv;
    full.insert(full.begin() + 1, {"-sSf", "--cacert", ::getenv("SSL_CERT_FILE")});
    const auto rc = testing::run_program(full, log, 600s);
    if (rc != 0) std::fprintf(stderr, "curl failed: %s\n", testing::read_file(log).c_str());
    return seconds_since(t);
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t down_mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
    const std::size_t up_mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
    const int runs = argc > 3 ? std::atoi(argv[3]) : 3;

    testing::TempDir home;
    testing::HttpsPeer near;            // 127.0.0.1: the manifest
    bench::TlsServer far("127.0.0.2");  // not on the bypass list: packages and uploads
    testing::MinisignKey key;
    testing::Tinyproxy tinyproxy;
    testing::Dante dante;
    testing::Microsocks microsocks("su", "sp");
    if (!near.started() || !far.started() || !key.made() || !tinyproxy.started() ||
        !dante.started() || !microsocks.started()) {
        std::fprintf(stderr, "a peer did not start\n");
        return 1;
    }
    // The two servers' certificates: one bundle trusts both.
    const fs::path bundle = home.path() / "cas.pem";
    std::ofstream(bundle) << testing::read_file(near.ca_file())
                          << testing::read_file(far.cert_file());
    ::setenv("SSL_CERT_FILE", bundle.c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home.path() / "cache").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
    for (const char* v : {"http_proxy", "https_proxy", "all_proxy", "no_proxy"}) ::unsetenv(v);

    util::secret::set_key_store(platform::null_secret_key_store());
    auto store = util::store::Store::open(home.path() / "data.bin");
    if (!store) return 1;
    testing::CommandApp app;
    (void)app.state().manage(*store);
    (void)app.state().manage(
        std::make_shared<util::update::PendingUpdateSlot>(util::update::UpdaterConfig{
            near.url("/cgi/api?action=CheckDesktopUpdateManifest&target={{target}}&arch={{arch}}"
                     "&current_version={{current_version}}&variant=standard"),
            key.public_key_base64(), "1.6.13", "linux", "x86_64"}));

    struct Route {
        const char* name;
        Json config;
        std::optional<std::string> password;
        std::vector<std::string> curl_proxy;
    };
    const std::string tp = "127.0.0.1:" + std::to_string(tinyproxy.port());
    const std::string dp = "127.0.0.1:" + std::to_string(dante.port());
    const std::string mp = "127.0.0.1:" + std::to_string(microsocks.port());
    const std::vector<Route> routes = {
        {"direct", {{"mode", "direct"}}, std::nullopt, {}},
        {"tinyproxy",
         {{"mode", "manual"}, {"proxy", {{"url", "http://" + tp}}}},
         std::nullopt,
         {"-x", "http://" + tp}},
        {"dante",
         {{"mode", "manual"}, {"proxy", {{"url", "socks5h://" + dp}}}},
         std::nullopt,
         {"-x", "socks5h://" + dp}},
        {"microsocks",
         {{"mode", "manual"}, {"proxy", {{"url", "socks5h://" + mp}, {"username", "su"}}}},
         "sp",
         {"-x", "socks5h://su:sp@" + mp}},
    };
    auto use_route = [&](const Route& route) {
        (void)app.call("store_set",
                       {{"key", util::proxy::kProxyConfigKey}, {"value", route.config}});
        (void)app.call("secret_delete", {{"key", util::proxy::kProxyPasswordKey}});
        if (route.password)
            (void)app.call("secret_set",
                           {{"key", util::proxy::kProxyPasswordKey}, {"value", *route.password}});
    };

    // Download.
    const std::string name = "tolvarin-9.0.0-linux-x86_64.zip";
    const fs::path pkg = far.files_dir() / name;
    if (!make_random(pkg, down_mib << 20)) return 1;
    const std::string signature = key.sign(pkg);
    near.set_manifest(
        Json({{"version", "9.0.0"}, {"url", far.url("/files/" + name)}, {"signature", signature}})
            .dump());
    const double mib_d = static_cast<double>(down_mib);
    std::printf(
        "download %zu MiB (update_install: download, progress messages, BLAKE2b, "
        "verification) beside curl -o\n",
        down_mib);
    bool all_ok = true;
    for (const auto& route : routes) {
        use_route(route);
        double ours = 1e9, curl = 1e9;
        std::size_t messages = 0;
        for (int r = 0; r < runs; ++r) {
            if (!app.call("update_check", Json::object()).ok) return 1;
            const auto ch = app.new_channel_id();
            const auto t = Clock::now();
            const auto answer_text =
                app.call("update_install", {{"ch", app.channel_ref(ch)}}, "main", 600s);
            const double answer = seconds_since(t);
            const auto m = app.messages(ch);
            messages = m.size();
            if (m.empty() || m.back().json().value("event", "") != "Finished") {
                std::fprintf(stderr, "no Finished message: %s\n", answer_text.text.c_str());
                all_ok = false;
            }
            // The verification of the prehashed form checks 64 bytes, and random bytes fail the
            // unpack at once: the answer comes right after the last piece is hashed.
            ours = std::min(ours, answer);
            std::vector<std::string> c = {"curl", "-o", (home.path() / "curl.out").string()};
            c.insert(c.end(), route.curl_proxy.begin(), route.curl_proxy.end());
            c.push_back(far.url("/files/" + name));
            curl = std::min(curl, run_curl(c, home.path() / "curl.log"));
        }
        std::printf(
            "  %-10s ours %.3f s (%.0f MiB/s, %zu messages); curl -o %.3f s (%.0f MiB/s); "
            "ratio %.2f\n",
            route.name, ours, mib_d / ours, messages, curl, mib_d / curl, curl / ours);
        std::fflush(stdout);
    }
    fs::remove(pkg);

    // Upload.
    const fs::path big = home.path() / "sparse.bin";
    {
        const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(up_mib << 20)) != 0) return 1;
        ::close(fd);
    }
    const double mib_u = static_cast<double>(up_mib);
    const std::string url = far.url("/upload");
    std::printf(
        "upload %zu MiB (sparse file) beside curl -T (its length announced) and curl -T "
        "with chunked coding (as ours must send it)\n",
        up_mib);
    long peak_growth = 0;
    for (const auto& route : routes) {
        use_route(route);
        double ours = 1e9, curl = 1e9, curl_chunked = 1e9;
        std::uint64_t max_chunk = 0;
        for (int r = 0; r < runs; ++r) {
            const long before = peak_rss_kib();
            const auto t = Clock::now();
            const auto answer =
                app.call("vek_upload", {{"url", url}, {"path", big.string()}}, "main", 600s);
            const double took = seconds_since(t);
            const auto got = far.last_upload();
            if (answer.text != "null" || got.total != (up_mib << 20) || !got.chunked) {
                std::fprintf(stderr, "upload: %s (%llu bytes)\n", answer.text.c_str(),
                             static_cast<unsigned long long>(got.total));
                all_ok = false;
            }
            max_chunk = got.max_chunk;
            ours = std::min(ours, took);
            peak_growth = std::max(peak_growth, peak_rss_kib() - before);
            std::vector<std::string> c = {"curl", "-o", "/dev/null", "-T", big.string()};
            c.insert(c.end(), route.curl_proxy.begin(), route.curl_proxy.end());
            c.push_back(url);
            curl = std::min(curl, run_curl(c, home.path() / "curl.log"));
            c.insert(c.end() - 1, {"-H", "Transfer-Encoding: chunked"});
            curl_chunked = std::min(curl_chunked, run_curl(c, home.path() / "curl.log"));
        }
        std::printf(
            "  %-10s ours %.3f s (%.0f MiB/s, chunks of %llu); curl -T %.3f s (%.0f "
            "MiB/s), ratio %.2f; chunked %.3f s (%.0f MiB/s), ratio %.2f\n",
            route.name, ours, mib_u / ours, static_cast<unsigned long long>(max_chunk), curl,
            mib_u / curl, curl / ours, curl_chunked, mib_u / curl_chunked, curl_chunked / ours);
        std::fflush(stdout);
    }
    std::printf("  peak memory growth during our uploads: %ld KiB\n", peak_growth);
    return all_ok ? 0 : 1;
}
