/*
 * Pins what callers can see of a CommandError: its kind, code, display text and JSON form, and how
 * it is formatted. Tables of expected values drive the loops: one for the kinds that add a detail
 * to a fixed text, one for the kinds with a fixed text alone, and one for jump hop failures, which
 * wrap another error. A separate list ties each code to the number of its kind, so a new kind must
 * be entered there as well as in a table. The last test checks that file::context_io_error turns a
 * failed std::error_code into an internal-error with its context in front.
 */
#include "command/command_error.hpp"

#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tolvarin::command {
namespace {

using Kind = CommandError::Kind;

struct KindRow {
    // Points at a static factory that takes the detail alone. proxy_jump_hop_failed takes a hop
    // number, a label and an inner error, so it does not fit this type and has a test of its own.
    CommandError (*make)(std::string);
    Kind kind;
    const char* code;
    // Ends in a colon and a space, because the detail is appended to it directly.
    const char* fixed;  // display text of an empty detail
};

// Every kind that carries a detail, in kind order.
const std::vector<KindRow> kDetailKinds = {
    {&CommandError::already_exists, Kind::AlreadyExists, "already-exists",
     "Resource already exists: "},
    {&CommandError::not_found, Kind::NotFound, "not-found", "Resource not found: "},
    {&CommandError::open_failed, Kind::OpenFailed, "open-failed", "Failed to open resource: "},
    {&CommandError::permission_denied, Kind::PermissionDenied, "permission-denied",
     "Current user lacks required privileges: "},
    {&CommandError::connect, Kind::Connect, "connect", "Failed to connect: "},
    {&CommandError::connect_timeout, Kind::ConnectTimeout, "connect-timeout",
     "Connection timed out: "},
    {&CommandError::connect_refused, Kind::ConnectRefused, "connect-refused",
     "Connection refused: "},
    {&CommandError::connect_unreachable, Kind::ConnectUnreachable, "connect-unreachable",
     "Network or host unreachable: "},
    {&CommandError::authentication, Kind::Authentication, "authentication",
     "Authentication failed: "},
    {&CommandError::auth_timeout, Kind::AuthTimeout, "auth-timeout", "Authentication timeout: "},
    {&CommandError::proxy_command, Kind::ProxyCommand, "proxy-command", "Proxy command failed: "},
    {&CommandError::proxy_connect, Kind::ProxyConnect, "proxy-connect", "Proxy connect failed: "},
    {&CommandError::session_reactivation, Kind::SessionReactivation, "session-reactivation",
     "Server requested session reactivation: "},
    {&CommandError::key_load, Kind::KeyLoad, "key-load", "Failed to load private key: "},
    {&CommandError::key_decode, Kind::KeyDecode, "key-decode", "Failed to decode private key: "},
    {&CommandError::missing_parameter, Kind::MissingParameter, "missing-parameter",
     "Missing required parameter: "},
    {&CommandError::invalid_parameter, Kind::InvalidParameter, "invalid-parameter",
     "Invalid parameter: "},
    {&CommandError::internal_error, Kind::InternalError, "internal-error", "Unknown error: "},
};

// Each row runs twice and is built in two ways, by its named factory and by with_detail; both must
// give equal errors.
TEST(CommandError, EveryKindWithDetailHasItsCodeTextAndJson) {
    for (const auto& row : kDetailKinds) {
        SCOPED_TRACE(row.code);
        // The empty detail leaves the fixed text with its trailing colon and space. The other one
        // holds a slash, quotes and a two-byte UTF-8 letter, which the display text must keep
        // unchanged while JSON escapes the quotes.
        for (const std::string detail : {"", "a/b \"quoted\" \xc3\xa9"}) {
            const CommandError error = row.make(detail);
            EXPECT_EQ(error.kind(), row.kind);
            EXPECT_EQ(error.code(), row.code);
            EXPECT_EQ(error.detail(), detail);
            EXPECT_EQ(error.to_string(), std::string(row.fixed) + detail);
            // The dumped text is compared, so the order of the keys counts: ordered_json keeps
            // insertion order, with code before message.
            EXPECT_EQ(error.to_json().dump(),
                      nlohmann::ordered_json(
                          {{"code", row.code}, {"message", std::string(row.fixed) + detail}})
                          .dump());
            // The generic constructor must agree with the named factory for the same kind and
            // detail.
            EXPECT_EQ(CommandError::with_detail(row.kind, detail), error);
        }
    }
}

TEST(CommandError, KindsWithoutDetailHaveFixedTexts) {
    struct Row {
        CommandError error;
        Kind kind;
        const char* code;
        const char* text;
    };
    // The last row goes through with_detail, so the fixed text must hold for that path as well as
    // for the named factories.
    const Row rows[] = {
        {CommandError::cancelled(), Kind::Cancelled, "cancelled", "Cancelled by user"},
        {CommandError::missing_password(), Kind::MissingPassword, "missing-password",
         "Password is required but not provided"},
        // A detail given to a kind that has none is dropped, not appended.
        {CommandError::with_detail(Kind::Cancelled, "ignored"), Kind::Cancelled, "cancelled",
         "Cancelled by user"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.code);
        EXPECT_EQ(row.error.kind(), row.kind);
        EXPECT_EQ(row.error.to_string(), row.text);
        // The JSON is written by hand here, which works because these codes and texts hold nothing
        // to escape. Doubled braces are literal ones for fmt, so the first row gives
        // {"code":"cancelled","message":"Cancelled by user"}.
        EXPECT_EQ(row.error.to_json().dump(),
                  fmt::format(R"({{"code":"{}","message":"{}"}})", row.code, row.text));
    }
}

TEST(CommandError, CodesFollowKindOrder) {
    // The position in this list is the numeric value of the kind: entry 0 is already-exists and
    // entry 12 is proxy-jump-hop-failed. Reordering the enum without this list fails the test.
    const std::vector<std::string> codes = {"already-exists",
                                            "not-found",
                                            "open-failed",
                                            "permission-denied",
                                            "connect",
                                            "connect-timeout",
                                            "connect-refused",
                                            "connect-unreachable",
                                            "authentication",
                                            "auth-timeout",
                                            "proxy-command",
                                            "proxy-connect",
                                            "proxy-jump-hop-failed",
                                            "session-reactivation",
                                            "cancelled",
                                            "missing-password",
                                            "key-load",
                                            "key-decode",
                                            "missing-parameter",
                                            "invalid-parameter",
                                            "internal-error"};
    // Stops the test before the loop when the counts differ, so that no number beyond the last
    // kind is cast to Kind.
    ASSERT_EQ(codes.size(), CommandError::kKindCount);
    for (std::size_t i = 0; i < codes.size(); ++i) {
        EXPECT_EQ(CommandError::code_of(static_cast<Kind>(i)), codes[i]) << i;
    }
}

TEST(CommandError, JumpHopFailures) {
    const auto inner = CommandError::authentication("x");
    // The wrapper keeps two things of the inner error: its display text as the message and its
    // code as the raw code.
    const auto hop = CommandError::proxy_jump_hop_failed(3, "db", inner);
    // Wrapping a wrapper nests the texts, outermost hop first, but the raw code is that of the
    // direct inner error: proxy-jump-hop-failed here, not authentication.
    const auto nested = CommandError::proxy_jump_hop_failed(1, "edge", hop);
    // Built without an inner error: the raw code is empty and still written.
    const auto bare = CommandError::with_detail(Kind::ProxyJumpHopFailed, "m");

    struct Row {
        // A reference is enough, since the errors are locals of the test that outlive the table.
        const CommandError& error;
        const char* message;
        const char* json;
    };
    const Row rows[] = {
        {hop, "Proxy jump hop 3 (db) failed: Authentication failed: x",
         R"({"code":"proxy-jump-hop-failed","message":"Proxy jump hop 3 (db) failed: Authentication failed: x","raw_code":"authentication"})"},
        {nested,
         "Proxy jump hop 1 (edge) failed: Proxy jump hop 3 (db) failed: Authentication failed: x",
         R"({"code":"proxy-jump-hop-failed","message":"Proxy jump hop 1 (edge) failed: Proxy jump hop 3 (db) failed: Authentication failed: x","raw_code":"proxy-jump-hop-failed"})"},
        {bare, "Proxy jump hop 0 () failed: m",
         R"({"code":"proxy-jump-hop-failed","message":"Proxy jump hop 0 () failed: m","raw_code":""})"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.message);
        EXPECT_EQ(row.error.to_string(), row.message);
        // An exact string comparison also fixes the key order, with raw_code after code and
        // message.
        EXPECT_EQ(row.error.to_json().dump(), row.json);
    }
    EXPECT_EQ(hop.hop(), 3U);
    EXPECT_EQ(hop.label(), "db");
    // The message is the inner text alone; the part "Proxy jump hop 3 (db) failed: " is added by
    // to_string.
    EXPECT_EQ(hop.message(), "Authentication failed: x");
    EXPECT_EQ(hop.raw_code(), "authentication");
    // The inner error is left as it was.
    EXPECT_EQ(inner.to_string(), "Authentication failed: x");
    // The largest hop number is written in full.
    EXPECT_EQ(CommandError::proxy_jump_hop_failed(18446744073709551615ULL, "l", inner).to_string(),
              "Proxy jump hop 18446744073709551615 (l) failed: Authentication failed: x");
}

TEST(CommandError, FormatsAsItsDisplayText) {
    const auto error = CommandError::not_found("ssh channel `t1`");
    EXPECT_EQ(fmt::format("{}", error), "Resource not found: ssh channel `t1`");
    // The alternate form flag is accepted and changes nothing.
    EXPECT_EQ(fmt::format("{:#}", error), "Resource not found: ssh channel `t1`");
    std::ostringstream out;
    out << error;
    EXPECT_EQ(out.str(), "Resource not found: ssh channel `t1`");
}

TEST(ContextIoError, SuccessStaysSuccessFailureBecomesInternalError) {
    // An empty std::error_code has the value zero, which means no error, so the context text goes
    // unused.
    EXPECT_TRUE(file::context_io_error({}, "write chunk").has_value());

    const auto ec = std::make_error_code(std::errc::no_such_file_or_directory);
    const auto result = file::context_io_error(ec, "open config");
    // Must be an ASSERT: reading error() from a result that holds a value is undefined.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code(), "internal-error");
    // The system's wording is read from the code at run time, because it depends on the platform
    // and the standard library.
    EXPECT_EQ(result.error().to_string(), "Unknown error: open config: " + ec.message());
    EXPECT_TRUE(result.error().to_string().starts_with("Unknown error: open config: "));
}

}  // namespace
}  // namespace tolvarin::command
