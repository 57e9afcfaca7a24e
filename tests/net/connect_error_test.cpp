// Connect errors: the kind a socket error selects, the source kept across the proxy layers, and
// the command error (code and text) each one answers with.
#include "net/connect_error.hpp"

#include <string>

#include <gtest/gtest.h>
#include <boost/asio/error.hpp>

#include "net/command/connect_command_error.hpp"

namespace tolvarin::net {
namespace {

namespace error = boost::asio::error;

TEST(ConnectError, SocketErrorsChooseTheKindAndKeepTheirText) {
    struct Case {
        boost::system::error_code ec;
        std::string_view code;
        std::string_view prefix;
    };
    const Case cases[] = {
        {error::connection_refused, "connect-refused", "Connection refused: "},
        {error::timed_out, "connect-timeout", "Connection timed out: "},
        {error::host_unreachable, "connect-unreachable", "Network or host unreachable: "},
        {error::network_unreachable, "connect-unreachable", "Network or host unreachable: "},
        {error::connection_reset, "connect", "Failed to connect: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ec.message());
        const ConnectError e = connect_error(c.ec, "tcp connect");
        ASSERT_TRUE(e.source());
        EXPECT_EQ(e.source()->to_string(), c.ec.message());
        const auto command = to_command_error(e);
        EXPECT_EQ(command.code(), c.code);
        EXPECT_EQ(e.code(), c.code);
        EXPECT_EQ(command.to_string(), std::string(c.prefix) + "tcp connect: " + c.ec.message());
        EXPECT_EQ(e.to_string(), command.to_string());
        EXPECT_EQ(fmt::format("{}", e), command.to_string());
    }
    const auto io = to_command_error(io_context("get local addr", error::bad_descriptor));
    EXPECT_EQ(io.code(), "internal-error");
    EXPECT_EQ(io.to_string(), "Unknown error: get local addr: " +
                                  boost::system::error_code(error::bad_descriptor).message());
}

// The connection layer names the code and text of the command error itself; each kind, with
// and without a source, reads as the command error it becomes.
TEST(ConnectError, EveryKindReadsAsItsCommandError) {
    using Kind = ConnectError::Kind;
    const Kind kinds[] = {Kind::Connect,        Kind::ConnectTimeout,
                          Kind::ConnectRefused, Kind::ConnectUnreachable,
                          Kind::Proxy,          Kind::Io};
    for (const Kind kind : kinds) {
        for (const auto& e :
             {ConnectError::make(kind, "proxy 127.0.0.1:9"),
              ConnectError::caused(kind, "tcp connect", core::ErrorSource(std::string("reset")))}) {
            SCOPED_TRACE(e.to_string());
            const auto command = to_command_error(e);
            EXPECT_EQ(e.code(), command.code());
            EXPECT_EQ(e.to_string(), command.to_string());
        }
    }
}

// A SOCKS5 failure is wrapped twice on its way out; the page reads both layers' texts.
TEST(ConnectError, AWrappedErrorKeepsItsSourceWhole) {
    const auto inner = ConnectError::make(ConnectError::Kind::Proxy, "socks5 handshake: eof");
    const auto outer = ConnectError::caused(
        ConnectError::Kind::Proxy, "socks5 proxy 127.0.0.1:1080", core::ErrorSource(inner));
    ASSERT_TRUE(outer.source());
    EXPECT_EQ(outer.source()->to_string(), "Proxy connect failed: socks5 handshake: eof");
    EXPECT_EQ(outer.context(), "socks5 proxy 127.0.0.1:1080");
    const auto json = to_command_error(outer).to_json();
    EXPECT_EQ(json.dump(),
              R"({"code":"proxy-connect","message":"Proxy connect failed: socks5 proxy )"
              R"(127.0.0.1:1080: Proxy connect failed: socks5 handshake: eof"})");

    const auto bare =
        ConnectError::make(ConnectError::Kind::Proxy, "proxy 127.0.0.1:9 connect timeout");
    EXPECT_FALSE(bare.source());
    EXPECT_EQ(bare.to_string(), "Proxy connect failed: proxy 127.0.0.1:9 connect timeout");
}

}  // namespace
}  // namespace tolvarin::net
