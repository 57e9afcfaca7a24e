#include "support/proxy_fixture.hpp"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

namespace tolvarin::testing {

void ProxyPeer::start(std::vector<std::string> argv, const std::string& log_name) {
    const std::string program = argv.front();
    log_name_ = log_name;
    process_ = std::make_unique<PeerProcess>(std::move(argv), dir_.path() / log_name);
    started_ = wait_port(port_, std::chrono::seconds(10));
    EXPECT_TRUE(started_) << program << " did not start";
}

Tinyproxy::Tinyproxy(std::optional<std::pair<std::string, std::string>> basic_auth) {
    if (!have_program("tinyproxy", "tinyproxy")) return;
    port_ = free_port();
    const auto conf = dir_.path() / "tinyproxy.conf";
    {
        std::ofstream c(conf);
        c << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 60\nMaxClients 50\nAllow 127.0.0.1\n"
          << "User nobody\nGroup nogroup\nLogLevel Info\n";
        if (basic_auth) c << "BasicAuth " << basic_auth->first << " " << basic_auth->second << "\n";
    }
    start({"tinyproxy", "-d", "-c", conf.string()}, "tinyproxy.log");
}

Stunnel::Stunnel(std::uint16_t backend_port) {
    if (!have_program("stunnel4", "stunnel4") || !have_program("openssl", "openssl")) return;
    const auto cert = dir_.path() / "cert.pem";
    const auto key = dir_.path() / "key.pem";
    const std::string make =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -addext "
        "subjectAltName=DNS:localhost -keyout " +
        key.string() + " -out " + cert.string() + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(make.c_str()), 0);
    port_ = free_port();
    const auto conf = dir_.path() / "stunnel.conf";
    {
        std::ofstream c(conf);
        c << "foreground = yes\npid =\n[https]\naccept = 127.0.0.1:" << port_
          << "\nconnect = 127.0.0.1:" << backend_port << "\ncert = " << cert.string()
          << "\nkey = " << key.string() << "\n";
    }
    start({"stunnel4", conf.string()}, "stunnel.log");
}

Dante::Dante() {
    if (!have_program("danted", "dante-server")) return;
    port_ = free_port();
    const auto conf = dir_.path() / "danted.conf";
    {
        std::ofstream c(conf);
        c << "logoutput: stderr\ninternal: 127.0.0.1 port = " << port_
          << "\nexternal: 127.0.0.1\nsocksmethod: none\nclientmethod: none\n"
             "user.privileged: root\nuser.unprivileged: nobody\n"
             "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
             "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 log: connect }\n";
    }
    start({"danted", "-f", conf.string()}, "danted.log");
}

Microsocks::Microsocks(const std::string& user, const std::string& password) {
    if (!have_program("microsocks", "microsocks")) return;
    port_ = free_port();
    start(
        {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port_), "-u", user, "-P", password},
        "microsocks.log");
}

}  // namespace tolvarin::testing
