// The CredSSP exchange with a scripted provider over a scripted stream: the final message
// with and without HYBRID_EX, the Early User Authorization Result, framing failures, and the
// provider's errors.
#include "tessel/async/credssp_exchange.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <deque>

namespace tessel::async {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Script final : stream::AsyncStream {
    Script(boost::asio::io_context& context, std::deque<Bytes> script)
        : io(context), chunks(std::move(script)) {}
    boost::asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> into) override {
        ++reads;
        if (chunks.empty()) co_return std::size_t{0};
        auto& c = chunks.front();
        const std::size_t n = std::min(into.size(), c.size());
        std::copy_n(c.begin(), n, into.begin());
        c.erase(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(n));
        if (c.empty()) chunks.pop_front();
        co_return n;
    }
    boost::asio::awaitable<IoResult<std::size_t>> write_some(
        std::span<const std::uint8_t> b) override {
        written.insert(written.end(), b.begin(), b.end());
        co_return b.size();
    }
    boost::asio::awaitable<IoResult<void>> shutdown() override { co_return IoResult<void>{}; }
    boost::asio::any_io_executor get_executor() override { return io.get_executor(); }
    boost::asio::io_context& io;
    std::deque<Bytes> chunks;
    Bytes written;
    int reads = 0;
};

// Sends "M<n>" per step; the n-th step (from 1) is final at `final_at`; a step may fail.
struct ScriptedProvider final : SecurityProvider {
    struct Client final : CredsspClient {
        struct Step final : ProcessingStep {
            Step(Client& c, TsRequest r) : client(c), request(std::move(r)) {}
            StepResult resume(std::optional<Bytes>) override {
                ++client.steps;
                client.seen->push_back(request.version);
                if (client.steps == client.fail_at) {
                    return std::expected<ClientState, ProviderError>(
                        std::unexpect, ProviderError{0x8009030C, "no", 0xC000006D});
                }
                ClientState s;
                s.kind = client.steps == client.final_at ? ClientStateKind::FinalMessage
                                                         : ClientStateKind::ReplyNeeded;
                s.request.version = 6;
                s.request.auth_info = Bytes{static_cast<std::uint8_t>(client.steps)};
                return s;
            }
            Client& client;
            TsRequest request;
        };
        std::unique_ptr<ProcessingStep> process(TsRequest r) override {
            return std::make_unique<Step>(*this, std::move(r));
        }
        int steps = 0;
        int final_at = 1;
        int fail_at = 0;
        std::vector<std::uint32_t>* seen = nullptr;
    };
    std::expected<Started, connector::ConnectionError> start(
        connector::credssp::ClientState) override {
        auto c = std::make_unique<Client>();
        c->final_at = final_at;
        c->fail_at = fail_at;
        c->seen = &seen;
        return Started{std::move(c), TsRequest{}};
    }
    std::expected<void, core::EncodeError> encode(const TsRequest& r,
                                                  core::WriteBuf& out) const override {
        const Bytes b = {0x30, 0x01, (*r.auth_info)[0]};
        return out.write_slice(b);
    }
    std::expected<TsRequest, stream::IoError> decode(core::Bytes frame) const override {
        TsRequest r;
        r.version = frame.size() > 2 ? frame[2] : 0;
        return r;
    }
    int final_at = 1;
    int fail_at = 0;
    // The versions of the TSRequests each step processed (the client is gone afterwards).
    std::vector<std::uint32_t> seen;
};

connector::Config credssp_config() {
    connector::Config c;
    c.desktop_size = {1024, 768};
    c.enable_tls = true;
    c.enable_credssp = true;
    c.credentials = connector::UsernamePassword{"user", core::SecretString{std::string("pw")}};
    c.client_name = "test";
    return c;
}

// A connection sequence in its CredSSP state, the server having selected `selected`.
connector::ConnectionSequence in_credssp(std::uint32_t selected) {
    connector::ConnectionSequence seq(credssp_config(), "127.0.0.1", {});
    core::WriteBuf buf;
    EXPECT_TRUE(seq.step({}, buf));
    const Bytes confirm = {
        0x03, 0x00, 0x00, 0x13, 0x0E, 0xD0, 0x00, 0x00,
        0x12, 0x34, 0x00, 0x02, 0x00, 0x08, 0x00, static_cast<std::uint8_t>(selected),
        0x00, 0x00, 0x00};
    buf.clear();
    EXPECT_TRUE(seq.step(confirm, buf));
    seq.security_upgrade_done();
    EXPECT_TRUE(seq.should_perform_credssp());
    return seq;
}

struct Run {
    std::expected<void, connector::ConnectionError> result;
    Bytes written;
    int reads = 0;
    bool left_credssp = false;
};

boost::asio::awaitable<std::expected<void, connector::ConnectionError>> exchange(
    Framed& framed, connector::ConnectionSequence& seq, core::WriteBuf& buf,
    stream::KdcNetworkClient& kdc, SecurityProvider& provider) {
    std::string name = "server";
    Bytes key = {1, 2, 3};
    co_return co_await perform_credssp_step(framed, seq, buf, kdc, std::move(name), std::move(key),
                                            std::nullopt, provider);
}

Run run(std::uint32_t selected, std::deque<Bytes> server, ScriptedProvider& provider) {
    boost::asio::io_context io;
    auto script = std::make_unique<Script>(io, std::move(server));
    auto* s = script.get();
    Framed framed(std::move(script));
    auto seq = in_credssp(selected);
    core::WriteBuf buf;
    stream::KdcNetworkClient kdc;
    auto f = boost::asio::co_spawn(io, exchange(framed, seq, buf, kdc, provider),
                                   boost::asio::use_future);
    io.run();
    Run r{f.get(), s->written, s->reads, !seq.should_perform_credssp()};
    return r;
}

TEST(CredsspExchange, WithoutHybridExEndsAfterTheFinalMessageWithoutReading) {
    ScriptedProvider p;
    auto r = run(0x2, {}, p);
    ASSERT_TRUE(r.result) << r.result.error().to_string_alternate();
    EXPECT_EQ(r.written, (Bytes{0x30, 0x01, 0x01}));
    EXPECT_EQ(r.reads, 0);
    EXPECT_TRUE(r.left_credssp);
}

TEST(CredsspExchange, TwoRoundsHandTheDecodedRequestOn) {
    ScriptedProvider p;
    p.final_at = 2;
    auto r = run(0x2, {{0x30, 0x01, 0x05}}, p);
    ASSERT_TRUE(r.result) << r.result.error().to_string_alternate();
    EXPECT_EQ(r.written, (Bytes{0x30, 0x01, 0x01, 0x30, 0x01, 0x02}));
    EXPECT_EQ(p.seen, (std::vector<std::uint32_t>{6, 5}));
}

TEST(CredsspExchange, EarlyUserAuthorizationResults) {
    struct Case {
        Bytes result;
        std::string error;  // empty: success
    };
    const Case cases[] = {
        {{0, 0, 0, 0}, ""},
        {{5, 0, 0, 0}, "[CredSSP] access denied"},
        {{1, 0, 0, 0},
         "[EarlyUserAuthResult] custom error, caused by: got invalid Early User Authorization "
         "Result: 1"},
        {{0xEF, 0xBE, 0, 0},
         "[EarlyUserAuthResult] custom error, caused by: got invalid Early User Authorization "
         "Result: beef"},
        {{0, 0}, "[read frame by hint] custom error, caused by: not enough bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        ScriptedProvider p;
        auto r = run(0x2 | 0x8, {c.result}, p);
        if (c.error.empty()) {
            EXPECT_TRUE(r.result);
            EXPECT_TRUE(r.left_credssp);
        } else {
            ASSERT_FALSE(r.result);
            EXPECT_EQ(r.result.error().to_string_alternate(), c.error);
            EXPECT_FALSE(r.left_credssp);
        }
    }
}

TEST(CredsspExchange, BadFrameAndProviderErrorsEndTheExchange) {
    ScriptedProvider bad_frame;
    bad_frame.final_at = 2;
    auto r = run(0x2, {{0x31, 0x05}, {0x30}}, bad_frame);
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error().context(), "read frame by hint");
    EXPECT_EQ(r.reads, 1);

    ScriptedProvider refusing;
    refusing.fail_at = 1;
    auto e = run(0x2, {}, refusing);
    ASSERT_FALSE(e.result);
    EXPECT_EQ(e.result.error().to_string(), "[CredSSP] CredSSP");
    const auto* src = e.result.error().source_as<ProviderError>();
    ASSERT_NE(src, nullptr);
    EXPECT_EQ(src->to_string(), "SEC_E_LOGON_DENIED: no (STATUS_LOGON_FAILURE)");
    EXPECT_TRUE(e.written.empty());
}

}  // namespace
}  // namespace tessel::async
