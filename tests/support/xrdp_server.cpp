// The xrdp test peer (see the header).
#include "support/xrdp_server.hpp"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <vector>

#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/loopback.hpp"

namespace tolvarin::testing {

XrdpServer::XrdpServer(XrdpOptions options) : options_(options) {
    if (::access(BINARY, X_OK) != 0) {
        error_ = "xrdp is not installed (Debian package xrdp)";
        return;
    }
    if (!make_certificate()) {
        error_ = "openssl could not make the test certificate (Debian package openssl)";
        return;
    }
    port_ = free_port();
    write_config();
    process_ = std::make_unique<ChildProcess>(ChildOptions{
        .argv = {BINARY, "--nodaemon", "--config", (dir_.path() / "xrdp.ini").string()},
        .output = dir_.path() / "stdout.log"});
    if (!process_->started()) {
        error_ = process_->error();
        return;
    }
    // A busy machine may take a while to start it; an early exit ends the wait at once.
    bool exited = false;
    const bool listening = eventually(
        [&] {
            exited = !process_->running();
            return exited || wait_port(port_, std::chrono::milliseconds(0));
        },
        std::chrono::seconds(20), std::chrono::milliseconds(25));
    if (exited) {
        error_ = "xrdp exited at start: " + log_tail();
    } else if (!listening) {
        error_ = "xrdp did not start listening: " + log_tail();
    }
}

XrdpServer::~XrdpServer() = default;

bool XrdpServer::make_certificate() {
    return run_program({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                        "-subj", "/CN=127.0.0.1", "-keyout", (dir_.path() / "key.pem").string(),
                        "-out", (dir_.path() / "cert.pem").string()},
                       dir_.path() / "openssl.log") == 0;
}

void XrdpServer::write_config() const {
    std::ofstream ini(dir_.path() / "xrdp.ini");
    ini << "[Globals]\n"
        << "ini_version=1\nfork=false\n"
        << "port=tcp://127.0.0.1:" << port_ << "\n"
        << "use_vsock=false\ntcp_nodelay=true\ntcp_keepalive=true\n"
        << "security_layer=tls\ncrypt_level=none\n"
        << "certificate=" << (dir_.path() / "cert.pem").string() << "\n"
        << "key_file=" << (dir_.path() / "key.pem").string() << "\n"
        << "ssl_protocols=TLSv1.2, TLSv1.3\n"
        << "autorun=" << (options_.vnc_port ? "VNC" : "")
        << "\nallow_channels=true\nallow_multimon=true\nbitmap_cache=true\n"
        << "bitmap_compression=true\nbulk_compression="
        << (options_.bulk_compression ? "true" : "false") << "\nmax_bpp=32\nnew_cursors=true\n"
        << "use_fastpath=both\n"
        << "[Logging]\nLogFile=" << (dir_.path() / "xrdp.log").string()
        << "\nLogLevel=DEBUG\nEnableSyslog=false\n"
        << "[Channels]\nrdpdr=true\nrdpsnd=true\ndrdynvc=true\ncliprdr=true\nrail=true\n"
        << "xrdpvr=true\n"
        << "[Xorg]\nname=Xorg\nlib=libxup.so\nusername=ask\npassword=ask\n"
        << "ip=127.0.0.1\nport=-1\ncode=20\n";
    if (options_.vnc_port) {
        // A fixed port: xrdp connects itself, with no session manager in between.
        ini << "[VNC]\nname=VNC\nlib=libvnc.so\nusername=ask\npassword=ask\n"
            << "ip=127.0.0.1\nport=" << *options_.vnc_port << "\n";
    }
}

std::string XrdpServer::log_tail() const {
    std::string s = read_file(dir_.path() / "xrdp.log");
    return s.size() > 3000 ? s.substr(s.size() - 3000) : s;
}

}  // namespace tolvarin::testing
