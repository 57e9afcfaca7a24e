// The shadow server fixture (see the header).
#include "support/shadow_server.hpp"

#include <openssl/evp.h>
#include <openssl/provider.h>
#include <poll.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <fstream>

#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/loopback.hpp"

namespace tolvarin::testing {

namespace {
// MD4 for the fixture's SAM file only, from OpenSSL's legacy provider (the code under test
// has its own).
std::string md4_hex(const std::string& data) {
    // A library context of its own: loading a provider into the default one would stop
    // OpenSSL from loading its default provider there.
    OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
    OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(ctx, "legacy");
    EVP_MD* md = EVP_MD_fetch(ctx, "MD4", nullptr);
    std::string out;
    if (md) {
        unsigned char d[16];
        unsigned int n = 0;
        EVP_Digest(data.data(), data.size(), d, &n, md, nullptr);
        static const char* HEX = "0123456789abcdef";
        for (unsigned i = 0; i < n; ++i) {
            out += HEX[d[i] >> 4];
            out += HEX[d[i] & 15];
        }
        EVP_MD_free(md);
    }
    if (legacy) OSSL_PROVIDER_unload(legacy);
    OSSL_LIB_CTX_free(ctx);
    return out;
}
}  // namespace

std::string nt_hash_hex(const std::string& password) {
    std::string u16;
    for (char c : password) {
        u16 += c;
        u16 += '\0';
    }
    return md4_hex(u16);
}

ShadowServer::ShadowServer(ShadowOptions options) {
    if (::access(BINARY, X_OK) != 0) {
        error_ = "freerdp-shadow-cli is not installed (Debian package freerdp2-shadow-x11)";
        return;
    }
    if (::access("/usr/bin/Xvfb", X_OK) != 0) {
        error_ = "Xvfb is not installed (Debian package xvfb)";
        return;
    }
    // A display that goes away under a starting server (another fixture's ending) makes it
    // exit at once, and while many fixtures start together that can happen several times in a
    // row: start again with a fresh display, for up to half a minute.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do {
        error_.clear();
        if (start(options)) return;
        server_.reset();
        xvfb_.reset();
    } while (std::chrono::steady_clock::now() < until);
}

bool ShadowServer::start(const ShadowOptions& options) {
    auto x = start_private_xvfb(options.screen);
    xvfb_ = std::move(x.process);
    display_ = x.display;
    if (!x.error.empty()) {
        error_ = x.error;
        return false;
    }
    std::ofstream(dir_.path() / "sam")
        << options.user << ":::" << nt_hash_hex(options.password) << ":::\n";
    port_ = free_port();
    std::vector<std::string> argv = {BINARY, "/port:" + std::to_string(port_),
                                     "/bind-address:127.0.0.1"};
    if (options.nla) {
        argv.insert(argv.end(),
                    {"/sec:nla", "+auth", "/sam-file:" + (dir_.path() / "sam").string()});
    } else {
        argv.push_back("/sec:tls");
    }
    if (!options.authenticate) argv.push_back("-auth");
    server_ = std::make_unique<ChildProcess>(
        ChildOptions{.argv = argv,
                     .env_overrides = {"DISPLAY=" + display_, "HOME=" + dir_.path().string(),
                                       "XDG_CONFIG_HOME=" + (dir_.path() / "config").string()},
                     .output = dir_.path() / "shadow.log"});
    bool exited = false;
    const bool listening = eventually(
        [&] {
            exited = !server_->running();
            return exited || wait_port(port_, std::chrono::milliseconds(0));
        },
        std::chrono::seconds(20), std::chrono::milliseconds(25));
    if (exited) {
        error_ = "freerdp-shadow-cli exited at start: " + log_tail();
    } else if (!listening) {
        error_ = "freerdp-shadow-cli did not start listening: " + log_tail();
    }
    return error_.empty();
}

ShadowServer::~ShadowServer() = default;

std::string ShadowServer::log_tail() const {
    const std::string all = read_file(dir_.path() / "shadow.log");
    return all.size() > 3000 ? all.substr(all.size() - 3000) : all;
}

}  // namespace tolvarin::testing
