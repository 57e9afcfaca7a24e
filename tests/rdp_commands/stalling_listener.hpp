// A listener on 127.0.0.1 that lets the kernel complete TCP handshakes and never reads or
// answers: a connection to it stalls, and whatever is written to it stops once its buffers fill.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include <gtest/gtest.h>

namespace tolvarin::testing {

class StallingListener {
  public:
    StallingListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            ADD_FAILURE() << "stalling listener";
            return;
        }
        port_ = ntohs(addr.sin_port);
    }
    ~StallingListener() {
        if (fd_ >= 0) ::close(fd_);
    }
    StallingListener(const StallingListener&) = delete;
    StallingListener& operator=(const StallingListener&) = delete;
    [[nodiscard]] std::uint16_t port() const { return port_; }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace tolvarin::testing
