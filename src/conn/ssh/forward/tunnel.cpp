// g++ 12 reports asio's coroutine frame allocator as mismatched when frames are inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "conn/ssh/forward/tunnel.hpp"

#include <unistd.h>

#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace tolvarin::conn::ssh::forward {

namespace asio = boost::asio;

namespace {

// Bytes per read: large enough that a bulk stream costs few wake-ups, small enough that two
// per tunnel stay cheap.
constexpr std::size_t kPumpChunk = 256 * 1024;

template <class From, class To>
asio::awaitable<void> copy_half(From& from, To& to, Tunnel& tunnel) {
    std::vector<char> buf(kPumpChunk);
    for (;;) {
        auto [ec, n] =
            co_await from.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (n > 0) {
            auto [wec, written] = co_await asio::async_write(to, asio::buffer(buf.data(), n),
                                                             asio::as_tuple(asio::use_awaitable));
            if (wec) {
                tunnel.close();
                co_return;
            }
        }
        if (ec == asio::error::eof) {
            boost::system::error_code ignored;
            to.shutdown(asio::socket_base::shutdown_send, ignored);
            co_return;
        }
        if (ec) {
            tunnel.close();
            co_return;
        }
    }
}

}  // namespace

void Tunnel::close() {
    boost::system::error_code ignored;
    tcp.close(ignored);
    local.close(ignored);
}

std::unique_ptr<Tunnel> make_tunnel(const asio::any_io_executor& executor,
                                    asio::ip::tcp::socket tcp,
                                    std::shared_ptr<SshChannel> channel) {
    channel->raise_receive_window(kForwardReceiveWindow);
    const int fd = channel->take_data_fd();
    asio::local::stream_protocol::socket local(executor);
    boost::system::error_code ec;
    local.assign(asio::local::stream_protocol(), fd, ec);
    if (ec) {
        if (fd >= 0) ::close(fd);
        return nullptr;
    }
    return std::make_unique<Tunnel>(std::move(tcp), std::move(local), std::move(channel));
}

asio::awaitable<void> run_tunnel(Tunnel& tunnel, std::span<const std::uint8_t> early) {
    using namespace asio::experimental::awaitable_operators;
    if (!early.empty()) {
        auto [ec, n] = co_await asio::async_write(tunnel.local, asio::buffer(early),
                                                  asio::as_tuple(asio::use_awaitable));
        if (ec) {
            tunnel.close();
            co_return;
        }
    }
    co_await (copy_half(tunnel.tcp, tunnel.local, tunnel) &&
              copy_half(tunnel.local, tunnel.tcp, tunnel));
    tunnel.close();
}

}  // namespace tolvarin::conn::ssh::forward
