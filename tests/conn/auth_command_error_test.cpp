/*
 * Builds AuthErrors of different kinds and checks code and text twice, on the error itself and on
 * the CommandError that to_command_error makes of it. Both are held against the same literals, so
 * a change on one side alone fails the test.
 */
#include "conn/ssh/route/command/auth_command_error.hpp"

#include <gtest/gtest.h>

namespace tolvarin::conn::ssh::auth {
namespace {

using Kind = AuthError::Kind;

// The auth layer writes its errors' codes and texts without the command layer; the command
// answer must be the same code and text for every kind, with the page's JSON form beside it.
TEST(AuthCommandError, AnswersWithTheErrorsOwnCodeAndText) {
    struct Case {
        AuthError error;
        const char* code;
        const char* text;
    };
    // Cancelled drops its detail, as the two cancelled rows show. Waiters has no single code: a
    // SoftMapError of an existing entry gives already-exists, one of a missing entry gives
    // not-found, and a Waiters error made from plain text becomes internal-error.
    const Case cases[] = {
        {AuthError::make(Kind::Rejected, "no method left"), "authentication",
         "Authentication failed: no method left"},
        {AuthError::make(Kind::Timeout, "password step"), "auth-timeout",
         "Authentication timeout: password step"},
        {AuthError::cancelled(), "cancelled", "Cancelled by user"},
        {AuthError::make(Kind::Cancelled, "ignored"), "cancelled", "Cancelled by user"},
        {AuthError::make(Kind::KeyDecode, "bad base64"), "key-decode",
         "Failed to decode private key: bad base64"},
        {AuthError::make(Kind::KeyLoad, "certificate"), "key-load",
         "Failed to load private key: certificate"},
        {AuthError::waiters(registry::SoftMapError::already_exists("auth prompt", "c1")),
         "already-exists", "Resource already exists: auth prompt `c1`"},
        {AuthError::waiters(registry::SoftMapError::not_found("auth prompt", "c2")), "not-found",
         "Resource not found: auth prompt `c2`"},
        {AuthError::make(Kind::Waiters, "closing"), "internal-error", "Unknown error: closing"},
        {AuthError::make(Kind::Internal, "userauth_list"), "internal-error",
         "Unknown error: userauth_list"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.code(), c.code) << c.text;
        EXPECT_EQ(c.error.to_string(), c.text);
        // The conversion must keep code and text unchanged, and the JSON message must be the full
        // display text, not the bare detail.
        const auto answered = to_command_error(c.error);
        EXPECT_EQ(answered.code(), c.code) << c.text;
        EXPECT_EQ(answered.to_string(), c.text);
        EXPECT_EQ(answered.to_json()["message"], c.text);
    }
}

}  // namespace
}  // namespace tolvarin::conn::ssh::auth
