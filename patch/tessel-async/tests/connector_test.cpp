// The connection driver over a scripted stream: the X.224 exchange up to the security
// upgrade, the upgrade mark, and the errors it builds or passes on.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "tessel/async/connector.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "tessel/core/log.hpp"

namespace tessel::async {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Script final : stream::AsyncStream {
    Script(boost::asio::io_context& context, std::deque<Bytes> c)
        : io(context), chunks(std::move(c)) {}
    boost::asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> into) override {
        if (chunks.empty()) co_return std::size_t{0};
        auto& c = chunks.front();
        const std::size_t n = std::min(into.size(), c.size());
        std::copy_n(c.begin(), n, into.begin());
        c.erase(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(n));
        if (c.empty()) chunks.pop_front();
        co_return n;
    }
    boost::asio::awaitable<IoResult<std::size_t>> write_some(
        std::span<const std::uint8_t> bytes) override {
        written->insert(written->end(), bytes.begin(), bytes.end());
        co_return bytes.size();
    }
    boost::asio::awaitable<IoResult<void>> shutdown() override { co_return IoResult<void>{}; }
    boost::asio::any_io_executor get_executor() override { return io.get_executor(); }
    boost::asio::io_context& io;
    std::deque<Bytes> chunks;
    std::shared_ptr<Bytes> written = std::make_shared<Bytes>();
};

// An X.224 Connection Confirm carrying a negotiation response (type 2) or failure (type 3).
Bytes confirm(std::uint8_t type, std::uint32_t value) {
    Bytes b = {3, 0, 0, 19, 14, 0xD0, 0, 0, 0x12, 0x34, 0, type, 0, 8, 0};
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    return b;
}

connector::ConnectionSequence sequence() {
    connector::Config c;
    c.desktop_size = {1024, 768};
    c.enable_tls = true;
    c.enable_credssp = true;
    c.credentials = connector::UsernamePassword{"u", core::SecretString{std::string("p")}};
    c.client_name = "test";
    return connector::ConnectionSequence(std::move(c), "127.0.0.1", {});
}

struct Begun {
    std::expected<ShouldUpgrade, connector::ConnectionError> result;
    Bytes written;
};

Begun begin(connector::ConnectionSequence& seq, std::deque<Bytes> chunks) {
    boost::asio::io_context io;
    auto script = std::make_unique<Script>(io, std::move(chunks));
    auto written = script->written;
    Framed framed(std::move(script));
    auto f = boost::asio::co_spawn(io, connect_begin(framed, seq), boost::asio::use_future);
    io.run();
    return {f.get(), *written};
}

TEST(ConnectionDriver, BeginSendsTheRequestAndStopsAtTheUpgrade) {
    std::mutex m;
    std::vector<std::pair<std::string, std::string>> records;
    struct Restore {
        core::LogSink previous;
        ~Restore() { core::set_log_sink(std::move(previous)); }
    };
    Restore restore{core::set_log_sink([&](const core::LogRecord& r) {
        std::lock_guard lock(m);
        std::string span;
        for (const auto& f : r.fields)
            if (f.name == "span") span = f.value;
        if (r.target == CONNECTOR_TARGET) records.emplace_back(std::string(r.message), span);
    })};
    auto seq = sequence();
    auto begun = begin(seq, {confirm(2, 0x2)});
    ASSERT_TRUE(begun.result.has_value()) << begun.result.error().to_string_alternate();
    // The request asks for SSL, HYBRID and HYBRID_EX.
    ASSERT_GE(begun.written.size(), 4u);
    EXPECT_EQ(begun.written[begun.written.size() - 4], 0x0B);
    EXPECT_TRUE(seq.should_perform_security_upgrade());

    auto upgraded = mark_as_upgraded(std::move(*begun.result), seq);
    (void)upgraded;
    EXPECT_TRUE(seq.should_perform_credssp());

    const std::vector<std::pair<std::string, std::string>> want = {
        {"span enter", "connect_begin"},
        {"Begin connection procedure", ""},
        {"span exit", "connect_begin"},
        {"span enter", "mark_as_upgraded"},
        {"span exit", "mark_as_upgraded"}};
    EXPECT_EQ(records, want);
}

TEST(ConnectionDriver, BeginPassesOnTheSequenceErrorsAndNamesItsOwn) {
    {
        SCOPED_TRACE("the server closes before its confirm");
        auto seq = sequence();
        auto begun = begin(seq, {});
        ASSERT_FALSE(begun.result.has_value());
        EXPECT_EQ(begun.result.error().to_string_alternate(),
                  "[read frame by hint] custom error, caused by: not enough bytes");
        EXPECT_FALSE(begun.written.empty());  // the request went out first
    }
    {
        SCOPED_TRACE("the server refuses the negotiation");
        auto seq = sequence();
        auto begun = begin(seq, {confirm(3, 5)});
        ASSERT_FALSE(begun.result.has_value());
        const auto* n = begun.result.error().kind_as<connector::kind::Negotiation>();
        ASSERT_NE(n, nullptr) << begun.result.error().to_string();
        EXPECT_EQ(n->failure.code.value, 5u);
    }
}

}  // namespace
}  // namespace tessel::async
