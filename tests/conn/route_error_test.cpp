// Route errors: each kind reads as the command error it becomes (code and text), the typed
// sources answer with their own codes, and a failed jump hop keeps the hop's error whole.
#include "conn/ssh/route/route_error.hpp"

#include <string>

#include <gtest/gtest.h>

#include "conn/ssh/route/command/route_command_error.hpp"

namespace tolvarin::conn::ssh {
namespace {

using Kind = RouteError::Kind;

// An error can be read in two ways, directly and through the command error made from it. Each row
// demands the same code and text from both, so changing a prefix or code on one side alone fails
// here.
TEST(RouteError, EveryKindReadsAsItsCommandError) {
    struct Case {
        RouteError error;
        std::string_view code;
        std::string_view text;
    };
    // `caused` appends its source after the context, separated by a colon: the Connect prefix,
    // `ssh connect` and `reset` give `Failed to connect: ssh connect: reset`.
    const auto source = core::ErrorSource(std::string("reset"));
    // These three are typed errors from other layers. Wrapped in a route error they keep their own
    // code and text: the proxy error answers `proxy-connect` with its own prefix, and the route
    // adds nothing in front.
    const auto connect =
        net::ConnectError::make(net::ConnectError::Kind::Proxy, "proxy 127.0.0.1:9");
    const auto auth = auth::AuthError::make(auth::AuthError::Kind::Timeout, "hop 0 no reply");
    const auto soft = registry::SoftMapError::already_exists("raw channel", "c1");
    // Different kinds may share a code: a timed-out hop authentication and the AuthTimeout kind
    // both answer `auth-timeout`, and a cancelled hop authentication reads exactly like a
    // cancelled route. The code and text columns are views of string literals, so they stay valid
    // for the whole loop.
    const Case cases[] = {
        {RouteError::make(Kind::Connect, "ssh connect: Unknown server key"), "connect",
         "Failed to connect: ssh connect: Unknown server key"},
        {RouteError::caused(Kind::Connect, "ssh connect", source), "connect",
         "Failed to connect: ssh connect: reset"},
        {RouteError::make(Kind::ConnectTimeout, "ssh connect: timeout after 30s"),
         "connect-timeout", "Connection timed out: ssh connect: timeout after 30s"},
        {RouteError::make(Kind::ConnectRefused, "ssh connect: refused"), "connect-refused",
         "Connection refused: ssh connect: refused"},
        {RouteError::make(Kind::ConnectUnreachable, "ssh connect: no route"), "connect-unreachable",
         "Network or host unreachable: ssh connect: no route"},
        {RouteError::make(Kind::ProxyCommand, "spawn: No such file"), "proxy-command",
         "Proxy command failed: spawn: No such file"},
        {RouteError::proxy_route(connect), "proxy-connect",
         "Proxy connect failed: proxy 127.0.0.1:9"},
        {RouteError::make(Kind::Rejected, "ssh connection `u@h:22`"), "authentication",
         "Authentication failed: ssh connection `u@h:22`"},
        {RouteError::make(Kind::AuthTimeout, "ssh connection `k`: auth no reply in 60s"),
         "auth-timeout", "Authentication timeout: ssh connection `k`: auth no reply in 60s"},
        {RouteError::hop_auth(auth), "auth-timeout", "Authentication timeout: hop 0 no reply"},
        {RouteError::hop_auth(auth::AuthError::cancelled()), "cancelled", "Cancelled by user"},
        {RouteError::caused(Kind::KeyLoad, "ssh",
                            core::ErrorSource(std::string("/k: cannot be read"))),
         "key-load", "Failed to load private key: ssh: /k: cannot be read"},
        {RouteError::caused(Kind::KeyDecode, "ssh", source), "key-decode",
         "Failed to decode private key: ssh: reset"},
        {RouteError::missing_password(), "missing-password",
         "Password is required but not provided"},
        {RouteError::make(Kind::MissingLogin, "addr"), "missing-parameter",
         "Missing required parameter: addr"},
        {RouteError::make(Kind::InvalidRequest, "host must not be empty"), "invalid-parameter",
         "Invalid parameter: host must not be empty"},
        {RouteError::cancelled(), "cancelled", "Cancelled by user"},
        {RouteError::caused(Kind::ChannelOpen, "ssh channel", source), "open-failed",
         "Failed to open resource: ssh channel: reset"},
        {RouteError::registry(soft), "already-exists", "Resource already exists: raw channel `c1`"},
        {RouteError::make(Kind::Internal, "ssh handle missing: the value is None"),
         "internal-error", "Unknown error: ssh handle missing: the value is None"},
        // Made without their typed source, these kinds answer as internal errors.
        {RouteError::make(Kind::ProxyRoute, "bare"), "internal-error", "Unknown error: bare"},
        {RouteError::make(Kind::HopAuth, "bare"), "internal-error", "Unknown error: bare"},
        {RouteError::make(Kind::Registry, "bare"), "internal-error", "Unknown error: bare"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto command = to_command_error(c.error);
        EXPECT_EQ(command.code(), c.code);
        EXPECT_EQ(command.to_string(), c.text);
        EXPECT_EQ(c.error.code(), c.code);
        EXPECT_EQ(c.error.to_string(), c.text);
        // Formatting with fmt goes through a separate entry point, so it is held to the same text
        // as to_string.
        EXPECT_EQ(fmt::format("{}", c.error), c.text);
    }
}

// The page reads the hop's number, its address and the inner code (a cancelled question on a
// hop is not wrapped: connect_hop asks is_cancelled()).
TEST(RouteError, AFailedHopKeepsItsErrorWhole) {
    const auto inner = RouteError::make(Kind::ConnectRefused, "ssh connect: refused");
    const auto outer = RouteError::hop(1, "j@127.0.0.1:2222", inner);
    // The pointer is asserted before the next line reads through it; a null here would otherwise
    // crash the test instead of failing it.
    ASSERT_NE(outer.hop_failure(), nullptr);
    // The inner error is compared by value, so kind and detail must both survive the wrapping.
    EXPECT_EQ(*outer.hop_failure()->inner, inner);
    EXPECT_EQ(outer.code(), "proxy-jump-hop-failed");
    // The hop number is printed as it was passed, with no shift: 1 gives `hop 1`. The inner
    // error's full text, prefix included, follows after `failed: `.
    const std::string text =
        "Proxy jump hop 1 (j@127.0.0.1:2222) failed: Connection refused: ssh connect: refused";
    EXPECT_EQ(outer.to_string(), text);
    const auto command = to_command_error(outer);
    EXPECT_EQ(command.to_string(), text);
    // The outer code says that a hop failed, and `raw_code` carries the reason, here
    // `connect-refused`. Comparing the dump also fixes the order of the keys. The two raw literals
    // join into one string.
    EXPECT_EQ(command.to_json().dump(),
              R"({"code":"proxy-jump-hop-failed","message":"Proxy jump hop 1 (j@127.0.0.1:2222) )"
              R"(failed: Connection refused: ssh connect: refused","raw_code":"connect-refused"})");

    // A hop whose authentication failed carries the authentication error's code; equal errors
    // compare equal through the hop.
    const auto nested = RouteError::hop(
        0, "a@h:22",
        RouteError::hop_auth(auth::AuthError::make(auth::AuthError::Kind::Rejected, "x")));
    // The reason lies two levels down, in an authentication error inside a route error inside the
    // hop, and its code still comes out as `raw_code`.
    EXPECT_EQ(to_command_error(nested).to_json()["raw_code"], "authentication");
    // The right-hand side is built from scratch and shares no object with `nested`, so equality
    // has to follow the content through each layer, not compare pointers.
    EXPECT_EQ(nested, RouteError::hop(0, "a@h:22",
                                      RouteError::hop_auth(auth::AuthError::make(
                                          auth::AuthError::Kind::Rejected, "x"))));
    // Written with == inside EXPECT_FALSE so that the equality operator itself has to tell two
    // failed hops apart; these differ in number, address and inner error.
    EXPECT_FALSE(nested == outer);
    // is_cancelled looks through the wrapper: the route error was made by hop_auth, yet it counts
    // as cancelled because its source does. A test of the route's own kind alone would miss this
    // case, and the user's cancellation would be reported as a failed hop.
    EXPECT_TRUE(RouteError::hop_auth(auth::AuthError::cancelled()).is_cancelled());
    // The counterpart: a refused connection is an ordinary failure and must not be taken for a
    // cancellation.
    EXPECT_FALSE(inner.is_cancelled());
}

}  // namespace
}  // namespace tolvarin::conn::ssh
