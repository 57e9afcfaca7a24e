// The current user's account as the password database records it: the facts a login gives a
// new session (name, home directory, login shell), read with getpwuid_r.
//
// Every call asks the database again (no cache) and may be called from any thread.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>

#include "platform/sys_error.hpp"

namespace tolvarin::platform {

struct UserAccount {
    uid_t uid = 0;
    std::string name;   // pw_name
    std::string home;   // pw_dir, possibly empty
    std::string shell;  // pw_shell, possibly empty (login then uses /bin/sh)
};

// The entry of `uid`. Errors: System with getpwuid_r's errno, or Refused when the database
// has no entry for the uid (a container user without one, for example).
[[nodiscard]] std::expected<UserAccount, SysError> user_account(uid_t uid);

// The entry of the real uid of this process.
[[nodiscard]] std::expected<UserAccount, SysError> current_user_account();

}  // namespace tolvarin::platform
