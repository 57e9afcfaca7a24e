// A scripted server for tests of behaviour a real server never shows (replies out of order,
// unknown codes, oversize frames, dropped connections): the test thread reads the client's
// requests and writes replies by hand while the client runs on a thread pool.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/thread_pool.hpp>

#include "corvash/sftp/log.hpp"
#include "corvash/sftp/packet.hpp"
#include "corvash/sftp/raw_session.hpp"
#include "support/eventually.hpp"
#include "support/server_process.hpp"

namespace corvash::sftp::testing {

// Collects the library's log records while alive.
class LogCapture {
  public:
    LogCapture() {
        set_log_handler([this](LogLevel level, std::string_view target, std::string_view msg) {
            std::lock_guard lock(mutex_);
            records_.push_back({level, std::string(target), std::string(msg)});
        });
    }
    ~LogCapture() { set_log_handler({}); }

    // True once a record containing `text` has arrived (waits up to `limit`).
    bool has(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(2)) {
        return tolvarin::testing::eventually(
            [&] {
                std::lock_guard lock(mutex_);
                for (const auto& r : records_) {
                    if (r.message.find(text) != std::string::npos) return true;
                }
                return false;
            },
            limit, std::chrono::milliseconds(5));
    }
    std::size_t count(const std::string& text) {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto& r : records_) n += r.message.find(text) != std::string::npos;
        return n;
    }

  private:
    struct Record {
        LogLevel level;
        std::string target;
        std::string message;
    };
    std::mutex mutex_;
    std::vector<Record> records_;
};

// Writes to a pipe whose reader has gone must fail with EPIPE, not end the test process.
inline void ignore_sigpipe() {
    ::signal(SIGPIPE, SIG_IGN);
}

inline asio::awaitable<std::expected<VersionInfo, client::Error>> init_of(
    std::shared_ptr<RawSftpSession> raw) {
    co_return co_await raw->init();
}

// Waits for a future of the client's work; a client that does not finish fails the test
// binary at once instead of hanging it.
template <class T>
T get(std::future<T>& fut, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    if (fut.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "the client did not finish within the time limit";
        std::fprintf(stderr, "client hung; ending the test binary\n");
        std::abort();
    }
    return fut.get();
}

class ScriptedPeerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ignore_sigpipe();
        peer_ = std::make_unique<RawPeer>(pool_.get_executor());
    }
    void TearDown() override {
        raw_.reset();
        peer_.reset();
        pool_.join();
    }

    // Starts the client with `options` on the peer's stream.
    void start(RawSessionOptions options = {}) {
        raw_ = RawSftpSession::create(peer_->take_stream(), options);
    }

    // The next request from the client, decoded.
    Packet next_request(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        auto body = peer_->read_frame(limit);
        EXPECT_TRUE(body) << "no request from the client";
        if (!body) return packet::Init{0, {}};
        auto p = decode_packet(*body);
        EXPECT_TRUE(p);
        return p ? *p : Packet(packet::Init{0, {}});
    }
    void reply(const Packet& p) { ASSERT_TRUE(peer_->send(*encode_packet(p))); }

    // INIT/VERSION, answered with `ext`.
    void handshake(Extensions ext = {}) {
        auto fut = asio::co_spawn(pool_, init_of(raw_), asio::use_future);
        auto init = next_request();
        ASSERT_TRUE(std::holds_alternative<packet::Init>(init));
        reply(packet::Version{3, std::move(ext)});
        ASSERT_TRUE(get(fut));
    }

    asio::thread_pool pool_{2};
    std::unique_ptr<RawPeer> peer_;
    std::shared_ptr<RawSftpSession> raw_;
};

}  // namespace corvash::sftp::testing
