#include "platform/user_account.hpp"

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace tolvarin::platform {
namespace {

TEST(UserAccount, MatchesThePasswordDatabase) {
    auto account = current_user_account();
    ASSERT_TRUE(account.has_value()) << account.error().message();
    const passwd* pw = ::getpwuid(::getuid());
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(account->uid, ::getuid());
    EXPECT_EQ(account->name, pw->pw_name);
    EXPECT_EQ(account->home, pw->pw_dir);
    EXPECT_EQ(account->shell, pw->pw_shell);
}

TEST(UserAccount, AnUnknownUidIsRefusedWithItsNumber) {
    constexpr uid_t kNobodyHasThis = 3999999;
    ASSERT_EQ(::getpwuid(kNobodyHasThis), nullptr);
    auto account = user_account(kNobodyHasThis);
    ASSERT_FALSE(account.has_value());
    EXPECT_EQ(account.error().kind, SysErrorKind::Refused);
    EXPECT_EQ(account.error().message(), "getpwuid_r: no password entry for uid 3999999");
}

}  // namespace
}  // namespace tolvarin::platform
