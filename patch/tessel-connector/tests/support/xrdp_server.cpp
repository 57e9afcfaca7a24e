// The xrdp test peer (see the header).
#include "support/xrdp_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace tessel::connector::testing {

std::uint16_t free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

namespace {

bool accepts(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// Runs a program with arguments, output to `log`; true when it exits with 0.
bool run(const std::vector<std::string>& argv, const std::filesystem::path& log) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::FILE* out = std::freopen(log.c_str(), "a", stdout);
        (void)out;
        ::dup2(STDOUT_FILENO, STDERR_FILENO);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

XrdpServer::XrdpServer() {
    if (::access(BINARY, X_OK) != 0) {
        error_ = "xrdp is not installed (Debian package xrdp)";
        return;
    }
    char tmpl[] = "/tmp/tessel-connector-xrdp-XXXXXX";
    if (!::mkdtemp(tmpl)) {
        error_ = "mkdtemp failed";
        return;
    }
    dir_ = tmpl;
    if (!make_certificate()) {
        error_ = "openssl could not make the test certificate (Debian package openssl)";
        return;
    }
    port_ = free_loopback_port();
    write_config();
    pid_ = ::fork();
    if (pid_ == 0) {
        const std::string ini = (dir_ / "xrdp.ini").string();
        const std::string log = (dir_ / "stdout.log").string();
        std::FILE* out = std::freopen(log.c_str(), "w", stdout);
        (void)out;
        ::dup2(STDOUT_FILENO, STDERR_FILENO);
        ::execl(BINARY, BINARY, "--nodaemon", "--config", ini.c_str(), nullptr);
        ::_exit(127);
    }
    for (int i = 0; i < 200; ++i) {
        if (accepts(port_)) return;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            error_ = "xrdp exited at start: " + log_tail();
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    error_ = "xrdp did not start listening: " + log_tail();
}

XrdpServer::~XrdpServer() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

bool XrdpServer::make_certificate() {
    return run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                "/CN=127.0.0.1", "-keyout", (dir_ / "key.pem").string(), "-out",
                (dir_ / "cert.pem").string()},
               dir_ / "openssl.log");
}

void XrdpServer::write_config() const {
    std::ofstream ini(dir_ / "xrdp.ini");
    ini << "[Globals]\n"
        << "ini_version=1\nfork=false\n"
        << "port=tcp://127.0.0.1:" << port_ << "\n"
        << "use_vsock=false\ntcp_nodelay=true\ntcp_keepalive=true\n"
        << "security_layer=tls\ncrypt_level=none\n"
        << "certificate=" << (dir_ / "cert.pem").string() << "\n"
        << "key_file=" << (dir_ / "key.pem").string() << "\n"
        << "ssl_protocols=TLSv1.2, TLSv1.3\n"
        << "autorun=\nallow_channels=true\nallow_multimon=true\nbitmap_cache=true\n"
        << "bitmap_compression=true\nbulk_compression=false\nmax_bpp=32\nnew_cursors=true\n"
        << "use_fastpath=both\n"
        << "[Logging]\nLogFile=" << (dir_ / "xrdp.log").string()
        << "\nLogLevel=DEBUG\nEnableSyslog=false\n"
        << "[Channels]\nrdpdr=true\nrdpsnd=true\ndrdynvc=true\ncliprdr=true\nrail=true\n"
        << "xrdpvr=true\n"
        << "[Xorg]\nname=Xorg\nlib=libxup.so\nusername=ask\npassword=ask\n"
        << "ip=127.0.0.1\nport=-1\ncode=20\n";
}

std::string XrdpServer::log_tail() const {
    std::ifstream in(dir_ / "xrdp.log");
    std::stringstream ss;
    ss << in.rdbuf();
    std::string s = ss.str();
    return s.size() > 3000 ? s.substr(s.size() - 3000) : s;
}

}  // namespace tessel::connector::testing
