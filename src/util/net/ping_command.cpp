// g++ 12 reports asio's coroutine frame allocator as mismatched when frames are inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "util/net/ping_command.hpp"

#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "util/net/icmp_echo.hpp"
#include "util/net/icmp_socket.hpp"

namespace tolvarin::util::net {

namespace {

namespace asio = boost::asio;
using command::CommandCall;
using command::CommandResult;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "tolvarin_desktop_lib::conn::ping";
// Each address gets this long, name resolution included.
constexpr auto kEchoLimit = std::chrono::seconds(2);
constexpr std::uint16_t kSequence = 1;
constexpr std::array<std::uint8_t, 8> kPayload = {'t', 'o', 'l', 'v', 'a', 'r', 'i', 'n'};
// Room for the largest reply we could get back (an IPv4 header and our small message).
constexpr std::size_t kReceiveBuffer = 1500;

using Delay = std::optional<double>;  // milliseconds

// The results of one call: each address reports once, whichever of its echo and its
// deadline comes first.
struct PingRun {
    PingRun(const asio::any_io_executor& ex, std::size_t count) : done(count), results(ex, count) {}
    std::vector<std::atomic<bool>> done;
    asio::experimental::concurrent_channel<void(boost::system::error_code, std::size_t, Delay)>
        results;
    std::atomic<bool> warned{false};

    void finish(std::size_t index, Delay delay) {
        if (done[index].exchange(true)) return;
        (void)results.try_send(boost::system::error_code{}, index, delay);
    }
};

std::uint16_t random_identifier() {
    std::uint16_t id = 0;
    if (::getrandom(&id, sizeof id, 0) != sizeof id) id = 0x7A31;
    return id;
}

// Waits for our reply on `socket`; gives up only when cancelled.
asio::awaitable<bool> await_reply(asio::posix::stream_descriptor& socket, bool v6, bool raw,
                                  std::uint16_t identifier) {
    std::array<std::uint8_t, kReceiveBuffer> buf{};
    for (;;) {
        auto [ec] = co_await socket.async_wait(asio::posix::descriptor_base::wait_read,
                                               asio::as_tuple(asio::use_awaitable));
        if (ec) co_return false;
        for (;;) {
            const ssize_t n = ::recv(socket.native_handle(), buf.data(), buf.size(), 0);
            if (n < 0) break;  // nothing more for now (or an error: wait again until the limit)
            const std::span<const std::uint8_t> packet(buf.data(), static_cast<std::size_t>(n));
            if (is_echo_reply(packet, v6, raw && !v6, raw, identifier, kSequence)) co_return true;
        }
    }
}

asio::awaitable<void> attempt(std::shared_ptr<PingRun> run, std::size_t index, std::string addr) {
    const auto start = Clock::now();
    boost::system::error_code ec;
    auto address = asio::ip::make_address(addr, ec);
    if (ec) {
        asio::ip::udp::resolver resolver(co_await asio::this_coro::executor);
        auto [rec, found] =
            co_await resolver.async_resolve(addr, "", asio::as_tuple(asio::use_awaitable));
        if (rec || found.empty()) {
            run->finish(index, std::nullopt);
            co_return;
        }
        address = found.begin()->endpoint().address();
    }
    const bool v6 = address.is_v6();
    auto opened = open_icmp_socket(v6);
    if (!opened) {
        if (!run->warned.exchange(true))
            TLOG_WARN(kTarget, "ping: no ICMP socket ({}); results are null", opened.error());
        run->finish(index, std::nullopt);
        co_return;
    }
    const bool raw = opened->raw;
    const std::uint16_t identifier = random_identifier();
    const auto request = echo_request(v6, identifier, kSequence, kPayload);
    asio::ip::udp::endpoint to(address, 0);
    asio::posix::stream_descriptor socket(co_await asio::this_coro::executor, opened->fd.release());
    const auto sent_at = Clock::now();
    if (::sendto(socket.native_handle(), request.data(), request.size(), 0, to.data(),
                 static_cast<socklen_t>(to.size())) < 0) {
        run->finish(index, std::nullopt);
        co_return;
    }
    const auto left = kEchoLimit - (sent_at - start);
    auto waiting = await_reply(socket, v6, raw, identifier);
    auto answered = co_await runtime::with_timeout(std::move(waiting), left);
    if (!answered || !*answered) {
        run->finish(index, std::nullopt);
        co_return;
    }
    const std::chrono::duration<double, std::milli> delay = Clock::now() - sent_at;
    run->finish(index, delay.count());
}

asio::awaitable<void> deadline(std::shared_ptr<PingRun> run, std::size_t index) {
    asio::steady_timer timer(co_await asio::this_coro::executor, kEchoLimit);
    (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    run->finish(index, std::nullopt);
}

// Answers null whatever happens to the echoes; only its arguments can fail.
asio::awaitable<CommandResult> ping(std::shared_ptr<CommandCall>, std::vector<std::string> addrs,
                                    shell::Channel ch) {
    auto executor = co_await asio::this_coro::executor;
    auto run = std::make_shared<PingRun>(executor, addrs.size());
    for (std::size_t i = 0; i < addrs.size(); ++i) {
        asio::co_spawn(asio::make_strand(runtime::io()), attempt(run, i, addrs[i]), asio::detached);
        asio::co_spawn(executor, deadline(run, i), asio::detached);
    }
    for (std::size_t k = 0; k < addrs.size(); ++k) {
        auto [ec, index, delay] =
            co_await run->results.async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        shell::OrderedJson message;
        message["addr"] = addrs[index];
        message["delay"] = delay ? shell::OrderedJson(*delay) : shell::OrderedJson(nullptr);
        (void)ch.send(message);
    }
    co_return shell::OrderedJson(nullptr);
}

}  // namespace

void declare_commands(command::Registry& r) {
    r.add(command::task("ping", command::unlogged(kTarget), &ping,
                        command::value<std::vector<std::string>>("addrs"), command::channel("ch")));
}

}  // namespace tolvarin::util::net
