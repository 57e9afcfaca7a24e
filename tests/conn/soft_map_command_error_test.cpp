#include "registry/command/soft_map_command_error.hpp"

#include <gtest/gtest.h>

namespace tolvarin::registry {
namespace {

// The registry writes its errors' codes and texts without the command layer; the command answer
// must be the same code and text for every kind.
TEST(SoftMapCommandError, AnswersWithTheErrorsOwnCodeAndText) {
    struct Case {
        SoftMapError error;
        const char* code;
        const char* text;
    };
    const Case cases[] = {
        {SoftMapError::already_exists("ssh channel", "t1"), "already-exists",
         "Resource already exists: ssh channel `t1`"},
        {SoftMapError::not_found("sftp session", "s1"), "not-found",
         "Resource not found: sftp session `s1`"},
        {SoftMapError::slot_removed("raw channel", "c1"), "not-found",
         "Resource not found: raw channel `c1`: slot removed"},
        {SoftMapError::slot_consumed(), "internal-error",
         "Unknown error: slot already consumed: the value is None"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.code(), c.code) << c.text;
        EXPECT_EQ(c.error.to_string(), c.text);
        const auto answered = to_command_error(c.error);
        EXPECT_EQ(answered.code(), c.code) << c.text;
        EXPECT_EQ(answered.to_string(), c.text);
    }
}

}  // namespace
}  // namespace tolvarin::registry
