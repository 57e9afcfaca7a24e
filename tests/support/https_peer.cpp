#include "support/https_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "pure/base64.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"

namespace tolvarin::testing {
namespace {

namespace fs = std::filesystem;

bool accepts(const std::string& host, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

bool run(const std::vector<std::string>& argv, const fs::path& log) {
    auto rc = run_program(argv, log);
    EXPECT_EQ(rc, 0) << argv.front() << " failed: " << read_file(log);
    return rc == 0;
}

}  // namespace

HttpsPeer::HttpsPeer(std::string host) : host_(std::move(host)) {
    if (!have_program("python3", "python3") || !have_program("openssl", "openssl")) return;
    const fs::path d = dir_.path();
    fs::create_directories(files_dir());
    {
        std::ofstream ext(d / "leaf.ext");
        ext << "subjectAltName=IP:127.0.0.1,IP:127.0.0.2\n";
    }
    const fs::path log = d / "openssl.log";
    const std::string ca_key = (d / "ca.key").string(), ca = ca_file().string();
    const std::string key = (d / "leaf.key").string(), csr = (d / "leaf.csr").string();
    const std::string cert = (d / "leaf.pem").string();
    if (!run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
              "-nodes", "-days", "2", "-subj", "/CN=Tolvarin Test CA", "-keyout", ca_key, "-out",
              ca},
             log) ||
        !run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
              "-subj", "/CN=127.0.0.1", "-keyout", key, "-out", csr},
             log) ||
        !run({"openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
              "-days", "2", "-extfile", (d / "leaf.ext").string(), "-out", cert},
             log))
        return;
    port_ = free_port();
    process_ = std::make_unique<PeerProcess>(
        std::vector<std::string>{"/usr/bin/python3",
                                 TOLVARIN_SOURCE_DIR "/tests/support/https_peer.py", "--dir",
                                 d.string(), "--host", host_, "--port", std::to_string(port_),
                                 "--cert", cert, "--key", key},
        d / "server.log");
    started_ = eventually([&] { return accepts(host_, port_); }, std::chrono::seconds(15));
    EXPECT_TRUE(started_) << "https_peer.py did not start: " << read_file(d / "server.log");
}

std::string HttpsPeer::url(const std::string& path) const {
    return "https://" + host_ + ":" + std::to_string(port_) + path;
}

void HttpsPeer::set_manifest(const std::string& body) const {
    std::ofstream(dir_.path() / "manifest.json") << body;
    set_manifest_status(200);
}

void HttpsPeer::set_manifest_status(int status) const {
    std::ofstream(dir_.path() / "manifest.status") << status;
}

std::vector<std::string> HttpsPeer::requests() const {
    return read_lines(dir_.path() / "requests.log");
}
std::vector<std::string> HttpsPeer::queries() const {
    return read_lines(dir_.path() / "queries.log");
}
std::vector<std::string> HttpsPeer::uploads() const {
    return read_lines(dir_.path() / "uploads.log");
}

MinisignKey::MinisignKey() {
    if (!have_program("minisign", "minisign")) return;
    made_ = run({"minisign", "-G", "-W", "-p", (dir_.path() / "key.pub").string(), "-s",
                 (dir_.path() / "key.sec").string()},
                dir_.path() / "minisign.log");
}

std::string MinisignKey::public_key_base64() const {
    return util::base64_encode(read_file(dir_.path() / "key.pub"));
}

std::string MinisignKey::sign(const fs::path& file, bool legacy,
                              std::optional<std::string> trusted_comment) const {
    const fs::path sig = dir_.path() / (file.filename().string() + ".minisig");
    std::vector<std::string> argv = {
        "minisign", "-S",         "-s", (dir_.path() / "key.sec").string(),
        "-x",       sig.string(), "-m", file.string()};
    if (legacy) argv.push_back("-l");
    if (trusted_comment) {
        argv.push_back("-t");
        argv.push_back(*trusted_comment);
    }
    if (!run(argv, dir_.path() / "minisign.log")) return {};
    return util::base64_encode(read_file(sig));
}

}  // namespace tolvarin::testing
