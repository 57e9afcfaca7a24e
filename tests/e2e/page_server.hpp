// A small HTTP/1.1 server on 127.0.0.1 for GUI tests: it serves fixed pages (GET) and collects
// the reports that pages POST to /report. Every answer ends its connection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tolvarin::e2e {

class PageServer {
  public:
    // Listens on 127.0.0.1:port (0: any free port). Check ok() before use. The development
    // server ports (1420, 1430) are shared by GUI tests that CTest may run at the same time, so a
    // fixed port that is taken is waited for, at most `wait`.
    explicit PageServer(int port, std::chrono::seconds wait = std::chrono::seconds(180)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const auto give_up = std::chrono::steady_clock::now() + wait;
        for (;;) {
            fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            int one = 1;
            ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                ::listen(fd_, 64) == 0) {
                break;
            }
            const int err = errno;
            ::close(fd_);
            fd_ = -1;
            if (err != EADDRINUSE || port == 0 || std::chrono::steady_clock::now() >= give_up) {
                error_ = std::strerror(err);
                return;
            }
            // A fixed port still held by the previous test's server: retry until `give_up`.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~PageServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    PageServer(const PageServer&) = delete;
    PageServer& operator=(const PageServer&) = delete;

    [[nodiscard]] bool ok() const { return fd_ >= 0; }
    [[nodiscard]] const std::string& error() const { return error_; }
    [[nodiscard]] int port() const { return port_; }

    void add_page(std::string path, std::string body,
                  std::string type = "text/html; charset=utf-8") {
        std::lock_guard lock(mutex_);
        pages_[std::move(path)] = Page{std::move(body), std::move(type), std::nullopt};
    }

    // `body` for the next GET of `path` only; every later GET gets `after`.
    void add_page_once(std::string path, std::string body, std::string after,
                       std::string type = "text/html; charset=utf-8") {
        std::lock_guard lock(mutex_);
        pages_[std::move(path)] = Page{std::move(body), std::move(type), std::move(after)};
    }

    // The body of every POST to /report so far.
    [[nodiscard]] std::vector<std::string> reports() const {
        std::lock_guard lock(mutex_);
        return reports_;
    }
    // Waits until `done` holds for the reports, at most `limit`. True when it held.
    template <class Pred>
    bool wait_reports(Pred done, std::chrono::milliseconds limit) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return done(reports_); });
    }
    // How many GET requests asked for `path`.
    [[nodiscard]] int hits(const std::string& path) const {
        std::lock_guard lock(mutex_);
        auto it = hits_.find(path);
        return it == hits_.end() ? 0 : it->second;
    }

  private:
    struct Page {
        std::string body;
        std::string type;
        std::optional<std::string> after;  // the body once this one was served
    };

    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            // A thread per connection: the web view may hold one open while it opens others.
            workers_.emplace_back([this, client] {
                handle(client);
                ::close(client);
            });
        }
        for (auto& worker : workers_) worker.join();
    }

    static bool read_more(int fd, std::string& data) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 2000) <= 0) return false;
        char buf[65536];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        data.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    void handle(int fd) {
        std::string data;
        std::size_t header_end;
        while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
            if (!read_more(fd, data)) return;
        }
        const std::string head = data.substr(0, header_end);
        std::size_t length = 0;
        for (std::size_t pos = 0; (pos = head.find("\r\n", pos)) != std::string::npos;) {
            pos += 2;
            std::string line = head.substr(pos, head.find("\r\n", pos) - pos);
            for (std::size_t i = 0; i < line.size() && line[i] != ':'; ++i) {
                line[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(line[i])));
            }
            if (line.starts_with("content-length:")) length = std::stoul(line.substr(15));
        }
        while (data.size() < header_end + 4 + length) {
            if (!read_more(fd, data)) return;
        }
        const std::string method = head.substr(0, head.find(' '));
        std::string path =
            head.substr(method.size() + 1, head.find(' ', method.size() + 1) - method.size() - 1);
        path = path.substr(0, path.find('?'));
        std::string status = "200 OK", body, type = "text/plain";
        {
            std::lock_guard lock(mutex_);
            if (method == "POST" && path == "/report") {
                reports_.push_back(data.substr(header_end + 4, length));
                changed_.notify_all();
            } else if (method == "OPTIONS") {
                // nothing: the headers below answer a preflight
            } else if (auto it = pages_.find(path); it != pages_.end()) {
                ++hits_[path];
                body = it->second.body;
                type = it->second.type;
                if (it->second.after) it->second.body = *std::exchange(it->second.after, {});
            } else {
                ++hits_[path];
                status = "404 Not Found";
            }
        }
        const std::string response = "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
                                     "\r\nContent-Length: " + std::to_string(body.size()) +
                                     "\r\nAccess-Control-Allow-Origin: *"
                                     "\r\nAccess-Control-Allow-Headers: *"
                                     "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" +
                                     body;
        std::size_t sent = 0;
        while (sent < response.size()) {
            const ssize_t n =
                ::send(fd, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
    }

    int fd_ = -1;
    int port_ = 0;
    std::string error_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::vector<std::thread> workers_;  // touched only by the accepting thread
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::map<std::string, Page> pages_;
    std::map<std::string, int> hits_;
    std::vector<std::string> reports_;
};

}  // namespace tolvarin::e2e
